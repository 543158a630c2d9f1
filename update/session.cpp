// The real metadata session: the device's LevelDB store and the update
// repository, through the TUF client library.
#include <unistd.h>

#include <string>

#include "foundation/buildflags/buildflags.h"
#include "foundation/env/env.h"
#include "foundation/regions/regions.h"
#include "update/client.h"

namespace zarvo::update {

namespace {

class TufMetadataClient final : public MetadataClient {
 public:
  explicit TufMetadataClient(std::unique_ptr<tuf::Client> client) : client_(std::move(client)) {}
  Status Init(std::string_view root) override { return client_->Init(root); }
  Status Update() override { return client_->Update(); }
  Result<TargetFiles> Targets() override { return client_->Targets(); }
  Status Download(const std::string& target_path, DownloadDestination& destination) override {
    return client_->Download(target_path, destination);
  }
  FailureKind Classify(const Error& failure) const override {
    switch (tuf::Classify(failure)) {
      case tuf::FailureKind::kStore:
        return FailureKind::kStore;
      case tuf::FailureKind::kTransfer:
        return FailureKind::kTransfer;
      case tuf::FailureKind::kVerification:
        return FailureKind::kVerdict;
    }
    return FailureKind::kVerdict;
  }

 private:
  std::unique_ptr<tuf::Client> client_;
};

}  // namespace

std::unique_ptr<MetadataClient> NewTufMetadataClient(std::unique_ptr<tuf::Client> client) {
  return std::make_unique<TufMetadataClient>(std::move(client));
}

namespace {

// The repository as the shipped build knows it: metadata at the base
// address, targets under "targets", the agent's user agent as the only
// header of its own, the system's trust store, the TUF client's bounds of
// its walk (tuf::kDefaultMaxRootRotations, tuf::kDefaultMaxDelegations).
tuf::Settings repositorySettings() {
  tuf::Settings settings;
  settings.metadata_url = std::string(buildflags::UpdateRepositoryURL);
  settings.targets_url = settings.metadata_url + "/targets";
  return settings;
}

Result<MetadataSession> openDeviceSession(const std::string& store_place) {
  auto store = tuf::OpenLevelDBStore(store_place);
  if (!store) return Fail(Error::Wrap(store.error(), "failed to get TUF Level DB localStore"));
  auto fetcher = tuf::NewHTTPSFetcher({regions::UserAgent(), ""});
  if (!fetcher) return Fail(fetcher.error());
  MetadataSession session;
  session.localStore = *store;
  session.tufClient =
      NewTufMetadataClient(std::make_unique<tuf::Client>(*store, *fetcher, repositorySettings()));
  return session;
}

}  // namespace

Result<std::unique_ptr<Client>> NewUpdateClient(Env& env) {
  SessionOpener open = [store_place = env.Places().tuf_store] {
    return openDeviceSession(store_place);
  };
  auto session = open();
  if (!session) return Fail(session.error());
  // Packages run to tens of megabytes: their progress on standard error,
  // when that is a terminal.
  ProgressFactory progress = [](uint64_t total) {
    return NewTerminalProgress(STDERR_FILENO, total);
  };
  return std::make_unique<Client>(env, std::move(*session), std::move(open), std::move(progress));
}

}  // namespace zarvo::update

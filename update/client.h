// The update client of zarvo-cli: keeps the local copy of the update
// repository's signed metadata up to date, lists the packages it vouches
// for, downloads one into a fixed temporary file while verifying it, and
// installs it with the system's package manager.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/files/file_system.h"
#include "foundation/logging/logger.h"
#include "update/metadata_client.h"
#include "update/progress.h"

namespace zarvo {
class Env;
}  // namespace zarvo

namespace zarvo::update {

// The built-in first trusted root document.
std::string_view initialRootMetadata();

// The download destination: the open file of the temporary path, written
// through `files`, plus Delete.
class tmpFile final : public DownloadDestination {
 public:
  tmpFile() = default;
  tmpFile(FileSystem& files, int fd, std::string name)
      : files_(&files), fd_(fd), name_(std::move(name)) {}
  tmpFile(tmpFile&& other) noexcept;
  tmpFile& operator=(tmpFile&& other) noexcept;
  tmpFile(const tmpFile&) = delete;
  tmpFile& operator=(const tmpFile&) = delete;
  ~tmpFile() override;

  const std::string& Name() const { return name_; }
  bool IsOpen() const { return fd_ >= 0; }
  Status Write(std::string_view bytes) override;
  // Fails for a file that is already closed.
  Status Close();
  // Closes the file, ignoring any failure of the close, then removes it by
  // name and gives the removal's result.
  Status Delete() override;

 private:
  FileSystem* files_ = nullptr;
  int fd_ = -1;
  std::string name_;
};

// The metadata client together with its store, as one opening gives them.
struct MetadataSession {
  std::unique_ptr<MetadataClient> tufClient;
  std::shared_ptr<LocalStore> localStore;
};
// Opens the store at the env's place (Places().tuf_store) and builds the
// metadata client over it (errors wrapped as the client's opening reports them).
using SessionOpener = std::function<Result<MetadataSession>()>;

// The install step: gets the path of the downloaded package.
using InstallFunc = std::function<Status(const std::string& path)>;

// Whether bringing the metadata up to date tries once more after a failure.
enum class FailureRetry { kNone, kOnce };

// What the update commands use of the client.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual Status Close() = 0;
  virtual Result<TargetFiles> ListTargets(std::string_view root) = 0;
  virtual Status DoUpdate(std::string_view version, bool allow_downgrade,
                          helpers::LoggerPtr logger) = 0;
};

class Client final : public Updater {
 public:
  // The store lies at env.Places().tuf_store and is removed through
  // env.Files(); the package is downloaded to env.Places().downloaded_package
  // through env.Files(). `open` opens a session again after the store was
  // removed. `progress` reports the package download's progress; none when
  // empty or when it gives nullptr (the real one: a line on standard error,
  // on a terminal).
  Client(Env& env, MetadataSession session, SessionOpener open, ProgressFactory progress = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes the local store.
  Status Close() override;

  // The verified targets, after bringing the metadata up to date.
  Result<TargetFiles> ListTargets(std::string_view root) override;

  // Installs the package of `version` with the package manager; gives
  // ErrTriedToUpdate when the installer ran to its end without error.
  Status DoUpdate(std::string_view version, bool allow_downgrade,
                  helpers::LoggerPtr logger) override;
  // The workflow behind DoUpdate, with the install step and the versions
  // passed in so that tests drive it without installing anything.
  Status doUpdateWith(std::string_view root, const InstallFunc& install,
                      std::string_view current_version, const std::string& target_path,
                      bool allow_downgrade, const helpers::LoggerPtr& logger);

  // Trusts `root`, then brings the stored metadata up to date; with
  // FailureRetry::kOnce, a store failure starts once more with an empty store,
  // a transfer failure once more with the same store, and a verdict stands.
  Status ensureTUFMetadataIsUpToDate(std::string_view root, FailureRetry retry);

  struct Download {
    tmpFile file;
    Status status;
  };
  // `length`: the target's listed length, for the progress report.
  Download downloadTarget(const std::string& target_path, uint64_t length = 0);

 private:
  // Starts afresh after a store failure: closes the store, removes its
  // directory and opens a new one.
  Status restartWithEmptyStore();

  // The verified targets as the last step of bringing the metadata up to
  // date, and whether a failure came from that step.
  struct TargetsStep {
    TargetFiles files;
    bool failed = false;
  };
  // ensureTUFMetadataIsUpToDate, and with `targets` the verified targets
  // too, within the same attempts. After an unchanged timestamp the metadata
  // client checks the stored targets (or fetches them) only when they are
  // asked for, so their failure is one of the update's and is mended the
  // same way. A failure of the targets step comes unwrapped.
  Status bringUpToDate(std::string_view root, FailureRetry retry, TargetsStep* targets);

  Env& env_;
  MetadataSession session_;
  SessionOpener open_;
  ProgressFactory progress_;
};

// Opens the client on the env's store (Places().tuf_store) and the update
// repository, the download's progress on standard error when a terminal.
Result<std::unique_ptr<Client>> NewUpdateClient(Env& env);

// The installer's command line for a package path and package type.
std::vector<std::string> installCommandLine(const std::string& path, std::string_view package_type);
// Runs the installer for the local package type through the env; its error
// is the result.
Status performUpdate(Env& env, const std::string& path);

}  // namespace zarvo::update

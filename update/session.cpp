// The real metadata session: the device's store and the remote repository.
#include <filesystem>
#include <system_error>

#include "update/client.h"

namespace zarvo::update {

namespace {

// The error_code overload reports failure through its argument instead of throwing, and a
// directory that does not exist is no error. The store should be closed before this runs.
void removeStoreDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(kLocalStorePath, ignored);
}

Result<MetadataSession> openDeviceSession() {
  return Fail(
      Error::New("failed to get TUF Level DB localStore: no metadata client in this build"));
}

}  // namespace

// An opening failure is passed on unchanged and no Client is built. The download path keeps its
// default, kDownloadPath.
Result<std::unique_ptr<Client>> NewUpdateClient() {
  auto session = openDeviceSession();
  if (!session) return Fail(session.error());
  ClientEnvironment environment;
  // The same function serves the first opening and a later restart, so both report failures in the
  // same words.
  environment.open = openDeviceSession;
  environment.remove_store = removeStoreDirectory;
  return std::make_unique<Client>(std::move(*session), std::move(environment));
}

}  // namespace zarvo::update

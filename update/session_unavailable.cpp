// Stand-in for the real metadata session in a build without the TUF client
// library: every update command reports missing update metadata.
#include "update/client.h"

namespace zarvo::update {

Result<std::unique_ptr<Client>> NewUpdateClient() {
  return Fail(Error::New("failed to get TUF Level DB localStore: built without the TUF client"));
}

}  // namespace zarvo::update

// A TUF metadata store kept in memory, for tests, fuzzing and benchmarks that
// run the client without a LevelDB directory.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "tuf/tuf.h"

namespace zarvo::testing {

class MemoryStore final : public tuf::LocalStore {
 public:
  zarvo::Result<std::map<std::string, std::string>> GetMeta() override { return meta_; }
  zarvo::Status SetMeta(const std::string& name, std::string_view bytes) override {
    // An empty document removes the entry, as the LevelDB store does.
    if (bytes.empty()) {
      meta_.erase(name);
    } else {
      meta_[name] = std::string(bytes);
    }
    return {};
  }
  zarvo::Status Close() override { return {}; }

 private:
  std::map<std::string, std::string> meta_;
};

}  // namespace zarvo::testing

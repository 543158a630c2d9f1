// A TUF metadata store kept in memory, for tests, fuzzing and benchmarks that
// run the client without a LevelDB directory.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tuf/tuf.h"

namespace zarvo::testing {

class MemoryStore final : public tuf::LocalStore {
 public:
  zarvo::Result<std::map<std::string, std::string>> GetMeta() override { return meta_; }
  zarvo::Result<std::optional<std::string>> GetMetaFile(const std::string& name) override {
    auto it = meta_.find(name);
    if (it == meta_.end()) return std::nullopt;
    return it->second;
  }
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

// What the update flow needs of the TUF metadata client and its store: the
// seam between the product's update steps and the TUF library, so that the
// steps are tested with substitutes and the library stays free of the
// product's paths and settings.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/errors/error.h"

namespace zarvo::update {

// One verified target: its length, its hashes (algorithm to hex digest) and
// its custom data.
struct TargetFileMeta {
  int64_t length = 0;
  std::map<std::string, std::string> hashes;
  nlohmann::json custom;
};
using TargetFiles = std::map<std::string, TargetFileMeta>;

// The target map as log lines show it.
nlohmann::json TargetFilesJSON(const TargetFiles& files);

// Where a download goes: written in order; deleted by the client whenever
// the download fails.
class DownloadDestination {
 public:
  virtual ~DownloadDestination() = default;
  virtual Status Write(std::string_view bytes) = 0;
  virtual Status Delete() = 0;
};

// How a metadata failure came about. Only the first two may be repaired by
// starting again; a verdict on what the repository served never is, since a
// fresh start would forget the versions that rollback protection compares.
enum class FailureKind {
  kStore,     // the local store could not be read or written
  kTransfer,  // the repository could not be reached or answered an error
  kVerdict,   // metadata or a target failed verification
};

class MetadataClient {
 public:
  virtual ~MetadataClient() = default;
  // Trusts `root` (validly signed by its own root keys) and stores it.
  virtual Status Init(std::string_view root) = 0;
  // Brings the stored metadata up to date from the repository.
  virtual Status Update() = 0;
  // The verified top-level target map.
  virtual Result<TargetFiles> Targets() = 0;
  // Downloads and verifies one target into `destination`.
  virtual Status Download(const std::string& target_path, DownloadDestination& destination) = 0;
  // The kind of a failure that Init or Update returned.
  virtual FailureKind Classify(const Error& failure) const = 0;
};

// The local metadata store, as the client keeps it for closing.
class LocalStore {
 public:
  virtual ~LocalStore() = default;
  virtual Status Close() = 0;
};

}  // namespace zarvo::update

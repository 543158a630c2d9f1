// What the update flow needs of the TUF metadata client and its store: the
// seam between the product's update steps and the TUF library, so that the
// steps are tested with substitutes and the library stays free of the
// product's paths and settings.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/errors/error.h"
#include "tuf/tuf.h"

namespace zarvo::update {

// One verified target, and the verified target map.
using TargetFileMeta = tuf::TargetFile;
using TargetFiles = tuf::TargetFiles;

// The target map as log lines show it.
nlohmann::json TargetFilesJSON(const TargetFiles& files);

// Where a download goes: written in order; deleted by the client whenever
// the download fails.
using DownloadDestination = tuf::Destination;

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
  // The kind of a failure that Init, Update or Targets returned.
  virtual FailureKind Classify(const Error& failure) const = 0;
};

// The local metadata store: file name to signed document.
using LocalStore = tuf::LocalStore;

// The metadata client over the TUF library's client (in builds with it).
std::unique_ptr<MetadataClient> NewTufMetadataClient(std::unique_ptr<tuf::Client> client);

}  // namespace zarvo::update

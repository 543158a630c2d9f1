// A TUF 1.0 client: keeps a local copy of a repository's signed metadata up
// to date by the client workflow of the TUF specification (section 5), lists
// the targets it vouches for, and downloads a target while verifying its
// length and hashes.
//
// The library knows nothing of the program that uses it: the store, the
// transport, the clock and the sleep come in through the interfaces below,
// and every bound is a setting with a default.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "foundation/errors/error.h"

namespace tuf {

using zarvo::Error;
using zarvo::Result;
using zarvo::Status;

// ---------------------------------------------------------------------------
// Failures
//
// Every failure that the client returns wraps exactly one of these three
// kinds (recognised with Error::Is or with Classify).
extern const Error ErrStore;         // the local store could not be read or written
extern const Error ErrTransfer;      // the repository could not be reached or answered an error
extern const Error ErrVerification;  // metadata or a target failed verification

enum class FailureKind { kStore, kTransfer, kVerification };
FailureKind Classify(const Error& failure);

// Fixed values that callers may want to recognise (each also wraps one kind).
extern const Error ErrNotFound;        // the repository answered 404 (a transfer failure)
extern const Error ErrTargetNotFound;  // no trusted metadata describes the target (verification)
extern const Error ErrNoTrustedRoot;   // Update or Targets before any Init (store)

// ---------------------------------------------------------------------------
// The local store of trusted metadata.
//
// Keys are metadata file names ("root.json", "timestamp.json",
// "snapshot.json", "targets.json", and "delegated/<role>.json" for delegated
// roles, the role name percent-encoded); values are the signed documents
// byte for byte as the repository served them.
class LocalStore {
 public:
  virtual ~LocalStore() = default;
  // Every stored document by file name.
  virtual Result<std::map<std::string, std::string>> GetMeta() = 0;
  // The stored document `name`, or nothing. The default reads them all
  // (GetMeta); a store that can read one document overrides it, so that a
  // refresh in which nothing changed never reads the targets metadata.
  virtual Result<std::optional<std::string>> GetMetaFile(const std::string& name);
  // Stores `bytes` under `name`, replacing what was there; an empty value
  // removes the entry.
  virtual Status SetMeta(const std::string& name, std::string_view bytes) = 0;
  // Releases the store; no other call may follow.
  virtual Status Close() = 0;
};

// A store in the LevelDB format in directory `dir` (created, mode 0755, when
// missing). An exclusive lock is held while it is open, so a second opening
// fails at once with LevelDB's lock error. A store reported corrupt is
// repaired (its index rebuilt from its table files) and opened again.
Result<std::shared_ptr<LocalStore>> OpenLevelDBStore(const std::string& dir);

// ---------------------------------------------------------------------------
// The transport: one HTTP GET per call, without retries (the client retries).

// Receives a body piece by piece, in order.
using BodySink = std::function<Status(std::string_view chunk)>;

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // One GET of `url`. Returns the final HTTP status. Only for status 200 is
  // the body passed to `sink`, as it arrives; a body longer than
  // `max_length` (by its Content-Length or as it arrives) ends the transfer
  // with ErrBodyTooLarge. A failure of `sink` ends the transfer with that
  // failure. Transport failures are errors.
  virtual Result<int> Get(const std::string& url, uint64_t max_length, const BodySink& sink) = 0;
};
extern const Error ErrBodyTooLarge;
// The transfer passed its deadline (a transfer failure, not retried).
extern const Error ErrDeadlinePassed;
// A redirect that is not followed: from https to another protocol, or more
// than kMaxRedirects of them (a transfer failure, not retried).
extern const Error ErrRedirectRefused;

// A transfer slower than this over the whole window is dropped: a server
// that stops sending (after its headers, or in the middle of a body) cannot
// hold an update for ever.
inline constexpr long kLowSpeedBytesPerSecond = 1;
inline constexpr std::chrono::seconds kLowSpeedWindow{60};
// Each transfer has a deadline from its length bound: the time the bound
// takes at this average rate, and never less than the floor. A server that
// trickles a few bytes a second (which the low-speed window allows) cannot
// hold an update, and the store's lock, for longer.
inline constexpr uint64_t kMinAverageBytesPerSecond = uint64_t{16} * 1024;
inline constexpr std::chrono::seconds kDeadlineFloor{60};
// Redirects followed per transfer, to any host; from https only to https.
inline constexpr long kMaxRedirects = 5;

// The deadline of a transfer of at most `max_length` bytes.
std::chrono::milliseconds TransferDeadline(uint64_t max_length, uint64_t min_bytes_per_second,
                                           std::chrono::milliseconds floor);

struct HTTPSFetcherOptions {
  std::string user_agent;  // sent when set, with Host and "Accept: */*"
  // PEM file of the roots to trust instead of the system's store; empty for
  // the system's store.
  std::string ca_file;
  long low_speed_bytes_per_second = kLowSpeedBytesPerSecond;
  std::chrono::seconds low_speed_window = kLowSpeedWindow;
  uint64_t min_average_bytes_per_second = kMinAverageBytesPerSecond;
  std::chrono::milliseconds deadline_floor = kDeadlineFloor;
};
// HTTP/1.1 over one kept connection (foundation/http/https_connection.h):
// the system's trust store, proxy settings from the environment (https_proxy,
// http_proxy, all_proxy, no_proxy; http:// proxies), TLS 1.2 or later, the
// low-speed limit and a deadline per transfer (TransferDeadline), at most
// kMaxRedirects redirects and none from https to plain http.
Result<std::shared_ptr<Fetcher>> NewHTTPSFetcher(HTTPSFetcherOptions options);

// ---------------------------------------------------------------------------
// Time, injected so that expiry and the retry window are tested without
// waiting.
using TimePoint = std::chrono::system_clock::time_point;
struct Time {
  std::function<TimePoint()> now;                        // default: the C library's clock
  std::function<void(std::chrono::milliseconds)> sleep;  // default: nanosleep
};
Time RealTime();

// ---------------------------------------------------------------------------
// The client.

inline constexpr int kDefaultMaxRootRotations = 1000;
inline constexpr int kDefaultMaxDelegations = 32;

struct Settings {
  // Metadata file names are appended after a "/".
  std::string metadata_url;
  // Target paths are appended after a "/".
  std::string targets_url;
  int max_root_rotations = kDefaultMaxRootRotations;
  int max_delegations = kDefaultMaxDelegations;  // roles visited per target lookup
};

// One verified target.
struct TargetFile {
  uint64_t length = 0;
  std::map<std::string, std::string> hashes;  // algorithm -> lower-case hex digest
  nlohmann::json custom;                      // null when absent
};
using TargetFiles = std::unordered_map<std::string, TargetFile>;

// Where a download goes: written in order; deleted by the client on every
// failure of the download.
class Destination {
 public:
  virtual ~Destination() = default;
  virtual Status Write(std::string_view bytes) = 0;
  virtual Status Delete() = 0;
};

class Client {
 public:
  Client(std::shared_ptr<LocalStore> store, std::shared_ptr<Fetcher> fetcher, Settings settings,
         Time time = RealTime());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Trusts `root`: it must be root metadata validly signed by a threshold of
  // its own root keys (its expiry is not examined). It is stored as
  // "root.json" unless the store already holds a valid root of the same or a
  // higher version, which is kept (the trusted root never goes back).
  Status Init(std::string_view root);

  // The client workflow: root rotation, timestamp, snapshot and top-level
  // targets, each checked and stored. A failure leaves the store with the
  // metadata trusted before the failing step.
  Status Update();

  // The top-level targets of the trusted metadata (loaded from the store
  // and checked first when no Update ran).
  Result<TargetFiles> Targets();

  // The metadata of one target, following delegations (fetched as needed).
  Result<TargetFile> Find(const std::string& target_path);

  // Finds the target, fetches it into `destination` while hashing it, and
  // checks its length and hashes. On every failure `destination.Delete()`
  // is called before returning.
  Status Download(const std::string& target_path, Destination& destination);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// True when `content` has the length and every hash of `target` (for
// checking a file already on disk).
bool Matches(const TargetFile& target, std::string_view content);

// `text` with every byte other than ASCII letters, digits and "-._~"
// percent-encoded ("/" included), as role names are put into file names and
// request addresses.
std::string PercentEncode(std::string_view text);

}  // namespace tuf

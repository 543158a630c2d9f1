// Pieces of the client shared between its source files; not part of the
// public interface.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tuf/tuf.h"

namespace tuf::internal {

// Failures of each kind, with their message.
Error StoreError(std::string message);
// A store failure built around the store's own error (message usually ends with
// the cause's). The cause is kept for Is()/As() and its call stack only when it
// is a store failure of no other kind, so that the failure's kind stays "store".
Error StoreError(std::string message, const Error& cause);
Error TransferError(std::string message);
Error VerificationError(std::string message);
// A failure of another kind seen in the context of `context` ("context: cause"),
// keeping the cause's kind.
Error Wrap(const Error& cause, std::string_view context);

// Metadata is a few levels deep (custom target data a few more). Far deeper
// nesting is refused while it is read: the canonical form and copies walk
// values recursively and would run out of stack on it.
inline constexpr int kMaxNestingDepth = 100;

// Members of a JSON object, or nullptr / nothing when absent or of another
// kind (an integer field: within int64_t).
const nlohmann::json* Field(const nlohmann::json& object, const char* key);
std::optional<int64_t> IntegerField(const nlohmann::json& object, const char* key);
const std::string* StringField(const nlohmann::json& object, const char* key);

// The canonical JSON form (OLPC) of `value`: sorted keys, no whitespace, only
// '"' and '\' escaped in strings. Fails on numbers that are not integers.
// `size_hint` reserves room for the output.
Result<std::string> CanonicalJSON(const nlohmann::json& value, size_t size_hint = 0);
// Appends `text` as a canonical JSON string.
void AppendCanonicalString(std::string& out, std::string_view text);

// Digests by algorithm name ("sha256", "sha512"); other names are unknown.
bool KnownHash(std::string_view algorithm);
std::string HexDigest(std::string_view algorithm, std::string_view data);
std::string ToHex(const unsigned char* data, size_t size);
std::optional<std::string> FromHex(std::string_view hex);

// Several digests computed over one pass of streamed bytes.
class Hasher {
 public:
  // Only the known algorithms among `algorithms` are computed.
  explicit Hasher(const std::map<std::string, std::string>& algorithms);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(std::string_view data);
  // Compares every computed digest with `expected`. Fails when one differs
  // or when no listed algorithm is known.
  Status Check(const std::map<std::string, std::string>& expected, std::string_view what);

 private:
  std::vector<std::pair<std::string, EVP_MD_CTX*>> contexts_;
};

// A public key of a supported type and scheme.
struct PublicKey {
  std::string id;
  std::shared_ptr<EVP_PKEY> key;
  std::string scheme;    // "ed25519", "ecdsa-sha2-nistp256", "rsassa-pss-sha256"
  std::string material;  // the public key, DER (SubjectPublicKeyInfo): what identifies it
};
// The usable key, or nothing for a key of an unknown or malformed kind, or
// one whose id is not the digest of its content (such keys are ignored).
std::optional<PublicKey> ParseKey(const std::string& key_id, const nlohmann::json& key);
bool VerifySignature(const PublicKey& key, std::string_view signature, std::string_view message);

// The keys allowed to sign for a role and how many must.
struct RoleKeys {
  std::set<std::string> key_ids;
  int64_t threshold = 1;
};
using KeyRing = std::map<std::string, PublicKey>;
// A role's "keyids" and "threshold"; the usable keys of a "keys" object.
Result<RoleKeys> ParseRoleKeys(const nlohmann::json& role, std::string_view name);
Result<KeyRing> ParseKeyRing(const nlohmann::json& keys, std::string_view name);

// A target entry of targets metadata, as ranges of the canonical form of
// the document: its path as written there (between the quotes, '"' and '\\'
// escaped) and its value.
struct TargetEntry {
  size_t path_offset = 0;
  size_t path_length = 0;
  size_t offset = 0;
  size_t length = 0;
};

// One parsed, signature-checked document.
struct Signed {
  std::string type;
  int64_t version = 0;
  std::time_t expires = 0;
  nlohmann::json signed_part;  // the "signed" object
  nlohmann::json signatures;   // the "signatures" list
  std::string canonical;       // canonical JSON of the "signed" object
  // Targets metadata only: the members of its "targets" object, in byte
  // order of their paths. They are not in `signed_part`, where "targets"
  // stays as an empty object.
  std::vector<TargetEntry> entries;
  std::optional<std::string> invalid_entry;  // why the first bad entry is bad
};

// What one pass of the event parser over a document gives.
struct ReadDocument {
  nlohmann::json whole;   // the tree, without the target entries when they are collected
  std::string canonical;  // of the "signed" object, when it is one
  std::optional<std::string> canonical_error;
  std::vector<TargetEntry> entries;
  std::optional<std::string> invalid_entry;
};
enum class ReadOutcome {
  kRead,
  kNotJSON,
  kTooDeep,   // containers nested deeper than allowed
  kUnsorted,  // an object's keys are not in strictly increasing byte order
};
// Reads `bytes` in one pass; with `collect_entries`, the members of
// "signed"."targets" are checked and indexed instead of put into the tree.
ReadOutcome ReadSignedDocument(std::string_view bytes, bool collect_entries, size_t max_depth,
                               ReadDocument& result, size_t size_hint);
// Compares a key as the canonical form writes it with `key`, in the byte
// order of std::string; and the key itself.
int CompareWrittenKey(std::string_view written, std::string_view key);
std::string WrittenKey(std::string_view written);
// The JSON text of a value written in canonical form (whose strings may hold
// raw control characters).
std::string EntryText(std::string_view canonical);

// Parses a signed document of role type `type` ("root", ...): the envelope,
// "_type", "spec_version", "version" and "expires"; a key id repeated in
// "signatures" is refused. Signatures are not checked here.
Result<Signed> ParseSigned(std::string_view bytes, std::string_view type, std::string_view name);
// Fails unless a threshold of distinct keys of `role` signed `document`
// (distinct by their public key, whatever their ids).
Status CheckSignatures(const Signed& document, const KeyRing& keys, const RoleKeys& role,
                       std::string_view name);
Status CheckNotExpired(const Signed& document, TimePoint now, std::string_view name);
// True when `expires` (in seconds, any year to 9999) is not after `now`.
bool HasExpired(std::time_t expires, TimePoint now);

// The parts of a root that the client uses.
struct Root {
  Signed document;
  bool consistent_snapshot = false;
  KeyRing keys;
  std::map<std::string, RoleKeys> roles;  // root, timestamp, snapshot, targets
};
Result<Root> ParseRoot(std::string_view bytes, std::string_view name);
// Checks the root by a threshold of its own root keys.
Status CheckSelfSigned(const Root& root, std::string_view name);

// A referrer's description of a metadata file ("meta" entries).
struct MetaFile {
  int64_t version = 0;
  std::optional<uint64_t> length;
  std::map<std::string, std::string> hashes;
};
Result<std::map<std::string, MetaFile>> ParseMetaFiles(const nlohmann::json& meta,
                                                       std::string_view name);

// A delegation of targets metadata.
struct Delegation {
  std::string name;
  RoleKeys keys;
  std::vector<std::string> paths;
  std::vector<std::string> path_hash_prefixes;
  bool terminating = false;
  bool Covers(const std::string& target_path) const;
};
// Targets metadata. Its entries are checked when it is parsed but kept in
// the canonical form; a TargetFile is made only for the entries asked for,
// since a repository may list many thousands of them.
struct Targets {
  Signed document;
  KeyRing delegation_keys;
  std::vector<Delegation> delegations;

  std::optional<TargetFile> Find(const std::string& target_path) const;
  TargetFiles All() const;
};
Result<Targets> ParseTargets(Signed document, std::string_view name);

// Transfers: an attempt that fails at the transport level before any body
// byte was delivered, or that is answered with a 5xx status, is repeated
// after kRetryDelay until kRetryWindow has passed since the first attempt;
// the last result counts. 404 gives ErrNotFound; other statuses but 200 fail
// with "unexpected HTTP status %d".
inline constexpr std::chrono::seconds kRetryDelay{1};
inline constexpr std::chrono::seconds kRetryWindow{30};
Status FetchWithRetry(Fetcher& fetcher, const Time& time, const std::string& url,
                      uint64_t max_length, const BodySink& sink);

// "root", "timestamp", "snapshot" or "targets".
bool IsTopLevelRole(std::string_view role);

// True when `path` matches the shell pattern `pattern`, where "*" and "?"
// never match "/".
bool PathMatches(const std::string& pattern, const std::string& path);

}  // namespace tuf::internal

// The TUF 1.0 client workflow (section 5 of the TUF specification): root
// rotation, timestamp, snapshot, targets and delegated targets, each fetched
// within a size bound, checked and persisted; then target lookup and download.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "tuf/download_pipeline.h"
#include "tuf/internal.h"

namespace tuf {
namespace {

using namespace internal;

// Size bounds of metadata whose length no referrer gives.
constexpr uint64_t kMaxRootSize = 512000;
// No other metadata lists the timestamp's length, so its fetch is given this fixed limit.
constexpr uint64_t kMaxTimestampSize = 16384;
// Stands in when a listing leaves out a file's length: 32 << 20 is 33,554,432 bytes, or 32 MiB.
constexpr uint64_t kMaxUnlistedMetaSize = 32ull << 20;

// These names serve as keys in the local store and in the listings of other metadata. They stay
// free of version numbers even when the requested name carries one.
constexpr const char* kRootFile = "root.json";
constexpr const char* kTimestampFile = "timestamp.json";
constexpr const char* kSnapshotFile = "snapshot.json";
constexpr const char* kTargetsFile = "targets.json";

// A role's file name as snapshot metadata lists it and as it is requested.
std::string RoleFile(const std::string& role) { return role + ".json"; }

// Where a delegated role's metadata is stored: a namespace of its own, so
// that no role name can stand for a top-level file.
constexpr std::string_view kDelegatedPrefix = "delegated/";
std::string StoredDelegatedFile(const std::string& role) {
  return std::string(kDelegatedPrefix) + PercentEncode(role) + ".json";
}
bool IsTopLevelFile(std::string_view name) {
  constexpr std::string_view kSuffix = ".json";
  return name.ends_with(kSuffix) && IsTopLevelRole(name.substr(0, name.size() - kSuffix.size()));
}

// Checks bytes against a referrer's length and hashes.
Status CheckAgainstReferrer(std::string_view bytes, const MetaFile& ref, std::string_view name) {
  // A referrer may leave out the length, the hashes or both, and what it leaves out is not
  // compared here. The callers compare the version separately, after parsing.
  if (ref.length && bytes.size() != *ref.length) {
    return Fail(VerificationError(
        fmt::format("{}: length {} differs from the listed {}", name, bytes.size(), *ref.length)));
  }
  if (!ref.hashes.empty()) {
    Hasher hasher(ref.hashes);
    hasher.Update(bytes);
    if (auto checked = hasher.Check(ref.hashes, name); !checked) return checked;
  }
  return {};
}

// The target path as it goes into a request address: each segment encoded,
// the separators kept.
std::string EncodePath(std::string_view path) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    // For the last segment `slash` is npos, and the oversized count is cut down to the rest of the
    // path by substr. "a/b c" is encoded as "a" and "b c", so the slash between them survives. An
    // empty segment, as in "a//b", keeps both slashes.
    out += PercentEncode(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

}  // namespace

class Client::Impl {
 public:
  Impl(std::shared_ptr<LocalStore> store, std::shared_ptr<Fetcher> fetcher, Settings settings,
       Time time)
      : store_(std::move(store)),
        fetcher_(std::move(fetcher)),
        settings_(std::move(settings)),
        time_(std::move(time)) {}

  Status Init(std::string_view bytes);
  Status Update();
  Result<TargetFiles> Targets();
  Result<TargetFile> Find(const std::string& target_path);
  Status Download(const std::string& target_path, Destination& destination);

 private:
  struct DelegatedRole {
    std::string name;
    std::string delegator;  // the delegating role ("targets" at the top)
    const KeyRing* keys;    // of the delegating role, whose metadata outlives the search
    RoleKeys role_keys;
  };
  // Delegated metadata read in this session, and the delegators whose keys
  // it was checked against: a role delegated by two roles is trusted on each
  // path only once that path's delegator's keys have signed it.
  struct LoadedRole {
    internal::Targets targets;
    std::set<std::string> verified_for;
  };

  void Forget();
  // The stored document `name` (read once per session), or nullptr.
  Result<const std::string*> Stored(const std::string& name);
  // Stores `bytes` and keeps them as the stored copy (taken, not copied:
  // targets metadata can run to megabytes).
  Status Persist(const std::string& name, std::string bytes);
  Status LoadRoot();
  void DropOldLayout();
  Status LoadStoredTimestampAndSnapshot();
  Status LoadStoredTargets();
  Result<std::optional<Signed>> LoadStored(const std::string& name, std::string_view type,
                                           const KeyRing& keys, const RoleKeys& role);
  // `listed_length`, when known, sizes the buffer once.
  Result<std::string> FetchMeta(const std::string& name, uint64_t max_length,
                                std::optional<uint64_t> listed_length = std::nullopt);
  Result<std::string> FetchReferred(const std::string& name, const MetaFile& ref);
  // The metadata of a top-level role at the version its referrer lists:
  // fetched and checked against the listing, signed by a threshold of the
  // root's keys for `type`, and of exactly that version.
  struct FetchedRole {
    std::string bytes;
    Signed document;
  };
  Result<FetchedRole> FetchListedRole(const char* file, const char* type, const MetaFile& ref,
                                      const char* referrer);
  std::string VersionedName(const std::string& file, int64_t version) const;

  Status UpdateRoot();
  Result<bool> UpdateTimestamp();  // true when the update may end early
  Status UpdateSnapshot();
  Status UpdateTargets();
  Status CheckFresh() const;
  Status EnsureLoaded();
  // The top-level targets, which an unchanged timestamp leaves unread.
  Status EnsureTargets();
  Result<const internal::Targets*> LoadDelegated(const DelegatedRole& role);

  std::shared_ptr<LocalStore> store_;
  std::shared_ptr<Fetcher> fetcher_;
  Settings settings_;
  Time time_;

  TimePoint now_{};
  bool loaded_ = false;
  std::map<std::string, std::optional<std::string>> stored_;  // read so far; nullopt: absent
  std::optional<Root> root_;
  std::optional<Signed> timestamp_;
  std::map<std::string, MetaFile> timestamp_meta_;
  std::optional<Signed> snapshot_;
  std::map<std::string, MetaFile> snapshot_meta_;
  std::optional<internal::Targets> targets_;
  std::map<std::string, LoadedRole> delegated_;
  // The highest root version verified by this client, stored or not: Init
  // never installs an older one.
  int64_t highest_root_version_ = 0;
};

// Drops what was learned from the store and the server but leaves the store itself alone. It runs
// before each fresh load, so that nothing verified under an earlier root carries over.
void Client::Impl::Forget() {
  loaded_ = false;
  stored_.clear();
  root_.reset();
  timestamp_.reset();
  timestamp_meta_.clear();
  snapshot_.reset();
  snapshot_meta_.clear();
  targets_.reset();
  delegated_.clear();
}

Result<const std::string*> Client::Impl::Stored(const std::string& name) {
  auto it = stored_.find(name);
  if (it == stored_.end()) {
    auto bytes = store_->GetMetaFile(name);
    if (!bytes) {
      return Fail(StoreError(fmt::format("reading the local store: {}", bytes.error().Message()),
                             bytes.error()));
    }
    it = stored_.emplace(name, std::move(*bytes)).first;
  }
  return it->second ? &*it->second : nullptr;
}

Status Client::Impl::Persist(const std::string& name, std::string bytes) {
  auto written = store_->SetMeta(name, bytes);
  if (!written) {
    return Fail(StoreError(fmt::format("storing {}: {}", name, written.error().Message()),
                           written.error()));
  }
  if (bytes.empty()) {
    stored_[name] = std::nullopt;
  } else {
    stored_[name] = std::move(bytes);
  }
  return {};
}

Status Client::Impl::Init(std::string_view bytes) {
  auto root = ParseRoot(bytes, kRootFile);
  if (!root) return Fail(root.error());
  if (auto signed_ok = CheckSelfSigned(*root, kRootFile); !signed_ok) return signed_ok;
  Forget();
  // A root reached by earlier rotations stays: trust never goes back to an
  // older root. The store only ever holds a verified root, so one that does
  // not verify is a fault of the store, never a reason to start again from
  // the given root.
  auto stored = Stored(kRootFile);
  if (!stored) return Fail(stored.error());
  if (*stored != nullptr) {
    if (auto loaded = LoadRoot(); !loaded) return loaded;
    if (root_->document.version >= root->document.version) return {};
  } else if (highest_root_version_ > root->document.version) {
    return Fail(StoreError(fmt::format("the local store lost root.json (version {} was trusted)",
                                       highest_root_version_)));
  }
  highest_root_version_ = std::max(highest_root_version_, root->document.version);
  return Persist(kRootFile, std::string(bytes));
}

Status Client::Impl::LoadRoot() {
  auto stored = Stored(kRootFile);
  if (!stored) return Fail(stored.error());
  if (*stored == nullptr) return Fail(ErrNoTrustedRoot);
  auto root = ParseRoot(**stored, kRootFile);
  if (!root) return Fail(StoreError(fmt::format("stored {}", root.error().Message())));
  if (auto checked = CheckSelfSigned(*root, kRootFile); !checked) {
    return Fail(StoreError(fmt::format("stored {}", checked.error().Message())));
  }
  highest_root_version_ = std::max(highest_root_version_, root->document.version);
  root_ = std::move(*root);
  return {};
}

// Delegated metadata stored under its role's name beside the top-level
// files, as older versions of this client did, is not used: it is removed.
void Client::Impl::DropOldLayout() {
  auto all = store_->GetMeta();
  if (!all) return;
  std::vector<std::string> old;
  for (const auto& [name, bytes] : *all) {
    if (!IsTopLevelFile(name) && !name.starts_with(kDelegatedPrefix)) old.push_back(name);
  }
  for (const auto& name : old) (void)Persist(name, "");
}

Result<std::optional<Signed>> Client::Impl::LoadStored(const std::string& name,
                                                       std::string_view type, const KeyRing& keys,
                                                       const RoleKeys& role) {
  auto bytes = Stored(name);
  if (!bytes) return Fail(bytes.error());
  if (*bytes == nullptr) return std::nullopt;
  auto document = ParseSigned(**bytes, type, name);
  if (document && CheckSignatures(*document, keys, role, name)) return std::move(*document);
  // What no longer verifies is not trusted and is not kept.
  (void)Persist(name, "");
  return std::nullopt;
}

// Stored metadata that still verifies under the trusted root becomes the
// trusted baseline that rollback checks compare against; expiry is checked
// only where the metadata is used.
Status Client::Impl::LoadStoredTimestampAndSnapshot() {
  auto timestamp =
      LoadStored(kTimestampFile, "timestamp", root_->keys, root_->roles.at("timestamp"));
  if (!timestamp) return Fail(timestamp.error());
  timestamp_ = std::move(*timestamp);
  if (timestamp_) {
    auto meta =
        ParseMetaFiles(timestamp_->signed_part.value("meta", nlohmann::json()), kTimestampFile);
    if (meta && meta->contains(kSnapshotFile)) {
      timestamp_meta_ = std::move(*meta);
    } else {
      timestamp_.reset();
    }
  }
  auto snapshot = LoadStored(kSnapshotFile, "snapshot", root_->keys, root_->roles.at("snapshot"));
  if (!snapshot) return Fail(snapshot.error());
  snapshot_ = std::move(*snapshot);
  if (snapshot_) {
    auto meta =
        ParseMetaFiles(snapshot_->signed_part.value("meta", nlohmann::json()), kSnapshotFile);
    if (meta) {
      snapshot_meta_ = std::move(*meta);
    } else {
      snapshot_.reset();
    }
  }
  return {};
}

// The largest of the stored documents, read only where it is used.
Status Client::Impl::LoadStoredTargets() {
  auto document = LoadStored(kTargetsFile, "targets", root_->keys, root_->roles.at("targets"));
  if (!document) return Fail(document.error());
  if (*document) {
    if (auto parsed = ParseTargets(std::move(**document), kTargetsFile)) {
      targets_ = std::move(*parsed);
    }
  }
  return {};
}

std::string Client::Impl::VersionedName(const std::string& file, int64_t version) const {
  // With consistent snapshots, version 5 of snapshot.json is requested as "5.snapshot.json";
  // otherwise the plain name is used.
  return root_->consistent_snapshot ? fmt::format("{}.{}", version, file) : file;
}

Result<std::string> Client::Impl::FetchMeta(const std::string& name, uint64_t max_length,
                                            std::optional<uint64_t> listed_length) {
  std::string body;
  if (listed_length) body.reserve(*listed_length);
  auto fetched = FetchWithRetry(*fetcher_, time_, settings_.metadata_url + "/" + name, max_length,
                                [&](std::string_view chunk) -> Status {
                                  body.append(chunk);
                                  return {};
                                });
  if (!fetched) return Fail(fetched.error());
  return body;
}

Result<std::string> Client::Impl::FetchReferred(const std::string& name, const MetaFile& ref) {
  // The listed length serves both as the limit for the transfer and as the size to reserve.
  // Without one, only the general bound applies and no buffer is reserved.
  auto bytes = FetchMeta(name, ref.length.value_or(kMaxUnlistedMetaSize), ref.length);
  if (!bytes) return bytes;
  if (auto checked = CheckAgainstReferrer(*bytes, ref, name); !checked) {
    return Fail(checked.error());
  }
  return bytes;
}

Result<Client::Impl::FetchedRole> Client::Impl::FetchListedRole(const char* file, const char* type,
                                                                const MetaFile& ref,
                                                                const char* referrer) {
  auto bytes = FetchReferred(VersionedName(file, ref.version), ref);
  if (!bytes) return Fail(bytes.error());
  auto document = ParseSigned(*bytes, type, file);
  if (!document) return Fail(document.error());
  if (auto checked = CheckSignatures(*document, root_->keys, root_->roles.at(type), file);
      !checked) {
    return Fail(checked.error());
  }
  if (document->version != ref.version) {
    return Fail(VerificationError(fmt::format("{}: version {} differs from the {} that {} lists",
                                              file, document->version, ref.version, referrer)));
  }
  return FetchedRole{std::move(*bytes), std::move(*document)};
}

// 5.3: each next root must be signed by a threshold of the trusted root's
// keys and of its own, and carry exactly the next version.
Status Client::Impl::UpdateRoot() {
  const auto keys_before = root_->roles;
  for (int rotation = 0; rotation < settings_.max_root_rotations; ++rotation) {
    const int64_t next = root_->document.version + 1;
    const std::string name = fmt::format("{}.root.json", next);
    auto bytes = FetchMeta(PercentEncode(name), kMaxRootSize);
    if (!bytes) {
      if (bytes.error().Is(ErrNotFound)) break;
      return Fail(bytes.error());
    }
    auto root = ParseRoot(*bytes, name);
    if (!root) return Fail(root.error());
    if (auto old_keys = CheckSignatures(root->document, root_->keys, root_->roles.at("root"), name);
        !old_keys) {
      return old_keys;
    }
    if (auto own_keys = CheckSelfSigned(*root, name); !own_keys) return own_keys;
    if (root->document.version != next) {
      return Fail(VerificationError(fmt::format("{}: version {} where {} was expected (rollback)",
                                                name, root->document.version, next)));
    }
    if (auto persisted = Persist(kRootFile, std::move(*bytes)); !persisted) return persisted;
    highest_root_version_ = std::max(highest_root_version_, root->document.version);
    root_ = std::move(*root);
  }
  if (HasExpired(root_->document.expires, now_)) {
    return Fail(VerificationError(
        "failed to decode root.json: the trusted root has expired (possible freeze attack)"));
  }
  // Recovery from fast-forward attacks: metadata signed under replaced keys
  // is dropped, and with it the versions it would pin.
  auto changed = [&](const char* role) {
    return keys_before.at(role).key_ids != root_->roles.at(role).key_ids;
  };
  std::vector<std::string> dropped;
  if (changed("timestamp") || changed("snapshot")) {
    dropped = {kTimestampFile, kSnapshotFile};
  }
  if (changed("targets")) dropped.push_back(kTargetsFile);
  for (const auto& name : dropped) {
    if (auto removed = Persist(name, ""); !removed) return removed;
  }
  return {};
}

// 5.4. Returns true when the timestamp is unchanged and the stored
// snapshot and targets still match it, so that nothing else can have changed.
Result<bool> Client::Impl::UpdateTimestamp() {
  auto bytes = FetchMeta(kTimestampFile, kMaxTimestampSize);
  if (!bytes) return Fail(bytes.error());
  auto document = ParseSigned(*bytes, "timestamp", kTimestampFile);
  if (!document) return Fail(document.error());
  if (auto checked =
          CheckSignatures(*document, root_->keys, root_->roles.at("timestamp"), kTimestampFile);
      !checked) {
    return Fail(checked.error());
  }
  auto meta = ParseMetaFiles(document->signed_part.value("meta", nlohmann::json()), kTimestampFile);
  if (!meta) return Fail(meta.error());
  if (!meta->contains(kSnapshotFile)) {
    return Fail(VerificationError("failed to decode timestamp.json: no snapshot.json entry"));
  }
  if (timestamp_) {
    if (document->version < timestamp_->version) {
      return Fail(VerificationError(
          fmt::format("timestamp.json: version {} is lower than the trusted {} (rollback)",
                      document->version, timestamp_->version)));
    }
    const int64_t trusted_snapshot = timestamp_meta_.at(kSnapshotFile).version;
    if (meta->at(kSnapshotFile).version < trusted_snapshot) {
      return Fail(VerificationError(
          fmt::format("timestamp.json: snapshot version {} is lower than the trusted {} (rollback)",
                      meta->at(kSnapshotFile).version, trusted_snapshot)));
    }
    // Nothing below an unchanged timestamp can have changed once the stored
    // snapshot is the one it lists. The stored targets are not read here:
    // they are checked (and, after an update that failed before them,
    // fetched) when they are first used.
    if (document->version == timestamp_->version && snapshot_ &&
        snapshot_->version == trusted_snapshot &&
        CheckAgainstReferrer(**Stored(kSnapshotFile), timestamp_meta_.at(kSnapshotFile),
                             kSnapshotFile)) {
      return true;
    }
  }
  if (auto fresh = CheckNotExpired(*document, now_, kTimestampFile); !fresh) {
    return Fail(fresh.error());
  }
  if (auto persisted = Persist(kTimestampFile, std::move(*bytes)); !persisted)
    return Fail(persisted.error());
  timestamp_ = std::move(*document);
  timestamp_meta_ = std::move(*meta);
  return false;
}

// 5.5
Status Client::Impl::UpdateSnapshot() {
  const MetaFile& ref = timestamp_meta_.at(kSnapshotFile);
  if (snapshot_ && snapshot_->version == ref.version &&
      CheckAgainstReferrer(**Stored(kSnapshotFile), ref, kSnapshotFile)) {
    return CheckNotExpired(*snapshot_, now_, kSnapshotFile);
  }
  auto fetched = FetchListedRole(kSnapshotFile, "snapshot", ref, kTimestampFile);
  if (!fetched) return Fail(fetched.error());
  auto& [bytes, document] = *fetched;
  auto meta = ParseMetaFiles(document.signed_part.value("meta", nlohmann::json()), kSnapshotFile);
  if (!meta) return Fail(meta.error());
  if (snapshot_) {
    for (const auto& [file, old] : snapshot_meta_) {
      auto now = meta->find(file);
      if (now == meta->end()) {
        return Fail(VerificationError(
            fmt::format("snapshot.json: {} is no longer listed (rollback)", file)));
      }
      if (now->second.version < old.version) {
        return Fail(VerificationError(
            fmt::format("snapshot.json: {} version {} is lower than the trusted {} (rollback)",
                        file, now->second.version, old.version)));
      }
    }
  }
  if (auto fresh = CheckNotExpired(document, now_, kSnapshotFile); !fresh) return fresh;
  if (auto persisted = Persist(kSnapshotFile, std::move(bytes)); !persisted) return persisted;
  snapshot_ = std::move(document);
  snapshot_meta_ = std::move(*meta);
  return {};
}

// 5.6.1 to 5.6.6
Status Client::Impl::UpdateTargets() {
  auto ref_it = snapshot_meta_.find(kTargetsFile);
  if (ref_it == snapshot_meta_.end()) {
    return Fail(VerificationError("snapshot.json: no targets.json entry"));
  }
  const MetaFile& ref = ref_it->second;
  if (targets_ && targets_->document.version == ref.version &&
      CheckAgainstReferrer(**Stored(kTargetsFile), ref, kTargetsFile)) {
    return CheckNotExpired(targets_->document, now_, kTargetsFile);
  }
  auto fetched = FetchListedRole(kTargetsFile, "targets", ref, kSnapshotFile);
  if (!fetched) return Fail(fetched.error());
  auto& [bytes, document] = *fetched;
  if (auto fresh = CheckNotExpired(document, now_, kTargetsFile); !fresh) return fresh;
  auto parsed = ParseTargets(std::move(document), kTargetsFile);
  if (!parsed) return Fail(parsed.error());
  if (auto persisted = Persist(kTargetsFile, std::move(bytes)); !persisted) return persisted;
  targets_ = std::move(*parsed);
  return {};
}

// Whatever trusted metadata is present must be within its lifetime.
Status Client::Impl::CheckFresh() const {
  if (timestamp_) {
    if (auto fresh = CheckNotExpired(*timestamp_, now_, kTimestampFile); !fresh) return fresh;
  }
  if (snapshot_) {
    if (auto fresh = CheckNotExpired(*snapshot_, now_, kSnapshotFile); !fresh) return fresh;
  }
  if (targets_) return CheckNotExpired(targets_->document, now_, kTargetsFile);
  return {};
}

Status Client::Impl::Update() {
  // 5.1: one time for the whole update.
  now_ = time_.now();
  Forget();
  if (auto root = LoadRoot(); !root) return root;
  if (auto rotated = UpdateRoot(); !rotated) return rotated;
  if (auto stored = LoadStoredTimestampAndSnapshot(); !stored) return stored;
  auto unchanged = UpdateTimestamp();
  if (!unchanged) return Fail(unchanged.error());
  if (*unchanged) {
    // A timestamp that never changes must still be within its lifetime.
    if (auto fresh = CheckFresh(); !fresh) return fresh;
    loaded_ = true;
    return {};
  }
  DropOldLayout();
  if (auto stored = LoadStoredTargets(); !stored) return stored;
  if (auto snapshot = UpdateSnapshot(); !snapshot) return snapshot;
  if (auto targets = UpdateTargets(); !targets) return targets;
  loaded_ = true;
  return {};
}

// Without an update in this session: the stored metadata, checked as an
// update would leave it.
Status Client::Impl::EnsureLoaded() {
  if (loaded_) return {};
  now_ = time_.now();
  Forget();
  if (auto root = LoadRoot(); !root) return root;
  if (auto stored = LoadStoredTimestampAndSnapshot(); !stored) return stored;
  if (auto stored = LoadStoredTargets(); !stored) return stored;
  if (!targets_) return Fail(StoreError("the local store holds no trusted targets metadata"));
  // After an update that failed midway, the timestamp may be newer than the
  // snapshot and targets; each is still trusted on its own signatures.
  if (auto fresh = CheckFresh(); !fresh) return fresh;
  loaded_ = true;
  return {};
}

// After an update that ended at an unchanged timestamp: the stored targets,
// checked as the update's last step checks them (fetched again when they are
// not the ones the snapshot lists).
Status Client::Impl::EnsureTargets() {
  if (auto loaded = EnsureLoaded(); !loaded) return loaded;
  if (targets_) return {};
  // Trusted only once the whole step succeeds: stored targets that turn out
  // expired, older than the snapshot lists or not fetched anew must not be
  // served to a later call.
  Status checked = LoadStoredTargets();
  if (checked) checked = UpdateTargets();
  if (!checked) targets_.reset();
  return checked;
}

Result<TargetFiles> Client::Impl::Targets() {
  if (auto loaded = EnsureTargets(); !loaded) return Fail(loaded.error());
  return targets_->All();
}

Result<const internal::Targets*> Client::Impl::LoadDelegated(const DelegatedRole& role) {
  const std::string file = RoleFile(role.name);
  if (auto it = delegated_.find(role.name); it != delegated_.end()) {
    LoadedRole& loaded = it->second;
    if (!loaded.verified_for.contains(role.delegator)) {
      if (auto checked = CheckSignatures(loaded.targets.document, *role.keys, role.role_keys, file);
          !checked) {
        return Fail(checked.error());
      }
      loaded.verified_for.insert(role.delegator);
    }
    return &loaded.targets;
  }
  auto ref_it = snapshot_meta_.find(file);
  if (ref_it == snapshot_meta_.end()) {
    return Fail(VerificationError(fmt::format("snapshot.json: no {} entry", file)));
  }
  const MetaFile& ref = ref_it->second;
  const std::string stored_file = StoredDelegatedFile(role.name);
  std::optional<std::string> bytes;
  auto stored = Stored(stored_file);
  if (!stored) return Fail(stored.error());
  if (const std::string* kept = *stored; kept != nullptr) {
    auto document = ParseSigned(*kept, "targets", file);
    if (document && document->version == ref.version &&
        CheckSignatures(*document, *role.keys, role.role_keys, file) &&
        CheckAgainstReferrer(*kept, ref, file)) {
      bytes = *kept;
    }
  }
  const bool fetched = !bytes;
  if (fetched) {
    auto got = FetchReferred(VersionedName(RoleFile(PercentEncode(role.name)), ref.version), ref);
    if (!got) return Fail(got.error());
    bytes = std::move(*got);
  }
  auto document = ParseSigned(*bytes, "targets", file);
  if (!document) return Fail(document.error());
  if (auto checked = CheckSignatures(*document, *role.keys, role.role_keys, file); !checked) {
    return Fail(checked.error());
  }
  if (document->version != ref.version) {
    return Fail(
        VerificationError(fmt::format("{}: version {} differs from the {} that "
                                      "snapshot.json lists",
                                      file, document->version, ref.version)));
  }
  if (auto fresh = CheckNotExpired(*document, now_, file); !fresh) return Fail(fresh.error());
  auto parsed = ParseTargets(std::move(*document), file);
  if (!parsed) return Fail(parsed.error());
  if (fetched) {
    if (auto persisted = Persist(stored_file, std::move(*bytes)); !persisted)
      return Fail(persisted.error());
  }
  LoadedRole& loaded =
      delegated_.emplace(role.name, LoadedRole{std::move(*parsed), {role.delegator}}).first->second;
  return &loaded.targets;
}

// 5.6.7: pre-order depth-first search, delegations in order of appearance.
Result<TargetFile> Client::Impl::Find(const std::string& target_path) {
  if (auto loaded = EnsureTargets(); !loaded) return Fail(loaded.error());
  if (auto found = targets_->Find(target_path)) return std::move(*found);
  std::vector<DelegatedRole> to_visit;
  std::set<std::string> visited{kTargetsFile};
  auto push_children = [&](const std::string& parent_name, const internal::Targets& parent) {
    std::vector<DelegatedRole> children;
    for (const auto& delegation : parent.delegations) {
      if (!delegation.Covers(target_path)) continue;
      children.push_back({delegation.name, parent_name, &parent.delegation_keys, delegation.keys});
      // Nothing after a terminating delegation may speak for this path.
      if (delegation.terminating) {
        to_visit.clear();
        break;
      }
    }
    to_visit.insert(to_visit.end(), children.rbegin(), children.rend());
  };
  push_children("targets", *targets_);
  int visits = 0;
  while (!to_visit.empty() && visits < settings_.max_delegations) {
    DelegatedRole role = std::move(to_visit.back());
    to_visit.pop_back();
    if (!visited.insert(RoleFile(role.name)).second) continue;
    ++visits;
    auto metadata = LoadDelegated(role);
    if (!metadata) {
      return Fail(Wrap(metadata.error(), fmt::format("looking up {}", target_path)));
    }
    if (auto found = (*metadata)->Find(target_path)) return std::move(*found);
    push_children(role.name, **metadata);
  }
  return Fail(Error::Formatted(fmt::format("{}: {}", target_path, ErrTargetNotFound.Message()),
                               ErrTargetNotFound));
}

// 5.7
Status Client::Impl::Download(const std::string& target_path, Destination& destination) {
  // Each failure goes through here, even one before the transfer begins, so the destination is
  // deleted whenever the download does not succeed. A failed deletion is ignored in favour of the
  // original error.
  auto failed = [&](const Error& error) {
    (void)destination.Delete();
    return Fail(error);
  };
  auto target = Find(target_path);
  if (!target) return failed(target.error());

  std::string name = EncodePath(target_path);
  if (root_->consistent_snapshot) {
    auto hash = target->hashes.find("sha256");
    if (hash == target->hashes.end()) hash = target->hashes.begin();
    size_t slash = name.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    // The hash goes in front of the last path segment and not of the whole path: "a/b.deb" becomes
    // "a/<hash>.b.deb". The sha256 digest is preferred, with the first listed hash as the
    // fallback.
    name.insert(base, hash->second + ".");
  }
  const std::string url = settings_.targets_url + "/" + name;
  Status received = [&]() -> Status {
    // Hashed as it arrives, the digests on threads of their own; the file is
    // never read back.
    DownloadPipeline pipeline(target->hashes, target->length, destination);
    // The length from the verified metadata limits the transfer, and each chunk goes straight into
    // the pipeline without the whole file being held here.
    auto fetched = FetchWithRetry(*fetcher_, time_, url, target->length,
                                  [&](std::string_view chunk) { return pipeline.Add(chunk); });
    if (!fetched) return Fail(Wrap(fetched.error(), target_path));
    auto finished = pipeline.Finish(target_path);
    if (!finished && pipeline.WriteFailed()) {
      // The last block is written after the transfer; its failure reads as a
      // failure of the transfer, like that of any block before it.
      return Fail(
          Wrap(TransferError(fmt::format("Get \"{}\": {}", url, finished.error().Message())),
               target_path));
    }
    return finished;
  }();
  // The pipeline's threads have ended before the destination is deleted.
  if (!received) return failed(received.error());
  return {};
}

Client::Client(std::shared_ptr<LocalStore> store, std::shared_ptr<Fetcher> fetcher,
               Settings settings, Time time)
    : impl_(std::make_unique<Impl>(std::move(store), std::move(fetcher), std::move(settings),
                                   std::move(time))) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to destroy it.
Client::~Client() = default;

Status Client::Init(std::string_view root) { return impl_->Init(root); }
Status Client::Update() { return impl_->Update(); }
Result<TargetFiles> Client::Targets() { return impl_->Targets(); }
Result<TargetFile> Client::Find(const std::string& target_path) { return impl_->Find(target_path); }
Status Client::Download(const std::string& target_path, Destination& destination) {
  return impl_->Download(target_path, destination);
}

Result<std::optional<std::string>> LocalStore::GetMetaFile(const std::string& name) {
  auto all = GetMeta();
  if (!all) return Fail(all.error());
  auto it = all->find(name);
  if (it == all->end()) return std::nullopt;
  return std::move(it->second);
}

bool Matches(const TargetFile& target, std::string_view content) {
  // Comparing lengths first spares the hashing of content that cannot match. The caller learns
  // only whether it matches, as the reason held in the check's result is dropped.
  if (content.size() != target.length) return false;
  Hasher hasher(target.hashes);
  hasher.Update(content);
  return static_cast<bool>(hasher.Check(target.hashes, "target"));
}

}  // namespace tuf

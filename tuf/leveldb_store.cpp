// The LocalStore in the LevelDB format.
#include <fmt/format.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "tuf/internal.h"

namespace tuf {
namespace {

using internal::StoreError;

// The process umask may still clear some of these bits when mkdir applies them.
constexpr mode_t kStoreDirMode = 0755;

// Keeps each metadata file as one database record, its name as the key and its bytes as the value.
// A null `db_` marks the closed state, which the reading and writing methods check first.
class LevelDBStore final : public LocalStore {
 public:
  explicit LevelDBStore(std::unique_ptr<leveldb::DB> db) : db_(std::move(db)) {}

  Result<std::map<std::string, std::string>> GetMeta() override {
    if (!db_) return Fail(StoreError("the local store is closed"));
    std::map<std::string, std::string> meta;
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      meta.emplace(it->key().ToString(), it->value().ToString());
    }
    // An iterator also stops being valid on a read error, so without this check a partial map
    // would pass for the whole store.
    if (!it->status().ok()) return Fail(StoreError(it->status().ToString()));
    return meta;
  }

  Result<std::optional<std::string>> GetMetaFile(const std::string& name) override {
    if (!db_) return Fail(StoreError("the local store is closed"));
    std::string value;
    leveldb::Status status = db_->Get(leveldb::ReadOptions(), name, &value);
    // A missing name is a normal answer, kept apart from a failed read.
    if (status.IsNotFound()) return std::nullopt;
    if (!status.ok()) return Fail(StoreError(status.ToString()));
    return value;
  }

  Status SetMeta(const std::string& name, std::string_view bytes) override {
    if (!db_) return Fail(StoreError("the local store is closed"));
    // Synchronous, so that trusted metadata survives a crash right after.
    leveldb::WriteOptions options;
    options.sync = true;
    // Empty bytes remove the record, so a later GetMetaFile reports the name as missing, not as an
    // empty value. Deleting an absent key is not an error in LevelDB.
    leveldb::Status status =
        bytes.empty() ? db_->Delete(options, name)
                      : db_->Put(options, name, leveldb::Slice(bytes.data(), bytes.size()));
    if (!status.ok()) return Fail(StoreError(status.ToString()));
    return {};
  }

  Status Close() override {
    // Destroying the database releases LevelDB's lock on the directory. Closing twice does nothing
    // more.
    db_.reset();
    return {};
  }

 private:
  std::unique_ptr<leveldb::DB> db_;
};

// Creates the parents first by recursion, which ends at an existing directory or at the empty
// parent of a relative path.
Status MakeDirectories(const std::filesystem::path& dir) {
  if (dir.empty() || std::filesystem::exists(dir)) return {};
  if (auto made = MakeDirectories(dir.parent_path()); !made) return made;
  // EEXIST is accepted because another process may create the directory first, and because a
  // trailing slash brings it up twice: for "a/b/" the parent step has already made "a/b".
  if (::mkdir(dir.c_str(), kStoreDirMode) != 0 && errno != EEXIST) {
    return Fail(StoreError(zarvo::PathError("mkdir", dir.string(), errno).Message()));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<LocalStore>> OpenLevelDBStore(const std::string& dir) {
  if (auto made = MakeDirectories(dir); !made) return Fail(made.error());
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  leveldb::Status status = leveldb::DB::Open(options, dir, &db);
  if (status.IsCorruption()) {
    // Rebuilds the index from the table files that survive.
    leveldb::Status repaired = leveldb::RepairDB(dir, options);
    if (!repaired.ok()) return Fail(StoreError(repaired.ToString()));
    status = leveldb::DB::Open(options, dir, &db);
  }
  if (!status.ok()) return Fail(StoreError(status.ToString()));
  return std::make_shared<LevelDBStore>(std::unique_ptr<leveldb::DB>(db));
}

}  // namespace tuf

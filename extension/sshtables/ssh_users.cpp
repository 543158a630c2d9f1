#include "extension/sshtables/ssh_users.h"

#include <sys/stat.h>

#include <cctype>
#include <map>
#include <utility>

#include "extension/sshtables/key_reads.h"
#include "extension/sshtables/user_files.h"
#include "foundation/text/strings.h"

namespace zarvo::sshtables {

namespace {

// Whether a file-status query on the path itself succeeds.
bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

PublicKeyLocation findPublicKeyPath(const std::string& path) {
  if (Exists(path + ".pub")) return {path + ".pub", path, true};
  std::string trimmed(text::Trim(path));
  if (trimmed != path && Exists(trimmed + ".pub")) {
    return {trimmed + ".pub", trimmed, true};
  }
  return {"", trimmed, false};
}

Result<ParsedPublicKey> parsePublicKey(const std::string& path, bool encrypted, uid_t owner) {
  PublicKeyLocation location = findPublicKeyPath(path);
  if (location.found) {
    auto text = ReadUserFile(location.public_key_path, owner, kMaxKeyFileBytes);
    if (!text) return Fail(Error::Wrap(text.error(), "reading public key failed"));
    auto parsed = sshkeys::ParseAuthorizedKeys(*text);
    if (!parsed) return Fail(Error::Wrap(parsed.error(), "parsing public key failed"));
    return ParsedPublicKey{std::move(parsed->key), std::move(parsed->comment)};
  }
  if (encrypted) return Fail(Error::New("public key not found and private key is encrypted"));
  auto text = ReadUserFile(location.private_key_path, owner, kMaxKeyFileBytes);
  if (!text) return Fail(Error::Wrap(text.error(), "reading private key failed"));
  auto key = sshkeys::ParsePrivateKey(*text);
  if (!key) return Fail(Error::Wrap(key.error(), "parsing private key failed"));
  return ParsedPublicKey{std::move(*key), ""};
}

extension::RowGenerator ZarvoSSHUsersGenerateFactory(extension::TablesClient& client) {
  return ZarvoSSHUsersGenerateFactoryTestable(
      [&client](std::string_view sql) { return client.QueryRaw(sql); });
}

namespace {

// One row's key, read as the row's user; `users` caches the user database
// for one query.
Result<ParsedPublicKey> ReadRowKey(const extension::Row& row,
                                   std::map<uid_t, Result<UserIdentity>>& users) {
  auto uid_entry = row.find("uid");
  auto uid = ParseUid(uid_entry != row.end() ? uid_entry->second : "");
  if (!uid) return Fail(Error::New("the row has no valid uid"));
  auto user = users.find(*uid);
  if (user == users.end()) user = users.emplace(*uid, LookupUserIdentity(*uid)).first;
  if (!user->second) return Fail(user->second.error());
  auto scope = FsIdentityScope::Enter(*user->second);
  if (!scope) return Fail(scope.error());

  auto path = row.find("path");
  auto encrypted = row.find("encrypted");
  bool is_encrypted = encrypted != row.end() && encrypted->second.starts_with('1');
  return parsePublicKey(path != row.end() ? path->second : "", is_encrypted, *uid);
}

}  // namespace

KeyReader ReadKeyAsTheRowsUser() {
  return [users = std::map<uid_t, Result<UserIdentity>>()](const extension::Row& row) mutable {
    return ReadRowKey(row, users);
  };
}

extension::RowGenerator ZarvoSSHUsersGenerateFactoryTestable(
    QueryFunc query, std::chrono::milliseconds time_limit, std::function<KeyReader()> make_reader) {
  if (!make_reader) make_reader = ReadKeyAsTheRowsUser;
  auto reads = std::make_shared<KeyReads>();
  return [query = std::move(query), time_limit, make_reader = std::move(make_reader), reads](
             const Context& context,
             const extension::Constraints&) -> Result<std::vector<extension::Row>> {
    auto answer = query(kUserKeysQuery);
    if (!answer) return Fail(Error::Wrap(answer.error(), "error communicating with osqueryd"));
    if (!answer->status) return Fail(Error::New("query returned nil status"));
    if (answer->status->code != 0) return Fail(Error::New(answer->status->message));

    std::vector<extension::Row> rows = std::move(answer->rows);
    auto [limited, cancel] = Context::WithTimeout(context, time_limit);
    auto keys = reads->ReadAll(limited, rows, make_reader());
    cancel();
    for (size_t i = 0; i < rows.size(); ++i) {
      extension::Row& row = rows[i];
      if (!keys[i]) {
        row["error"] = keys[i].error().Message();
        continue;
      }
      row["key_type"] = keys[i]->key.type;
      row["sha256_fingerprint"] = sshkeys::Fingerprint(keys[i]->key);
      row["comment"] = std::move(keys[i]->comment);
    }
    return rows;
  };
}

}  // namespace zarvo::sshtables

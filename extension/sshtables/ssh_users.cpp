#include "extension/sshtables/ssh_users.h"

#include <cctype>
#include <utility>

#include "foundation/files/files.h"

namespace zarvo::sshtables {

namespace {

std::string TrimSpace(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

PublicKeyLocation findPublicKeyPath(const std::string& path) {
  if (helpers::FileExists(path + ".pub")) return {path + ".pub", path, true};
  std::string trimmed = TrimSpace(path);
  if (trimmed != path && helpers::FileExists(trimmed + ".pub")) {
    return {trimmed + ".pub", trimmed, true};
  }
  return {"", trimmed, false};
}

Result<ParsedPublicKey> parsePublicKey(const std::string& path, bool encrypted) {
  PublicKeyLocation location = findPublicKeyPath(path);
  if (location.found) {
    auto text = helpers::BoundedReadFile(location.public_key_path, kMaxKeyFileBytes);
    if (!text) return Fail(Error::Wrap(text.error(), "reading public key failed"));
    auto parsed = sshkeys::ParseAuthorizedKeys(*text);
    if (!parsed) return Fail(Error::Wrap(parsed.error(), "parsing public key failed"));
    return ParsedPublicKey{std::move(parsed->key), std::move(parsed->comment)};
  }
  if (encrypted) return Fail(Error::New("public key not found and private key is encrypted"));
  auto text = helpers::BoundedReadFile(location.private_key_path, kMaxKeyFileBytes);
  if (!text) return Fail(Error::Wrap(text.error(), "reading private key failed"));
  auto key = sshkeys::ParsePrivateKey(*text);
  if (!key) return Fail(Error::Wrap(key.error(), "parsing private key failed"));
  return ParsedPublicKey{std::move(*key), ""};
}

extension::RowGenerator ZarvoSSHUsersGenerateFactory(extension::TablesClient& client) {
  return ZarvoSSHUsersGenerateFactoryTestable(
      [&client](std::string_view sql) { return client.QueryRaw(sql); });
}

extension::RowGenerator ZarvoSSHUsersGenerateFactoryTestable(QueryFunc query) {
  return [query = std::move(query)](
             const Context&, const extension::Constraints&) -> Result<std::vector<extension::Row>> {
    auto answer = query(kUserKeysQuery);
    if (!answer) return Fail(Error::Wrap(answer.error(), "error communicating with osqueryd"));
    if (!answer->status) return Fail(Error::New("query returned nil status"));
    if (answer->status->code != 0) return Fail(Error::New(answer->status->message));

    std::vector<extension::Row> rows = std::move(answer->rows);
    for (auto& row : rows) {
      auto path = row.find("path");
      auto encrypted = row.find("encrypted");
      bool is_encrypted = encrypted != row.end() && encrypted->second.starts_with('1');
      auto parsed = parsePublicKey(path != row.end() ? path->second : "", is_encrypted);
      if (!parsed) {
        row["error"] = parsed.error().Message();
        continue;
      }
      row["key_type"] = parsed->key.type;
      row["sha256_fingerprint"] = sshkeys::Fingerprint(parsed->key);
      row["comment"] = std::move(parsed->comment);
    }
    return rows;
  };
}

}  // namespace zarvo::sshtables

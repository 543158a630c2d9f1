// zarvo_ssh_users: the SSH keys that osquery finds for the device's users,
// with each key's type, fingerprint and comment.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "extension/server/table_plugin.h"
#include "extension/sshkeys/ssh_keys.h"
#include "extension/tables_client.h"
#include "foundation/osquery/daemon_client.h"

namespace zarvo::sshtables {

// Key files are read up to this size.
inline constexpr int64_t kMaxKeyFileBytes = 52'428'800;

// The query asking osquery for the users' key files.
inline constexpr std::string_view kUserKeysQuery =
    "select uid, path, encrypted FROM user_ssh_keys WHERE user_ssh_keys.uid IN (SELECT uid from "
    "users);;";

// Runs one SQL text on osqueryd: its answer, or a transport failure.
using QueryFunc = std::function<Result<osquery::QueryResponse>(std::string_view sql)>;

// The generator over the given daemon client (which must outlive it).
extension::RowGenerator ZarvoSSHUsersGenerateFactory(extension::TablesClient& client);
extension::RowGenerator ZarvoSSHUsersGenerateFactoryTestable(QueryFunc query);

struct PublicKeyLocation {
  std::string public_key_path;  // empty when not found
  std::string private_key_path;
  bool found = false;
};
// The ".pub" file beside the key, also beside the path without surrounding
// white space.
PublicKeyLocation findPublicKeyPath(const std::string& path);

struct ParsedPublicKey {
  sshkeys::PublicKey key;
  std::string comment;  // empty for a key derived from the private key
};
Result<ParsedPublicKey> parsePublicKey(const std::string& path, bool encrypted);

}  // namespace zarvo::sshtables

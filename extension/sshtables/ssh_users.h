// zarvo_ssh_users: the SSH keys that osquery finds for the device's users,
// with each key's type, fingerprint and comment.
#pragma once

#include <sys/types.h>

#include <chrono>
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
// How long one query may spend reading keys: the rows not reached by then
// carry an error instead of a key.
inline constexpr std::chrono::seconds kQueryTimeLimit{10};

// The query asking osquery for the users' key files.
inline constexpr std::string_view kUserKeysQuery =
    "select uid, path, encrypted FROM user_ssh_keys WHERE user_ssh_keys.uid IN (SELECT uid from "
    "users);;";

// Runs one SQL text on osqueryd: its answer, or a transport failure.
using QueryFunc = std::function<Result<osquery::QueryResponse>(std::string_view sql)>;

struct PublicKeyLocation {
  std::string public_key_path;  // empty when not found
  std::string private_key_path;
  bool found = false;
};
// The ".pub" file beside the key, also beside the path without surrounding
// white space. A link there counts as found (and is refused when read).
PublicKeyLocation findPublicKeyPath(const std::string& path);

struct ParsedPublicKey {
  sshkeys::PublicKey key;
  std::string comment;  // empty for a key derived from the private key
};
// The key files are taken as `owner`'s (ReadUserFile), with the calling
// thread's identity.
Result<ParsedPublicKey> parsePublicKey(const std::string& path, bool encrypted, uid_t owner);

// Reads one row's key.
using KeyReader = std::function<Result<ParsedPublicKey>(const extension::Row& row)>;
// The real reader, made for each query: the row's files as its user's
// (user_files.h), with that user's file-system identity on the reading
// thread.
KeyReader ReadKeyAsTheRowsUser();

// The generator over the given daemon client (which must outlive it). The
// rows' keys are read off the serving thread (key_reads.h), within
// `time_limit` for the whole query; `make_reader` (ReadKeyAsTheRowsUser
// when empty) makes each query's reader.
extension::RowGenerator ZarvoSSHUsersGenerateFactory(extension::TablesClient& client);
extension::RowGenerator ZarvoSSHUsersGenerateFactoryTestable(
    QueryFunc query, std::chrono::milliseconds time_limit = kQueryTimeLimit,
    std::function<KeyReader()> make_reader = {});

}  // namespace zarvo::sshtables

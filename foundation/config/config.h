// The agent configuration file /etc/zarvo.conf: the organisation's agent key,
// the owner's e-mail address, the service region and a few flags.
//
// The agent key is a credential, so the file is trusted only when root owns
// it and nobody else can write it, and it is never quoted in errors or logs.
// Every use reads the file again; nothing is cached.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/config/replace_file.h"
#include "foundation/errors/error.h"
#include "foundation/logging/logger.h"
#include "foundation/regions/regions.h"

namespace zarvo::helpers {

struct Config {
  int64_t ActivationRequestedNonce = 0;  // ms since the epoch of the last code update
  std::string AgentKey;
  bool Hidden = false;
  bool NeedsOwner = false;  // GetConfig starts from true: a file without the key means true
  std::string OwnerEmail;
  regions::Region Region;

  friend bool operator==(const Config&, const Config&) = default;
};

struct ConfigResult {
  Config config;  // on failure: the defaults, or what was decoded before the failure
  std::string path;
  std::optional<Error> error;
  // Owner and group of the file that was read, from the descriptor that was
  // vetted; a replacement gives them to the new file.
  std::optional<FileOwner> owner;
  // Where the file that was read lies, found through the same descriptor;
  // a replacement goes there whatever the path names by then. Null when the
  // file could not be read, or was moved while it was.
  std::shared_ptr<const ReplacementTarget> target;
};

// Reads and vets the file (root:root or root:80, not group/other writable,
// at most 1,000,000 bytes, well-formed). A null logger discards.
ConfigResult GetConfigAt(const std::string& path, LoggerPtr logger);

// Decodes the file's text over `config` (GetConfigAt starts from the
// defaults): the fields' matching rules are those of DecodeJsonFields.
Status DecodeConfigText(std::string_view text, Config& config);

// The file's text: a tab-indented JSON object in a fixed key order, with
// ACTIVATION_REQUESTED_NONCE left out when 0, HIDDEN when false and REGION when
// empty; <, > and & escaped as \u003c, \u003e and \u0026; no final line feed.
// Refuses texts that are not UTF-8 and regions that could not be read back.
Result<std::string> EncodeConfig(const Config& config);

// Replaces the whole file. The new text goes to a temporary file in the same
// directory, which is synced, given mode 0600 and `owner` (the writer's own
// user and group without one), and renamed over the path, so a failure
// leaves the old file as it was. A symbolic link at the path is followed and
// the file it names replaced. With `target` (the one GetConfigAt found), the
// file there is replaced and `path` is not looked up again. Every writer
// here writes through `files` (SystemFileSystem(), the env's, or a test's
// with faults).
Status UpdateConfigAt(FileSystem& files, const std::string& path, const Config& config,
                      std::optional<FileOwner> owner = std::nullopt,
                      const ReplacementTarget* target = nullptr);

// Replaces AgentKey, OwnerEmail and Region of the stored record (which must
// pass GetConfigAt), keeps Hidden and NeedsOwner, and sets the nonce from `now`
// (whole seconds times 1000). The new file takes the place of the file that
// GetConfigAt vetted and gets its owner and group.
Status ApplyConfigUpdateAt(FileSystem& files, const std::string& path, std::string_view agent_key,
                           std::string_view owner_email, const regions::Region& region,
                           LoggerPtr logger, const Clock& now);

// ApplyConfigUpdateAt after checking that none of the three values is empty.
Status ApplyRegistrationCodeConfigAt(FileSystem& files, const std::string& path,
                                     std::string_view agent_key, std::string_view owner_email,
                                     const regions::Region& region, LoggerPtr logger,
                                     const Clock& now);

// A configuration code: base64 of {"AGENT_KEY", "OWNER_EMAIL", "REGION"}.
struct RegistrationCodeConfig {
  std::string AgentKey;
  std::string OwnerEmail;
  regions::Region Region;
};
Result<RegistrationCodeConfig> DecodeRegistrationCodeConfig(std::string_view code);

// A registration key: the same layout, with the region checked after decoding.
struct RegistrationKey {
  std::string AgentKey;
  std::string OwnerEmail;
  std::string Region;
};
struct DecodedRegistrationKey {
  std::string agent_key;
  std::string owner_email;
  regions::Region region;
};
Result<DecodedRegistrationKey> DecodeRegistrationKey(std::string_view key);

}  // namespace zarvo::helpers

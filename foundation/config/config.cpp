#include "foundation/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "foundation/config/json_fields.h"
#include "foundation/config/replace_file.h"
#include "foundation/files/files.h"
#include "foundation/json/markup_escape.h"
#include "foundation/paths.h"

namespace zarvo::helpers {
namespace {

constexpr int64_t kMaxConfigBytes = 1'000'000;

// The entries point into `config`, so they are valid only while it lives. A setting has to be
// listed here and in EncodeConfig: one that is only read would vanish at the next update, which
// rewrites the whole file from the Config.
std::vector<JsonField> ConfigFields(Config& config) {
  return {
      {"ACTIVATION_REQUESTED_NONCE", &config.ActivationRequestedNonce},
      {"AGENT_KEY", &config.AgentKey},
      {"HIDDEN", &config.Hidden},
      {"NEEDS_OWNER", &config.NeedsOwner},
      {"OWNER_EMAIL", &config.OwnerEmail},
      {"REGION", &config.Region},
  };
}

// A JSON string literal for the file. <, > and & are escaped (the file has
// always been written that way), as are U+2028 and U+2029, which some
// readers of JSON treat as line ends.
Result<std::string> QuoteText(std::string_view text, std::string_view key) {
  auto quoted = QuoteJsonText(text, LineSeparators::kEscape);
  if (!quoted) return Fail(Error::New(fmt::format("json: {} is not valid UTF-8 text", key)));
  return *quoted;
}

}  // namespace

ConfigResult GetConfigAt(const std::string& path, LoggerPtr logger) {
  if (!logger) logger = NewDiscardLogger();
  ConfigResult result{
      .config = {}, .path = path, .error = std::nullopt, .owner = std::nullopt, .target = nullptr};
  result.config.NeedsOwner = true;

  auto refuse = [&](const std::string& logged, const std::optional<Error>& cause, Error error,
                    std::source_location caller = std::source_location::current()) {
    logger->ErrorString(logged, {"dir", path, "err", cause}, caller);
    result.error = std::move(error);
    return result;
  };

  logger->Log({"msg", "Reading config file"});
  // Opened once; every check is made on the opened file and the same file is
  // read, so nothing can be swapped in between. A link at the path is
  // followed (the file it names must pass the checks); a FIFO neither blocks
  // nor is read.
  helpers::OpenedFile file;
  file.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd.get() < 0 || ::fstat(file.fd.get(), &file.info) != 0) {
    int open_errno = errno;
    if (open_errno == ENOENT) {
      std::string text = fmt::format("{} not found", path);
      return refuse(text, std::nullopt, Error::Plain(text));
    }
    result.error =
        Error::Wrap(PathError("stat", path, open_errno), "Unexpected error getting file info.");
    return result;
  }
  const struct stat& info = file.info;
  if (S_ISDIR(info.st_mode)) {
    return refuse(fmt::format("{} is a directory", path), std::nullopt,
                  Error::New("zarvo config file is a directory"));
  }
  if (!ownedByRoot(info)) {
    return refuse(fmt::format("{} needs stronger permissions: owned by root:root", path),
                  std::nullopt,
                  Error::New("Zarvo config file needs stronger permissions: owned by root:root"));
  }
  if (!writableOnlyByOwner(info)) {
    return refuse(
        fmt::format("{} needs stronger permissions: unwritable by non-owners", path), std::nullopt,
        Error::New("Zarvo config file needs stronger permissions: unwritable by non-owners"));
  }
  auto data =
      S_ISREG(info.st_mode)
          ? ReadOpenedFile(file, path, kMaxConfigBytes)
          : Result<std::string>(Fail(Error::Plain(fmt::format("{} is not a regular file", path))));
  if (!data) {
    return refuse(fmt::format("Unable to read {}", path), data.error(),
                  Error::New("unable to read file"));
  }
  if (auto decoded = DecodeConfigText(*data, result.config); !decoded) {
    return refuse(fmt::format("{} is a malformed Zarvo config file", path), decoded.error(),
                  Error::New("malformed config"));
  }
  result.owner = FileOwner{info.st_uid, info.st_gid};
  if (auto target = ReplacementTargetOf(file.fd.get())) {
    result.target = std::make_shared<const ReplacementTarget>(std::move(*target));
  }
  logger->Log({"msg", fmt::format("Read config file {}", path)});
  return result;
}

Status DecodeConfigText(std::string_view text, Config& config) {
  auto fields = ConfigFields(config);
  return DecodeJsonFields(text, fields);
}

Result<std::string> EncodeConfig(const Config& config) {
  // Each value is finished JSON text, with its quotes where it needs them, so numbers and booleans
  // can go in bare.
  std::vector<std::pair<std::string_view, std::string>> pairs;
  if (config.ActivationRequestedNonce != 0) {
    pairs.emplace_back("ACTIVATION_REQUESTED_NONCE",
                       std::to_string(config.ActivationRequestedNonce));
  }
  auto agent_key = QuoteText(config.AgentKey, "AGENT_KEY");
  if (!agent_key) return Fail(agent_key.error());
  pairs.emplace_back("AGENT_KEY", *agent_key);
  if (config.Hidden) pairs.emplace_back("HIDDEN", "true");
  pairs.emplace_back("NEEDS_OWNER", config.NeedsOwner ? "true" : "false");
  auto owner_email = QuoteText(config.OwnerEmail, "OWNER_EMAIL");
  if (!owner_email) return Fail(owner_email.error());
  pairs.emplace_back("OWNER_EMAIL", *owner_email);
  if (!config.Region.empty()) {
    // A region that reading would refuse would make the file unreadable.
    if (auto valid = regions::FromString(config.Region.str()); !valid) return Fail(valid.error());
    // Written without QuoteText, which relies on FromString having just accepted the text.
    pairs.emplace_back("REGION", fmt::format("\"{}\"", config.Region.str()));
  }

  std::string text = "{\n";
  for (size_t i = 0; i < pairs.size(); ++i) {
    // Every pair but the last is followed by a comma. The list is never empty, because AGENT_KEY,
    // NEEDS_OWNER and OWNER_EMAIL are added even when empty or false.
    text += fmt::format("\t\"{}\": {}{}\n", pairs[i].first, pairs[i].second,
                        i + 1 < pairs.size() ? "," : "");
  }
  return text + "}";
}

Status UpdateConfigAt(FileSystem& files, const std::string& path, const Config& config,
                      std::optional<FileOwner> owner, const ReplacementTarget* target) {
  auto text = EncodeConfig(config);
  if (!text) return Fail(Error::Wrap(text.error(), "Unable to marshal config"));
  auto written =
      target ? ReplaceFileAt(files, *target, *text, owner) : ReplaceFile(files, path, *text, owner);
  if (!written) {
    return Fail(Error::Wrap(written.error(), "Unable to write config file"));
  }
  return {};
}

Status ApplyConfigUpdateAt(FileSystem& files, const std::string& path, std::string_view agent_key,
                           std::string_view owner_email, const regions::Region& region,
                           LoggerPtr logger, const Clock& now) {
  if (!logger) logger = NewDiscardLogger();
  logger->Log({"msg", "Updating config file"});
  ConfigResult stored = GetConfigAt(path, logger);
  if (stored.error) {
    return Fail(Error::Formatted(fmt::format("cannot read config: {}", stored.error->Message()),
                                 *stored.error));
  }
  if (!stored.target) {
    return Fail(Error::Formatted(
        fmt::format("failed to write config: {} was moved while it was read", path),
        Error::Plain(fmt::format("{} was moved while it was read", path))));
  }
  Config config = stored.config;
  auto seconds = std::chrono::floor<std::chrono::seconds>(now().time_since_epoch()).count();
  config.ActivationRequestedNonce = static_cast<int64_t>(seconds) * 1000;
  config.AgentKey = agent_key;
  config.OwnerEmail = owner_email;
  config.Region = region;
  if (auto written = UpdateConfigAt(files, path, config, stored.owner, stored.target.get());
      !written) {
    return Fail(Error::Formatted(
        fmt::format("failed to write config: {}", written.error().Message()), written.error()));
  }
  logger->Log({"msg", "Updated config file"});
  return {};
}

Status ApplyRegistrationCodeConfigAt(FileSystem& files, const std::string& path,
                                     std::string_view agent_key, std::string_view owner_email,
                                     const regions::Region& region, LoggerPtr logger,
                                     const Clock& now) {
  if (agent_key.empty() || owner_email.empty() || region.empty()) {
    return Fail(Error::New("invalid decoded config"));
  }
  return ApplyConfigUpdateAt(files, path, agent_key, owner_email, region, std::move(logger), now);
}

}  // namespace zarvo::helpers

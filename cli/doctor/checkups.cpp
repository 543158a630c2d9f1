#include "cli/doctor/checkups.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cli/config_commands.h"
#include "cli/osquery_values.h"
#include "foundation/config/json_fields.h"
#include "foundation/http/query.h"
#include "foundation/regions/regions.h"
#include "update/targets.h"

namespace zarvo::cli::doctor {
namespace {

struct DirEntry {
  std::string name;
  bool is_directory = false;  // the entry itself, links not followed
};

// The entries of a directory in name order, without "." and "..", with the
// errors worded as the platform words them ("open <dir>: <reason>").
Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return Fail(PathError("open", dir, errno));
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call because the work in the loop may have set it.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      // Saved before closedir, which may overwrite errno.
      int error = errno;
      ::closedir(stream);
      // A failure midway drops the entries gathered so far, so a caller gets a whole listing or an
      // error.
      if (error != 0) return Fail(PathError("readdirent", dir, error));
      break;
    }
    // Copied out because the next readdir may reuse the entry's storage.
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_directory = entry->d_type == DT_DIR;
    // Some file systems don't fill in the type. lstat then decides, and like d_type it describes a
    // link itself and not its target. If lstat fails, the entry counts as not a directory.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      std::string path = dir + "/" + name;
      is_directory = ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    entries.push_back({std::move(name), is_directory});
  }
  // readdir promises no order. Sorting makes the findings repeatable and settles ties in
  // checkLogs.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Strict comparison: 10 s 5 ns is later than 10 s 4 ns, while equal times give false. checkLogs
// relies on that to keep the earlier entry on a tie.
bool Later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

std::string Word(bool flag) { return flag ? "true" : "false"; }

// A GET within `time_limit`. The status (and status line) is known for every
// answer, also for one whose body broke off (the response then holds that
// failure); for a transport failure it is not.
struct Answer {
  Result<http::Response> response;
  std::optional<int> status_code;
  std::string status_line;
};
Answer GetWithin(http::Client& client, std::string url, std::chrono::milliseconds time_limit) {
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  auto [context, cancel] = Context::WithTimeout(Context::Background(), time_limit);
  request.context = context;
  Answer answer{client.Do(request), std::nullopt, {}};
  cancel();
  if (answer.response) {
    answer.status_code = answer.response->status_code;
    answer.status_line = answer.response->status;
  } else if (const auto* broke = answer.response.error().As<http::BodyReadFailure>()) {
    answer.status_code = broke->status_code;
    answer.status_line = broke->status;
  }
  return answer;
}

}  // namespace

// Being an ordered set, it also makes the missing names come out in name order.
RequiredFileSet NewRequiredFileSet() {
  return {"cert.pem", "launcher", "warden", "osqueryd", "osquery-zarvo.ext", "zarvo-cli"};
}

// Each caller gets the same set, so names erased through one pointer are gone for the others. Use
// NewRequiredFileSet for a full, separate set.
std::shared_ptr<RequiredFileSet> ProcessRequiredFileSet() {
  static const std::shared_ptr<RequiredFileSet> required =
      std::make_shared<RequiredFileSet>(NewRequiredFileSet());
  return required;
}

CheckupResult checkPlatform(Findings& findings) {
  findings.checkupHealthy("Platform: Linux");
  return Passed();
}

// The returned function shares the set and owns its copy of the path, but holds only a reference
// to findings, which must therefore outlive it.
Checkup getContentsCheckup(std::shared_ptr<RequiredFileSet> required, std::string agent_dir,
                           Findings& findings) {
  return [required = std::move(required), agent_dir = std::move(agent_dir), &findings] {
    // The directory is listed at each call, not when the checkup is built, so a repeated run sees
    // files added in between.
    auto entries = ReadDirSorted(agent_dir);
    if (!entries) {
      // The set is still untouched here, so the next run looks for the same names again.
      findings.checkupError(entries.error().Message());
      return Failed(adviceReinstall());
    }
    for (const DirEntry& entry : *entries) {
      // erase gives 1 for a required name and 0 for anything else, so unrelated files leave no
      // line. Only the name is compared, not the kind of entry.
      if (required->erase(entry.name) > 0) {
        findings.checkupHealthy(fmt::format("{} found", entry.name));
      }
    }
    for (const std::string& name : *required) {
      findings.checkupWarning(fmt::format("Missing file: {}", name));
    }
    // Judged by what is left: with five of six names found, one remains and the checkup fails. A
    // set emptied by earlier runs passes at once.
    return required->empty() ? Passed() : Failed(adviceReinstall());
  };
}

// Collects every empty value before failing, so the user learns of both in one run. The views
// point at string literals and stay valid.
Status assertRequiredConfigValues(const helpers::Config& config) {
  std::vector<std::string_view> missing;
  if (config.AgentKey.empty()) missing.push_back("AGENT_KEY");
  if (config.OwnerEmail.empty()) missing.push_back("OWNER_EMAIL");
  if (missing.empty()) return {};
  return Fail(
      Error::New(fmt::format("Missing required config values: [{}]", fmt::join(missing, " "))));
}

CheckupResult checkConfig(Env& env, Findings& findings) {
  helpers::ConfigResult read = env.ReadConfig(NewCheckupLogger(findings));
  if (read.error) {
    findings.checkupError("Failed to read zarvo-cli config file");
    return Failed(adviceReinstall());
  }
  const helpers::Config& config = read.config;
  findings.checkupKeyValue("Config file path", read.path);
  findings.checkupKeyValue("Agent key", MaskedSecret(config.AgentKey));
  findings.checkupKeyValue("Owner email", config.OwnerEmail);
  findings.checkupKeyValue("Needs owner", Word(config.NeedsOwner));
  findings.checkupKeyValue("Hidden", Word(config.Hidden));
  findings.checkupKeyValue("Region", config.Region.str());
  if (auto complete = assertRequiredConfigValues(config); !complete) {
    findings.checkupError(complete.error().Message());
    return Failed(adviceRegistrationKey());
  }
  findings.checkupHealthy("Read config file with no errors.");
  return Passed();
}

CheckupResult checkZarvoCommunication(Env& env, Findings& findings,
                                      std::chrono::milliseconds request_time_limit) {
  auto client = env.NewPinnedClient();
  if (!client) {
    findings.checkupError(client.error().Message());
    return Failed(adviceRerun());
  }
  // An unreadable file still gives the default region's address.
  helpers::ConfigResult read = env.ReadConfig(helpers::NewDiscardLogger());
  // Only the status counts here: an answer whose body broke off was an answer.
  auto answer = GetWithin(**client, regions::OsqueryURL(read.config.Region), request_time_limit);
  if (!answer.status_code) {
    findings.checkupError(answer.response.error().Message());
    return Failed(adviceRerun());
  }
  if (*answer.status_code == 200) {
    findings.checkupHealthy("Successfully communicated with Zarvo's servers");
    return Passed();
  }
  findings.checkupError("Bad response from Zarvo: " + answer.status_line);
  return Failed(adviceContactSupport());
}

CheckupResult checkVersion(Env& env, std::string_view version, std::string_view environment,
                           Findings& findings) {
  findings.checkupKeyValue("Current version", version);
  // The lookup's error is not shown (it may carry the request's address);
  // what the configuration reader logs on the way is.
  update::TargetAnswer answer = update::GetTarget(env, NewCheckupLogger(findings));
  if (answer.error) {
    findings.checkupError("Failed to lookup target version.");
    return Failed(adviceContactSupport());
  }
  const std::string& target = answer.target.Version;
  findings.checkupKeyValue("Target version", target);
  // Equality of the texts, not version order: a newer build than the
  // target is also reported.
  if (target == version) {
    findings.checkupHealthy("Up to date!");
    return Passed();
  }
  if (environment == "dev") {
    findings.checkupWarning("Suppressing version mismatch in dev");
    return Passed();
  }
  findings.checkupError("Your Zarvo Device Monitor version may be outdated.");
  return Failed(adviceUpdate());
}

// Works to the second; nanoseconds are dropped.
std::string FormatLocalFileTime(const struct timespec& time) {
  struct tm local {};
  time_t seconds = time.tv_sec;
  // Null means the year doesn't fit the broken-down time; the raw count of seconds is shown
  // instead.
  if (::localtime_r(&seconds, &local) == nullptr) return std::to_string(seconds);
  char text[128];
  // The length excludes the terminator. The usual result, such as "2024-03-05 14:07:09 +0100 CET",
  // takes 29 characters of the buffer.
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z %Z", &local);
  return std::string(text, length);
}

CheckupResult checkLogs(Env& env, Findings& findings) {
  const std::string& dir = env.Places().log_directory;
  struct stat dir_info {};
  if (::stat(dir.c_str(), &dir_info) != 0) {
    int error = errno;
    if (error == ENOENT) {
      findings.checkupError(fmt::format("{} not found", dir));
    } else {
      findings.checkupError("Unexpected error getting log directory info.");
      findings.checkupError(PathError("stat", dir, error).Message());
    }
    return Failed(adviceRerun());
  }
  if (!S_ISDIR(dir_info.st_mode)) {
    findings.checkupError(fmt::format("{} is not a directory", dir));
    return Failed(adviceRerun());
  }

  auto entries = ReadDirSorted(dir);
  if (!entries) {
    findings.checkupError(fmt::format("Failed to read contents of {}", dir));
    findings.checkupError(entries.error().Message());
    return Failed(adviceRerun());
  }
  if (entries->empty()) {
    findings.checkupError(fmt::format("{} does not contain any files", dir));
    return Failed(adviceRestart());
  }

  std::optional<std::string> newest;
  struct stat newest_info {};
  for (const DirEntry& entry : *entries) {
    if (entry.is_directory) continue;
    std::string path = dir + "/" + entry.name;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      int error = errno;
      findings.checkupError(fmt::format("Failed to find log file info: {}", entry.name));
      findings.checkupError(PathError("stat", path, error).Message());
      continue;
    }
    // Entries come in name order, so on equal times the first name stays.
    if (!newest || Later(info.st_mtim, newest_info.st_mtim)) {
      newest = entry.name;
      newest_info = info;
    }
  }
  if (!newest) {
    findings.checkupError(fmt::format("Failed to find most recent log file in {}", dir));
    return Failed(adviceRerun());
  }
  findings.checkupHealthy("OSQuery logs exist");
  findings.checkupKeyValue("Most recent log file", *newest);
  findings.checkupKeyValue("Latest modification", FormatLocalFileTime(newest_info.st_mtim));
  findings.checkupKeyValue("File size (B)", std::to_string(newest_info.st_size));
  return Passed();
}

CheckupResult checkNodeKey(Env& env, Findings& findings) {
  auto node_key = getNodeKey(env);
  if (!node_key) {
    findings.checkupError(node_key.error().Message());
    return Failed(adviceRestart());
  }
  findings.checkupHealthy("Node key: " + MaskedSecret(*node_key));
  return Passed();
}

Result<EndpointMetadata> DecodeEndpointMetadata(std::string_view body) {
  EndpointMetadata metadata;
  const helpers::JsonField fields[] = {{"isEnrolled", &metadata.IsEnrolled},
                                       {"domainName", &metadata.DomainName},
                                       {"userEmail", &metadata.UserEmail}};
  if (auto decoded = helpers::DecodeJsonFields(body, fields); !decoded) {
    return Fail(decoded.error());
  }
  // A bare null decodes without error but carries no answer at all.
  if (nlohmann::json::parse(body, nullptr, false).is_null()) {
    return Fail(Error::New("the answer holds no record"));
  }
  return metadata;
}

CheckupResult checkZarvoEndpointMetadata(Env& env, Findings& findings,
                                         std::chrono::milliseconds request_time_limit) {
  auto client = env.NewPinnedClient();
  if (!client) {
    findings.checkupError(client.error().Message());
    return Failed(adviceRerun());
  }
  auto node_key = getNodeKey(env);
  if (!node_key) {
    findings.checkupError(node_key.error().Message());
    return Failed(adviceRestart());
  }
  helpers::ConfigResult read = env.ReadConfig(NewCheckupLogger(findings));

  // The status is judged before the body: an answer whose body could not be
  // read whole is still an answer with a status.
  auto answer =
      GetWithin(**client,
                fmt::format("{}/doctor?node_key={}", regions::OsqueryURL(read.config.Region),
                            http::QueryEscape(*node_key)),
                request_time_limit);
  if (!answer.status_code) {
    findings.checkupError(answer.response.error().Message());
    return Failed(adviceRerun());
  }
  if (*answer.status_code == 400) {
    findings.checkupError("Invalid node key.");
    return Failed(adviceRestart());
  }
  if (*answer.status_code != 200) {
    findings.checkupError("Unexpected server response code: " + answer.status_line);
    return Failed(adviceContactSupport());
  }
  if (!answer.response) {
    findings.checkupError("Could not read response from Zarvo's servers");
    return Failed(adviceUnexpected());
  }

  auto metadata = DecodeEndpointMetadata(answer.response->body);
  if (!metadata) {
    findings.checkupError("Could not parse response from Zarvo's servers");
    return Failed(adviceUnexpected());
  }
  if (!metadata->IsEnrolled) {
    findings.checkupError("Agent is not enrolled.");
    return Failed(adviceRestart());
  }
  findings.checkupHealthy("Agent is enrolled.");
  if (!metadata->DomainName.empty()) findings.checkupKeyValue("Domain name", metadata->DomainName);
  if (!metadata->UserEmail.empty()) findings.checkupKeyValue("User email", metadata->UserEmail);
  if (metadata->DomainName.empty()) {
    findings.checkupError("Agent is not associated with a domain");
    return Failed(adviceRegisterSecret());
  }
  if (metadata->UserEmail.empty()) {
    findings.checkupError("Agent is not associated with a user");
    return Failed(adviceRegisterSecret());
  }
  return Passed();
}

}  // namespace zarvo::cli::doctor

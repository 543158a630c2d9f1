// The agent's fixed places and the bounds more than one module shares.
//
// What belongs here: every path the shipped programs use as a fixed name
// (the agent directory and what lies in it, the configuration file, the pid
// file, the osquery daemon's files and socket), and each bound that more
// than one module must agree on. What does not: paths made at run time,
// paths a test hands in through a module's own dependencies (those keep
// their seams; the defaults come from here), and bounds that one module
// alone uses (they stay beside the code they bound).
//
// The values are those of the shipped build; the packaging, the maintainer
// scripts and the sandbox scenarios spell the same places and must change
// with them.
#pragma once

#include <chrono>
#include <iterator>
#include <string>
#include <string_view>

namespace zarvo::paths {

// The agent's directory: its programs, the pinned certificate, osquery's
// files and the agent's own state.
inline constexpr char kAgentDirectory[] = "/var/zarvo";

// The agent's configuration (agent key, owner, region).
inline constexpr char kConfigFile[] = "/etc/zarvo.conf";

// warden's pid file, locked for its whole run.
inline constexpr char kWardenPidFile[] = "/var/run/warden.pid";

// The programs in the agent directory that the agent starts or looks for.
inline constexpr char kWarden[] = "/var/zarvo/warden";
inline constexpr char kLauncher[] = "/var/zarvo/launcher";
inline constexpr char kOsqueryd[] = "/var/zarvo/osqueryd";

// osquery's files: the daemon's extension socket, its database and the
// directory of its logs.
inline constexpr char kOsquerySocket[] = "/var/zarvo/osquery.em";
inline constexpr char kOsqueryDatabase[] = "/var/zarvo/osquery.db";
inline constexpr char kLogDirectory[] = "/var/zarvo/log";

// The only trust for the agent API (packaged from PinnedCertificateFile).
inline constexpr char kPinnedCertificate[] = "/var/zarvo/cert.pem";

// The self-update's TUF metadata store and the package it downloads.
inline constexpr char kTufStore[] = "/var/zarvo/tuf.db";
inline constexpr char kDownloadedPackage[] = "/var/zarvo/linux-installer-target";

// When telemetry was last attempted (its rate limit).
inline constexpr char kTelemetryAttemptFile[] = "/var/zarvo/lastTelemetryAttempt";

// The directories a program the agent starts may lie in (prefixes, each
// ending in "/"), in the order of the PATH that programs it starts get when
// they look up further programs themselves.
inline constexpr std::string_view kProgramDirectories[] = {"/usr/bin/", "/usr/sbin/", "/bin/",
                                                           "/sbin/", "/var/zarvo/"};

// How long a client waits for the osquery daemon's socket to open.
inline constexpr std::chrono::seconds kOsquerySocketWait{10};

// The fixed places as one value, which the outside-world interface (Env)
// hands out: the shipped ones by default; tests move them under a directory
// of their own.
struct Locations {
  std::string agent_directory = kAgentDirectory;
  std::string config_file = kConfigFile;
  std::string warden_pid_file = kWardenPidFile;
  std::string warden = kWarden;
  std::string launcher = kLauncher;
  std::string osqueryd = kOsqueryd;
  std::string osquery_socket = kOsquerySocket;
  std::string osquery_database = kOsqueryDatabase;
  std::string log_directory = kLogDirectory;
  std::string pinned_certificate = kPinnedCertificate;
  std::string tuf_store = kTufStore;
  std::string downloaded_package = kDownloadedPackage;
  std::string telemetry_attempt_file = kTelemetryAttemptFile;
};

namespace detail {
constexpr bool InAgentDirectory(std::string_view path) {
  const std::string_view dir = kAgentDirectory;
  return path.size() > dir.size() + 1 && path.starts_with(dir) && path[dir.size()] == '/' &&
         path.find('/', dir.size() + 1) == std::string_view::npos;
}
constexpr bool IsAgentDirectoryPrefix(std::string_view prefix) {
  const std::string_view dir = kAgentDirectory;
  return prefix.size() == dir.size() + 1 && prefix.starts_with(dir) && prefix.back() == '/';
}
}  // namespace detail
static_assert(detail::InAgentDirectory(kWarden) && detail::InAgentDirectory(kLauncher) &&
              detail::InAgentDirectory(kOsqueryd) && detail::InAgentDirectory(kOsquerySocket) &&
              detail::InAgentDirectory(kOsqueryDatabase) &&
              detail::InAgentDirectory(kLogDirectory) &&
              detail::InAgentDirectory(kPinnedCertificate) && detail::InAgentDirectory(kTufStore) &&
              detail::InAgentDirectory(kDownloadedPackage) &&
              detail::InAgentDirectory(kTelemetryAttemptFile));
// The agent directory is the last place a program is looked for.
static_assert(detail::IsAgentDirectoryPrefix(std::end(kProgramDirectories)[-1]));

}  // namespace zarvo::paths

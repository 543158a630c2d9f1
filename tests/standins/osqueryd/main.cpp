// A stand-in for osquery's daemon executable, for tests and the sandbox.
//   osqueryd [--extensions_socket PATH] [--fixture FILE] [other flags]   daemon mode
//   osqueryd -S --json [flags] SQL                                       shell mode
// Answers come from the fixture (README.md); flags it does not use are
// accepted and ignored, as the agent passes several of the real daemon's.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <string_view>

#include "tests/standins/osqueryd/standin.h"

namespace {

using zarvo::standin::Options;

// Flags that take a value when it is not given with "=".
const std::set<std::string, std::less<>> kValueFlags = {
    "extensions_socket",   "fixture",
    "config_path",         "database_path",
    "extensions_interval", "extensions_timeout",
    "thrift_timeout",      "pidfile",
    "logger_path",         "flagfile",
    "extensions_autoload", "extensions_require"};

std::string ExecutablePath(const char* argv0) {
  std::string given = argv0 != nullptr ? argv0 : "";
  if (given.find('/') != std::string::npos) {
    std::error_code ignored;
    return std::filesystem::absolute(given, ignored).string();
  }
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : given;
}

bool ParseInt(const std::string& text, int& out) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0 || value > INT_MAX) return false;
  out = static_cast<int>(value);
  return true;
}

bool Apply(Options& options, std::string_view name, const std::string& value) {
  if (name == "extensions_socket") options.socket = value;
  if (name == "fixture") options.fixture = value;
  if (name == "extensions_autoload") options.extensions_autoload = value;
  if (name == "verbose") options.verbose = value.empty() || value == "true" || value == "1";
  if (name == "extensions_interval") return ParseInt(value, options.extensions_interval);
  if (name == "extensions_timeout") return ParseInt(value, options.extensions_timeout);
  if (name == "thrift_timeout") return ParseInt(value, options.thrift_timeout);
  return true;
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
// The daemon ends on SIGTERM with _exit while its server's connection threads
// may still be running or waiting to be joined: that is the point of a daemon
// that can hang on purpose, so ThreadSanitizer's leak report at exit says
// nothing about the code under test.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);

  for (size_t i = 0; i < options.args.size(); ++i) {
    const std::string& arg = options.args[i];
    if (arg == "-S" || arg == "--S" || arg == "--shell") {
      options.shell = true;
      continue;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      if (options.sql.empty()) options.sql = arg;
      continue;
    }
    std::string_view name(arg);
    name.remove_prefix(name.starts_with("--") ? 2 : 1);
    std::string value;
    if (auto equals = name.find('='); equals != std::string_view::npos) {
      value = std::string(name.substr(equals + 1));
      name = name.substr(0, equals);
    } else if (kValueFlags.contains(name)) {
      if (i + 1 >= options.args.size()) {
        std::cerr << "osqueryd: flag --" << name << " needs a value" << std::endl;
        return 1;
      }
      value = options.args[++i];
    }
    if (!Apply(options, name, value)) {
      std::cerr << "osqueryd: bad value for --" << name << ": " << value << std::endl;
      return 1;
    }
  }
  if (options.fixture.empty()) options.fixture = ExecutablePath(argv[0]) + ".fixture.json";

  return options.shell ? zarvo::standin::RunShell(options) : zarvo::standin::RunDaemon(options);
}

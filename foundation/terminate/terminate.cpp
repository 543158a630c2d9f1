#include "foundation/terminate/terminate.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include "foundation/exec/process.h"
#include "foundation/text/terminal_safe.h"

namespace zarvo {
namespace {

void FlushStandardOutput() {
  std::cout.flush();
  std::fflush(stdout);
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

std::string FatalLine(std::string_view message, long long unix_seconds) {
  std::time_t when = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line(stamp);
  line += ' ';
  // Messages carry outside text (service answers, reason phrases, paths).
  line += helpers::TerminalSafe(message);
  return line;
}

void Fatal(std::string_view message) {
  FlushStandardOutput();
  std::string line = FatalLine(message, std::time(nullptr));
  line += '\n';
  WriteAll(STDERR_FILENO, line);
  exec::KillStartedPrograms();
  ::_exit(1);
}

void ExitNow(int status) {
  FlushStandardOutput();
  exec::KillStartedPrograms();
  ::_exit(status);
}

}  // namespace zarvo

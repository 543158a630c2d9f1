// Starts a helper server of the tests and reads the one line it prints on
// standard output once it listens (its address, as JSON).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace zarvo::testing {

struct StartedProgram {
  pid_t pid = -1;
  int spawn_error = 0;     // posix_spawn's, when the program did not start
  std::string first_line;  // without its line feed; empty when none came in time
};

inline StartedProgram StartAndReadFirstLine(const std::vector<std::string>& args,
                                            std::chrono::seconds wait) {
  StartedProgram started;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  started.spawn_error = posix_spawn(&started.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (started.spawn_error != 0) {
    ::close(out[0]);
    started.pid = -1;
    return started;
  }
  std::string line;
  auto give_up = std::chrono::steady_clock::now() + wait;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    pollfd fd{out[0], POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) continue;
    char buffer[256];
    ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<size_t>(got));
  }
  ::close(out[0]);
  started.first_line = line.substr(0, line.find('\n'));
  return started;
}

}  // namespace zarvo::testing

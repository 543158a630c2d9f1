// Running other programs. Every program the agent starts goes through
// Command: an absolute path run as given (no second search of PATH), its
// arguments, what its standard streams are connected to, and an optional
// Context that kills it (and everything it started) when the context ends.
//
// Hand-written over posix_spawn: no packaged C++ library offers deadline
// kills of a whole process group together with output capture.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/context/context.h"
#include "foundation/errors/error.h"

namespace zarvo::exec {

enum class Stream {
  kNull,     // connected to /dev/null
  kInherit,  // connected to this process's own stream
  kCapture,  // standard output only: collected and returned
};

struct ExitInfo {
  bool exited = false;   // ended by exit(); exit_status is valid
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;        // the ending signal, when not exited
};

class Command {
 public:
  Command(std::string path, std::vector<std::string> args, Context context = Context::Background());

  const std::string& Path() const { return path_; }
  const std::vector<std::string>& Args() const { return args_; }

  Command& Stdin(Stream mode);
  Command& Stdout(Stream mode);
  Command& Stderr(Stream mode);

  // Starts the program. Errors read "fork/exec <path>: <reason>".
  Status Start();
  // Waits for the started program; success only for exit status 0.
  // Failure texts: "exit status N", "signal: <name>" (e.g. "signal: killed").
  Status Wait();
  // Start then Wait.
  Status Run();
  // Run with standard output captured; returns it on exit status 0.
  Result<std::string> Output();

  // How the program ended (after Wait).
  const ExitInfo& Exit() const { return exit_; }
  // Whatever standard output was captured so far (also after a failure).
  const std::string& CapturedOutput() const { return captured_; }
  pid_t Pid() const { return pid_; }

 private:
  std::string path_;
  std::vector<std::string> args_;
  Context context_;
  Stream stdin_ = Stream::kNull;
  Stream stdout_ = Stream::kNull;
  Stream stderr_ = Stream::kNull;
  pid_t pid_ = -1;
  int stdout_pipe_ = -1;
  bool own_group_ = false;
  ExitInfo exit_;
  std::string captured_;
};

// The text of a signal as the process layer reports it ("killed", "terminated").
std::string SignalName(int signal);

}  // namespace zarvo::exec

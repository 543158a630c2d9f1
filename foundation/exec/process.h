// Running other programs. Every program the agent starts goes through
// Command: an absolute path run as given (no second search of PATH, and a
// path that is not absolute never runs), its arguments, what its standard
// streams are connected to, and an optional Context that kills it (and
// everything it started) when the context ends. A started program gets no
// descriptor of ours beyond its three standard streams, and does not outlive
// our fatal end or exit (see KillStartedPrograms).
//
// Hand-written over posix_spawn: no packaged C++ library offers deadline
// kills of a whole process group together with output capture.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/context/context.h"
#include "foundation/errors/error.h"

namespace zarvo::exec {

enum class Stream {
  kNull,     // connected to /dev/null
  kInherit,  // connected to this process's own stream
  kCapture,  // collected and returned; standard error only with standard output, into one text
};

struct ExitInfo {
  bool exited = false;   // ended by exit(); exit_status is valid
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;        // the ending signal, when not exited
};

class Command {
 public:
  Command(std::string path, std::vector<std::string> args, Context context = Context::Background());
  // A command that runs nothing: its Start fails with `refusal`.
  static Command Refused(std::string path, std::vector<std::string> args, Error refusal,
                         Context context = Context::Background());

  const std::string& Path() const { return path_; }
  // Why the command runs nothing, for a Refused one.
  const std::optional<Error>& Refusal() const { return refusal_; }
  const std::vector<std::string>& Args() const { return args_; }

  Command& Stdin(Stream mode);
  Command& Stdout(Stream mode);
  Command& Stderr(Stream mode);
  // Standard input reads `data` (held in an anonymous memory file, so that
  // no pipe can fill up while the program is not reading).
  Command& StdinData(std::string data);
  // The program's environment is ours with `name` set to `value` (replacing
  // any value we have).
  Command& SetEnv(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& EnvOverrides() const { return env_; }

  // Starts the program. Errors read "fork/exec <path>: <reason>"; a path
  // that is not absolute is refused without running anything.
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
  // The steps of Wait: read captured output to its end, reap the program,
  // turn its wait status into the result. A bound program is killed when
  // its context ends.
  Status CollectOutput(std::optional<int>& wait_status);
  Status Reap(std::optional<int>& wait_status);
  Status ExitResult(int wait_status);
  // One look at (or, with `block`, a wait for) the program's end.
  Status PollExit(std::optional<int>& wait_status, bool block);
  void KillForContext();
  void CloseOutput();

  std::string path_;
  std::vector<std::string> args_;
  Context context_;
  Stream stdin_ = Stream::kNull;
  Stream stdout_ = Stream::kNull;
  Stream stderr_ = Stream::kNull;
  std::optional<std::string> stdin_data_;
  std::vector<std::pair<std::string, std::string>> env_;
  pid_t pid_ = -1;
  int stdout_pipe_ = -1;
  bool own_group_ = false;
  bool killed_for_context_ = false;
  std::optional<Error> refusal_;
  ExitInfo exit_;
  std::string captured_;
};

// Kills every program started through Command that has not been waited for
// (its whole process group when it has one). The fatal end and ExitNow call
// it so that no started program outlives the process.
void KillStartedPrograms();

// The text of a signal as the process layer reports it ("killed", "terminated").
std::string SignalName(int signal);

}  // namespace zarvo::exec

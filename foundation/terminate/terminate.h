// Ending the process: the fatal end of zarvo-cli and the extension, and exits
// with a command's own status. Both end at once: no telemetry wait, no static
// destructors, nothing that could block, but standard output is flushed first
// so that what a command already printed is not lost, and every program the
// process started and has not reaped is killed so that none outlives it.
#pragma once

#include <string>
#include <string_view>

namespace zarvo {

// Writes "YYYY/MM/DD HH:MM:SS <message>\n" (local time) to standard error and
// exits with status 1.
[[noreturn]] void Fatal(std::string_view message);

// Flushes standard output and exits with `status` at once.
[[noreturn]] void ExitNow(int status);

// The fatal line's text without its line feed, for a given time (tests).
std::string FatalLine(std::string_view message, long long unix_seconds);

}  // namespace zarvo

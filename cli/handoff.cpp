/*
 * Passes the command line to the commands program through a sealed memory file, while argv goes
 * along as it stands. ExecCommandsProgram finds that program beside the running one, HandArguments
 * writes the arguments to the file, and an environment variable carries the descriptor's number
 * across execv. On the other side TakeHandedArguments reads the variable, checks the seal and
 * splits the content again, so the format in the two functions must change together.
 */
#include "cli/handoff.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "foundation/exec/vetting.h"
#include "foundation/terminate/terminate.h"

namespace zarvo::cli {

bool RunsInFront(const ParsedCommandLine& parsed) { return parsed.Flag("status"); }

Result<std::string> CommandsProgramBeside(std::string_view self) {
  return helpers::ProgramBeside(self, kCommandsProgramName);
}

Result<int> HandArguments(const std::vector<std::string>& args) {
  std::string content;
  // A NUL ends each argument rather than separating two, so empty ones survive: "a" and "" become
  // the three bytes a, NUL, NUL.
  for (const auto& arg : args) {
    content += arg;
    content += '\0';
  }
  // MFD_CLOEXEC is left out because the descriptor has to stay open across execv; without
  // MFD_ALLOW_SEALING the seals below would be refused.
  const int fd = ::memfd_create("zarvo-cli-arguments", MFD_ALLOW_SEALING);
  if (fd < 0) return Fail(Error::Plain(fmt::format("memfd_create: {}", std::strerror(errno))));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = errno;
      ::close(fd);
      return Fail(Error::Plain(fmt::format("write: {}", std::strerror(saved))));
    }
    done += static_cast<size_t>(n);
  }
  // The seals come after the writing, which they forbid from then on. The offset survives execv,
  // so it must go back to 0 or the next program would read nothing.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    const int saved = errno;
    ::close(fd);
    return Fail(Error::Plain(fmt::format("seal: {}", std::strerror(saved))));
  }
  return fd;
}

Result<std::optional<std::vector<std::string>>> TakeHandedArguments() {
  const char* named = std::getenv(kHandedArgumentsVariable);
  if (named == nullptr) return std::optional<std::vector<std::string>>();
  const std::string text = named;
  ::unsetenv(kHandedArgumentsVariable);
  int fd = -1;
  auto [end, parse_error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  // The whole text has to be a number: "7x" stops at the x and is refused, as is "-1".
  if (parse_error != std::errc() || end != text.data() + text.size() || fd < 0)
    return Fail(
        Error::Plain(fmt::format("{} is not a descriptor: {}", kHandedArgumentsVariable, text)));
  // Only a memory file sealed against writing is taken.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_WRITE) == 0) {
    if (seals >= 0) ::close(fd);
    return Fail(Error::Plain(fmt::format("descriptor {} is not a sealed memory file", fd)));
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      return Fail(Error::Plain(fmt::format("read: {}", std::strerror(saved))));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  std::vector<std::string> args;
  size_t begin = 0;
  while (begin < content.size()) {
    size_t nul = content.find('\0', begin);
    // HandArguments ends its content with a NUL, so a tail without one means bytes are lacking.
    if (nul == std::string::npos) return Fail(Error::Plain("the handed arguments are cut short"));
    args.emplace_back(content, begin, nul - begin);
    begin = nul + 1;
  }
  return std::optional<std::vector<std::string>>(std::move(args));
}

void ExecCommandsProgram(char** argv, const std::vector<std::string>& args) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink(helpers::kSelfExecutable, error);
  if (error) Fatal(fmt::format("Unable to find {}: {}", kCommandsProgramName, error.message()));
  auto program = CommandsProgramBeside(self.string());
  if (!program)
    Fatal(fmt::format("Unable to run {}: {}", kCommandsProgramName, program.error().Message()));
  auto handed = HandArguments(args);
  if (!handed)
    Fatal(fmt::format("Unable to run {}: {}", kCommandsProgramName, handed.error().Message()));
  ::setenv(kHandedArgumentsVariable, std::to_string(*handed).c_str(), 1);
  ::execv(program->c_str(), argv);
  // Reached only when execv fails, since on success it does not return.
  Fatal(fmt::format("Unable to run {}: {}", *program, std::strerror(errno)));
}

}  // namespace zarvo::cli

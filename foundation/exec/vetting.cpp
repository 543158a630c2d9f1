#include "foundation/exec/vetting.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "foundation/files/files.h"

namespace zarvo::helpers {
namespace {

// stat follows links, so a link to a program counts here. The regular-file test keeps out
// directories, whose execute bits mean search permission. One execute bit of the three is enough,
// whoever the caller is.
bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

Error NotFoundInPath(std::string_view name) {
  return Error::Plain(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
}

// Every executable file called `name` in the directories of PATH, in order;
// one found through a relative entry is the refusal that running it would get.
std::vector<Result<std::string>> PathMatches(std::string_view name) {
  std::vector<Result<std::string>> matches;
  const char* env = std::getenv("PATH");
  std::string_view search = env != nullptr ? env : "";
  for (size_t start = 0; start <= search.size();) {
    size_t end = search.find(':', start);
    if (end == std::string_view::npos) end = search.size();
    std::string dir(search.substr(start, end - start));
    start = end + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (!IsExecutableFile(candidate)) continue;
    if (dir.front() == '/') {
      matches.emplace_back(std::move(candidate));
    } else {
      matches.emplace_back(Fail(Error::Plain(fmt::format(
          "exec: \"{}\": cannot run executable found relative to current directory", name))));
    }
  }
  return matches;
}

// The vetting of one resolved path.
Result<std::string> VetPath(std::string path,
                            const std::vector<std::string_view>& allowed_prefixes) {
  bool allowed = false;
  for (auto prefix : allowed_prefixes) {
    if (path.starts_with(prefix)) allowed = true;
  }
  if (!allowed) return Fail(Error::Plain(fmt::format("path to executable not allowed: {}", path)));

  // The last component is judged by itself: a link's own bits are 0777.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return Fail(PathError("lstat", path, errno));
  if (!ownedByRoot(info)) return Fail(Error::Plain("file isn't owned by root"));
  if (!writableOnlyByOwner(info)) return Fail(Error::Plain("file is writable by non-root"));
  return path;
}

}  // namespace

std::string AllowedExecPath() {
  std::string path;
  for (std::string_view place : allowedExecLocations) {
    if (place.ends_with('/')) place.remove_suffix(1);
    if (!path.empty()) path += ':';
    path += place;
  }
  return path;
}

Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (IsExecutableFile(path)) return path;
    return Fail(Error::Plain(fmt::format("exec: \"{}\": executable file not found", name)));
  }
  std::vector<Result<std::string>> matches = PathMatches(name);
  if (matches.empty()) return Fail(NotFoundInPath(name));
  return matches.front();
}

Result<std::string> checkExecPermissions(std::string_view name,
                                         const std::vector<std::string_view>& allowed_prefixes) {
  if (name.starts_with('/')) return VetPath(std::string(name), allowed_prefixes);
  if (name.find('/') != std::string_view::npos) {
    auto found = LookPath(name);
    if (!found) return found;
    return VetPath(*found, allowed_prefixes);
  }
  // Every match in PATH order, until one passes: a refused program early in
  // PATH (a user's directory before /usr/bin) must not hide the vetted one
  // behind it. When none passes, the first match's refusal is the answer,
  // as if only it had been looked at.
  std::optional<Error> first_refusal;
  for (const Result<std::string>& match : PathMatches(name)) {
    Result<std::string> vetted = match ? VetPath(*match, allowed_prefixes) : match;
    if (vetted) return vetted;
    if (!first_refusal) first_refusal = vetted.error();
  }
  if (first_refusal) return Fail(*first_refusal);
  return Fail(NotFoundInPath(name));
}

Result<std::string> ProgramBeside(std::string_view self, std::string_view name) {
  const std::filesystem::path self_path(self);
  if (!self_path.is_absolute() || !self_path.has_parent_path()) {
    return Fail(Error::Plain(fmt::format("not an absolute program path: {}", self)));
  }
  // The directory's own path ends in "/", so that a sibling directory whose
  // name merely starts the same is not allowed.
  const std::string directory = (self_path.parent_path() / "").string();
  // The prefix list holds a view of `directory`, which must stay alive until the call returns.
  return checkExecPermissions(directory + std::string(name), {directory});
}

Result<std::string> ProgramBesideSelf(std::string_view name) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink(kSelfExecutable, error);
  if (error) {
    return Fail(Error::Plain(fmt::format("readlink {}: {}", kSelfExecutable, error.message())));
  }
  return ProgramBeside(self.string(), name);
}

Result<exec::Command> CmdCheckExec(std::string_view name, std::vector<std::string> args) {
  return CmdCheckExecContext(Context::Background(), name, std::move(args));
}

Result<exec::Command> CmdCheckExecContext(const Context& context, std::string_view name,
                                          std::vector<std::string> args) {
  auto vetted = checkExecPermissions(name);
  if (!vetted) return Fail(vetted.error());
  // Run what was vetted, not whatever a second PATH search would find.
  return exec::Command(*vetted, std::move(args), context);
}

exec::Command UncheckedCommand(std::string_view name, std::vector<std::string> args,
                               const Context& context) {
  auto found = LookPath(name);
  if (!found)
    return exec::Command::Refused(std::string(name), std::move(args), found.error(), context);
  // LookPath hands back a name containing "/" unchanged, which is the one way a relative path gets
  // this far.
  if (!found->starts_with('/')) {
    // "./rpm" would run whatever the working directory holds.
    return exec::Command::Refused(
        *found, std::move(args),
        Error::Plain(fmt::format("exec: \"{}\": path is not absolute", name)), context);
  }
  return exec::Command(*found, std::move(args), context);
}

}  // namespace zarvo::helpers

// tuf-client: a command-line client over the TUF library, with the interface
// that TUF client test suites drive.
//
//   tuf-client --metadata-dir DIR init TRUSTED_ROOT_FILE
//   tuf-client --metadata-dir DIR --metadata-url URL refresh
//   tuf-client --metadata-dir DIR --metadata-url URL --target-name PATH [--target-name PATH ...]
//              --target-base-url URL --target-dir DIR download
//
// Exit status 0 on full success, 1 on any failure. The metadata directory
// holds the trusted metadata only, one file per role ("<role>.json", the
// role name percent-encoded; delegated roles, whose names are never those
// of top-level roles, beside the top-level ones), byte for byte as served. HTTPS trusts the
// system's store, or the file that SSL_CERT_FILE names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "foundation/memory/huge_pages.h"
#include "tuf/tuf.h"

namespace {

namespace fs = std::filesystem;
using zarvo::Error;
using zarvo::Fail;
using zarvo::Result;
using zarvo::Status;

// Each run parses the arguments, builds a client over a directory store and an HTTPS fetcher,
// carries out one command and turns the first failure into a message on standard error. The store
// maps the library's names to flat file names: delegated roles lose their prefix on disk and
// regain it when the directory is listed. Metadata and targets both reach their final names by a
// rename from a temporary file beside them. A download updates the metadata first, then takes the
// targets in the order given.
constexpr const char* kUserAgent = "tuf-client/1.0";
constexpr const char* kJsonSuffix = ".json";

// Has to equal the prefix the library puts before delegated roles: PathOf strips it and GetMeta
// puts it back.
constexpr std::string_view kDelegatedPrefix = "delegated/";

bool IsTopLevelFile(std::string_view name) {
  return name == "root.json" || name == "timestamp.json" || name == "snapshot.json" ||
         name == "targets.json";
}

// Reads to end of file whatever size fstat gave, so that size only saves reallocations. An empty
// file gives an empty string; a missing one is an error, which the download loop takes as "not
// there yet".
Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(zarvo::PathError("open", path.string(), errno));
  std::string content;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0)
    content.reserve(static_cast<size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // close may overwrite errno, so the error of the read is saved first.
      int error = errno;
      ::close(fd);
      return Fail(zarvo::PathError("read", path.string(), error));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return content;
}

// Writes through a temporary name in the same directory, then renames.
Status WriteFileAtomically(const fs::path& path, std::string_view bytes) {
  // It must lie in the same directory because rename cannot cross file systems. For "root.json"
  // the name is ".tmp-root.json.part", which does not end in ".json", so GetMeta skips one left by
  // an interrupted run.
  fs::path temporary = path.parent_path() / (".tmp-" + path.filename().string() + ".part");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Pushes the buffered bytes out now, so that a full disk shows in the check below and not
    // after a short file has replaced a good one.
    out.flush();
    if (!out) return Fail(zarvo::PathError("write", temporary.string(), errno));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return Fail(zarvo::PathError("rename", path.string(), errno));
  }
  return {};
}

// The store as a directory of plain files: "<encoded role>.json". The
// library keeps delegated roles under "delegated/<encoded role>.json".
class DirectoryStore final : public tuf::LocalStore {
 public:
  explicit DirectoryStore(fs::path dir) : dir_(std::move(dir)) {}

  // Keys are the library's names: the file "a%2Fb.json" is listed as "delegated/a%2Fb.json".
  // Without the prefix the client would take it for the old layout and remove it.
  Result<std::map<std::string, std::string>> GetMeta() override {
    std::map<std::string, std::string> meta;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir_, error)) {
      std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || !name.ends_with(kJsonSuffix)) continue;
      auto bytes = ReadFile(entry.path());
      if (!bytes) return Fail(bytes.error());
      meta.emplace(IsTopLevelFile(name) ? name : std::string(kDelegatedPrefix) + name,
                   std::move(*bytes));
    }
    // A directory that cannot be opened yields no entries, so only this check tells it from an
    // empty one.
    if (error) return Fail(Error::New("reading " + dir_.string() + ": " + error.message()));
    return meta;
  }

  // Replaces the library's default, which reads the whole directory through GetMeta to find one
  // name.
  Result<std::optional<std::string>> GetMetaFile(const std::string& name) override {
    auto path = PathOf(name);
    if (!path) return Fail(path.error());
    // Only ENOENT means absent. After any other failure ReadFile tries the file and reports why it
    // cannot be read.
    if (::access(path->c_str(), F_OK) != 0 && errno == ENOENT) return std::nullopt;
    auto bytes = ReadFile(*path);
    if (!bytes) return Fail(bytes.error());
    return std::move(*bytes);
  }

  Status SetMeta(const std::string& name, std::string_view bytes) override {
    auto file = PathOf(name);
    if (!file) return Fail(file.error());
    const fs::path& path = *file;
    // Empty bytes mean removal: the client drops metadata it no longer trusts by storing "" under
    // its name. A file already gone counts as removed.
    if (bytes.empty()) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return Fail(zarvo::PathError("remove", path.string(), errno));
      }
      return {};
    }
    return WriteFileAtomically(path, bytes);
  }

  Status Close() override { return {}; }

 private:
  // "delegated/a%2Fb.json" becomes "a%2Fb.json" in dir_. The role name must arrive
  // percent-encoded, since a slash in it would lead into a subdirectory. A name of neither kind is
  // an error.
  Result<fs::path> PathOf(const std::string& name) const {
    if (name.starts_with(kDelegatedPrefix)) return dir_ / name.substr(kDelegatedPrefix.size());
    if (IsTopLevelFile(name)) return dir_ / name;
    return Fail(Error::New("no file for " + name));
  }

  fs::path dir_;
};

// A target file written under a temporary name and renamed when complete.
class FileDestination final : public tuf::Destination {
 public:
  // A failed open is not reported here; it leaves the stream failed, and the first Write or Finish
  // returns the error.
  explicit FileDestination(fs::path path)
      : path_(std::move(path)),
        temporary_(path_.parent_path() / (".tmp-" + path_.filename().string() + ".part")),
        out_(temporary_, std::ios::binary | std::ios::trunc) {}

  Status Write(std::string_view bytes) override {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out_) return Fail(zarvo::PathError("write", temporary_.string(), errno));
    return {};
  }
  // Removes only the temporary file; a file already at path_ stays. Client::Download calls this
  // when it fails, even when the lookup fails before any byte is written.
  Status Delete() override {
    out_.close();
    std::error_code ignored;
    fs::remove(temporary_, ignored);
    return {};
  }
  // Must follow a successful Download, for until then the content exists only under the temporary
  // name. Closing writes out what is still buffered, so a late write error is seen before the
  // rename.
  Status Finish() {
    out_.close();
    if (!out_) return Fail(zarvo::PathError("close", temporary_.string(), errno));
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
      return Fail(zarvo::PathError("rename", path_.string(), errno));
    }
    return {};
  }

 private:
  // The order matters: members are initialised as declared, temporary_ is made from path_, and
  // out_ opens temporary_.
  fs::path path_;
  fs::path temporary_;
  std::ofstream out_;
};

// An option not given stays empty, which Run treats as missing. positional[0] is the command, the
// rest its operands.
struct Arguments {
  std::string metadata_dir;
  std::string metadata_url;
  std::string target_base_url;
  std::string target_dir;
  std::vector<std::string> target_names;
  std::vector<std::string> positional;
};

const char* kUsage =
    "usage: tuf-client --metadata-dir DIR init TRUSTED_ROOT_FILE\n"
    "       tuf-client --metadata-dir DIR --metadata-url URL refresh\n"
    "       tuf-client --metadata-dir DIR --metadata-url URL --target-name PATH "
    "[--target-name PATH ...] --target-base-url URL --target-dir DIR download\n";

// Options and positional words may be mixed in any order. A repeated option keeps its last value,
// except --target-name, which collects them all. On success there is at least one positional word,
// so Run may read the first unchecked.
Result<Arguments> Parse(int argc, char** argv) {
  Arguments args;
  std::map<std::string, std::string*> single = {{"--metadata-dir", &args.metadata_dir},
                                                {"--metadata-url", &args.metadata_url},
                                                {"--target-base-url", &args.target_base_url},
                                                {"--target-dir", &args.target_dir}};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    // Only the first "=" splits: "--target-name=a=b" gives the value "a=b". A word without leading
    // dashes is never split.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    bool known = single.contains(arg) || arg == "--target-name";
    if (!known) {
      if (arg.starts_with("--")) return Fail(Error::Plain("unknown option " + arg));
      args.positional.push_back(arg);
      continue;
    }
    if (!has_value) {
      if (i + 1 >= argc) return Fail(Error::Plain(arg + " needs a value"));
      // The next word is the value even if it starts with "--"; advancing i keeps it from being
      // parsed again.
      value = argv[++i];
    }
    if (arg == "--target-name") {
      args.target_names.push_back(value);
    } else {
      *single.at(arg) = value;
    }
  }
  if (args.metadata_dir.empty()) return Fail(Error::Plain("--metadata-dir is required"));
  if (args.positional.empty()) return Fail(Error::Plain("no command given"));
  return args;
}

// The client joins addresses with a "/" of its own, so "repo//" is cut to "repo" to give
// "repo/timestamp.json".
std::string TrimSlash(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

Status Run(const Arguments& args) {
  const std::string& command = args.positional[0];
  auto store = std::make_shared<DirectoryStore>(args.metadata_dir);
  tuf::HTTPSFetcherOptions options{kUserAgent, ""};
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr) options.ca_file = ca;
  auto fetcher = tuf::NewHTTPSFetcher(options);
  if (!fetcher) return Fail(fetcher.error());
  tuf::Settings settings;
  settings.metadata_url = TrimSlash(args.metadata_url);
  settings.targets_url = TrimSlash(args.target_base_url);
  tuf::Client client(store, *fetcher, settings);

  if (command == "init") {
    if (args.positional.size() != 2) return Fail(Error::Plain("init needs TRUSTED_ROOT_FILE"));
    std::error_code ignored;
    // The error can be ignored: without the directory, storing root.json fails and reports it.
    fs::create_directories(args.metadata_dir, ignored);
    auto root = ReadFile(args.positional[1]);
    if (!root) return Fail(root.error());
    // A stored root of the same or a higher version is kept, so repeating init never goes back to
    // an older one.
    return client.Init(*root);
  }
  if (args.positional.size() != 1) return Fail(Error::Plain("unexpected arguments"));
  if (args.metadata_url.empty()) return Fail(Error::Plain("--metadata-url is required"));
  if (command == "refresh") return client.Update();
  if (command != "download") return Fail(Error::Plain("unknown command " + command));
  // Checked before the update, so that an incomplete command line causes no request.
  if (args.target_names.empty() || args.target_base_url.empty() || args.target_dir.empty()) {
    return Fail(Error::Plain("download needs --target-name, --target-base-url and --target-dir"));
  }
  if (auto updated = client.Update(); !updated) return updated;
  for (const auto& name : args.target_names) {
    auto target = client.Find(name);
    if (!target) return Fail(target.error());
    // The same file name for the same target every time.
    fs::path path = fs::path(args.target_dir) / tuf::PercentEncode(name);
    // Skips a file only when its length and hashes match the target; a changed one is downloaded
    // again. This comes before the destination is made, because making it creates the temporary
    // file.
    if (auto present = ReadFile(path); present && tuf::Matches(*target, *present)) continue;
    FileDestination destination(path);
    // Download has already called Delete on failure, so nothing is cleaned up here.
    if (auto downloaded = client.Download(name, destination); !downloaded) return downloaded;
    if (auto finished = destination.Finish(); !finished) return finished;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Large metadata (targets of thousands of entries) is read in one piece.
  zarvo::memory::PlaceLargeBuffersOnHugePages();
  auto args = Parse(argc, argv);
  if (!args) {
    // The usage text goes only with errors of parsing; a command that fails prints its message
    // alone.
    std::cerr << "tuf-client: " << args.error().Message() << "\n" << kUsage;
    return 1;
  }
  if (auto done = Run(*args); !done) {
    std::cerr << "tuf-client: " << done.error().Message() << "\n";
    return 1;
  }
  return 0;
}

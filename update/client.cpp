#include "update/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "foundation/buildflags/buildflags.h"
#include "foundation/env/env.h"
#include "foundation/exec/vetting.h"
#include "foundation/telemetry/telemetry.h"
#include "update/targets.h"

namespace zarvo::update {

nlohmann::json TargetFilesJSON(const TargetFiles& files) {
  // Starting from an explicit object makes an empty listing come out as {} and not as null.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [path, meta] : files) {
    out[path] = {{"length", meta.length}, {"hashes", meta.hashes}, {"custom", meta.custom}};
  }
  return out;
}

// ---- tmpFile ------------------------------------------------------------------

tmpFile::tmpFile(tmpFile&& other) noexcept
    : files_(other.files_), fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

tmpFile& tmpFile::operator=(tmpFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    files_ = other.files_;
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

// Gives back the descriptor but leaves the file on disk; removing it takes an explicit Delete.
tmpFile::~tmpFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status tmpFile::Write(std::string_view bytes) {
  if (fd_ < 0) return Fail(PathError("write", name_, EBADF));
  while (!bytes.empty()) {
    ssize_t n = files_->Write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", name_, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status tmpFile::Close() {
  if (fd_ < 0) return Fail(PathError("close", name_, EBADF));
  // The member is cleared before the call, so even a failed close is not tried again: by then the
  // number may already belong to another open file. A second Close reports EBADF.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Fail(PathError("close", name_, errno));
  return {};
}

// Works on an open or an already closed file, because the result of Close is dropped and the
// removal goes by name. A second Delete fails, as the name is gone by then.
Status tmpFile::Delete() {
  (void)Close();
  if (::unlink(name_.c_str()) != 0) return Fail(PathError("remove", name_, errno));
  return {};
}

// ---- Client -------------------------------------------------------------------

Client::Client(Env& env, MetadataSession session, SessionOpener open, ProgressFactory progress)
    : env_(env),
      session_(std::move(session)),
      open_(std::move(open)),
      progress_(std::move(progress)) {}

Status Client::Close() {
  // The store pointer is empty after a restart whose reopening failed; there is then nothing to
  // close.
  if (!session_.localStore) return {};
  return session_.localStore->Close();
}

Status Client::restartWithEmptyStore() {
  if (session_.localStore) (void)session_.localStore->Close();
  session_.tufClient.reset();
  session_.localStore.reset();
  // What cannot be removed fails the opening that follows, with its cause.
  (void)env_.Files().RemoveAll(env_.Places().tuf_store);
  auto reopened = open_();
  if (!reopened) return Fail(reopened.error());
  session_ = std::move(*reopened);
  return {};
}

Status Client::ensureTUFMetadataIsUpToDate(std::string_view root, FailureRetry retry) {
  return bringUpToDate(root, retry, nullptr);
}

Status Client::bringUpToDate(std::string_view root, FailureRetry retry, TargetsStep* targets) {
  MetadataClient& tuf = *session_.tufClient;
  Status step = tuf.Init(root);
  const char* context = "failed to initialize tuf client";
  if (step) {
    step = tuf.Update();
    context = "failed to update with tuf client";
  }
  if (step && targets) {
    context = nullptr;  // the caller words a failure of the targets
    auto listed = tuf.Targets();
    if (listed) {
      targets->files = std::move(*listed);
    } else {
      step = Fail(listed.error());
    }
  }
  if (step) return {};
  const Error failure = step.error();
  if (targets) targets->failed = context == nullptr;
  auto wrapped = [&](const Error& error) { return context ? Error::Wrap(error, context) : error; };
  if (retry == FailureRetry::kNone) return Fail(wrapped(failure));

  // A verdict on what the repository served stands as it is: starting again
  // would forget the trusted versions and so accept a replayed repository.
  switch (tuf.Classify(failure)) {
    case FailureKind::kVerdict:
      return Fail(wrapped(failure));
    case FailureKind::kTransfer:
      // One more attempt; the store is not at fault, so it is kept.
      break;
    case FailureKind::kStore:
      if (auto restarted = restartWithEmptyStore(); !restarted) {
        return Fail(wrapped(restarted.error()));
      }
      break;
  }
  return bringUpToDate(root, FailureRetry::kNone, targets);
}

Result<TargetFiles> Client::ListTargets(std::string_view root) {
  TargetsStep targets;
  if (auto ensured = bringUpToDate(root, FailureRetry::kOnce, &targets); !ensured) {
    return Fail(ensured.error());
  }
  return std::move(targets.files);
}

Client::Download Client::downloadTarget(const std::string& target_path, uint64_t length) {
  Download result;
  const std::string path =
      std::filesystem::path(env_.Places().downloaded_package).lexically_normal();
  // A new file of our own every time: whatever stood at the path (a link,
  // a file someone else can open) is removed, and the creation fails rather
  // than open anything that appears there in between. Only root may read or
  // write the package while it is verified and installed, whatever the umask.
  (void)::unlink(path.c_str());
  FileSystem& files = env_.Files();
  int fd = files.OpenAt(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
  if (fd < 0) {
    result.file = tmpFile(files, -1, path);
    result.status = Fail(PathError("open", path, errno));
    return result;
  }
  result.file = tmpFile(files, fd, path);
  if (::geteuid() == 0 && ::fchown(fd, 0, 0) != 0) {
    result.status = Fail(PathError("chown", path, errno));
  } else if (::fchmod(fd, 0600) != 0) {
    result.status = Fail(PathError("chmod", path, errno));
  }
  if (!result.status) {
    (void)result.file.Delete();
    return result;
  }
  std::unique_ptr<DownloadProgress> progress = progress_ ? progress_(length) : nullptr;
  ReportingDestination reported(result.file, progress.get());
  result.status = session_.tufClient->Download(target_path, reported);
  if (progress) progress->Finish();
  // The file is closed when the step ends. A failed download has already
  // deleted (and so closed) it, and reports its own cause; after a good
  // one, a failed close means the package may not be whole on disk.
  if (result.file.IsOpen()) {
    Status closed = result.file.Close();
    if (result.status && !closed) result.status = closed;
  }
  // Whatever the metadata client did, no unverified bytes stay behind.
  if (!result.status && files.Exists(path)) (void)result.file.Delete();
  return result;
}

Status Client::doUpdateWith(std::string_view root, const InstallFunc& install,
                            std::string_view current_version, const std::string& target_path,
                            bool allow_downgrade, const helpers::LoggerPtr& logger) {
  TargetsStep step;
  if (auto ensured = bringUpToDate(root, FailureRetry::kOnce, &step); !ensured) {
    if (step.failed) {
      logger->Error(ensured.error(), {"msg", "failed to get tuf client targets", "targets",
                                      nlohmann::json(nullptr)});
      return Fail(Error::Wrap(ensured.error(), "failed to get tuf client targets"));
    }
    return Fail(Error::Wrap(ensured.error(), "failed to ensure tuf metadata is up-to-date"));
  }
  const TargetFiles* targets = &step.files;
  if (!targets->contains(target_path)) {
    logger->Log({"msg", "getting targets is not ok", "targets", TargetFilesJSON(*targets),
                 "targetPath", target_path});
    return Fail(ErrTargetNotFound);
  }

  if (!allow_downgrade) {
    auto requested = ExtractVersionFromTargetPath(target_path);
    if (!requested || requested->empty()) return Fail(ErrTargetMetadataMissing);
    if (CompareVersions(*requested, current_version) < 0) {
      return Fail(Error::FromRecord(ErrLowVersion{*requested, std::string(current_version)}));
    }
  }

  Download download = downloadTarget(target_path, targets->at(target_path).length);
  if (!download.status) {
    return Fail(Error::Wrap(download.status.error(), "failed to download target"));
  }
  struct DeleteOnReturn {
    tmpFile& file;
    const helpers::LoggerPtr& logger;
    ~DeleteOnReturn() {
      if (auto deleted = file.Delete(); !deleted) {
        logger->Log({"msg", "failed to delete temporary file", "err", deleted.error()});
      }
    }
  } cleanup{download.file, logger};

  if (auto installed = install(download.file.Name()); !installed) {
    return Fail(Error::Wrap(installed.error(), "failed to execute updateFn"));
  }
  return Fail(ErrTriedToUpdate);
}

Status Client::DoUpdate(std::string_view version, bool allow_downgrade, helpers::LoggerPtr logger) {
  if (!logger) logger = helpers::NewDiscardLogger();
  auto install = [this](const std::string& path) { return performUpdate(env_, path); };
  return doUpdateWith(initialRootMetadata(), install, buildflags::Version, targetPath(version),
                      allow_downgrade, logger);
}

// ---- Installing -----------------------------------------------------------------

std::vector<std::string> installCommandLine(const std::string& path,
                                            std::string_view package_type) {
  if (package_type == "deb") {
    // A conffile the administrator changed is kept without asking: the
    // installer has no terminal to answer dpkg's prompt on.
    return {"systemd-run",     "--scope",         "setsid", "nohup", "dpkg",
            "--force-confdef", "--force-confold", "-i",     path};
  }
  return {"systemd-run", "--scope",       "setsid",         "nohup",        "rpm",
          "-U",          "--replacepkgs", "--replacefiles", "--oldpackage", path};
}

namespace {

// The installer runs in a transient scope of the service manager, detached
// from any terminal, so that it outlives this process when the package's
// scripts stop the agent. systemd-run is vetted; the programs after it on
// the line (setsid, nohup, the package manager) are found by each one in
// turn through PATH, so PATH holds only the places that vetting allows: a
// directory of someone else's ahead in root's PATH cannot put its programs
// in the chain.
Status runInstaller(Env& env, const std::string& path, std::string_view package_type) {
  std::vector<std::string> line = installCommandLine(path, package_type);
  std::string program = line.front();
  line.erase(line.begin());
  telemetry::SoftCommand soft = telemetry::SoftCmdCheckExec(program, std::move(line));
  soft.command.SetEnv("PATH", helpers::AllowedExecPath());
  soft.command.Stdin(exec::Stream::kNull).Stdout(exec::Stream::kNull).Stderr(exec::Stream::kNull);
  return env.RunCommand(soft.command);
}

}  // namespace

Status performUpdate(Env& env, const std::string& path) {
  return runInstaller(env, path, packageType() == "deb" ? "deb" : "rpm");
}

}  // namespace zarvo::update

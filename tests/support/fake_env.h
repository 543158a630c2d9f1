// The Env of unit tests: a clock that moves only when told (or slept on),
// places under a directory of the test's, a configuration, service clients
// and osquery answers that the test sets, programs that are recorded instead
// of run, and the real file system with the faults the test names.
//
// Every member a test sets is plain data; set them before the code under test
// runs. What the code records (sleeps, commands, queries) is read through
// the accessors, which lock: the telemetry sender calls in from its own
// thread.
#pragma once

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/env/env.h"

namespace zarvo::testing {

// The real calls, with faults: each kind of call can be set to fail with an
// errno, and writes can be set to fail once a number of bytes has gone to
// disk in total (a disk that fills up mid-file). Opens fail only when they
// create (O_CREAT), as on a read-only mount the reads still work.
class FaultyFileSystem final : public FileSystem {
 public:
  struct Faults {
    int create_errno = 0;   // e.g. EROFS
    int write_errno = 0;    // e.g. ENOSPC
    size_t write_room = 0;  // bytes written before writes fail (with write_errno)
    int fsync_errno = 0;    // e.g. EIO
    int rename_errno = 0;   // e.g. EXDEV
    int remove_errno = 0;   // e.g. EBUSY: RemoveAll fails as the real one does
  };
  Faults faults;
  // When set, Exists answers from these paths alone instead of the disk
  // (the files that mark a kind of machine).
  std::optional<std::set<std::string>> existing;

  // The calls made, in order: "open <name>", "write <fd>", "fsync <fd>",
  // "rename <from> <to>".
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  int OpenAt(int dir, const char* name, int flags, mode_t mode) override {
    Record(std::string("open ") + name);
    if ((flags & O_CREAT) != 0 && faults.create_errno != 0) return FailWith(faults.create_errno);
    return SystemFileSystem().OpenAt(dir, name, flags, mode);
  }
  ssize_t Write(int fd, const void* data, size_t size) override {
    Record("write " + std::to_string(fd));
    if (faults.write_errno == 0) return SystemFileSystem().Write(fd, data, size);
    size_t room;
    {
      std::lock_guard lock(mutex_);
      room = faults.write_room > written_ ? faults.write_room - written_ : 0;
    }
    if (room == 0) return FailWith(faults.write_errno);
    ssize_t wrote = SystemFileSystem().Write(fd, data, std::min(size, room));
    if (wrote > 0) {
      std::lock_guard lock(mutex_);
      written_ += static_cast<size_t>(wrote);
    }
    return wrote;
  }
  int Fsync(int fd) override {
    Record("fsync " + std::to_string(fd));
    if (faults.fsync_errno != 0) return FailWith(faults.fsync_errno);
    return SystemFileSystem().Fsync(fd);
  }
  int RenameAt(int dir, const char* from, const char* to) override {
    Record(std::string("rename ") + from + " " + to);
    if (faults.rename_errno != 0) return FailWith(faults.rename_errno);
    return SystemFileSystem().RenameAt(dir, from, to);
  }
  Status RemoveAll(const std::string& path) override {
    Record("remove " + path);
    if (faults.remove_errno != 0) return Fail(PathError("remove", path, faults.remove_errno));
    return SystemFileSystem().RemoveAll(path);
  }
  bool Exists(const std::string& path) override {
    if (existing) return existing->contains(path);
    return SystemFileSystem().Exists(path);
  }

 private:
  static int FailWith(int error) {
    errno = error;
    return -1;
  }
  void Record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
  size_t written_ = 0;
};

// osquery answers by SQL text. A query without an answer fails as a
// transport error would; `open_error` fails every opening.
class FakeOsquery {
 public:
  std::map<std::string, Result<osquery::QueryResponse>> answers;
  std::optional<Error> open_error;

  // A successful answer of one row.
  void AnswerRow(const std::string& sql, osquery::Row row) {
    answers[sql] = osquery::QueryResponse{osquery::ExtensionStatus{0, "OK", 0}, {std::move(row)}};
  }

  std::vector<std::string> Queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  int Openings() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(trusts_.size());
  }
  // Whom each opening asked the socket to belong to, in order.
  std::vector<osquery::SocketTrust> Trusts() {
    std::lock_guard lock(mutex_);
    return trusts_;
  }
  // How many of the opened clients were closed (each counted once).
  int Closings() {
    std::lock_guard lock(mutex_);
    return closings_;
  }

  Result<std::unique_ptr<osquery::Querier>> Open(osquery::SocketTrust trust) {
    {
      std::lock_guard lock(mutex_);
      trusts_.push_back(trust);
    }
    if (open_error) return Fail(*open_error);
    return std::unique_ptr<osquery::Querier>(new Client(*this));
  }

 private:
  class Client final : public osquery::Querier {
   public:
    explicit Client(FakeOsquery& owner) : owner_(owner) {}
    // As the daemon client's does, the destructor closes.
    ~Client() override { Client::Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Result<osquery::QueryResponse> QueryRaw(std::string_view sql) override {
      if (closed_) return Fail(Error::New("transport error in query: connection closed"));
      return owner_.Answer(std::string(sql));
    }
    void Close() override {
      if (!closed_) owner_.Closed();
      closed_ = true;
    }

   private:
    FakeOsquery& owner_;
    bool closed_ = false;
  };

  void Closed() {
    std::lock_guard lock(mutex_);
    ++closings_;
  }

  Result<osquery::QueryResponse> Answer(const std::string& sql) {
    std::lock_guard lock(mutex_);
    queries_.push_back(sql);
    auto found = answers.find(sql);
    if (found == answers.end()) {
      return Fail(Error::New("transport error in query: no answer for " + sql));
    }
    return found->second;
  }

  std::mutex mutex_;
  std::vector<std::string> queries_;
  std::vector<osquery::SocketTrust> trusts_;
  int closings_ = 0;
};

class FakeEnv final : public Env {
 public:
  // With a directory, every place lies in it under its own name (the agent
  // directory is the directory itself; the configuration file "zarvo.conf");
  // without, the places are the shipped ones, for tests that never touch them.
  explicit FakeEnv(const std::string& root = "") {
    if (root.empty()) return;
    places.agent_directory = root;
    places.config_file = root + "/zarvo.conf";
    places.warden_pid_file = root + "/warden.pid";
    places.warden = root + "/warden";
    places.launcher = root + "/launcher";
    places.osqueryd = root + "/osqueryd";
    places.osquery_socket = root + "/osquery.em";
    places.osquery_database = root + "/osquery.db";
    places.log_directory = root + "/log";
    places.pinned_certificate = root + "/cert.pem";
    places.tuf_store = root + "/tuf.db";
    places.downloaded_package = root + "/linux-installer-target";
    places.telemetry_attempt_file = root + "/lastTelemetryAttempt";
  }

  // A fixed moment, so that nothing depends on the time the test runs.
  std::chrono::system_clock::time_point now =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600));  // 2026-01-01
  std::chrono::steady_clock::time_point steady_now{};
  paths::Locations places;
  // The configuration: this result, or (when unset) the file at
  // places.config_file read as the real env reads it.
  std::optional<helpers::ConfigResult> config;
  std::function<Result<http::ClientPtr>()> pinned_client = [] {
    return Result<http::ClientPtr>(Fail(Error::New("no service client in this test")));
  };
  std::function<Result<http::ClientPtr>()> system_trust_client = [] {
    return Result<http::ClientPtr>(Fail(Error::New("no update client in this test")));
  };
  FakeOsquery osquery;
  // What a program run gives; by default each succeeds with no output.
  std::function<Result<std::string>(const exec::Command& command)> run_program =
      [](const exec::Command&) { return Result<std::string>(std::string()); };
  std::set<std::string> on_path;
  FaultyFileSystem files;
  // Called at each pause (after it is recorded) with its 1-based number, so
  // that a test can change the world between attempts.
  std::function<void(int pause)> on_sleep;

  // The pauses asked for, in order.
  std::vector<std::chrono::milliseconds> Sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // The programs run, each as its path and arguments joined by spaces.
  std::vector<std::string> Commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  // Moves both clocks on.
  void Advance(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    now += duration;
    steady_now += duration;
  }

  std::chrono::system_clock::time_point Now() override {
    std::lock_guard lock(mutex_);
    return now;
  }
  std::chrono::steady_clock::time_point SteadyNow() override {
    std::lock_guard lock(mutex_);
    return steady_now;
  }
  // Returns at once, the clocks moved on by the pause.
  void SleepFor(std::chrono::milliseconds duration) override {
    int pause;
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(duration);
      now += duration;
      steady_now += duration;
      pause = static_cast<int>(sleeps_.size());
    }
    if (on_sleep) on_sleep(pause);
  }
  const paths::Locations& Places() const override { return places; }
  helpers::ConfigResult ReadConfig(const helpers::LoggerPtr& logger) override {
    if (config) return *config;
    return helpers::GetConfigAt(places.config_file, logger);
  }
  Result<http::ClientPtr> NewPinnedClient() override { return pinned_client(); }
  Result<http::ClientPtr> NewSystemTrustClient() override { return system_trust_client(); }
  Result<std::unique_ptr<osquery::Querier>> NewOsqueryClient(std::chrono::milliseconds,
                                                             osquery::SocketTrust trust) override {
    return osquery.Open(trust);
  }
  Status RunCommand(exec::Command& command) override {
    auto output = CommandOutput(command);
    if (!output) return Fail(output.error());
    return {};
  }
  // A refused command fails with its refusal, unrecorded, as the real one
  // runs nothing.
  Result<std::string> CommandOutput(exec::Command& command) override {
    if (command.Refusal()) return Fail(*command.Refusal());
    std::string line = command.Path();
    for (const auto& arg : command.Args()) line += " " + arg;
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(line);
    }
    return run_program(command);
  }
  bool OnPath(std::string_view program) override { return on_path.contains(std::string(program)); }
  FileSystem& Files() override { return files; }

 private:
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::vector<std::string> commands_;
};

}  // namespace zarvo::testing

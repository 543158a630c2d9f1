// Test support for the TUF client: repositories written by the independent
// builder (build_repo.py), served over loopback HTTPS by the service
// stand-in, a clock that only moves when told, and in-memory destinations.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/standins/service/standin.h"
#include "tests/support/first_line.h"
#include "tests/support/temp_dir.h"
#include "tuf/tuf.h"

namespace zarvo::testing {

// A time source for one test: starts at `start`; sleeping moves it on.
struct FakeTime {
  explicit FakeTime(tuf::TimePoint start) : now(start) {}
  tuf::Time Get() {
    return tuf::Time{[this] { return now; },
                     [this](std::chrono::milliseconds d) {
                       slept += d;
                       now += d;
                     }};
  }
  tuf::TimePoint now;
  std::chrono::milliseconds slept{0};
};

inline tuf::TimePoint At(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// A destination that keeps what is written, and whether it was deleted; it
// can fail the write that would take it past `fail_at` bytes.
class MemoryDestination final : public tuf::Destination {
 public:
  zarvo::Status Write(std::string_view bytes) override {
    if (content.size() + bytes.size() > fail_at)
      return zarvo::Fail(zarvo::Error::Plain("no space"));
    content.append(bytes);
    most = std::max(most, content.size());
    ++writes;
    return {};
  }
  zarvo::Status Delete() override {
    deleted = true;
    content.clear();
    return {};
  }
  std::string content;
  size_t most = 0;  // the most bytes it ever held
  size_t writes = 0;
  size_t fail_at = SIZE_MAX;
  bool deleted = false;
};

// The usual four top-level roles, one ed25519 key each, and one target.
inline nlohmann::json BasicRepository() {
  return {
      {"roots",
       {{{"version", 1},
         {"keys",
          {{"root", {"r1"}}, {"timestamp", {"t1"}}, {"snapshot", {"s1"}}, {"targets", {"g1"}}}}}}},
      {"targets", {{"files", {{"file.txt", {{"content", "hello, world\n"}}}}}}},
  };
}

// The builder serving a repository over plain HTTP on loopback, ended when
// the object goes.
class BuilderServer {
 public:
  explicit BuilderServer(const std::vector<std::string>& args) {
    // The build before the line takes a moment.
    auto started = zarvo::testing::StartAndReadFirstLine(args, std::chrono::seconds(60));
    if (started.spawn_error != 0) throw std::runtime_error("starting the builder's server failed");
    pid_ = started.pid;
    try {
      address_ = nlohmann::json::parse(started.first_line).at("listen");
    } catch (const std::exception&) {
      throw std::runtime_error("the builder's server did not start");
    }
  }
  ~BuilderServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  BuilderServer(const BuilderServer&) = delete;
  BuilderServer& operator=(const BuilderServer&) = delete;

  // "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(const std::string& path = "") const { return "http://" + address_ + path; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// One stand-in serving every repository of a test binary, each under a
// directory of its own.
class RepositoryServer {
 public:
  RepositoryServer() {
    TestCertificates certs(dir_.path());
    authority_ = certs.Authority("ca");
    auto server = certs.Server(authority_, "server");
    std::filesystem::create_directories(dir_.Join("repos"));
    StandinOptions options;
    options.cert = server.cert;
    options.key = server.key;
    options.default_host = "updates";
    options.repo_dir = dir_.Join("repos");
    standin_ = std::make_unique<ServiceStandin>(options);
  }

  const std::string& CAFile() const { return authority_.cert; }
  ServiceStandin& standin() { return *standin_; }

  // Writes repository `name` from `spec` (keys kept per name across builds).
  void Build(const std::string& name, const nlohmann::json& spec) {
    standin_detail::RunProgram(BuilderArguments(name, spec), dir_.Join("builder.log"));
  }
  // Writes repository `name` from `spec` and serves it over plain HTTP from
  // the builder, with the description's serving faults (a trickle).
  std::unique_ptr<BuilderServer> Serve(const std::string& name, const nlohmann::json& spec) {
    auto args = BuilderArguments(name, spec);
    args.push_back("--serve");
    return std::make_unique<BuilderServer>(args);
  }
  std::string RepoDir(const std::string& name) const { return dir_.Join("repos/" + name); }
  std::string MetadataURL(const std::string& name) const {
    return standin_->URL("/repository/" + name);
  }
  std::string TargetsURL(const std::string& name) const { return MetadataURL(name) + "/targets"; }

 private:
  std::vector<std::string> BuilderArguments(const std::string& name, const nlohmann::json& spec) {
    std::string spec_file = dir_.Write("spec-" + name + ".json", spec.dump());
    return {ZARVO_PYTHON3, ZARVO_TUF_REPO_BUILDER, "--spec", spec_file,
            "--out",       RepoDir(name),          "--keys", dir_.Join("keys/" + name)};
  }

  TempDir dir_;
  TestCertificates::KeyPair authority_;
  std::unique_ptr<ServiceStandin> standin_;
};

// The fixture of the TUF tests: one repository server for the test binary,
// and for each test a repository of its own name.
class RepositoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new RepositoryServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name_) {
      if (c == '/') c = '_';
    }
    server_->standin().Reset();
  }

  void Build(const nlohmann::json& spec) { server_->Build(name_, spec); }
  std::string Served(const std::string& file) {
    return ReadWholeFile(server_->RepoDir(name_) + "/" + file);
  }
  // Request paths below this test's repository, in order.
  std::vector<std::string> Requested() {
    std::vector<std::string> paths;
    std::string prefix = "/repository/" + name_ + "/";
    for (const auto& request : server_->standin().Requests()) {
      std::string path = request.at("path");
      if (path.starts_with(prefix)) paths.push_back(path.substr(prefix.size()));
    }
    return paths;
  }

  static inline RepositoryServer* server_ = nullptr;
  std::string name_;
};

}  // namespace zarvo::testing

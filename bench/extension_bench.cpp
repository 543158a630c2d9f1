// osquery-zarvo.ext as the osquery daemon uses it: the real extension,
// registered with the stand-in daemon, called over its socket.
//
// - a zarvo_version_info generate round trip, on a new connection per call
//   (as the daemon calls) and on a kept one;
// - zarvo_ssh_users over 1,000 users' keys (made here with libssh under a
//   scratch root; the stand-in daemon answers the extension's user_ssh_keys
//   query with their paths), beside running `ssh-keygen -lf` on each key;
// - the fingerprints of the same 1,000 public keys in process, beside one
//   `ssh-keygen -lf` over a file of all of them;
// - the extension's resident memory (VmRSS, VmHWM) after that workload.
//
// Prints the targets met or missed at the end; exit status 1 when one is
// missed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <nlohmann/json.hpp>

#include "extension/sshkeys/ssh_keys.h"
#include "extension/sshtables/ssh_users.h"
#include "osquery_api/Extension.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace api = zarvo::osquery::api;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;
using Clock = std::chrono::steady_clock;

constexpr int kKeyCount = 1000;
constexpr int kKeysPerUser = 4;
constexpr auto kRegistrationWait = std::chrono::seconds(10);
constexpr auto kPollPause = std::chrono::milliseconds(20);
constexpr int kSocketTimeoutMs = 30'000;

// Targets.
constexpr double kMaxRoundTripMicros = 200;
constexpr double kMinSpeedupOverSshKeygen = 20;
constexpr double kMinFingerprintSpeedupOverSshKeygenFile = 50;
constexpr long kMaxResidentKiB = 10 * 1024;

struct Setup {
  fs::path dir;
  std::vector<std::string> private_keys;
  std::vector<std::string> public_texts;  // each key's .pub file
  std::string all_public_keys;            // one file of all of them
  // The keys' user: nobody when run as root, so that each row is read with
  // another user's identity as on a device; else the user running it.
  uid_t key_uid = ::geteuid();
  gid_t key_gid = ::getegid();
  pid_t daemon = -1;
  pid_t extension = -1;
  std::string extension_socket;
} g;

// Mean wall time per call of each measured operation, in microseconds, one
// value per repetition; the verdicts take their median.
std::map<std::string, std::vector<double>> g_micros;

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot run " + args[0]);
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Keys of four kinds, kKeysPerUser per user, each with its ".pub" beside it.
void MakeKeys() {
  const ssh_keytypes_e kinds[] = {SSH_KEYTYPE_ED25519, SSH_KEYTYPE_ECDSA_P256,
                                  SSH_KEYTYPE_ECDSA_P384, SSH_KEYTYPE_ED25519};
  for (int i = 0; i < kKeyCount; ++i) {
    fs::path ssh = g.dir / "home" / ("user" + std::to_string(i / kKeysPerUser)) / ".ssh";
    fs::create_directories(ssh);
    std::string path = (ssh / ("id_" + std::to_string(i % kKeysPerUser))).string();
    ssh_key key = nullptr;
    const ssh_keytypes_e kind = kinds[i % std::size(kinds)];
    if (ssh_pki_generate(kind, 0, &key) != SSH_OK ||
        ssh_pki_export_privkey_file(key, nullptr, nullptr, nullptr, path.c_str()) != SSH_OK ||
        ssh_pki_export_pubkey_file(key, (path + ".pub").c_str()) != SSH_OK) {
      throw std::runtime_error("cannot make key " + path);
    }
    ssh_key_free(key);
    g.private_keys.push_back(path);
    std::ifstream in(path + ".pub");
    g.public_texts.emplace_back(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
  }
  g.all_public_keys = (g.dir / "all.pub").string();
  std::ofstream all(g.all_public_keys);
  for (const auto& text : g.public_texts) all << text;
}

void GiveKeysToTheirUser() {
  if (::geteuid() != 0) return;
  const struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return;
  g.key_uid = nobody->pw_uid;
  g.key_gid = nobody->pw_gid;
  fs::permissions(g.dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  for (const auto& entry : fs::recursive_directory_iterator(g.dir / "home")) {
    if (::lchown(entry.path().c_str(), g.key_uid, g.key_gid) != 0) {
      throw std::runtime_error("cannot give " + entry.path().string() + " to nobody");
    }
  }
  if (::lchown((g.dir / "home").c_str(), g.key_uid, g.key_gid) != 0) {
    throw std::runtime_error("cannot give the home directories to nobody");
  }
}

void WriteFixture() {
  nlohmann::json rows = nlohmann::json::array();
  for (size_t i = 0; i < g.private_keys.size(); ++i) {
    rows.push_back(
        {{"uid", std::to_string(g.key_uid)}, {"path", g.private_keys[i]}, {"encrypted", "0"}});
  }
  std::ofstream(g.dir / "rows.json") << rows.dump();
  nlohmann::json fixture = {
      {"queries", {{std::string(zarvo::sshtables::kUserKeysQuery), {{"rows_file", "rows.json"}}}}}};
  std::ofstream(g.dir / "fixture.json") << fixture.dump();
}

// The daemon, then the extension; waits for the extension's own socket
// (the manager's path with the registration's id appended).
void StartProcesses() {
  const std::string manager = (g.dir / "osquery.em").string();
  g.daemon = Spawn({ZARVO_OSQUERYD_STANDIN, "--extensions_socket", manager, "--fixture",
                    (g.dir / "fixture.json").string()});
  const auto deadline = Clock::now() + kRegistrationWait;
  while (!fs::exists(manager)) {
    if (Clock::now() > deadline) throw std::runtime_error("the daemon did not start");
    std::this_thread::sleep_for(kPollPause);
  }
  g.extension = Spawn({ZARVO_EXTENSION, "--socket", manager, "--timeout", "3", "--interval", "3"});
  while (g.extension_socket.empty()) {
    for (const auto& entry : fs::directory_iterator(g.dir)) {
      if (entry.path().filename().string().starts_with("osquery.em.") && entry.is_socket()) {
        g.extension_socket = entry.path().string();
      }
    }
    if (Clock::now() > deadline) throw std::runtime_error("the extension did not register");
    std::this_thread::sleep_for(kPollPause);
  }
}

class Connection {
 public:
  Connection() {
    auto socket = std::make_shared<TSocket>(g.extension_socket);
    socket->setRecvTimeout(kSocketTimeoutMs);
    transport_ = std::make_shared<TBufferedTransport>(socket);
    client_ = std::make_unique<api::ExtensionClient>(std::make_shared<TBinaryProtocol>(transport_));
    transport_->open();
  }
  ~Connection() { transport_->close(); }

  api::ExtensionResponse Generate(const std::string& table) {
    api::ExtensionResponse response;
    client_->call(response, "table", table, {{"action", "generate"}, {"context", "{}"}});
    return response;
  }

 private:
  std::shared_ptr<TBufferedTransport> transport_;
  std::unique_ptr<api::ExtensionClient> client_;
};

void Record(const std::string& name, benchmark::State& state, Clock::duration total,
            int64_t calls) {
  const double micros = std::chrono::duration<double, std::micro>(total).count() / calls;
  g_micros[name].push_back(micros);
  state.counters["us_per_call"] = micros;
}

// CPU time (user and system) that a process has used so far, in microseconds.
double CpuMicros(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ')': state is
  // field 3, utime and stime are fields 14 and 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> values(13);
  for (auto& value : values) fields >> value;
  return (std::stod(values[11]) + std::stod(values[12])) * 1e6 /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_VersionInfoNewConnection(benchmark::State& state) {
  Clock::duration total{};
  const double extension_cpu_before = CpuMicros(g.extension);
  for (auto _ : state) {
    auto start = Clock::now();
    Connection connection;
    auto response = connection.Generate("zarvo_version_info");
    total += Clock::now() - start;
    if (response.status.code != 0 || response.response.size() != 1) {
      state.SkipWithError("zarvo_version_info failed");
    }
  }
  Record("version_info_new_connection", state, total, state.iterations());
  // With the machine busy, wall time includes waits for a core; the CPU of
  // both ends is what an idle machine would spend.
  state.counters["extension_cpu_us"] =
      (CpuMicros(g.extension) - extension_cpu_before) / static_cast<double>(state.iterations());
}

void BM_VersionInfoKeptConnection(benchmark::State& state) {
  Connection connection;
  Clock::duration total{};
  for (auto _ : state) {
    auto start = Clock::now();
    auto response = connection.Generate("zarvo_version_info");
    total += Clock::now() - start;
    if (response.status.code != 0) state.SkipWithError("zarvo_version_info failed");
  }
  Record("version_info_kept_connection", state, total, state.iterations());
}

void BM_SshUsers(benchmark::State& state) {
  Clock::duration total{};
  for (auto _ : state) {
    auto start = Clock::now();
    Connection connection;
    auto response = connection.Generate("zarvo_ssh_users");
    total += Clock::now() - start;
    bool whole = response.status.code == 0 && response.response.size() == g.private_keys.size();
    for (const auto& row : response.response) {
      whole = whole && row.contains("sha256_fingerprint") && !row.at("sha256_fingerprint").empty();
    }
    if (!whole) state.SkipWithError("zarvo_ssh_users did not fingerprint every key");
  }
  Record("ssh_users", state, total, state.iterations());
}

void BM_SshKeygenEach(benchmark::State& state) {
  Clock::duration total{};
  for (auto _ : state) {
    auto start = Clock::now();
    for (const auto& key : g.private_keys) {
      int status = 0;
      ::waitpid(Spawn({"ssh-keygen", "-lf", key}), &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("ssh-keygen failed");
    }
    total += Clock::now() - start;
  }
  Record("ssh_keygen_each", state, total, state.iterations());
}

void BM_FingerprintKeys(benchmark::State& state) {
  Clock::duration total{};
  for (auto _ : state) {
    auto start = Clock::now();
    size_t fingerprinted = 0;
    for (const auto& text : g.public_texts) {
      auto key = zarvo::sshkeys::ParseAuthorizedKeys(text);
      if (key) fingerprinted += zarvo::sshkeys::Fingerprint(key->key).size() > 7;
    }
    total += Clock::now() - start;
    if (fingerprinted != g.public_texts.size()) state.SkipWithError("a key did not parse");
  }
  Record("fingerprint_keys", state, total, state.iterations());
}

void BM_SshKeygenFile(benchmark::State& state) {
  Clock::duration total{};
  for (auto _ : state) {
    auto start = Clock::now();
    int status = 0;
    ::waitpid(Spawn({"ssh-keygen", "-lf", g.all_public_keys}), &status, 0);
    total += Clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("ssh-keygen failed");
  }
  Record("ssh_keygen_file", state, total, state.iterations());
}

BENCHMARK(BM_VersionInfoNewConnection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VersionInfoKeptConnection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SshUsers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FingerprintKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SshKeygenFile)->Unit(benchmark::kMillisecond);
// Some 1,000 process starts: once is enough.
BENCHMARK(BM_SshKeygenEach)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);

// VmRSS, VmHWM and the split of VmRSS into anonymous and file pages (shared
// libraries, mostly) of a process, in KiB.
std::map<std::string, long> Memory(pid_t pid) {
  std::map<std::string, long> memory;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    for (const char* field : {"VmRSS", "VmHWM", "RssAnon", "RssFile"}) {
      if (line.starts_with(std::string(field) + ":")) {
        memory[field] = std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return memory;
}

// The verdicts on what was measured; false when one was missed.
bool Report() {
  bool all_met = true;
  auto verdict = [&](bool met, const std::string& text) {
    std::cout << "  " << (met ? "met" : "MISSED") << ": " << text << "\n";
    all_met = all_met && met;
  };
  char line[200];
  if (g_micros.contains("version_info_new_connection")) {
    double micros = Median(g_micros["version_info_new_connection"]);
    std::snprintf(line, sizeof line, "zarvo_version_info round trip %.0f us < %.0f us", micros,
                  kMaxRoundTripMicros);
    verdict(micros < kMaxRoundTripMicros, line);
  }
  if (g_micros.contains("ssh_users") && g_micros.contains("ssh_keygen_each")) {
    const double ssh_users = Median(g_micros["ssh_users"]);
    const double ssh_keygen_each = Median(g_micros["ssh_keygen_each"]);
    double speedup = ssh_keygen_each / ssh_users;
    std::snprintf(line, sizeof line,
                  "zarvo_ssh_users over %d keys %.1f ms, %.1fx faster than ssh-keygen -lf each "
                  "(%.0f ms) >= %.0fx",
                  kKeyCount, ssh_users / 1000, speedup, ssh_keygen_each / 1000,
                  kMinSpeedupOverSshKeygen);
    verdict(speedup >= kMinSpeedupOverSshKeygen, line);
  }
  if (g_micros.contains("fingerprint_keys") && g_micros.contains("ssh_keygen_file")) {
    const double ours = Median(g_micros["fingerprint_keys"]);
    const double keygen = Median(g_micros["ssh_keygen_file"]);
    std::snprintf(line, sizeof line,
                  "fingerprints of %d public keys %.2f ms, %.1fx faster than one ssh-keygen -lf "
                  "over them (%.1f ms) >= %.0fx",
                  kKeyCount, ours / 1000, keygen / ours, keygen / 1000,
                  kMinFingerprintSpeedupOverSshKeygenFile);
    verdict(keygen / ours >= kMinFingerprintSpeedupOverSshKeygenFile, line);
  }
  auto memory = Memory(g.extension);
  std::snprintf(line, sizeof line,
                "extension resident VmRSS %ld KiB (anonymous %ld, files %ld), VmHWM %ld KiB < %ld "
                "KiB",
                memory["VmRSS"], memory["RssAnon"], memory["RssFile"], memory["VmHWM"],
                kMaxResidentKiB);
  verdict(memory["VmHWM"] < kMaxResidentKiB, line);
  return all_met;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  char scratch[] = "/tmp/extension-bench-XXXXXX";
  if (::mkdtemp(scratch) == nullptr) return 2;
  g.dir = scratch;
  bool met = false;
  try {
    MakeKeys();
    GiveKeysToTheirUser();
    WriteFixture();
    StartProcesses();
    benchmark::RunSpecifiedBenchmarks();
    met = Report();
  } catch (const std::exception& e) {
    std::cerr << "extension_bench: " << e.what() << "\n";
  }
  Stop(g.extension);
  Stop(g.daemon);
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(g.dir, ignored);
  return met ? 0 : 1;
}

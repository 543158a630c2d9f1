// The service stand-in (service.py) for GoogleTest tests: certificates made
// with the openssl program, the stand-in on loopback ports of its own choosing,
// and its control API. Failures throw std::runtime_error, which GoogleTest
// reports as a failure of the test that hit it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/first_line.h"

// Handed to both posix_spawn calls, so the programs started here get the test's environment.
extern char** environ;

namespace zarvo::testing {

namespace standin_detail {

// Runs a program to its end; its output goes to `log`. Throws unless it exits with 0.
inline void RunProgram(const std::vector<std::string>& args, const std::string& log) {
  // `args` needs at least two entries, as the failure message names args[1]. The first must be a
  // path, because posix_spawn does not search PATH.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Appends, so runs that share a log keep each other's output, and a failure message shows that
  // of earlier runs too.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Has to follow the open: it copies descriptor 1 as it is at that moment, which sends errors to
  // the log as well.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  // The pointers lead into `args`, which must stay unchanged until the spawn; the null pointer
  // ends the list.
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number and does not report it through errno.
  if (spawned != 0) throw std::runtime_error(args[0] + ": " + std::strerror(spawned));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by a signal counts as failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream in(log);
    std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    throw std::runtime_error(args[0] + " " + args[1] + " failed:\n" + output);
  }
}

}  // namespace standin_detail

// Certificates for tests, made in `dir` with the openssl program (EC P-256 keys).
class TestCertificates {
 public:
  // Paths of the PEM files, not their contents.
  struct KeyPair {
    std::string cert;
    std::string key;
  };

  // `dir` has to exist already; the files are named after the `name` given to each method, so
  // using a name twice overwrites the first pair.
  explicit TestCertificates(std::string dir) : dir_(std::move(dir)) {}

  // A self-signed certificate authority.
  KeyPair Authority(const std::string& name) {
    KeyPair pair{Path(name + ".pem"), Path(name + ".key")};
    // -nodes leaves the key unencrypted, so that no one is asked for a passphrase.
    Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", pair.key, "-out", pair.cert, "-days", "2", "-subj", "/CN=" + name});
    return pair;
  }

  // A server certificate for the address 127.0.0.1 signed by `authority`,
  // valid for `days` from now; -1 makes one that has already expired.
  KeyPair Server(const KeyPair& authority, const std::string& name, int days = 2) {
    KeyPair pair{Path(name + ".pem"), Path(name + ".key")};
    std::string csr = Path(name + ".csr");
    std::string extensions = Path(name + ".ext");
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file before openssl reads it. Clients connect to the bare address, which is why the
    // certificate names an IP and not a host.
    std::ofstream(extensions) << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             pair.key, "-out", csr, "-subj", "/CN=" + name});
    // Signs the request made above. The extensions are given here, as the signing step takes them
    // from -extfile.
    Openssl({"x509", "-req", "-in", csr, "-CA", authority.cert, "-CAkey", authority.key,
             "-CAcreateserial", "-out", pair.cert, "-days", std::to_string(days), "-extfile",
             extensions});
    return pair;
  }

 private:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Openssl(std::vector<std::string> args) {
    args.insert(args.begin(), ZARVO_OPENSSL_PROGRAM);
    standin_detail::RunProgram(args, Path("openssl.log"));
  }

  std::string dir_;
};

// An empty string leaves its option off the command line, except for cert and key, which are
// passed regardless.
struct StandinOptions {
  std::string cert;
  std::string key;
  std::string default_host = "agent";  // the service for requests to a bare address
  std::string tls_max;                 // e.g. "1.1"; empty for the default
  std::string repo_dir;
  std::string state_file;
};

// One running stand-in, ended when the object goes.
class ServiceStandin {
 public:
  // Both listeners ask for port 0, so tests running side by side do not collide; Start() learns
  // the real ports. The constructor returns once they are known, or throws.
  explicit ServiceStandin(const StandinOptions& options) {
    std::vector<std::string> args = {
        ZARVO_PYTHON3, ZARVO_SERVICE_STANDIN, "--listen", "127.0.0.1:0", "--control", "127.0.0.1:0",
        "--cert",      options.cert,          "--key",    options.key};
    auto add = [&](const char* flag, const std::string& value) {
      if (!value.empty()) args.insert(args.end(), {flag, value});
    };
    add("--default-host", options.default_host);
    add("--tls-max", options.tls_max);
    add("--repo-dir", options.repo_dir);
    add("--state", options.state_file);
    Start(args);
  }
  ~ServiceStandin() {
    // kill() with -1 would signal every process the test may reach, so an object without a child
    // stops here.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Allows 5 s (500 times 10 ms) for an orderly end before SIGKILL. waitpid also collects the
    // child, so no zombie remains.
    for (int waited = 0; waited < 500; ++waited) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ServiceStandin(const ServiceStandin&) = delete;
  ServiceStandin& operator=(const ServiceStandin&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string URL(const std::string& path = "") const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

  void Script(const nlohmann::json& script) { Control("POST", "/script", script.dump()); }
  nlohmann::json Requests() { return nlohmann::json::parse(Control("GET", "/requests", "")); }
  void Reset() { Control("POST", "/reset", ""); }
  void State(const nlohmann::json& state) { Control("POST", "/state", state.dump()); }

 private:
  static int PortOf(const std::string& address) {
    return std::stoi(address.substr(address.rfind(':') + 1));
  }

  void Start(const std::vector<std::string>& args) {
    // The stand-in prints one JSON line once both listeners are bound.
    auto started = zarvo::testing::StartAndReadFirstLine(args, std::chrono::seconds(20));
    if (started.spawn_error != 0) {
      throw std::runtime_error(std::string("starting the stand-in: ") +
                               std::strerror(started.spawn_error));
    }
    pid_ = started.pid;
    try {
      auto ready = nlohmann::json::parse(started.first_line);
      port_ = PortOf(ready.at("listen").get<std::string>());
      control_port_ = PortOf(ready.at("control").get<std::string>());
    } catch (const std::exception&) {
      throw std::runtime_error("the stand-in did not start (its error is on stderr)");
    }
  }

  // One exchange with the control API (plain HTTP/1.0 on loopback); the answer's body.
  std::string Control(const std::string& method, const std::string& path, const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(control_port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot reach the stand-in's control port");
    }
    std::string request = method + " " + path + " HTTP/1.0\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // send() may take just part of the request, so the loop continues from where it stopped.
    // MSG_NOSIGNAL turns a closed connection into an error that ends the loop, where a signal
    // would kill the test program.
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    // With HTTP/1.0 the server closes the connection after its answer, so the end of the stream
    // marks the end of the body and Content-Length need not be read.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    auto end_of_head = answer.find("\r\n\r\n");
    std::string content = end_of_head == std::string::npos ? "" : answer.substr(end_of_head + 4);
    // Searching backwards from position 0 tests for a prefix. The version is part of it, so an
    // "HTTP/1.1 200" answer would count as a failure.
    if (answer.rfind("HTTP/1.0 200", 0) != 0) {
      throw std::runtime_error("stand-in control " + method + " " + path + ": " +
                               answer.substr(0, answer.find('\r')) + " " + content);
    }
    return content;
  }

  // Stays -1 until a child is started, which the destructor takes as nothing to end.
  pid_t pid_ = -1;
  int port_ = 0;
  int control_port_ = 0;
};

}  // namespace zarvo::testing

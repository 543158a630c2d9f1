// repo-server: the update repository alone, served over HTTPS by a native
// program, for benchmarks of the update client. The service stand-in
// (service.py) serves the same files under the same paths, but a Python
// server cannot send 100 MiB over TLS fast enough for a timing of the client
// to mean anything.
//
//   repo-server --listen HOST:PORT --cert FILE --key FILE --repo-dir DIR
//
// GET and HEAD of /repository/PATH answer the file DIR/PATH (200 with its
// Content-Length), or 404 when it is absent or outside DIR; other requests
// 404 or 405. HTTP/1.1 with kept connections, one thread per connection.
// Once listening it prints `{"listen": "HOST:PORT"}` (the real port when 0
// was given) on standard output. It ends on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The closing slash is part of the prefix, so "/repository" alone does not match; what follows it
// is the path below the root.
constexpr std::string_view kPrefix = "/repository/";
// Checked before each read of up to 4096 bytes, so the buffer can pass this limit by one read
// before the connection is dropped.
constexpr size_t kMaxHeaderBytes = 16 * 1024;
// Files are read and sent in pieces of this size (TLS cuts them into
// records of its own).
constexpr size_t kSendPiece = 1 << 20;
constexpr int kListenBacklog = 64;

// Also prints OpenSSL's queued errors, which adds nothing when the failure has no TLS cause. The
// exit ends the connection threads too.
[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "repo-server: %s\n", message.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

struct Options {
  std::string listen, cert, key, repo_dir;
};

// Maps each option's name to the field it fills, so a new option needs a field and an entry here.
// A repeated option overwrites the earlier value, and an empty value counts as missing.
Options Parse(int argc, char** argv) {
  Options options;
  std::map<std::string, std::string*> known = {{"--listen", &options.listen},
                                               {"--cert", &options.cert},
                                               {"--key", &options.key},
                                               {"--repo-dir", &options.repo_dir}};
  for (int i = 1; i < argc; ++i) {
    auto option = known.find(argv[i]);
    // The second test keeps argv[++i] below within the arguments when an option comes last without
    // its value.
    if (option == known.end() || i + 1 >= argc) Die(std::string("bad argument ") + argv[i]);
    *option->second = argv[++i];
  }
  for (const auto& [name, value] : known) {
    if (value->empty()) Die(name + " is required");
  }
  return options;
}

// Decodes in a single pass, so "a%20b" gives "a b" and "%2541" gives "%41", not "A". A plus sign
// stays as it is.
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be present: in "a%4" the sign is at 1 and the size is 3, so 3 >= 3 refuses
    // it, while "a%41" has size 4 and passes.
    if (i + 2 >= text.size()) return std::nullopt;
    char hex[3] = {text[i + 1], text[i + 2], 0};
    char* end = nullptr;
    long value = std::strtol(hex, &end, 16);
    if (end != hex + 2) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// The file a request path names, when it lies inside the repository.
std::optional<fs::path> Resolve(const fs::path& root, std::string_view target) {
  // The query is cut off before decoding, so an encoded question mark (%3F) remains part of the
  // file name.
  if (auto query = target.find('?'); query != std::string_view::npos) {
    target = target.substr(0, query);
  }
  if (!target.starts_with(kPrefix)) return std::nullopt;
  auto relative = PercentDecode(target.substr(kPrefix.size()));
  // open() would stop at a NUL byte, and so could open a different path from the one checked
  // below.
  if (!relative || relative->find('\0') != std::string::npos) return std::nullopt;
  std::error_code error;
  // Resolves symbolic links and ".." so that the comparison below sees where the path really
  // leads. An absolute `relative` replaces the root in this join and is then refused by that
  // comparison. A path that does not exist is no error here; the file check at the end refuses it.
  fs::path full = fs::weakly_canonical(root / *relative, error);
  if (error) return std::nullopt;
  // Nothing outside the repository directory is served, whatever the path says.
  auto [root_end, unused] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
  // The paths are compared by component, not as text: with root /srv/repo, the file /srv/repo2/x
  // differs at the second name and is refused. This needs `root` in canonical form, as main()
  // makes it.
  if (root_end != root.end() || full == root) return std::nullopt;
  if (!fs::is_regular_file(full, error)) return std::nullopt;
  return full;
}

// Owns one accepted TLS connection, both the SSL object and its socket, and runs on that
// connection's thread.
class Connection {
 public:
  Connection(SSL* ssl, const fs::path& root) : ssl_(ssl), root_(root) {}
  // The descriptor is read before SSL_free, after which ssl_ can no longer be asked. SSL_set_fd
  // leaves closing the socket to the caller, hence the close here.
  ~Connection() {
    int fd = SSL_get_fd(ssl_);
    SSL_free(ssl_);
    ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The handshake runs here, on the connection's own thread, so a slow client does not hold up the
  // accept loop.
  void Serve() {
    if (SSL_accept(ssl_) != 1) return;
    while (auto request = ReadRequest()) {
      if (!Answer(*request)) break;
    }
    // Sends the TLS closing message, by which the client can tell a finished connection from a cut
    // one. It does not wait for the client's own.
    SSL_shutdown(ssl_);
  }

 private:
  struct Request {
    std::string method, target, version;
    bool close = false;
  };

  // The next request's head, or nothing at the end of the connection.
  std::optional<Request> ReadRequest() {
    // Reads until the blank line that ends a head. What arrived beyond it stays in pending_, so a
    // request sent right behind this one is found without another read.
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (pending_.size() > kMaxHeaderBytes) return std::nullopt;
      char buffer[4096];
      int got = SSL_read(ssl_, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<size_t>(got));
    }
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    Request request;
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    size_t first = line.find(' ');
    // For "GET /repository/a HTTP/1.1" the spaces are at 3 and 17, which makes the target the 13
    // characters from 4. Without a first space, first + 1 wraps to 0 and this search finds nothing
    // either.
    size_t second = line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) return std::nullopt;
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    request.version = line.substr(second + 1);
    // Connections are kept for HTTP/1.1 alone; any other version gets one answer.
    request.close = request.version != "HTTP/1.1";
    // Lowered after the method and target were copied, because header names ignore case and file
    // paths do not.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the match to the start of a header line.
    if (head.find("\r\nconnection: close") != std::string::npos) request.close = true;
    return request;
  }

  // Repeats SSL_write until the whole text is out. Empty text succeeds without a call, as a TLS
  // write of zero bytes is not defined. Callers pass at most kSendPiece bytes of a file at a time,
  // which fits the int length.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      int sent = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }

  // Returns whether the connection can take another request: false after a failed send or when
  // `close` is set. Answer() hands this on to Serve().
  bool Reply(int status, const char* reason, std::string_view body, bool close) {
    std::string head =
        "HTTP/1.1 " + std::to_string(status) + " " + reason +
        "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
        (close ? "\r\nConnection: close" : "") + "\r\n\r\n";
    return Send(head) && Send(body) && !close;
  }

  // False when the connection ends here.
  bool Answer(const Request& request) {
    if (request.method != "GET" && request.method != "HEAD") {
      return Reply(405, "Method Not Allowed", "method not allowed\n", request.close);
    }
    auto path = Resolve(root_, request.target);
    // A path that was refused and a file that cannot be opened both end as -1, so the client gets
    // the same 404 for either.
    int fd = path ? ::open(path->c_str(), O_RDONLY | O_CLOEXEC) : -1;
    struct stat info {};
    // Asks the open descriptor, not the path, so the length belongs to the file being sent even if
    // the path is replaced meanwhile.
    if (fd < 0 || ::fstat(fd, &info) != 0) {
      if (fd >= 0) ::close(fd);
      return Reply(404, "Not Found", "not found\n", request.close);
    }
    const char* type =
        path->extension() == ".json" ? "application/json" : "application/octet-stream";
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
                       "\r\nContent-Length: " + std::to_string(info.st_size) +
                       (request.close ? "\r\nConnection: close" : "") + "\r\n\r\n";
    bool ok = Send(head);
    // HEAD ends with the head, which carries the same Content-Length that GET would give.
    if (request.method == "GET") {
      std::vector<char> buffer(kSendPiece);
      // Counts down what was promised: with full reads, a file of 2.5 MiB goes out as 1, 1 and 0.5
      // MiB.
      off_t left = info.st_size;
      while (ok && left > 0) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          ok = false;  // the file shrank: the promised length cannot be kept
          break;
        }
        ok = Send(std::string_view(buffer.data(), static_cast<size_t>(got)));
        left -= got;
      }
    }
    ::close(fd);
    return ok && !request.close;
  }

  SSL* ssl_;
  // Refers to the root in main(), which does not return and so outlives the connection threads.
  const fs::path& root_;
  // Bytes received but not yet used; they carry over from one request to the next.
  std::string pending_;
};

// Takes a numeric IPv4 address, so "localhost:0" is refused. `bound` receives the address with the
// port really in use.
int Listen(const std::string& address, std::string& bound) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) Die("--listen needs HOST:PORT");
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &in.sin_addr) != 1) {
    Die("bad listen address " + address);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      ::listen(fd, kListenBacklog) != 0) {
    Die("cannot listen on " + address + ": " + std::strerror(errno));
  }
  socklen_t size = sizeof in;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &size);
  bound = address.substr(0, colon) + ":" + std::to_string(ntohs(in.sin_port));
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = Parse(argc, argv);
  // Without this, writing to a connection that the client has closed would kill the whole process;
  // now the write fails and just that connection ends.
  std::signal(SIGPIPE, SIG_IGN);
  std::error_code error;
  // Resolve() compares path components with this root, so links and ".." have to be gone from it.
  const fs::path root = fs::canonical(options.repo_dir, error);
  if (error) Die("--repo-dir " + options.repo_dir + ": " + error.message());

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()),
                                                            SSL_CTX_free);
  // The certificate is loaded before the key, so that OpenSSL can refuse a key that does not
  // belong to it.
  if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(context.get(), options.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context.get(), options.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    Die("cannot set up TLS with " + options.cert + " and " + options.key);
  }

  std::string bound;
  int listener = Listen(options.listen, bound);
  std::printf("{\"listen\": \"%s\"}\n", bound.c_str());
  // Standard output is buffered in full when it is a pipe, so a waiting parent would not see the
  // line without the flush. The listener is already open, and early connections queue.
  std::fflush(stdout);

  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal or a client that left the queue early says nothing about the listener, so the
      // loop goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      Die(std::string("accept: ") + std::strerror(errno));
    }
    // Head and body are separate writes; without this option a small one could be held back until
    // the client acknowledges the one before.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(context.get());
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
      // No Connection exists yet to own these, so both are released here.
      if (ssl != nullptr) SSL_free(ssl);
      ::close(fd);
      continue;
    }
    // `ssl` is copied because the loop variable changes with the next connection, while `root` can
    // be a reference because main() stays in this loop.
    std::thread([ssl, &root] { Connection(ssl, root).Serve(); }).detach();
  }
}

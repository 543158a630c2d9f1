#include "foundation/http/https_connection.h"

#include <fmt/format.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "foundation/http/low_speed_meter.h"
#include "foundation/http/proxy.h"
#include "foundation/text/strings.h"

namespace zarvo::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a running exchange looks at its stop condition: the latency of a cancel.
constexpr milliseconds kPollInterval{20};
// Large reads keep a download's cost per byte low; TLS hands out a record
// (16 KiB) at a time anyway.
constexpr size_t kReadSize = size_t{256} * 1024;
constexpr size_t kWritePiece = size_t{64} * 1024;
// The whole head of an answer; libcurl allowed 100 KiB per line.
constexpr uint32_t kHeaderLimit = 256 * 1024;

bool IsIPAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// ---------------------------------------------------------------------------
// The body of an answer, handed to the reader piece by piece as the parser
// finds it in the read buffer: no copy of its own.

struct ReaderBody {
  struct value_type {
    AnswerReader* reader = nullptr;
    std::optional<Error>* failure = nullptr;
    uint64_t* bytes = nullptr;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      size_t used = 0;
      for (auto piece : beast::buffers_range_ref(buffers)) {
        auto taken = body_.reader->OnBody(
            std::string_view(static_cast<const char*>(piece.data()), piece.size()));
        if (!taken) {
          *body_.failure = taken.error();
          ec = asio::error::operation_aborted;
          return used;
        }
        used += piece.size();
        *body_.bytes += piece.size();
      }
      ec = {};
      return used;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using AnswerParser = bhttp::response_parser<ReaderBody>;

// ---------------------------------------------------------------------------
// libcurl's texts for TLS failures.

std::string OpenSSLReason(const error_code& ec) {
  char text[256] = {};
  ERR_error_string_n(static_cast<unsigned long>(ec.value()), text, sizeof text);
  return text;
}

std::string HandshakeFailure(SSL* ssl, const error_code& ec, const URLParts& url) {
  const long verified = SSL_get_verify_result(ssl);
  if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return fmt::format("SSL: no alternative certificate subject name matches target host name '{}'",
                       url.host);
  }
  if (verified != X509_V_OK) {
    return std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verified);
  }
  if (ec.category() == asio::error::get_ssl_category()) return OpenSSLReason(ec);
  if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof) {
    return fmt::format("OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to {}:{}", url.host,
                       url.port);
  }
  return fmt::format("OpenSSL SSL_connect: {} in connection to {}:{}", ec.message(), url.host,
                     url.port);
}

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

// ---------------------------------------------------------------------------

std::string SystemTrustStore() {
  for (const char* path :
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/ca-bundle.pem", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}) {
    if (::access(path, R_OK) == 0) return path;
  }
  return {};
}

class Connection::Impl {
 public:
  explicit Impl(ConnectionSettings settings) : settings_(std::move(settings)) {}
  ~Impl() { Forget(); }

  std::expected<void, ExchangeFailure> Exchange(const Outgoing& request, AnswerReader& reader,
                                                const StopCondition& stop);

 private:
  // Where an open connection leads.
  struct Route {
    bool tls = true;
    std::string host;
    uint16_t port = 0;
    std::optional<Proxy> proxy;
    bool operator==(const Route&) const = default;
  };
  struct Step {
    error_code ec;
    size_t bytes = 0;
  };
  using Done = std::function<void(const error_code&, size_t)>;

  // Starts an operation with `start` and runs the io_context on this thread
  // until it completes; meanwhile the stop condition and the low-speed limit
  // are watched, and either closes the socket, which completes the
  // operation at once. Afterwards `abort_` says whether one of them ended
  // the exchange.
  Step Await(const std::function<void(Done)>& start);
  void Watch();
  milliseconds NextWake() const;

  std::expected<void, ExchangeFailure> Open(const Route& route, const URLParts& url);
  std::optional<std::string> Connect(const std::string& host, uint16_t port, bool is_proxy);
  // The addresses of `host`, or nothing when it has none (or the exchange
  // was stopped meanwhile: see abort_).
  std::optional<std::vector<tcp::endpoint>> Resolve(const std::string& host, uint16_t port);
  std::optional<std::string> Tunnel(const Route& route, const URLParts& url);
  std::optional<std::string> Handshake(const URLParts& url);
  std::expected<void, ExchangeFailure> SendAndRead(const Outgoing& request, const Route& route,
                                                   AnswerReader& reader, bool& nothing_received);
  Status EnsureTLSContext();

  tcp::socket& Socket() { return tls_ ? tls_->next_layer() : *plain_; }
  template <class Buffers>
  void ReadSome(const Buffers& buffers, Done done);
  template <class Buffers>
  void WriteSome(const Buffers& buffers, Done done);
  // Closes the socket (ending any operation on it); the streams stay until Forget.
  void CloseSocket();
  void Forget();
  bool IdleConnectionUsable();

  ExchangeFailure Failed(std::string reason) const {
    return {ExchangeFailure::Cause::kTransport, Error::Plain(std::move(reason)), head_seen_,
            body_bytes_};
  }
  ExchangeFailure Aborted() const {
    ExchangeFailure failure = *abort_;
    failure.after_head = head_seen_;
    failure.body_bytes = body_bytes_;
    return failure;
  }

  const ConnectionSettings settings_;
  asio::io_context io_;
  std::optional<asio::ssl::context> tls_context_;
  std::optional<Error> tls_context_error_;
  std::optional<asio::ssl::stream<tcp::socket>> tls_;
  std::optional<tcp::socket> plain_;
  std::optional<Route> open_;
  beast::flat_buffer buffer_;

  // The exchange in progress.
  const StopCondition* stop_ = nullptr;
  std::optional<ExchangeFailure> abort_;
  LowSpeedMeter low_speed_{settings_.low_speed_bytes_per_second, settings_.low_speed_window};
  bool head_seen_ = false;
  uint64_t body_bytes_ = 0;
};

template <class Buffers>
void Connection::Impl::ReadSome(const Buffers& buffers, Done done) {
  if (tls_) {
    tls_->async_read_some(buffers, std::move(done));
  } else {
    plain_->async_read_some(buffers, std::move(done));
  }
}

template <class Buffers>
void Connection::Impl::WriteSome(const Buffers& buffers, Done done) {
  if (tls_) {
    tls_->async_write_some(buffers, std::move(done));
  } else {
    plain_->async_write_some(buffers, std::move(done));
  }
}

milliseconds Connection::Impl::NextWake() const {
  auto wait = kPollInterval;
  const auto now = SteadyClock::now();
  if (stop_ != nullptr && stop_->deadline) {
    wait = std::min(wait, std::chrono::ceil<milliseconds>(*stop_->deadline - now));
  }
  if (now < low_speed_.FirstVerdict()) {
    wait = std::min(wait, std::chrono::ceil<milliseconds>(low_speed_.FirstVerdict() - now));
  }
  return std::max(wait, milliseconds(1));
}

void Connection::Impl::Watch() {
  if (abort_) return;
  if (stop_ != nullptr && stop_->check) {
    if (auto ended = stop_->check()) {
      abort_ = ExchangeFailure{ExchangeFailure::Cause::kStopped, *ended};
      return;
    }
  }
  if (low_speed_.TooSlow(SteadyClock::now())) {
    abort_ = ExchangeFailure{
        ExchangeFailure::Cause::kTransport,
        Error::Plain(fmt::format(
            "Operation too slow. Less than {} bytes/sec transferred the last {} seconds",
            settings_.low_speed_bytes_per_second, settings_.low_speed_window.count()))};
  }
}

Connection::Impl::Step Connection::Impl::Await(const std::function<void(Done)>& start) {
  Step step;
  bool done = false;
  start([&step, &done](const error_code& ec, size_t bytes) {
    step = {ec, bytes};
    done = true;
  });
  io_.restart();
  bool closed = false;
  while (!done) {
    io_.run_one_for(NextWake());
    Watch();
    if (abort_ && !closed) {
      CloseSocket();
      closed = true;
    }
  }
  low_speed_.Count(SteadyClock::now(), step.bytes);
  return step;
}

void Connection::Impl::CloseSocket() {
  error_code ignored;
  if (tls_ || plain_) {
    Socket().shutdown(tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
  }
}

void Connection::Impl::Forget() {
  CloseSocket();
  tls_.reset();
  plain_.reset();
  open_.reset();
  buffer_.clear();
  // What a failed handshake or read left queued must not be taken for a
  // failure of a later OpenSSL call on this thread.
  ERR_clear_error();
}

// A kept connection the server has closed (or written to unasked) is not
// used again.
bool Connection::Impl::IdleConnectionUsable() {
  if (!open_ || !(tls_ || plain_) || !Socket().is_open()) return false;
  pollfd polled{Socket().native_handle(), POLLIN, 0};
  return ::poll(&polled, 1, 0) == 0;
}

Status Connection::Impl::EnsureTLSContext() {
  if (tls_context_error_) return Fail(*tls_context_error_);
  if (tls_context_) return {};
  asio::ssl::context context(asio::ssl::context::tls_client);
  SSL_CTX* native = context.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  static const unsigned char kALPN[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(native, kALPN, sizeof kALPN - 1);
  context.set_verify_mode(asio::ssl::verify_peer);
  // As libcurl did: a trusted certificate ends the chain even when it is not
  // self-signed, so a file may pin an intermediate authority.
  X509_STORE_set_flags(SSL_CTX_get_cert_store(native), X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();
  if (settings_.roots_pem) {
    // Exactly these roots: the store starts empty and nothing else is loaded.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(
        settings_.roots_pem->data(), static_cast<int>(settings_.roots_pem->size())));
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    int added = 0;
    while (bio) {
      X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (cert == nullptr) break;
      added += X509_STORE_add_cert(store, cert) == 1 ? 1 : 0;
      X509_free(cert);
    }
    ERR_clear_error();
    if (added == 0) tls_context_error_ = Error::Plain("error setting certificate verify locations");
  } else {
    const std::string file =
        settings_.roots_file.empty() ? SystemTrustStore() : settings_.roots_file;
    // Without a bundle no server is trusted, and the handshake says so.
    if (!file.empty() && SSL_CTX_load_verify_locations(native, file.c_str(), nullptr) != 1) {
      ERR_clear_error();
      tls_context_error_ = Error::Plain(fmt::format("error setting certificate file: {}", file));
    }
  }
  if (tls_context_error_) return Fail(*tls_context_error_);
  tls_context_.emplace(std::move(context));
  return {};
}

// A name lookup on a thread of its own that nobody waits for: the C
// library's resolver cannot be interrupted, and a stop must end the
// exchange at once (libcurl's threaded resolver worked so too). The thread
// owns its half of the lookup and ends when the resolver answers.
std::optional<std::vector<tcp::endpoint>> Connection::Impl::Resolve(const std::string& host,
                                                                    uint16_t port) {
  struct Lookup {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    std::vector<tcp::endpoint> endpoints;
  };
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_ADDRCONFIG;
      addrinfo* list = nullptr;
      std::vector<tcp::endpoint> endpoints;
      if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0) {
        for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
          tcp::endpoint endpoint;
          if (entry->ai_addrlen > endpoint.capacity()) continue;
          std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
          endpoint.resize(entry->ai_addrlen);
          endpoint.port(port);
          endpoints.push_back(endpoint);
        }
        ::freeaddrinfo(list);
      }
      std::lock_guard lock(lookup->mutex);
      lookup->endpoints = std::move(endpoints);
      lookup->done = true;
      lookup->answered.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;  // no thread to be had
  }
  std::unique_lock lock(lookup->mutex);
  while (!lookup->done) {
    lookup->answered.wait_for(lock, NextWake());
    lock.unlock();
    Watch();
    lock.lock();
    if (abort_) return std::nullopt;
  }
  if (lookup->endpoints.empty()) return std::nullopt;
  return std::move(lookup->endpoints);
}

std::optional<std::string> Connection::Impl::Connect(const std::string& host, uint16_t port,
                                                     bool is_proxy) {
  const auto begin = SteadyClock::now();
  std::vector<tcp::endpoint> endpoints;
  error_code parsed;
  auto address = asio::ip::make_address(host, parsed);
  if (!parsed) {
    endpoints.emplace_back(address, port);
  } else {
    auto found = Resolve(host, port);
    if (abort_) return std::string();
    if (!found || found->empty()) {
      return fmt::format("Could not resolve {}: {}", is_proxy ? "proxy" : "host", host);
    }
    endpoints = std::move(*found);
  }
  for (const auto& endpoint : endpoints) {
    error_code ec;
    Socket().close(ec);
    Socket().open(endpoint.protocol(), ec);
    if (ec) continue;
    Step step = Await([&](Done done) {
      Socket().async_connect(endpoint,
                             [done = std::move(done)](const error_code& e) { done(e, 0); });
    });
    if (abort_) return std::string();
    if (!step.ec) {
      Socket().set_option(tcp::no_delay(true), ec);
      return std::nullopt;
    }
  }
  const auto took = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - begin);
  return fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to server",
                     host, port, took.count());
}

std::optional<std::string> Connection::Impl::Tunnel(const Route& route, const URLParts& url) {
  const std::string head = TunnelRequest(*route.proxy, url);
  for (size_t sent = 0; sent < head.size();) {
    Step step = Await([&](Done done) {
      Socket().async_write_some(asio::buffer(head.data() + sent, head.size() - sent),
                                std::move(done));
    });
    if (abort_) return std::string();
    if (step.ec) return "Send failure: " + step.ec.message();
    sent += step.bytes;
  }
  TunnelAnswer answer;
  std::vector<char> piece(size_t{16} * 1024);
  while (!answer.Done()) {
    Step step =
        Await([&](Done done) { Socket().async_read_some(asio::buffer(piece), std::move(done)); });
    if (abort_) return std::string();
    if (step.ec) return std::string("Proxy CONNECT aborted");
    if (!answer.Put(std::string_view(piece.data(), step.bytes))) {
      return std::string("Proxy CONNECT aborted");
    }
  }
  return answer.Refusal();
}

std::optional<std::string> Connection::Impl::Handshake(const URLParts& url) {
  SSL* ssl = tls_->native_handle();
  if (IsIPAddress(url.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, url.host.c_str());
    SSL_set1_host(ssl, url.host.c_str());
  }
  Step step = Await([&](Done done) {
    tls_->async_handshake(asio::ssl::stream_base::client,
                          [done = std::move(done)](const error_code& ec) { done(ec, 0); });
  });
  if (abort_) return std::string();
  if (step.ec) return HandshakeFailure(ssl, step.ec, url);
  return std::nullopt;
}

std::expected<void, ExchangeFailure> Connection::Impl::Open(const Route& route,
                                                            const URLParts& url) {
  Forget();
  if (route.tls) {
    if (auto ready = EnsureTLSContext(); !ready)
      return std::unexpected(Failed(ready.error().Message()));
    tls_.emplace(io_, *tls_context_);
  } else {
    plain_.emplace(io_);
  }
  std::optional<std::string> failure = route.proxy
                                           ? Connect(route.proxy->host, route.proxy->port, true)
                                           : Connect(url.host, url.port, false);
  if (!failure && route.proxy && route.tls) failure = Tunnel(route, url);
  if (!failure && route.tls) failure = Handshake(url);
  if (abort_) {
    Forget();
    return std::unexpected(Aborted());
  }
  if (failure) {
    Forget();
    return std::unexpected(Failed(*failure));
  }
  open_ = route;
  return {};
}

std::expected<void, ExchangeFailure> Connection::Impl::SendAndRead(const Outgoing& request,
                                                                   const Route& route,
                                                                   AnswerReader& reader,
                                                                   bool& nothing_received) {
  nothing_received = true;
  std::string head = request.method + " ";
  // A plain request through a proxy names the whole URL.
  if (route.proxy && !route.tls) head += "http://" + request.url.Authority();
  head += request.url.target + " HTTP/1.1\r\nHost: " + request.url.Authority() + "\r\n";
  if (route.proxy && !route.tls && !route.proxy->authorization.empty()) {
    head += "Proxy-Authorization: " + route.proxy->authorization + "\r\n";
  }
  for (const auto& header : request.headers) {
    head += header.name + ": " + header.value + "\r\n";
  }
  if (request.sends_body) head += fmt::format("Content-Length: {}\r\n", request.body.size());
  head += "\r\n";

  for (std::string_view part : {std::string_view(head), request.body}) {
    for (size_t sent = 0; sent < part.size();) {
      const size_t piece = std::min(part.size() - sent, kWritePiece);
      Step step = Await(
          [&](Done done) { WriteSome(asio::buffer(part.data() + sent, piece), std::move(done)); });
      if (abort_) return std::unexpected(Aborted());
      if (step.ec) return std::unexpected(Failed("Send failure: " + step.ec.message()));
      sent += step.bytes;
    }
  }

  std::optional<Error> reader_failure;
  std::optional<AnswerParser> parser;
  std::string status_line;
  auto fresh_parser = [&] {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    // No limit of its own (the reader has one); boost::none would refuse any
    // Content-Length in this Beast version.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (request.method == "HEAD") parser->skip(true);
    parser->get().body() = {&reader, &reader_failure, &body_bytes_};
  };
  fresh_parser();
  for (;;) {
    if (buffer_.size() > 0) {
      error_code ec;
      const bool had_head = parser->is_header_done();
      // The parser takes a head whole, from the start of the buffer: its
      // status line as sent is read from there (Beast would put the
      // standard reason phrase in place of a missing one).
      const std::string_view unparsed(static_cast<const char*>(buffer_.data().data()),
                                      buffer_.size());
      const size_t used = parser->put(buffer_.data(), ec);
      if (!had_head && parser->is_header_done()) {
        status_line = std::string(unparsed.substr(0, unparsed.find('\n')));
      }
      buffer_.consume(used);
      if (reader_failure) {
        return std::unexpected(ExchangeFailure{ExchangeFailure::Cause::kReader, *reader_failure,
                                               head_seen_, body_bytes_});
      }
      if (ec && ec != bhttp::error::need_more) {
        return std::unexpected(Failed(ec == bhttp::error::header_limit
                                          ? "Too large response headers"
                                          : "Weird server reply (" + ec.message() + ")"));
      }
      if (!head_seen_ && parser->is_header_done()) {
        const auto& answer = parser->get();
        const int code = static_cast<int>(answer.result_int());  // at most 999
        if (code / 100 == 1 && code != 101) {
          fresh_parser();  // an interim answer: the final one follows
          continue;
        }
        head_seen_ = true;
        Head final_head;
        final_head.status_code = code;
        // What follows the version, e.g. "200 OK", or "404" alone.
        const size_t space = status_line.find(' ');
        final_head.status = space == std::string::npos
                                ? std::string()
                                : std::string(text::Trim(status_line.substr(space + 1), " \t\r"));
        if (final_head.status.empty()) final_head.status = std::to_string(code);
        for (const auto& field : answer) {
          final_head.headers.push_back(
              {std::string(field.name_string()), std::string(field.value())});
        }
        if (auto length = parser->content_length()) final_head.content_length = *length;
        if (auto taken = reader.OnHead(final_head); !taken) {
          return std::unexpected(
              ExchangeFailure{ExchangeFailure::Cause::kReader, taken.error(), true, 0});
        }
        parser->eager(true);
        continue;
      }
      if (parser->is_done()) break;
      if (used > 0 && buffer_.size() > 0) continue;
    }
    // A head that announced no body (or an empty one) ends the answer.
    if (head_seen_ && parser->is_done()) break;
    Step step = Await([&](Done done) { ReadSome(buffer_.prepare(kReadSize), std::move(done)); });
    buffer_.commit(step.bytes);
    if (step.bytes > 0) nothing_received = false;
    if (abort_) return std::unexpected(Aborted());
    if (step.ec == asio::error::eof || step.ec == asio::ssl::error::stream_truncated) {
      if (nothing_received) return std::unexpected(Failed("Empty reply from server"));
      error_code ec;
      parser->put_eof(ec);
      if (!ec && parser->is_done()) break;
      if (auto left = parser->content_length_remaining(); left && *left > 0) {
        return std::unexpected(
            Failed(fmt::format("transfer closed with {} bytes remaining to read", *left)));
      }
      return std::unexpected(Failed("transfer closed with outstanding read data remaining"));
    }
    if (step.ec) {
      if (step.ec.category() == asio::error::get_ssl_category()) {
        return std::unexpected(Failed("OpenSSL SSL_read: " + OpenSSLReason(step.ec)));
      }
      return std::unexpected(Failed("Recv failure: " + step.ec.message()));
    }
  }
  if (!parser->keep_alive() || buffer_.size() > 0) Forget();
  return {};
}

std::expected<void, ExchangeFailure> Connection::Impl::Exchange(const Outgoing& request,
                                                                AnswerReader& reader,
                                                                const StopCondition& stop) {
  stop_ = &stop;
  abort_.reset();
  low_speed_.Start(SteadyClock::now());
  head_seen_ = false;
  body_bytes_ = 0;
  struct ClearStop {
    Impl* impl;
    ~ClearStop() { impl->stop_ = nullptr; }
  } clear_stop{this};

  Route route{request.url.tls, request.url.host, request.url.port, std::nullopt};
  if (settings_.proxy_from_environment) {
    auto proxy = ProxyFor(request.url);
    if (!proxy) return std::unexpected(Failed(proxy.error().Message()));
    route.proxy = std::move(*proxy);
  }
  bool reused = open_ == route && IdleConnectionUsable();
  for (;;) {
    if (!reused) {
      if (auto opened = Open(route, request.url); !opened) return opened;
    }
    bool nothing_received = true;
    auto result = SendAndRead(request, route, reader, nothing_received);
    if (result) return result;
    Forget();
    // A kept connection that the server closed just before it was reused
    // gets the request again on a new one.
    if (reused && nothing_received && !abort_ &&
        result.error().cause == ExchangeFailure::Cause::kTransport) {
      reused = false;
      continue;
    }
    return result;
  }
}

Connection::Connection(ConnectionSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}
Connection::~Connection() = default;

std::expected<void, ExchangeFailure> Connection::Exchange(const Outgoing& request,
                                                          AnswerReader& reader,
                                                          const StopCondition& stop) {
  return impl_->Exchange(request, reader, stop);
}

}  // namespace zarvo::http

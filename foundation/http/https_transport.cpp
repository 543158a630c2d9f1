#include "foundation/http/https_transport.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "foundation/http/https_connection.h"
#include "foundation/sync/bounded_mutex.h"
#include "foundation/text/strings.h"

namespace zarvo::http {
namespace {

using Clock = Context::Clock;
using std::chrono::milliseconds;

// How often a running request looks at its context: the latency of a cancel.
constexpr milliseconds kContextPollInterval{20};

using text::EqualsIgnoreCase;

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, IsTokenChar);
}

// Control characters other than tab would let a value end the header line.
bool IsFieldValue(std::string_view text) {
  return std::ranges::none_of(text, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// The answer as it arrives: its head, and a body of at most `limit` bytes.
class Collector final : public AnswerReader {
 public:
  explicit Collector(int64_t limit) : limit_(limit) {}
  Status OnHead(const Head& head) override {
    response.status_code = head.status_code;
    response.status = head.status;
    response.headers = head.headers;
    // An announced length above the limit is refused before any of it is read.
    if (head.content_length && *head.content_length > static_cast<uint64_t>(limit_)) {
      return Fail(TooLarge());
    }
    return {};
  }
  Status OnBody(std::string_view piece) override {
    if (static_cast<int64_t>(response.body.size() + piece.size()) > limit_) return Fail(TooLarge());
    response.body.append(piece);
    return {};
  }
  Error TooLarge() const {
    return Error::Plain(fmt::format("response body larger than {} bytes", limit_));
  }

  Response response;

 private:
  const int64_t limit_;
};

// The request's header lines, or the reason they are refused. Nothing is
// added that the caller did not ask for (no Accept, Expect or Content-Type).
Result<std::vector<Header>> HeaderLines(const Request& request) {
  std::vector<Header> lines;
  for (const auto& header : request.headers) {
    if (!IsToken(header.name)) return Fail(Error::Plain("invalid header field name"));
    if (!IsFieldValue(header.value)) {
      return Fail(Error::Plain(fmt::format("invalid header field value for \"{}\"", header.name)));
    }
    // The transport writes these from the URL and the body.
    if (EqualsIgnoreCase(header.name, "Host") || EqualsIgnoreCase(header.name, "Content-Length") ||
        EqualsIgnoreCase(header.name, "Transfer-Encoding")) {
      continue;
    }
    lines.push_back(header);
  }
  return lines;
}

// Whether a request with this method and body sends a body (with its
// Content-Length, even when empty).
bool SendsBody(const std::string& method, const Request& request) {
  if (method == "HEAD") return false;
  if (method == "GET" && request.body.empty()) return false;
  return !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
}

class HTTPSTransport final : public Client {
 public:
  explicit HTTPSTransport(TLSSettings settings)
      : connection_(ConnectionSettings{std::move(settings.pinned_roots_pem), "",
                                       settings.low_speed_bytes_per_second,
                                       settings.low_speed_window, false}) {}

  Result<Response> Do(const Request& request) override;

 private:
  BoundedMutex mutex_;  // one connection: requests of one client run one at a time
  Connection connection_;
};

Result<Response> HTTPSTransport::Do(const Request& request) {
  // Error texts travel to output, logs and telemetry: the query values of
  // the URL (a node key, the agent key) never appear in them.
  const std::string prefix =
      fmt::format("{} \"{}\": ", methodWord(request.method), MaskURLQueryValues(request.url));
  auto failure = [&](std::string_view reason) {
    return Fail(Error::Plain(prefix + MaskURLQueryValues(reason)));
  };
  auto context_failure = [&](const Error& cause) {
    return Fail(Error::Formatted(prefix + cause.Message(), cause));
  };

  const std::string method = request.method.empty() ? "GET" : request.method;
  if (!IsToken(method)) return failure("invalid method");
  if (auto ended = request.context.Err()) return context_failure(*ended);
  auto url = ParseURL(request.url);
  if (!url) return failure(url.error().Message());
  auto lines = HeaderLines(request);
  if (!lines) return failure(lines.error().Message());

  // Another request of this client may hold the connection; waiting for it
  // is bounded by this request's context too.
  std::unique_lock lock(mutex_, std::defer_lock);
  while (!lock.try_lock_for(kContextPollInterval)) {
    if (auto ended = request.context.Err()) return context_failure(*ended);
  }

  Outgoing outgoing;
  outgoing.method = method;
  outgoing.url = std::move(*url);
  outgoing.headers = std::move(*lines);
  outgoing.sends_body = SendsBody(method, request);
  if (outgoing.sends_body) outgoing.body = request.body;
  Collector collector(request.max_body_bytes);
  StopCondition stop{[&request] { return request.context.Err(); }, request.context.Deadline()};

  auto exchanged = connection_.Exchange(outgoing, collector, stop);
  if (exchanged) return std::move(collector.response);
  const ExchangeFailure& failed = exchanged.error();

  // Once the final answer's head has arrived, a failure only misses its
  // body: it carries the answer's status (and a context's end its identity).
  auto body_failure = [&](std::string message, std::optional<Error> cause) {
    BodyReadFailure record{collector.response.status_code, collector.response.status,
                           std::move(message)};
    return Fail(cause ? Error::FromRecord(std::move(record), *cause)
                      : Error::FromRecord(std::move(record)));
  };
  auto ended_failure = [&](const Error& cause) {
    if (failed.after_head) return body_failure(prefix + cause.Message(), cause);
    return context_failure(cause);
  };
  if (failed.cause == ExchangeFailure::Cause::kStopped) return ended_failure(failed.error);
  if (auto ended = request.context.Err()) return ended_failure(*ended);
  if (failed.after_head) {
    return body_failure(prefix + MaskURLQueryValues(failed.error.Message()), std::nullopt);
  }
  return failure(failed.error.Message());
}

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

}  // namespace

Result<ClientPtr> newHTTPSTransport(TLSSettings settings) {
  return std::make_shared<HTTPSTransport>(std::move(settings));
}

Result<std::string> parsePinnedCertificates(std::string_view file_content) {
  Bio in(BIO_new_mem_buf(file_content.data(), static_cast<int>(file_content.size())));
  Bio out(BIO_new(BIO_s_mem()));
  if (!in || !out) return Fail(Error::New("unable to parse certificate: out of memory"));
  int found = 0;
  bool bad_block = false;
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Skips text between blocks; stops at the end or at a block it cannot read.
    if (PEM_read_bio(in.get(), &name, &header, &data, &length) != 1) {
      unsigned long reason = ERR_peek_last_error();
      bad_block =
          !(ERR_GET_LIB(reason) == ERR_LIB_PEM && ERR_GET_REASON(reason) == PEM_R_NO_START_LINE);
      break;
    }
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* cursor = data;
      X509* cert = header[0] == '\0' ? d2i_X509(nullptr, &cursor, length) : nullptr;
      if (cert != nullptr && PEM_write_bio_X509(out.get(), cert) == 1) {
        ++found;
      } else {
        bad_block = true;
      }
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (bad_block) break;
  }
  // The expected end of input leaves an error behind; it must not be taken
  // for a failure of a later TLS call on this thread.
  ERR_clear_error();
  // A damaged block could hide certificates after it: refuse the file
  // rather than trust part of it.
  if (bad_block) return Fail(Error::New("unable to parse certificate: a PEM block does not parse"));
  if (found == 0) return Fail(Error::New("unable to parse certificate"));
  char* pem = nullptr;
  long size = BIO_get_mem_data(out.get(), &pem);
  return std::string(pem, static_cast<size_t>(size));
}

}  // namespace zarvo::http

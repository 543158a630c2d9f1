#include "foundation/http/curl_transport.h"

#include <curl/curl.h>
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

#include "foundation/sync/bounded_mutex.h"

namespace zarvo::http {
namespace {

using Clock = Context::Clock;
using std::chrono::milliseconds;

// How often a running request looks at its context: the latency of a cancel.
constexpr milliseconds kContextPollInterval{20};
// libcurl has a connect time limit of its own by default; the caller's
// deadline is the only limit we want, so this one is set out of reach.
constexpr long kUnlimitedConnectMs = 24L * 24 * 3600 * 1000;
// Idle connections stay reusable for the life of the client.
constexpr long kUnlimitedIdleSeconds = 365L * 24 * 3600;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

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

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The answer as it arrives. Interim 1xx answers are replaced by the final
// one; trailers after the body are ignored. A body beyond `body_limit` ends
// the transfer.
struct Transfer {
  Response response;
  int64_t body_limit = kMaxResponseBodyBytes;
  bool body_too_large = false;
  bool in_final_headers = false;
  bool headers_done = false;
};

size_t OnHeader(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t total = size * count;
  std::string_view line(buffer, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto& headers = transfer->response.headers;
  if (line.starts_with("HTTP/")) {
    headers.clear();
    auto space = line.find(' ');
    transfer->response.status =
        space == std::string_view::npos ? std::string() : std::string(Trim(line.substr(space + 1)));
    transfer->in_final_headers = !transfer->response.status.starts_with('1');
    transfer->headers_done = false;
  } else if (transfer->headers_done) {
    // A trailer.
  } else if (line.empty()) {
    if (transfer->in_final_headers) transfer->headers_done = true;
  } else if (line.front() == ' ' || line.front() == '\t') {
    if (!headers.empty()) {
      headers.back().value += ' ';
      headers.back().value += Trim(line);
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers.push_back(
        {std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
  }
  return total;
}

size_t OnBody(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t total = size * count;
  if (static_cast<int64_t>(transfer->response.body.size() + total) > transfer->body_limit) {
    transfer->body_too_large = true;
    return 0;  // anything but `total` ends the transfer
  }
  transfer->response.body.append(buffer, total);
  return total;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool Append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

CURLcode GlobalInit() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

// Sets options one after the other, keeping the first failure.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* easy) : easy_(easy) {}
  template <class T>
  void operator()(CURLoption option, T value) {
    if (code_ == CURLE_OK) code_ = curl_easy_setopt(easy_, option, value);
  }
  CURLcode code() const { return code_; }

 private:
  CURL* easy_;
  CURLcode code_ = CURLE_OK;
};

// The request's header lines as libcurl takes them, or the reason they are refused.
Result<Slist> HeaderLines(const Request& request, bool sends_body) {
  Slist lines;
  bool has_accept = false;
  bool has_content_type = false;
  bool appended = true;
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
    has_accept = has_accept || EqualsIgnoreCase(header.name, "Accept");
    has_content_type = has_content_type || EqualsIgnoreCase(header.name, "Content-Type");
    // "Name;" is libcurl's way of sending an empty value ("Name:" removes the header).
    appended = appended && Append(lines, header.value.empty() ? header.name + ";"
                                                              : header.name + ": " + header.value);
  }
  // libcurl adds these unasked: "Accept: */*", "Expect: 100-continue" on large
  // bodies, and a form content type on bodies. The service expects none of them.
  if (!has_accept) appended = appended && Append(lines, "Accept:");
  appended = appended && Append(lines, "Expect:");
  if (sends_body && !has_content_type) appended = appended && Append(lines, "Content-Type:");
  if (!appended) return Fail(Error::Plain("out of memory"));
  return lines;
}

class CurlTransport final : public Client {
 public:
  CurlTransport(TLSSettings settings, CURLM* multi, CURL* easy)
      : settings_(std::move(settings)), multi_(multi), easy_(easy) {}
  ~CurlTransport() override {
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
  }
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<Response> Do(const Request& request) override;

 private:
  // The fixed settings: protocol, TLS and trust, no proxy or redirects, the
  // time and speed limits, and where the answer goes.
  void SetConnectionOptions(OptionSetter& set, const Request& request, Transfer& transfer,
                            char* error_text) const;
  // The method and body; true when a body is sent.
  bool SetMethodAndBody(OptionSetter& set, const std::string& method, const Request& request) const;
  // Drives the attached handle until libcurl finishes it or the context ends.
  Result<CURLcode> RunTransfer(const Context& context);

  const TLSSettings settings_;
  BoundedMutex mutex_;  // one easy handle: requests of one client run one at a time
  CURLM* const multi_;  // owns the connection pool
  CURL* const easy_;
};

void CurlTransport::SetConnectionOptions(OptionSetter& set, const Request& request,
                                         Transfer& transfer, char* error_text) const {
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Proxy settings of the environment are never consulted.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_CONNECTTIMEOUT_MS, kUnlimitedConnectMs);
  set(CURLOPT_MAXAGE_CONN, kUnlimitedIdleSeconds);
  // A peer that trickles (or says nothing) is dropped even without a deadline.
  set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(settings_.low_speed_bytes_per_second));
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.low_speed_window.count()));
  // An announced length above the limit is refused before any of it is read.
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.body_limit));
  if (auto deadline = request.context.Deadline()) {
    auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now()).count();
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left, 1)));
  }
  if (settings_.pinned_roots_pem) {
    // Exactly these roots: without clearing the file and directory defaults,
    // libcurl would trust the system's store as well.
    // CURL_BLOB_COPY: libcurl copies the data and never writes through the pointer.
    curl_blob roots{const_cast<char*>(settings_.pinned_roots_pem->data()),
                    settings_.pinned_roots_pem->size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &roots);
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_WRITEDATA, &transfer);
}

bool CurlTransport::SetMethodAndBody(OptionSetter& set, const std::string& method,
                                     const Request& request) const {
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
    return false;
  }
  if (method == "GET" && request.body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
    return false;
  }
  if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
    return true;
  }
  set(CURLOPT_CUSTOMREQUEST, method.c_str());
  return false;
}

Result<CURLcode> CurlTransport::RunTransfer(const Context& context) {
  for (;;) {
    int running = 0;
    if (CURLMcode step = curl_multi_perform(multi_, &running); step != CURLM_OK) {
      return Fail(Error::Plain(curl_multi_strerror(step)));
    }
    std::optional<CURLcode> result;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
        result = message->data.result;
      }
    }
    if (result) return *result;
    if (auto ended = context.Err()) return Fail(*ended);
    auto wait = kContextPollInterval;
    if (auto deadline = context.Deadline()) {
      wait = std::clamp(std::chrono::ceil<milliseconds>(*deadline - Clock::now()), milliseconds(1),
                        kContextPollInterval);
    }
    if (CURLMcode polled =
            curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        polled != CURLM_OK) {
      return Fail(Error::Plain(curl_multi_strerror(polled)));
    }
  }
}

Result<Response> CurlTransport::Do(const Request& request) {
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

  // Another request of this client may hold the handle; waiting for it is
  // bounded by this request's context too.
  std::unique_lock lock(mutex_, std::defer_lock);
  while (!lock.try_lock_for(kContextPollInterval)) {
    if (auto ended = request.context.Err()) return context_failure(*ended);
  }
  // Declared before the cleanup below, so that they outlive the handle's use of them.
  Transfer transfer;
  transfer.body_limit = request.max_body_bytes;
  char error_text[CURL_ERROR_SIZE] = {};
  Slist headers;
  // Resetting keeps the pool of open connections; every option is set anew.
  // The options point into this call's frame, so they are cleared again on
  // the way out, and a handle still attached mid-transfer is removed (which
  // closes its connection).
  curl_easy_reset(easy_);
  struct Cleanup {
    CURLM* multi;
    CURL* easy;
    bool attached = false;
    ~Cleanup() {
      if (attached) curl_multi_remove_handle(multi, easy);
      curl_easy_reset(easy);
    }
  } cleanup{multi_, easy_};

  OptionSetter set(easy_);
  SetConnectionOptions(set, request, transfer, error_text);
  bool sends_body = SetMethodAndBody(set, method, request);
  auto lines = HeaderLines(request, sends_body);
  if (!lines) return failure(lines.error().Message());
  headers = std::move(*lines);
  set(CURLOPT_HTTPHEADER, headers.get());
  if (set.code() != CURLE_OK) return failure(curl_easy_strerror(set.code()));

  if (CURLMcode added = curl_multi_add_handle(multi_, easy_); added != CURLM_OK) {
    return failure(curl_multi_strerror(added));
  }
  cleanup.attached = true;

  // Once the final answer's head has arrived, a failure only misses its
  // body: it carries the answer's status (and a context's end its identity).
  auto body_failure = [&](std::string message, std::optional<Error> cause) {
    long status_code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_code);
    BodyReadFailure record{static_cast<int>(status_code), transfer.response.status,
                           std::move(message)};
    return Fail(cause ? Error::FromRecord(std::move(record), *cause)
                      : Error::FromRecord(std::move(record)));
  };
  auto ended_failure = [&](const Error& cause) {
    if (transfer.in_final_headers && transfer.headers_done) {
      return body_failure(prefix + cause.Message(), cause);
    }
    return context_failure(cause);
  };

  auto result = RunTransfer(request.context);
  if (!result) {
    if (result.error().SameAs(ErrCanceled) || result.error().SameAs(ErrDeadlineExceeded)) {
      return ended_failure(result.error());
    }
    return failure(result.error().Message());
  }
  if (*result != CURLE_OK) {
    if (auto ended = request.context.Err()) return ended_failure(*ended);
    // libcurl's own clock may run out a moment before the context's; its
    // low-speed limit times out too, but long before any deadline.
    if (auto deadline = request.context.Deadline();
        *result == CURLE_OPERATION_TIMEDOUT && deadline &&
        Clock::now() + kContextPollInterval >= *deadline) {
      return ended_failure(ErrDeadlineExceeded);
    }
    std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(*result);
    if (transfer.body_too_large || *result == CURLE_FILESIZE_EXCEEDED) {
      reason = fmt::format("response body larger than {} bytes", transfer.body_limit);
    }
    if (transfer.in_final_headers &&
        (transfer.headers_done || transfer.body_too_large || *result == CURLE_FILESIZE_EXCEEDED)) {
      return body_failure(prefix + MaskURLQueryValues(reason), std::nullopt);
    }
    return failure(reason);
  }
  long status_code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_code);
  transfer.response.status_code = static_cast<int>(status_code);
  if (transfer.response.status.empty()) transfer.response.status = std::to_string(status_code);
  return std::move(transfer.response);
}

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

}  // namespace

Result<ClientPtr> newCurlTransport(TLSSettings settings) {
  if (CURLcode code = GlobalInit(); code != CURLE_OK) {
    return Fail(Error::New(fmt::format("initialising libcurl: {}", curl_easy_strerror(code))));
  }
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  if (multi == nullptr || easy == nullptr) {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    return Fail(Error::New("initialising libcurl: out of memory"));
  }
  return std::make_shared<CurlTransport>(std::move(settings), multi, easy);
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

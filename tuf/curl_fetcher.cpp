// The Fetcher on libcurl: one GET per call, the body streamed to the sink.
#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <mutex>

#include "tuf/internal.h"

namespace tuf {
namespace {

// Carries one request's state between Get and the two callbacks. A callback can only answer
// libcurl with a byte count, so when it aborts it leaves the reason in too_large or sink_error for
// Get to read afterwards.
struct Transfer {
  uint64_t max_length = 0;
  const BodySink* sink = nullptr;
  long status = 0;
  uint64_t received = 0;
  bool too_large = false;
  std::optional<Error> sink_error;
};

// Runs for each header line, those of redirect responses included. Returning anything but the full
// line size makes libcurl abort the transfer.
size_t OnHeader(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t total = size * count;
  std::string_view line(buffer, total);
  // A status line starts a new response, so a 302 followed by a 200 leaves 200 here. A line
  // without a readable number leaves 0, which the other checks treat like any non-200 status.
  if (line.starts_with("HTTP/")) {
    auto space = line.find(' ');
    long status = 0;
    if (space != std::string_view::npos) {
      std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
    }
    transfer->status = status;
    return total;
  }
  auto colon = line.find(':');
  // Bodies of redirects and error pages are dropped in OnBody, so their announced length doesn't
  // matter.
  if (transfer->status != 200 || colon == std::string_view::npos) return total;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name != "content-length") return total;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // The line still ends in its CRLF, which would make the test for a fully parsed number below
  // fail.
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
    value.remove_suffix(1);
  }
  // A length that parses is known before the body: an oversized body is
  // refused before its first byte.
  uint64_t length = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  // With a limit of 100, an announced 101 aborts and 100 goes on. A malformed or overflowing
  // number is ignored here, and OnBody still enforces the limit.
  if (error == std::errc() && end == value.data() + value.size() && length > transfer->max_length) {
    transfer->too_large = true;
    return 0;
  }
  return total;
}

size_t OnBody(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t total = size * count;
  // Claiming the bytes as consumed lets the transfer finish normally, so the caller gets the
  // status, such as 404, rather than a write error.
  if (transfer->status != 200) return total;  // an error page is not kept
  // Compares with the room left because received + total could wrap; received never passes
  // max_length, so the subtraction can't. With 90 of 100 received, a chunk of 10 passes and one of
  // 11 is refused whole, before the sink sees it.
  if (total > transfer->max_length - transfer->received) {
    transfer->too_large = true;
    return 0;
  }
  transfer->received += total;
  if (auto written = (*transfer->sink)(std::string_view(buffer, total)); !written) {
    transfer->sink_error = written.error();
    return 0;
  }
  return total;
}

class CurlFetcher final : public Fetcher {
 public:
  CurlFetcher(CurlFetcherOptions options, CURL* easy) : options_(std::move(options)), easy_(easy) {}
  ~CurlFetcher() override { curl_easy_cleanup(easy_); }
  CurlFetcher(const CurlFetcher&) = delete;
  CurlFetcher& operator=(const CurlFetcher&) = delete;

  // Returns the status of the last response, whatever it is; only a transfer that broke off is a
  // failure. The lock is held throughout, so the sink must not call Get on the same fetcher.
  Result<int> Get(const std::string& url, uint64_t max_length, const BodySink& sink) override {
    std::lock_guard lock(mutex_);
    Transfer transfer{max_length, &sink, 0, 0, false, std::nullopt};
    char error_text[CURL_ERROR_SIZE] = {};
    // Resetting keeps the handle's open connections for the next request.
    curl_easy_reset(easy_);
    CURLcode code = CURLE_OK;
    // The first option that fails stops the later ones, so one check after the last is enough.
    // Values go through C varargs, hence the exact long and pointer types at the calls.
    auto set = [&](CURLoption option, auto value) {
      if (code == CURLE_OK) code = curl_easy_setopt(easy_, option, value);
    };
    // Repositories are often served behind a CDN, so a few redirects are
    // followed to any host (what arrives is verified anyway); never from
    // https down to plain http.
    const bool https = url.starts_with("https://");
    // The time allowed grows with the limit: 1000000 bytes at 100000 bytes per second give 10000
    // ms, or the floor if that is longer.
    const std::chrono::milliseconds deadline = TransferDeadline(
        max_length, options_.min_average_bytes_per_second, options_.deadline_floor);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count()));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, error_text);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Clearing the CA directory leaves the given file as the source of accepted issuers, without
    // libcurl's default directory beside it.
    if (!options_.ca_file.empty()) {
      set(CURLOPT_CAINFO, options_.ca_file.c_str());
      set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    if (!options_.user_agent.empty()) set(CURLOPT_USERAGENT, options_.user_agent.c_str());
    set(CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_bytes_per_second);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.low_speed_window.count()));
    set(CURLOPT_HEADERFUNCTION, OnHeader);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_WRITEFUNCTION, OnBody);
    set(CURLOPT_WRITEDATA, &transfer);
    if (code != CURLE_OK) return Fail(Error::Plain(curl_easy_strerror(code)));

    code = curl_easy_perform(easy_);
    long redirects = 0;
    curl_easy_getinfo(easy_, CURLINFO_REDIRECT_COUNT, &redirects);
    // Options point into this frame; none may outlive it.
    curl_easy_reset(easy_);
    // The callbacks' own reasons come first, since libcurl reports such an abort only as a generic
    // write error.
    if (transfer.too_large) return Fail(ErrBodyTooLarge);
    if (transfer.sink_error) return Fail(*transfer.sink_error);
    // Without a redirect, an unsupported protocol means the requested URL itself had that scheme,
    // which is reported as an ordinary error below.
    if (code == CURLE_TOO_MANY_REDIRECTS || (code == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0)) {
      return Fail(ErrRedirectRefused);
    }
    // libcurl uses one code for the overall deadline and for the low-speed limit, so only its text
    // tells them apart. A stalled transfer falls through to the plain error, which FetchWithRetry
    // may retry if nothing was delivered; a passed deadline it doesn't.
    if (code == CURLE_OPERATION_TIMEDOUT && std::strstr(error_text, "too slow") == nullptr) {
      return Fail(
          Error::Formatted(fmt::format("{} ({} ms, {} bytes received)", ErrDeadlinePassed.Message(),
                                       deadline.count(), transfer.received),
                           ErrDeadlinePassed));
    }
    if (code != CURLE_OK) {
      return Fail(Error::Plain(error_text[0] != '\0' ? error_text : curl_easy_strerror(code)));
    }
    return static_cast<int>(transfer.status);
  }

 private:
  const CurlFetcherOptions options_;
  std::mutex mutex_;  // one handle: requests run one at a time
  CURL* const easy_;
};

}  // namespace

Result<std::shared_ptr<Fetcher>> NewCurlFetcher(CurlFetcherOptions options) {
  // Runs once per process, even with concurrent callers. The result is kept, so a failed
  // initialisation is reported again by each later call.
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) {
    return Fail(internal::TransferError(
        fmt::format("initialising libcurl: {}", curl_easy_strerror(initialised))));
  }
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return Fail(internal::TransferError("initialising libcurl: out of memory"));
  return std::make_shared<CurlFetcher>(std::move(options), easy);
}

}  // namespace tuf

// The Fetcher over the shared HTTPS connection (foundation/http): one GET
// per call, redirects followed here, the body streamed to the sink.
#include <fmt/format.h>

#include <mutex>

#include "foundation/http/https_connection.h"
#include "foundation/text/strings.h"
#include "tuf/internal.h"

namespace tuf {
namespace {

using zarvo::http::AnswerReader;
using zarvo::http::ExchangeFailure;
using zarvo::http::Head;

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The answer of one hop: a redirect's target, or the status and (for a
// 200 only) the body, bounded by `max_length`, into the sink.
class HopReader final : public AnswerReader {
 public:
  HopReader(uint64_t max_length, const BodySink& sink, uint64_t& received)
      : max_length_(max_length), sink_(sink), received_(received) {}

  Status OnHead(const Head& head) override {
    status = head.status_code;
    if (IsRedirect(status)) {
      for (const auto& header : head.headers) {
        if (zarvo::text::EqualsIgnoreCase(header.name, "Location")) {
          location = header.value;
          break;
        }
      }
    }
    // A length that is known before the body: an oversized body is refused
    // before its first byte.
    if (status == 200 && head.content_length && *head.content_length > max_length_) {
      return zarvo::Fail(ErrBodyTooLarge);
    }
    return {};
  }

  Status OnBody(std::string_view piece) override {
    if (status != 200) return {};  // an error page (or a redirect's) is not kept
    if (piece.size() > max_length_ - received_) return zarvo::Fail(ErrBodyTooLarge);
    received_ += piece.size();
    return sink_(piece);
  }

  int status = 0;
  std::optional<std::string> location;

 private:
  const uint64_t max_length_;
  const BodySink& sink_;
  uint64_t& received_;
};

class HTTPSFetcher final : public Fetcher {
 public:
  explicit HTTPSFetcher(HTTPSFetcherOptions options)
      : options_(std::move(options)),
        connection_(zarvo::http::ConnectionSettings{
            std::nullopt, options_.ca_file, options_.low_speed_bytes_per_second,
            options_.low_speed_window, /*proxy_from_environment=*/true}) {}

  Result<int> Get(const std::string& url, uint64_t max_length, const BodySink& sink) override {
    std::lock_guard lock(mutex_);
    const std::chrono::milliseconds limit = TransferDeadline(
        max_length, options_.min_average_bytes_per_second, options_.deadline_floor);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    zarvo::http::StopCondition stop{[deadline]() -> std::optional<Error> {
                                      if (std::chrono::steady_clock::now() < deadline)
                                        return std::nullopt;
                                      return ErrDeadlinePassed;
                                    },
                                    deadline};
    uint64_t received = 0;
    // Repositories are often served behind a CDN, so a few redirects are
    // followed to any host (what arrives is verified anyway); never from
    // https down to plain http.
    const bool https = url.starts_with("https://");
    std::string current = url;
    for (long redirects = 0;; ++redirects) {
      auto parts = zarvo::http::ParseURL(current);
      if (!parts || (https && !parts->tls)) {
        if (redirects > 0) return zarvo::Fail(ErrRedirectRefused);
        return zarvo::Fail(Error::Formatted(parts.error().Message(), parts.error()));
      }
      zarvo::http::Outgoing request;
      request.url = std::move(*parts);
      if (!options_.user_agent.empty())
        request.headers.push_back({"User-Agent", options_.user_agent});
      request.headers.push_back({"Accept", "*/*"});
      HopReader reader(max_length, sink, received);
      auto exchanged = connection_.Exchange(request, reader, stop);
      if (!exchanged) {
        const ExchangeFailure& failed = exchanged.error();
        if (failed.cause == ExchangeFailure::Cause::kStopped) {
          return zarvo::Fail(
              Error::Formatted(fmt::format("{} ({} ms, {} bytes received)",
                                           ErrDeadlinePassed.Message(), limit.count(), received),
                               ErrDeadlinePassed));
        }
        if (failed.cause == ExchangeFailure::Cause::kReader) return zarvo::Fail(failed.error);
        // The wire's reason, as it is; kept as the cause for Is()/As() and the
        // telemetry detail. It is none of the fixed values FetchWithRetry
        // looks for, so the attempt is retried as before.
        return zarvo::Fail(Error::Formatted(failed.error.Message(), failed.error));
      }
      if (!reader.location) return reader.status;
      if (redirects >= kMaxRedirects) return zarvo::Fail(ErrRedirectRefused);
      current = zarvo::http::ResolveReference(current, *reader.location);
    }
  }

 private:
  const HTTPSFetcherOptions options_;
  std::mutex mutex_;  // one connection: requests run one at a time
  zarvo::http::Connection connection_;
};

}  // namespace

Result<std::shared_ptr<Fetcher>> NewHTTPSFetcher(HTTPSFetcherOptions options) {
  return std::make_shared<HTTPSFetcher>(std::move(options));
}

}  // namespace tuf

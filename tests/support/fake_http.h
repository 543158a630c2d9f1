// An HTTP client for unit tests: records every request and answers from a
// script (the last answer repeats). An answer can be a transport failure, an
// answer whose body broke off, or be held until the test releases it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/http/client.h"

namespace zarvo::testing {

struct FakeAnswer {
  FakeAnswer() = default;
  FakeAnswer(int status, std::string text) : status_code(status), body(std::move(text)) {}
  // A transport failure with this text instead of an answer.
  static FakeAnswer Transport(std::string text) {
    FakeAnswer answer;
    answer.transport_error = std::move(text);
    return answer;
  }

  // The same answer with its status line's text (the code alone by default).
  FakeAnswer WithStatus(std::string text) && {
    status = std::move(text);
    return std::move(*this);
  }
  // The same answer whose body broke off after the head (http::BodyReadFailure).
  FakeAnswer BodyBrokenOff() && {
    body_broken_off = true;
    return std::move(*this);
  }

  int status_code = 200;
  std::string body = "{}";
  std::optional<std::string> transport_error;
  std::string status;  // empty: std::to_string(status_code)
  bool body_broken_off = false;
};

class FakeHttp {
 public:
  std::vector<FakeAnswer> answers = {FakeAnswer{}};

  http::ClientPtr Client();
  Result<http::ClientPtr> ClientResult() { return Client(); }

  std::vector<http::Request> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // While held, requests wait (until released or their context ends).
  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }

 private:
  friend class FakeClient;
  Result<http::Response> Answer(const http::Request& request) {
    std::unique_lock lock(mutex_);
    requests_.push_back(request);
    while (held_) {
      if (request.context.Done()) {
        return Fail(
            Error::Formatted("Post \"" + request.url + "\": " + request.context.Err()->Message(),
                             *request.context.Err()));
      }
      released_.wait_for(lock, std::chrono::milliseconds(5));
    }
    const FakeAnswer& answer = answers[std::min(next_++, answers.size() - 1)];
    if (answer.transport_error) return Fail(Error::Plain(*answer.transport_error));
    std::string status = answer.status.empty() ? std::to_string(answer.status_code) : answer.status;
    if (answer.body_broken_off) {
      return Fail(Error::FromRecord(
          http::BodyReadFailure{answer.status_code, std::move(status),
                                "Get \"" + request.url + "\": transfer closed with bytes left"}));
    }
    return http::Response{answer.status_code, std::move(status), {}, answer.body};
  }

  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  size_t next_ = 0;
  std::vector<http::Request> requests_;
};

class FakeClient : public http::Client {
 public:
  explicit FakeClient(FakeHttp* owner) : owner_(owner) {}
  Result<http::Response> Do(const http::Request& request) override {
    return owner_->Answer(request);
  }

 private:
  FakeHttp* owner_;
};

inline http::ClientPtr FakeHttp::Client() { return std::make_shared<FakeClient>(this); }

}  // namespace zarvo::testing

// Error values shared by every program of the agent.
//
// An Error is an immutable, cheaply copied handle. It carries a message, an
// optional link to the error it wraps, and, for errors made by our own code,
// the call stack of the place where it was made (shown only in telemetry's
// extended detail). Two kinds of link exist:
//   - context wrapping ("context: cause"): followed by Innermost(), Is() and As();
//   - formatted wrapping (a message built around the cause's message): followed
//     by Is() and As() only, so that the innermost cause stays the outer error.
// Fixed error values are made once at start-up (Sentinel) and recognised by
// identity with Is(); errors that carry data are records (FromRecord / As).
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo {

class Error {
 public:
  // A new error with a recorded call stack.
  static Error New(std::string message);
  // A new error without a call stack (platform errors, refusals that are
  // reported to users rather than debugged, fixed values).
  static Error Plain(std::string message);
  // A fixed error value, made once and compared by identity.
  static Error Sentinel(std::string message) { return Plain(std::move(message)); }
  // Context wrapping: message is "context: <cause message>"; records a stack.
  static Error Wrap(const Error& cause, std::string_view context);
  // Formatted wrapping: the caller builds the whole message (usually around
  // cause.Message()); the cause stays reachable for Is()/As(). No stack.
  static Error Formatted(std::string message, const Error& cause);
  // An error record: Record must have `std::string Message() const`.
  template <class Record>
  static Error FromRecord(Record record) {
    auto node = std::make_shared<Node>();
    node->message = record.Message();
    node->record = std::move(record);
    return Error(std::move(node));
  }

  // An error record around a cause (formatted wrapping: the record's message
  // stands alone; Is() and As() reach the cause).
  template <class Record>
  static Error FromRecord(Record record, const Error& cause) {
    auto node = std::make_shared<Node>();
    node->message = record.Message();
    node->record = std::move(record);
    node->cause = cause.node_;
    node->link = Link::kFormatted;
    return Error(std::move(node));
  }

  const std::string& Message() const { return node_->message; }

  // The wrapped error (either link kind), if any.
  std::optional<Error> Unwrap() const;
  // The innermost error reached through context-wrapping links only.
  Error Innermost() const;
  // True when this error or one it wraps is `target` itself (identity).
  bool Is(const Error& target) const;
  // The first record of type Record along the wrap chain.
  template <class Record>
  const Record* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (const auto* r = std::any_cast<Record>(&n->record)) return r;
    }
    return nullptr;
  }
  // Identity of two handles (the same error value).
  bool SameAs(const Error& other) const { return node_ == other.node_; }
  // Extended text: every message of the chain, each followed by the call
  // stack recorded where it was made, if any.
  std::string Detail() const;

 private:
  enum class Link { kNone, kContext, kFormatted };
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    Link link = Link::kNone;
    std::vector<void*> stack;
    std::any record;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static std::vector<void*> CaptureStack();

  std::shared_ptr<const Node> node_;
};

// The result types used throughout the agent: std::expected with Error,
// marked [[nodiscard]] (the standard library does not mark std::expected) so
// that a result nobody looks at is a compile error under -Werror. They add no
// member and convert both ways, so std::expected code works unchanged.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  // The inherited constructors forward their arguments to std::expected's.
  using Base::Base;  // NOLINT(cppcoreguidelines-rvalue-reference-param-not-moved)
  Result() = default;
  Result(const Base& base) : Base(base) {}  // NOLINT(google-explicit-constructor)
  Result(Base&& base) : Base(std::move(base)) {}  // NOLINT(google-explicit-constructor)
};

class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using Base = std::expected<void, Error>;
  using Base::Base;  // NOLINT(cppcoreguidelines-rvalue-reference-param-not-moved)
  Status() = default;
  Status(const Base& base) : Base(base) {}  // NOLINT(google-explicit-constructor)
  Status(Base&& base) : Base(std::move(base)) {}  // NOLINT(google-explicit-constructor)
};

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// An OS-level failure in the platform's usual wording:
// "<op> <path>: <reason>", e.g. "open /etc/x: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int errno_value);
// The lower-cased strerror text of an errno value.
std::string ErrnoText(int errno_value);

}  // namespace zarvo

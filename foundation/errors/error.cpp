#include "foundation/errors/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace zarvo {
namespace {

constexpr int kMaxFrames = 32;
// Frames of CaptureStack itself and of the factory that called it.
constexpr int kSkippedFrames = 2;

// "binary(mangled+0x1f) [0xaddr]" -> "demangled+0x1f (binary)" where possible.
std::string DescribeFrame(const char* symbol) {
  std::string text(symbol);
  auto open = text.find('(');
  auto plus = text.find('+', open == std::string::npos ? 0 : open);
  auto close = text.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || close == std::string::npos ||
      plus <= open + 1) {
    return text;
  }
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  // Names that are not mangled, such as those of C functions, fail to demangle and are kept as
  // they are.
  std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
  std::free(demangled);
  return fmt::format("{}{} ({})", name, text.substr(plus, close - plus), text.substr(0, open));
}

}  // namespace

std::vector<void*> Error::CaptureStack() {
  void* frames[kMaxFrames];
  // At most 32 frames are taken, so after the two skipped ones a stack holds 30 at most.
  int count = backtrace(frames, kMaxFrames);
  if (count <= kSkippedFrames) return {};
  return std::vector<void*>(frames + kSkippedFrames, frames + count);
}

Error Error::New(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->stack = CaptureStack();
  return Error(std::move(node));
}

// Takes no stack, so Detail prints just the message for such a node.
Error Error::Plain(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  return Error(std::move(node));
}

Error Error::Wrap(const Error& cause, std::string_view context) {
  auto node = std::make_shared<Node>();
  // The cause's text is copied into the message: context "load" over "open x" reads "load: open
  // x".
  node->message = fmt::format("{}: {}", context, cause.Message());
  node->cause = cause.node_;
  node->link = Link::kContext;
  node->stack = CaptureStack();
  return Error(std::move(node));
}

// The message is used as given, so the cause's text appears in it only if the caller put it there.
Error Error::Formatted(std::string message, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->cause = cause.node_;
  node->link = Link::kFormatted;
  return Error(std::move(node));
}

std::optional<Error> Error::Unwrap() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

// Goes down through the nodes made by Wrap and stops at the first of another kind, even if that
// one has a cause. Wrapping a Formatted error twice therefore gives back the Formatted error, not
// its cause.
Error Error::Innermost() const {
  std::shared_ptr<const Node> n = node_;
  while (n->link == Link::kContext && n->cause) n = n->cause;
  return Error(n);
}

bool Error::Is(const Error& target) const {
  // Follows causes of both link kinds. Two errors with equal messages do not match unless they
  // share a node.
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

std::string Error::Detail() const {
  std::string out;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (!out.empty()) out += "\ncaused by: ";
    out += n->message;
    if (n->stack.empty()) continue;
    char** symbols = backtrace_symbols(const_cast<void* const*>(n->stack.data()),
                                       static_cast<int>(n->stack.size()));
    for (size_t i = 0; i < n->stack.size(); ++i) {
      out += "\n\tat ";
      out += symbols != nullptr ? DescribeFrame(symbols[i]) : fmt::format("{}", n->stack[i]);
    }
    std::free(static_cast<void*>(symbols));
  }
  return out;
}

std::string ErrnoText(int errno_value) {
  char buffer[256];
  // This form of strerror_r returns the text, which may lie outside buffer, so the returned
  // pointer is the one to read.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  std::string result(text);
  if (!result.empty()) {
    // Lowered to read well after a colon: "No such file or directory" becomes "no such file or
    // directory".
    result[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(result[0])));
  }
  return result;
}

Error PathError(std::string_view op, std::string_view path, int errno_value) {
  return Error::Plain(fmt::format("{} {}: {}", op, path, ErrnoText(errno_value)));
}

}  // namespace zarvo

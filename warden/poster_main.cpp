// zarvo-post: makes one POST through the agent's pinned service client for a
// program that maps no TLS library itself (warden's telemetry). Usage:
//   zarvo-post <url> <content type>   with the body on standard input.
// Any answer of the server: its status line on standard output, status 0.
// No answer (certificate, connection, TLS, time-out): the error on standard
// error, status 1. Bad use: status 2.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "foundation/http/client.h"

namespace {

using namespace zarvo;

// Far above a telemetry message.
constexpr size_t kMaxBodyBytes = 1 << 20;
// The caller kills the program at its own deadline; this bounds a program
// whose caller is gone.
constexpr std::chrono::seconds kPostDeadline{30};

int Failed(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

Result<std::string> ReadBody() {
  std::string body;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Plain("reading the body: " + ErrnoText(errno)));
    if (n == 0) return body;
    body.append(buffer, static_cast<size_t>(n));
    if (body.size() > kMaxBodyBytes) {
      return Fail(Error::Plain("body larger than " + std::to_string(kMaxBodyBytes) + " bytes"));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 3) {
    std::fprintf(stderr, "usage: zarvo-post <url> <content type> < body\n");
    return 2;
  }
  auto body = ReadBody();
  if (!body) return Failed(body.error().Message());
  auto client = helpers::MakePinnedClient(helpers::kCertificatePath);
  if (!client) return Failed(client.error().Message());

  http::Request request;
  request.method = "POST";
  request.url = argv[1];
  request.headers = {{"Content-Type", argv[2]}};
  request.body = std::move(*body);
  auto [context, cancel] = Context::WithTimeout(Context::Background(), kPostDeadline);
  request.context = context;
  auto response = (*client)->Do(request);
  cancel();
  if (!response) return Failed(response.error().Message());
  std::printf("%s\n", response->status.c_str());
  return 0;
}

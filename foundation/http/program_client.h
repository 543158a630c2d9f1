// A client that makes each request by running a small program, so that the
// process asking maps no TLS or HTTP library: the program makes the real
// request and says how it went. Only POST requests whose one header is the
// content type are made this way (the agent headers are the program's own).
//
// The program is started as `<program> <url> <content type>` with the body
// on its standard input. Exit status 0: it got an answer, and its first line
// of output is the answer's status ("503 Service Unavailable"). Any other
// end: no answer, and its output (standard output and error) says why. The
// request's context bounds the run: the program is killed when it ends.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/http/client.h"

namespace zarvo::http {

// The most of a failed program's output that goes into the error.
inline constexpr size_t kMaxProgramMessageBytes = 4096;

class ProgramClient final : public Client {
 public:
  // `program`: an absolute path that was vetted by the caller.
  explicit ProgramClient(std::string program);

  Result<Response> Do(const Request& request) override;

 private:
  std::string program_;
};

}  // namespace zarvo::http

#include "foundation/http/program_client.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "foundation/exec/process.h"
#include "foundation/text/strings.h"

namespace zarvo::http {
namespace {

constexpr std::string_view kContentType = "Content-Type";

std::string Trimmed(std::string_view text) {
  return std::string(text::Trim(text).substr(0, kMaxProgramMessageBytes));
}

}  // namespace

ProgramClient::ProgramClient(std::string program) : program_(std::move(program)) {}

Result<Response> ProgramClient::Do(const Request& request) {
  // Error texts travel to output, logs and telemetry: the query values of
  // the URL (a node key, the agent key) never appear in them.
  const std::string prefix =
      fmt::format("{} \"{}\": ", methodWord(request.method), MaskURLQueryValues(request.url));
  auto failure = [&](std::string_view reason) {
    return Fail(Error::Plain(prefix + MaskURLQueryValues(reason)));
  };

  if (request.method != "POST") return failure("only POST is made through a program");
  std::string content_type;
  for (const auto& header : request.headers) {
    if (CanonicalHeaderKey(header.name) != kContentType) {
      return failure(fmt::format("header {} cannot be passed to a program", header.name));
    }
    content_type = header.value;
  }

  exec::Command command(program_, {request.url, content_type}, request.context);
  command.StdinData(request.body).Stdout(exec::Stream::kCapture).Stderr(exec::Stream::kCapture);
  auto ran = command.Run();
  if (auto ended = request.context.Err()) {
    return Fail(Error::Formatted(prefix + ended->Message(), *ended));
  }
  const std::string output = Trimmed(command.CapturedOutput());
  if (!ran) {
    if (output.empty()) return failure(fmt::format("{}: {}", program_, ran.error().Message()));
    // The program's own errors already name the method and address.
    // (The program names the address as it was given, before masking.)
    if (output.starts_with(fmt::format("{} \"{}\": ", methodWord(request.method), request.url))) {
      return Fail(Error::Plain(MaskURLQueryValues(output)));
    }
    return failure(output);
  }

  Response response;
  response.status = output.substr(0, output.find('\n'));
  const char* end = response.status.data() + response.status.size();
  auto [next, parsed] = std::from_chars(response.status.data(), end, response.status_code);
  if (parsed != std::errc() || response.status_code < 100 || response.status_code > 999) {
    return failure(fmt::format("{} gave no answer status: \"{}\"", program_, response.status));
  }
  return response;
}

}  // namespace zarvo::http

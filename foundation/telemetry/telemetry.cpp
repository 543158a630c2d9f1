/*
 * Gives the rest of the program plain functions for telemetry. A message goes to the caller's
 * logger, if there is one, and then to the process's sender, which posts it in the background. The
 * command helpers at the end build on this: they report a failed check as telemetry and still hand
 * back a command. ProcessSends offers the same functions through the Reporter interface.
 */
#include "foundation/telemetry/telemetry.h"

#include "foundation/exec/vetting.h"
#include "foundation/telemetry/reporter.h"
#include "foundation/telemetry/sender.h"

namespace zarvo::telemetry {

void Info(const helpers::LoggerPtr& logger, std::string_view message,
          std::optional<Fields> fields) {
  // The local line is written even when the rate limit later stops the send, and it leaves out the
  // caller's fields.
  if (logger) logger->Log({"msg", message});
  ProcessSender().sendMessage(logger, Severity::kInfo, std::string(message), std::move(fields),
                              RateLimit::kApplied);
}

void InfoNoRateLimiting(const helpers::LoggerPtr& logger, std::string_view message,
                        std::optional<Fields> fields) {
  if (logger) logger->Log({"msg", message});
  ProcessSender().sendMessage(logger, Severity::kInfo, std::string(message), std::move(fields),
                              RateLimit::kBypassed);
}

// The keys set here replace the caller's own. For "permission denied" wrapped as "could not create
// pid file", "cause" is the first text and "error" is both, outermost first.
Fields ErrorFields(const std::optional<zarvo::Error>& error, std::optional<Fields> fields) {
  // "detail" is the extended text; "cause" and "error" exist only with an error.
  Fields all = fields ? std::move(*fields) : Fields();
  if (!error) {
    all["detail"] = "<nil>";
    return all;
  }
  all["detail"] = error->Detail();
  all["cause"] = error->Innermost().Message();
  all["error"] = error->Message();
  return all;
}

void Error(const helpers::LoggerPtr& logger, const std::optional<zarvo::Error>& error,
           std::string_view message, std::optional<Fields> fields) {
  Fields all = ErrorFields(error, std::move(fields));
  if (logger) logger->Error(error, {"msg", message});
  // Errors share the one-hour limit with Info, so in "prod" an earlier limited message can hold
  // this one back.
  ProcessSender().sendMessage(logger, Severity::kError, std::string(message), std::move(all),
                              RateLimit::kApplied);
}

Status BlockUntilTelemetrySends(std::chrono::milliseconds limit) {
  return ProcessSender().BlockUntilTelemetrySends(limit);
}

namespace {

// Turns a failed check into a report plus an unchecked command. The error travels with the
// command, so the caller can tell the two outcomes apart.
SoftCommand Soften(Result<exec::Command> vetted, const Context& context, std::string_view name,
                   std::vector<std::string> args, std::string_view report) {
  if (vetted) return SoftCommand{std::move(*vetted), std::nullopt};
  // Bypasses the rate limit, so the report neither waits for the hour nor uses it up. With a null
  // logger nothing is written locally.
  InfoNoRateLimiting(nullptr, report, Fields{{"err", vetted.error().Message()}});
  return SoftCommand{helpers::UncheckedCommand(name, std::move(args), context), vetted.error()};
}

}  // namespace

SoftCommand SoftCmdCheckExec(std::string_view name, std::vector<std::string> args) {
  // `args` is not moved here, because the fallback command needs it again.
  auto vetted = helpers::CmdCheckExec(name, args);
  return Soften(std::move(vetted), Context::Background(), name, std::move(args),
                "cmd check failed - standard");
}

SoftCommand SoftCmdCheckExecContext(const Context& context, std::string_view name,
                                    std::vector<std::string> args) {
  auto vetted = helpers::CmdCheckExecContext(context, name, args);
  return Soften(std::move(vetted), context, name, std::move(args), "cmd check failed - context");
}

}  // namespace zarvo::telemetry

namespace zarvo::telemetry {
namespace {

class ProcessSends final : public Reporter {
 public:
  void Info(const helpers::LoggerPtr& logger, std::string_view message,
            std::optional<Fields> fields, RateLimit rate_limit) override {
    if (rate_limit == RateLimit::kApplied) {
      // The qualified name is needed: a plain Info would find this member function first.
      telemetry::Info(logger, message, std::move(fields));
    } else {
      telemetry::InfoNoRateLimiting(logger, message, std::move(fields));
    }
  }
  void Error(const helpers::LoggerPtr& logger, const std::optional<zarvo::Error>& error,
             std::string_view message, std::optional<Fields> fields) override {
    telemetry::Error(logger, error, message, std::move(fields));
  }
};

}  // namespace

Reporter& ProcessReporter() {
  static ProcessSends* sends = new ProcessSends;
  return *sends;
}

}  // namespace zarvo::telemetry

/*
 * Turns the extension's argument list into options, a help request or a usage error. One pass
 * splits each argument into a name and an optional inline value, then settles it by name, taking
 * the next argument where a value is still lacking. Nothing is printed here: the outcome and its
 * text go back to the caller.
 */
#include "extension/options.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace zarvo::extension {

namespace {

// strtoll alone accepts too much: it skips leading blanks, stops at the first foreign character
// and clamps on overflow. So "12x" fails the end check, " 12" the blank check and
// "99999999999999999999" the errno check, which needs errno cleared first because strtoll sets it
// only on failure.
std::optional<int64_t> ParseInteger(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || std::isspace(static_cast<unsigned char>(text.front()))) {
    return std::nullopt;
  }
  return value;
}

std::optional<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

std::string OptionList(const std::string& program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -interval int\n"
      "  -socket string\n"
      "  -timeout int\n"
      "  -verbose\n",
      program);
}

ParsedOptions ParseOptions(const std::vector<std::string>& args, const std::string& program) {
  ParsedOptions parsed;
  auto usage_error = [&](const std::string& message) {
    parsed.outcome = ParsedOptions::Outcome::kUsageError;
    parsed.text = message + "\n" + OptionList(program);
    return parsed;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The first argument that is not an option ends them; "--" is skipped.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return usage_error(fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string> value;
    // The first "=" splits, so "--socket=/a=b" gives the value "/a=b".
    if (auto equals = name.find('='); equals != std::string_view::npos) {
      value = std::string(name.substr(equals + 1));
      name = name.substr(0, equals);
    }
    if (name == "h" || name == "help") {
      parsed.outcome = ParsedOptions::Outcome::kHelp;
      parsed.text = OptionList(program);
      return parsed;
    }
    if (name == "verbose") {
      // A bare -verbose means true and never takes the next argument: in "-verbose false", the
      // word "false" ends the options.
      auto flag = value ? ParseBool(*value) : std::optional<bool>(true);
      if (!flag) {
        return usage_error(
            fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      }
      parsed.options.verbose = *flag;
      continue;
    }
    if (name != "socket" && name != "timeout" && name != "interval") {
      return usage_error(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      if (i + 1 >= args.size())
        return usage_error(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like, so "-timeout -5" gives -5.
      value = args[++i];
    }
    if (name == "socket") {
      parsed.options.socket = *value;
      continue;
    }
    auto number = ParseInteger(*value);
    if (!number) {
      return usage_error(
          fmt::format("invalid value \"{}\" for flag -{}: parse error", *value, name));
    }
    (name == "timeout" ? parsed.options.timeout_seconds : parsed.options.interval) = *number;
  }
  return parsed;
}

}  // namespace zarvo::extension

#include "cli/command_line.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string_view>

#include <docopt/docopt.h>

#include <fmt/format.h>

#include "cli/usage.h"
#include "foundation/terminate/terminate.h"

namespace zarvo::cli {
namespace {

// docopt's texts for "nothing matched"; the tool shows only the Usage
// section for those and keeps the parser's complaint for real faults in an
// argument (a missing value, an ambiguous prefix).
bool IsGenericMismatch(const std::string& complaint) {
  // Compared by prefix, since the parser may append details. The wording is docopt's: if the
  // library changed it, these complaints would be shown to the user.
  return complaint.starts_with("Arguments did not match expected patterns") ||
         complaint.starts_with("Unexpected argument");
}

}  // namespace

bool ParsedCommandLine::Flag(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return false;
  // An option that holds a text gives false here even when it was given; Given answers that
  // question.
  if (const bool* flag = std::get_if<bool>(&it->second)) return *flag;
  return false;
}

std::string ParsedCommandLine::Value(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return "";
  if (const std::string* value = std::get_if<std::string>(&it->second)) return *value;
  return "";
}

bool ParsedCommandLine::Given(const std::string& name) const {
  auto it = values_.find(name);
  // Tells an option given with an empty value from an absent one; Value returns "" for both.
  return it != values_.end() && std::holds_alternative<std::string>(it->second);
}

std::optional<ParseOutcome> ParseFrequentCommandLine(const std::vector<std::string>& args,
                                                     const std::string& version_string) {
  if (args.size() != 1) return std::nullopt;
  ParseOutcome outcome;
  if (args[0] == "--version") {
    outcome.kind = ParseOutcome::Kind::kExitOutput;
    outcome.text = version_string + "\n";
    return outcome;
  }
  if (args[0] == "status") {
    // The table holds just this one name. Flag gives false for names it does not find, so the
    // other commands read as not chosen.
    outcome.parsed = ParsedCommandLine({{"status", true}});
    return outcome;
  }
  return std::nullopt;
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args,
                              const std::string& version_string) {
  if (auto frequent = ParseFrequentCommandLine(args, version_string)) return *std::move(frequent);
  return ParseWithUsageText(args, version_string);
}

ParsedCommandLine ParseCommandLineOrExit(const std::vector<std::string>& args,
                                         const std::string& version_string) {
  ParseOutcome outcome = ParseCommandLine(args, version_string);
  // The first three cases have no break: they rely on ExitNow and Fatal ending the process.
  switch (outcome.kind) {
    case ParseOutcome::Kind::kExitOutput:
      std::cout << outcome.text;
      ExitNow(0);
    case ParseOutcome::Kind::kExitUsage:
      std::cerr << outcome.text;
      ExitNow(1);
    case ParseOutcome::Kind::kFatal:
      Fatal(outcome.text);
    case ParseOutcome::Kind::kRun:
      break;
  }
  return std::move(outcome.parsed);
}

ParseOutcome ParseWithUsageText(const std::vector<std::string>& args,
                                const std::string& version_string) {
  ParseOutcome outcome;
  try {
    auto values = docopt::docopt_parse(UsageText(), args, /*help=*/true, /*version=*/true);
    std::map<std::string, std::variant<bool, std::string>> table;
    // Values of other kinds, such as lists or options without a value, are left out and so count
    // as not given. A counted option becomes true from 1 upwards.
    for (const auto& [name, value] : values) {
      if (value.isBool()) {
        table[name] = value.asBool();
      } else if (value.isString()) {
        table[name] = value.asString();
      } else if (value.isLong()) {
        table[name] = value.asLong() != 0;
      }
    }
    outcome.parsed = ParsedCommandLine(std::move(table));
  } catch (const docopt::DocoptExitHelp&) {
    outcome.kind = ParseOutcome::Kind::kExitOutput;
    outcome.text = UsageText() + "\n";
  } catch (const docopt::DocoptExitVersion&) {
    outcome.kind = ParseOutcome::Kind::kExitOutput;
    outcome.text = version_string + "\n";
  } catch (const docopt::DocoptLanguageError& error) {
    outcome.kind = ParseOutcome::Kind::kFatal;
    outcome.text = fmt::format("Unable to parse usage{}", error.what());
  } catch (const docopt::DocoptArgumentError& error) {
    outcome.kind = ParseOutcome::Kind::kExitUsage;
    std::string complaint = error.what();
    if (!complaint.empty() && !IsGenericMismatch(complaint)) outcome.text = complaint + "\n";
    outcome.text += UsageSection() + "\n";
  }
  return outcome;
}

bool NamesSecretOption(std::string_view name) {
  if (name.size() <= 2 || !name.starts_with("--")) return false;
  for (const auto& option : kSecretOptions) {
    if (option.starts_with(name)) return true;
  }
  return false;
}

namespace {

void Overwrite(char* text, size_t length) { std::memset(text, '*', length); }

// The longest line a secret may take on standard input.
constexpr size_t kMaxSecretLine = size_t{16} * 1024;

// One line of standard input, read byte by byte so that nothing after it is
// taken from the stream; nullopt at once when it is empty or too long.
std::optional<std::string> ReadOneLine(std::string& failure) {
  std::string line;
  for (;;) {
    char byte = 0;
    ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0 || byte == '\n') break;
    if (line.size() == kMaxSecretLine) {
      failure = "the line is too long";
      return std::nullopt;
    }
    line += byte;
  }
  if (line.ends_with('\r')) line.pop_back();
  if (line.empty()) {
    failure = "no value given";
    return std::nullopt;
  }
  return line;
}

// Reads one line from a terminal without echoing it.
std::optional<std::string> ReadSecretLine(std::string& failure) {
  termios saved{};
  const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  auto line = ReadOneLine(failure);
  if (terminal) {
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << '\n';
  }
  return line;
}

}  // namespace

void ParsedCommandLine::SetValue(const std::string& name, std::string value) {
  auto it = values_.find(name);
  if (it != values_.end() && std::holds_alternative<std::string>(it->second))
    it->second = std::move(value);
}

std::vector<std::string> TakeArguments(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (int i = 1; i < argc; ++i) {
    std::string_view argument(argv[i]);
    const size_t equals = argument.find('=');
    if (equals != std::string_view::npos) {
      if (NamesSecretOption(argument.substr(0, equals)))
        Overwrite(argv[i] + equals + 1, argument.size() - equals - 1);
    } else if (NamesSecretOption(argument) && i + 1 < argc) {
      // The value is the next argument, whatever it looks like.
      ++i;
      Overwrite(argv[i], std::strlen(argv[i]));
    }
  }
  return args;
}

void ReadSecretsFromStandardInput(ParsedCommandLine& parsed) {
  for (const std::string_view name : kSecretOptions) {
    const std::string option(name);
    if (!parsed.Given(option) || parsed.Value(option) != "-") continue;
    std::string failure;
    auto line = ReadSecretLine(failure);
    if (!line) Fatal(fmt::format("Unable to read {} from standard input: {}", option, failure));
    parsed.SetValue(option, *std::move(line));
  }
}

}  // namespace zarvo::cli

/*
 * Turns zarvo-cli's arguments into a table of flags and values, or into a text to print before
 * ending. A lone --version or status is answered directly; everything else goes to docopt, whose
 * exceptions are mapped to the outcome kinds. ParseCommandLineOrExit acts on the outcome and
 * returns only when there is a command to run. ScrubSecretArguments needs that parsed table to
 * find the secret values in argv, so parsing comes first.
 */
#include "cli/command_line.h"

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

void ScrubSecretArguments(int argc, char** argv, const ParsedCommandLine& parsed) {
  for (const auto& option : kSecretOptions) {
    if (!parsed.Given(option)) continue;
    // A copy, so masking argv does not change what the remaining arguments are compared with.
    const std::string value = parsed.Value(option);
    if (value.empty()) continue;
    // The value is either a whole argument ("--secret", "<value>") or the
    // end of one ("--secret=<value>", "--sec=<value>").
    for (int i = 1; i < argc; ++i) {
      std::string_view argument(argv[i]);
      bool whole = argument == value;
      // For "--sec=abc" and "abc" the sizes are 9 and 3, so index 9 - 3 - 1 = 5 must hold "=". The
      // size test comes first because the unsigned subtraction would wrap around for a shorter
      // argument.
      bool attached = argument.size() > value.size() && argument.ends_with(value) &&
                      argument[argument.size() - value.size() - 1] == '=' &&
                      argument.starts_with("--");
      if (!whole && !attached) continue;
      // Starts at offset 0 for a whole argument and at 6 for "--sec=abc", which becomes
      // "--sec=***". The terminating zero is not touched.
      std::memset(argv[i] + (argument.size() - value.size()), '*', value.size());
    }
  }
}

}  // namespace zarvo::cli

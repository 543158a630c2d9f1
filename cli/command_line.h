// Parsing zarvo-cli's command line against its usage text.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarvo::cli {

// Every command word and option of the usage lines with its value.
class ParsedCommandLine {
 public:
  ParsedCommandLine() = default;
  explicit ParsedCommandLine(std::map<std::string, std::variant<bool, std::string>> values)
      : values_(std::move(values)) {}

  // True when a command word or flag option is set; false for unknown names.
  bool Flag(const std::string& name) const;
  // An option's value; empty when absent or unknown.
  std::string Value(const std::string& name) const;
  // Whether an option with a value was given at all.
  bool Given(const std::string& name) const;
  // Replaces the value of an option that was given.
  void SetValue(const std::string& name, std::string value);

 private:
  std::map<std::string, std::variant<bool, std::string>> values_;
};

// What the start-up does with a command line.
struct ParseOutcome {
  enum class Kind {
    kRun,         // dispatch `parsed`
    kExitOutput,  // print `text` on standard output, exit 0 (help, version)
    kExitUsage,   // print `text` on standard error, exit 1 (no match)
    kFatal,       // fatal end with `text` (the usage text itself is faulty)
  };
  Kind kind = Kind::kRun;
  std::string text;
  ParsedCommandLine parsed;
};

// `args` are the program arguments after the program name.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args,
                              const std::string& version_string);
// The same for a program's main: prints help or the version and exits 0,
// prints a usage complaint and exits 1, ends fatally on a faulty usage text;
// returns only the command line of a command to run.
ParsedCommandLine ParseCommandLineOrExit(const std::vector<std::string>& args,
                                         const std::string& version_string);
// The parts of it: the command lines run most often (`--version` and
// `status` alone) are answered without reading the usage text, whose parse
// costs more than all the rest of zarvo-cli's start; nullopt for any other
// command line, which the usage text decides.
std::optional<ParseOutcome> ParseFrequentCommandLine(const std::vector<std::string>& args,
                                                     const std::string& version_string);
ParseOutcome ParseWithUsageText(const std::vector<std::string>& args,
                                const std::string& version_string);

// The options whose values are secrets (constant-initialised: it is read
// before any dynamic initialisation has run).
inline constexpr std::array<std::string_view, 3> kSecretOptions = {"--secret", "--registration-key",
                                                                   "--base64"};

// Whether an option name as given on a command line ("--secret", "--sec":
// a long option may be shortened to any prefix) names an option that takes
// a secret.
bool NamesSecretOption(std::string_view name);

// The first thing a program's main does: copies the arguments after the
// program name, then overwrites in the process's own argument memory (what
// other users read in /proc/PID/cmdline) every value of a secret option with
// "*" of the same length. The values are found by their spelling alone,
// before any parse: "--secret=<value>", "--secret <value>" and any prefix of
// a secret option's name ("--sec=<value>"). The option names and all other
// arguments stay as they were; the copy keeps every value for the parse.
// `argv` holds `argc` arguments, the program name first.
std::vector<std::string> TakeArguments(int argc, char** argv);

// A secret option given as "-" ("--secret=-") takes its value from one line
// of standard input (without its line feed), so that scripts need not put
// the secret on any command line. Replaces each such value in `parsed`; a
// fatal end when standard input holds no such line.
void ReadSecretsFromStandardInput(ParsedCommandLine& parsed);

}  // namespace zarvo::cli

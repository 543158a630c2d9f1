/*
 * Builds the help screen once from a list of lines and hands out either the whole text or the part
 * that holds the command grammar. UsageSection cuts its part out of the text from UsageText by
 * searching for the headings, so the two cannot drift apart.
 */
#include "cli/usage.h"

#include <fmt/format.h>

#include "foundation/regions/regions.h"

namespace zarvo::cli {
namespace {

std::string BuildUsageText() {
  // Option descriptions start in the 31st column.
  const std::string secret_address =
      std::string(30, ' ') + regions::ZarvoURL(regions::Region()) + "/computers?tab=unmonitored";
  // The array holds bare pointers, so secret_address has to be a named string that lives until the
  // lines are joined.
  const char* lines[] = {
      "zarvo-cli [command]",
      "zarvo-cli is a command-line interface for Zarvo Device Monitor.",
      "",
      "Usage:",
      "  zarvo-cli check-registration [--attempts=<attempts>]",
      "  zarvo-cli config",
      "  zarvo-cli config update --base64=<base64>",
      "  zarvo-cli doctor [--no-color]",
      "  zarvo-cli list (encryption|packages) [--json | --csv]",
      "  zarvo-cli register --secret=<secret> [--email=<email>]",
      "  zarvo-cli register --registration-key=<key>",
      "  zarvo-cli reset",
      "  zarvo-cli schedule",
      "  zarvo-cli start",
      "  zarvo-cli status",
      "  zarvo-cli stop",
      "  zarvo-cli uninstall [(--deactivate --secret=<secret>)]",
      "  zarvo-cli update [--target=<target> | --auto]",
      "  zarvo-cli telemetry --metadata=<metadata> [--log]",
      "  zarvo-cli -h | --help",
      "Options:",
      "  -h --help                   Show this screen.",
      "  --no-color                  Output without colors or special characters",
      "  --registration-key=<key>    Registration key provided during onboarding",
      "  --secret=<secret>           The secret key available at",
      secret_address.c_str(),
      "  --email=<email>             The owner of this machine. Don't specify for servers.",
      "  --version                   Show the current version",
  };
  std::string text;
  for (const char* line : lines) {
    // The line feed goes before each line except the first. That leaves none at the end, while the
    // empty third entry still produces a blank line.
    if (!text.empty() || line != lines[0]) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace

const std::string& UsageText() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The region is read at that moment; a later change of region does not alter the text.
  static const std::string text = BuildUsageText();
  return text;
}

std::string UsageSection() {
  const std::string& text = UsageText();
  auto begin = text.find("Usage:");
  // Searching with the leading line feed leaves it out of the section. Keep both headings when
  // editing the lines: without "Usage:" substr throws, and without "Options:" the section runs to
  // the end of the text.
  auto end = text.find("\nOptions:");
  return text.substr(begin, end - begin);
}

}  // namespace zarvo::cli

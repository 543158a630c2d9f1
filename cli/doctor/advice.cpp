/*
 * Builds the sentences of advice that suggest to the user what to try next after a problem. Each
 * function returns one finished sentence and keeps no state. Web addresses come from the default
 * region and the support contact from the build flags, so neither is written out here.
 */
#include <fmt/format.h>

#include "cli/doctor/checkup.h"
#include "foundation/buildflags/buildflags.h"
#include "foundation/regions/regions.h"

namespace zarvo::cli::doctor {
namespace {

constexpr std::string_view kHttpsScheme = "https://";

// The web application of the default region: base address and host name.
std::string WebAppBase() { return regions::ZarvoURL(regions::Region()); }
std::string WebAppHost() {
  std::string base = WebAppBase();
  // Removes the scheme only when it is there, so a base address without it is returned whole.
  if (base.starts_with(kHttpsScheme)) base.erase(0, kHttpsScheme.size());
  return base;
}

}  // namespace

std::string adviceReinstall() {
  return fmt::format("Try reinstalling the agent from {}.", WebAppHost());
}

std::string adviceRegistrationKey() {
  // Doubled braces are fmt's escape for a single one: the user sees {REGISTRATION_KEY} as a
  // placeholder to fill in, and only the last {} takes the web address.
  return fmt::format(
      "Try running `sudo zarvo-cli register --registration-key {{REGISTRATION_KEY}}` with the "
      "value found at {}/onboarding",
      WebAppBase());
}

std::string adviceRerun() {
  return "This might be an internal error; try re-running `sudo zarvo-cli doctor`.";
}

std::string adviceContactSupport() {
  return fmt::format("Zarvo wasn't able to respond to your request. If this persists, contact {}",
                     buildflags::SupportEmail);
}

std::string adviceUpdate() { return "Try running `sudo zarvo-cli update --auto`."; }

std::string adviceRestart() {
  return "Try running `sudo zarvo-cli stop` then `sudo zarvo-cli start` to restart the agent.";
}

std::string adviceUnexpected() {
  return fmt::format("This error is unexpected; contact {}.", buildflags::SupportEmail);
}

std::string adviceRegisterSecret() {
  // The braces around ZARVO_KEY are doubled for the same reason; single ones would make fmt look
  // for an argument of that name.
  return fmt::format(
      "Try running `sudo zarvo-cli register --secret {{ZARVO_KEY}}` with the value found at "
      "{}/computers?tab=unmonitored",
      WebAppBase());
}

}  // namespace zarvo::cli::doctor

// Build identity of the agent, fixed when the programs are built
// (see cmake/BuildSettings.cmake for the values of the shipped build).
#pragma once

#include <string_view>

namespace zarvo::buildflags {

extern const std::string_view Version;
extern const std::string_view Environment;
extern const std::string_view Commit;
extern const std::string_view Buildos;

// Operating-system and architecture words sent in headers and telemetry.
inline constexpr std::string_view kOsName = "linux";
inline constexpr std::string_view kArchName = "amd64";

// Service addresses and contacts of the deployment.
extern const std::string_view BaseDomain;
extern const std::string_view AgentApiHostLabel;
extern const std::string_view WebAppHostLabel;
extern const std::string_view SupportEmail;
extern const std::string_view UpdateRepositoryURL;

}  // namespace zarvo::buildflags

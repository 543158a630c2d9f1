// The service client of a program that must stay small (warden, the
// extension): each request runs the poster program beside it, vetted like
// every program the agent starts, which posts through the pinned client, so
// that the program itself maps no TLS library. Such a program installs it as
// its env's pinned client.
#pragma once

#include <string_view>

#include "foundation/http/client.h"

namespace zarvo::telemetry {

inline constexpr std::string_view kPosterProgramName = "zarvo-post";

Result<http::ClientPtr> MakePosterClient();

// Installs the real env of such a program: the poster as its pinned client,
// no update or osquery client. Called first thing in main.
void InstallPosterEnv();

}  // namespace zarvo::telemetry

// Which agent package a device should run and where it lies in the update
// repository: the agent API's target answer, the local package type, the
// repository's naming scheme, version order, and the update error values.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/config/config.h"
#include "foundation/errors/error.h"
#include "foundation/http/client.h"
#include "foundation/logging/logger.h"
#include "foundation/regions/regions.h"

namespace zarvo {
class Env;
}  // namespace zarvo

namespace zarvo::update {

// The agent API's answer to "which version should this device run".
struct Target {
  regions::Region Region;  // JSON "region", left out when empty
  std::string Version;     // JSON "target"
};

// A requested version below the running one.
struct ErrLowVersion {
  std::string Requested;
  std::string Current;
  std::string Message() const;
};

extern const Error ErrInvalidTarget;
extern const Error ErrTargetMetadataMissing;
extern const Error ErrTargetNotFound;
extern const Error ErrTriedToUpdate;

inline constexpr std::string_view kTargetPathPrefix = "versions/";
inline constexpr std::string_view kPackageBaseName = "/zarvo-";

// The local package type, "deb" or "rpm": set once at start from the
// detection's answer ("rpm" when detection failed), before any command runs.
void InitPackageType(const Result<std::string>& detected);
const std::string& packageType();

// "versions/<version>/zarvo-amd64.<package type>"; the version is not checked.
std::string targetPath(std::string_view version);
std::string targetPathFor(std::string_view version, std::string_view package_type);

// The version inside a target path of the local package type, found the way
// the search for versions/(.+)/zarvo-amd64.<type> finds it: unanchored,
// leftmost, the group greedy, "." before the type matching any one character
// but a line feed. ErrInvalidTarget when nothing matches.
Result<std::string> ExtractVersionFromTargetPath(std::string_view path);
// The same for a given package type; ExtractVersionFromTargetPath passes packageType().
Result<std::string> extractVersionFromTargetPathFor(std::string_view path,
                                                    std::string_view package_type);

// Semantic-version order of two version texts, each read with a "v" in
// front: -1, 0 or +1. Short forms (2, 2.18) count as .0; the build part is
// ignored; every invalid text is below every valid one, invalid ones are equal.
int CompareVersions(std::string_view a, std::string_view b);

// The overall bound of one "/target" request, besides the client's
// low-speed drop: a peer that trickles its answer cannot hold an update.
inline constexpr std::chrono::seconds kTargetRequestTimeLimit{60};

// Asks the agent API's "/target" which version this device should run. The
// answer's status code is not examined: any body is decoded. On failure the
// record may be partly filled; callers look only at the error.
struct TargetAnswer {
  Target target;
  std::optional<Error> error;
};
// The hardware UUID comes from the osquery shell run through the env, the
// agent key and region from its configuration, the client is the pinned one.
TargetAnswer GetTarget(Env& env, const helpers::LoggerPtr& logger,
                       std::chrono::milliseconds request_time_limit = kTargetRequestTimeLimit);

// The query of the lookup in standard form encoding, keys in sorted order.
std::string encodeTargetQuery(std::string_view uuid, std::string_view agent_key);
// Decodes a "/target" body into the record.
Status decodeTarget(std::string_view body, Target& target);

}  // namespace zarvo::update

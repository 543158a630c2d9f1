/*
 * Validates region texts and builds the service addresses and user-agent text from them and the
 * build flags. Text and JSON input both pass through FromString, while the address functions
 * accept any Region and treat unknown texts as having no prefix.
 */
#include "foundation/regions/regions.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "foundation/buildflags/buildflags.h"

namespace zarvo::regions {

std::string Region::SubdomainPrefix() const {
  // The prefix brings its own trailing dot, so that an empty one leaves no stray dot in the host
  // name.
  if (value_ == "eu") return "eu.";
  if (value_ == "aus") return "aus.";
  return "";
}

Result<Region> FromString(std::string_view text) {
  // The match is exact: "EU" and "us " are refused, with no trimming or case folding.
  if (text.empty() || text == "us" || text == "eu" || text == "aus") {
    return Region::Unchecked(std::string(text));
  }
  return Fail(Error::Plain(fmt::format("invalid region: {}", text)));
}

Result<Region> FromJSON(const nlohmann::json& value) {
  // Null has to be handled before the string check, which would reject it.
  if (value.is_null()) return Region();
  if (!value.is_string()) {
    return Fail(
        Error::Plain(fmt::format("json: cannot decode {} as a region text", value.type_name())));
  }
  return FromString(value.get_ref<const std::string&>());
}

void to_json(nlohmann::json& out, const Region& region) { out = region.str(); }

namespace {
// For "eu" the host is label.eu.domain, and for "us" or the empty region it is label.domain.
std::string BaseAddress(std::string_view label, const Region& region) {
  return fmt::format("https://{}.{}{}", label, region.SubdomainPrefix(), buildflags::BaseDomain);
}
}  // namespace

std::string OsqueryURL(const Region& region) {
  return BaseAddress(buildflags::AgentApiHostLabel, region);
}

std::string ZarvoURL(const Region& region) {
  return BaseAddress(buildflags::WebAppHostLabel, region);
}

std::string UserAgent() {
  return fmt::format("zarvo-agent/{} {}-{}", buildflags::Version, buildflags::kOsName,
                     buildflags::kArchName);
}

bool SameRegion(const Region& a, const Region& b) {
  // The == operator compares the stored texts and so tells the empty region from "us"; mapping
  // empty to "us" first makes them equal here.
  auto meaning = [](const Region& r) { return r.empty() ? kUS.str() : r.str(); };
  return meaning(a) == meaning(b);
}

}  // namespace zarvo::regions

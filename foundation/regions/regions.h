// Service regions and the addresses they select.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/errors/error.h"

namespace zarvo::regions {

// A service region: "us", "eu", "aus", or empty (not set; same hosts as "us").
// Holds any text so that SubdomainPrefix can be asked of unvalidated values;
// FromString and JSON decoding validate.
class Region {
 public:
  Region() = default;
  const std::string& str() const { return value_; }
  bool empty() const { return value_.empty(); }
  friend bool operator==(const Region&, const Region&) = default;

  // "eu." for "eu", "aus." for "aus", empty for everything else.
  std::string SubdomainPrefix() const;

  // Unvalidated construction, for values that were checked elsewhere.
  static Region Unchecked(std::string value) {
    Region r;
    r.value_ = std::move(value);
    return r;
  }

 private:
  std::string value_;
};

inline const Region kUS = Region::Unchecked("us");
inline const Region kEU = Region::Unchecked("eu");
inline const Region kAUS = Region::Unchecked("aus");

// Whether two regions select the same service: the empty region is "us".
bool SameRegion(const Region& a, const Region& b);

// Accepts exactly "", "us", "eu" and "aus"; otherwise "invalid region: <text>".
Result<Region> FromString(std::string_view text);

// JSON: a string validated by FromString; null yields the empty region;
// any other JSON type fails with the decoder's type error.
Result<Region> FromJSON(const nlohmann::json& value);
void to_json(nlohmann::json& out, const Region& region);

// Base addresses ("https://" + host, no trailing slash).
std::string OsqueryURL(const Region& region);  // agent API
std::string ZarvoURL(const Region& region);    // web application

// The agent's user-agent text: "zarvo-agent/<Version> linux-amd64".
std::string UserAgent();

}  // namespace zarvo::regions

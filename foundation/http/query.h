// Query strings of service requests.
#pragma once

#include <string>
#include <string_view>

namespace zarvo::http {

// A value escaped for a query component in the form encoding: letters,
// digits and "-_.~" stay, a space becomes "+", every other byte %XX.
std::string QueryEscape(std::string_view value);

}  // namespace zarvo::http

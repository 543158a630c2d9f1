// A small GraphQL-over-HTTP client for the web application's "/graphql".
#pragma once

#include <chrono>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/context/context.h"
#include "foundation/errors/error.h"
#include "foundation/http/client.h"
#include "foundation/regions/regions.h"

namespace zarvo {
class Env;
}  // namespace zarvo

namespace zarvo::cli {

class GraphQLClient {
 public:
  GraphQLClient(std::string endpoint, http::ClientPtr http)
      : endpoint_(std::move(endpoint)), http_(std::move(http)) {}

  const std::string& Endpoint() const { return endpoint_; }

  // One exchange: POST {"query": document, "variables": {...}} and a line
  // feed. Gives the answer's "data" (null when absent). The HTTP status is
  // not examined. Failures: the HTTP layer's text; "reading body: ...";
  // "decoding response: ..."; "graphql: <first error message>".
  Result<nlohmann::json> Run(const Context& context, const std::string& document,
                             const std::map<std::string, std::string>& variables) const;

  // The request body as it goes over the wire.
  static std::string EncodeRequest(const std::string& document,
                                   const std::map<std::string, std::string>& variables);

 private:
  std::string endpoint_;
  http::ClientPtr http_;
};

// The client for a region's web application, over the env's client that
// trusts the system store.
Result<GraphQLClient> newGraphQLClient(Env& env, const regions::Region& region);

}  // namespace zarvo::cli

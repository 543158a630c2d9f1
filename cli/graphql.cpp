/*
 * Sends one GraphQL document per call as an HTTP POST and unpacks the JSON answer. Run encodes the
 * request, passes it to the HTTP client with the caller's context and then sorts the answer into
 * an error or its "data". newGraphQLClient puts the region's address and the env's client
 * together.
 */
#include "cli/graphql.h"

#include "foundation/env/env.h"
#include "foundation/http/client.h"

namespace zarvo::cli {

std::string GraphQLClient::EncodeRequest(const std::string& document,
                                         const std::map<std::string, std::string>& variables) {
  // ordered_json keeps "query" before "variables"; std::map sorts the variables.
  nlohmann::ordered_json body;
  body["query"] = document;
  // Made an object at once, because an untouched json value is null: without variables the body
  // carries "variables":{}.
  nlohmann::ordered_json vars = nlohmann::ordered_json::object();
  for (const auto& [name, value] : variables) vars[name] = value;
  body["variables"] = vars;
  // Bytes that are not valid UTF-8 are replaced, where the default handler would throw out of this
  // function.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<nlohmann::json> GraphQLClient::Run(
    const Context& context, const std::string& document,
    const std::map<std::string, std::string>& variables) const {
  if (auto ended = context.Err()) return Fail(*ended);
  http::Request request;
  request.method = "POST";
  request.url = endpoint_;
  request.headers = {{"Content-Type", "application/json; charset=utf-8"},
                     {"Accept", "application/json; charset=utf-8"}};
  request.body = EncodeRequest(document, variables);
  request.context = context;
  auto response = http_->Do(request);
  if (!response) return Fail(response.error());

  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(response->body);
  } catch (const nlohmann::json::exception& error) {
    return Fail(Error::New(std::string("decoding response: ") + error.what()));
  }
  if (!answer.is_object()) {
    return Fail(Error::New("decoding response: the answer is not a JSON object"));
  }
  // A null "errors" or an empty list counts as success. Otherwise the call fails even if "data" is
  // present too, and only the first entry is reported; if it has no text message, the error is
  // just "graphql: ".
  if (auto errors = answer.find("errors"); errors != answer.end() && !errors->is_null()) {
    if (!errors->is_array()) return Fail(Error::New("decoding response: errors is not a list"));
    if (!errors->empty()) {
      const nlohmann::json& first = (*errors)[0];
      std::string message;
      if (first.is_object() && first.contains("message") && first["message"].is_string()) {
        message = first["message"].get<std::string>();
      }
      return Fail(Error::New("graphql: " + message));
    }
  }
  auto data = answer.find("data");
  return data == answer.end() ? nlohmann::json(nullptr) : *data;
}

Result<GraphQLClient> newGraphQLClient(Env& env, const regions::Region& region) {
  // The web application is reached through the system trust store.
  auto http = env.NewSystemTrustClient();
  if (!http) return Fail(http.error());
  return GraphQLClient(regions::ZarvoURL(region) + "/graphql", std::move(*http));
}

}  // namespace zarvo::cli

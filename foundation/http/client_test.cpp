#include "foundation/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "foundation/regions/regions.h"
#include "tests/support/temp_dir.h"

namespace zarvo::http {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// Records the request it is given and answers with a fixed result.
class RecordingTransport : public Client {
 public:
  explicit RecordingTransport(Result<Response> answer) : answer_(std::move(answer)) {}
  Result<Response> Do(const Request& request) override {
    seen = request;
    return answer_;
  }
  Request seen;

 private:
  Result<Response> answer_;
};

auto IsHeader(const std::string& name, const std::string& value) {
  return AllOf(Field(&Header::name, name), Field(&Header::value, value));
}

TEST(TransportWithCustomHeadersTest, AgentValuesReplaceCallerValuesOfAnyCase) {
  auto transport = std::make_shared<RecordingTransport>(Response{200, "200 OK", {}, "ok"});
  auto client = wrapTransportWithCustomHeaders(transport, agentHeaders());

  Request request;
  request.method = "POST";
  request.url = "https://agent.zarvo.io/betatelemetry";
  request.headers = {{"user-agent", "curl/8"},
                     {"Content-Type", "application/json"},
                     {"X-ZARVO-AGENT-OS", "windows"},
                     {"User-Agent", "second"}};
  request.body = "{}";
  auto response = client->Do(request);
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->body, "ok");

  EXPECT_THAT(transport->seen.headers, ElementsAre(IsHeader("Content-Type", "application/json"),
                                                   IsHeader("X-Zarvo-Agent-Version", "2.18.0"),
                                                   IsHeader("X-Zarvo-Agent-Environment", "prod"),
                                                   IsHeader("X-Zarvo-Agent-Os", "linux"),
                                                   IsHeader("X-Zarvo-Agent-Arch", "amd64"),
                                                   IsHeader("User-Agent", regions::UserAgent())));
  EXPECT_EQ(transport->seen.body, "{}");
  // The caller's request is not changed.
  EXPECT_EQ(request.headers.size(), 4u);
  EXPECT_EQ(request.headers[0].value, "curl/8");
}

TEST(TransportWithCustomHeadersTest, TransportErrorsPassUnchanged) {
  const Error refused = Error::Plain("Get \"https://x\": connection refused");
  auto transport = std::make_shared<RecordingTransport>(Fail(refused));
  auto client = wrapTransportWithCustomHeaders(transport, {{"x-one", "1"}});
  auto response = client->Do(Request{});
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().SameAs(refused));
  // Table names are kept in canonical form.
  EXPECT_THAT(transport->seen.headers, ElementsAre(IsHeader("X-One", "1")));
}

TEST(ResponseTest, HeaderValueIgnoresCaseAndGivesTheFirst) {
  Response response{200, "200 OK", {{"Content-Type", "a"}, {"content-type", "b"}}, ""};
  EXPECT_EQ(response.HeaderValue("CONTENT-TYPE"), "a");
  EXPECT_EQ(response.HeaderValue("Content-Length"), std::nullopt);
}

TEST(MakeClientTest, RefusesUnusableCertificateFiles) {
  zarvo::testing::TempDir dir;
  const std::string missing = dir.Join("missing.pem");
  struct Case {
    std::string name;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"missing", missing, "open " + missing + ": no such file or directory"},
      {"too big", dir.Write("big.pem", std::string(1'000'001, 'A')),
       "file too big. Size: 1000001, Maximum: 1000000"},
      {"empty", dir.Write("empty.pem", ""), "unable to parse certificate"},
      {"garbage", dir.Write("garbage.pem", "not a certificate\n"), "unable to parse certificate"},
      {"other PEM type",
       dir.Write("key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
       "unable to parse certificate"},
      {"certificate block that does not parse",
       dir.Write("bad.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       "unable to parse certificate: a PEM block does not parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = helpers::MakePinnedClient(c.path);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Message(), c.error);
  }
}

TEST(MakeClientTest, SystemTrustNeedsNoCertificateFile) {
  auto client = helpers::MakeSystemTrustClient();
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_NE(*client, nullptr);
}

TEST(MethodWordTest, NamesTheMethodAsErrorsShowIt) {
  EXPECT_EQ(methodWord("POST"), "Post");
  EXPECT_EQ(methodWord("GET"), "Get");
  EXPECT_EQ(methodWord(""), "Get");
}

TEST(MaskURLQueryValuesTest, EveryValueOfEveryURLKeepsOnlyItsLastFourCharacters) {
  struct Case {
    std::string text;
    std::string masked;
  };
  const Case cases[] = {
      {"no address here", "no address here"},
      {"Get \"https://agent.zarvo.io/\": EOF", "Get \"https://agent.zarvo.io/\": EOF"},
      {"Get \"https://agent.zarvo.io/doctor?node_key=NODE+KEY%2F1%2Bx\": Empty reply from server",
       "Get \"https://agent.zarvo.io/doctor?node_key=************%2Bx\": Empty reply from server"},
      {"Get \"https://a.io/target?agent_key=k3y-0123456789&arch=amd64&os=linux&uuid=\": EOF",
       "Get \"https://a.io/target?agent_key=**********6789&arch=*md64&os=*inux&uuid=\": EOF"},
      {"https://a.io/x?abc=1234&bare-secret-value&k=v#frag",
       "https://a.io/x?abc=****&*************alue&k=*#frag"},
      {"two: http://a/?s=secret1 then https://b/?t=secret2",
       "two: http://a/?s=***ret1 then https://b/?t=***ret2"},
      {"'https://a/?s=abcdefgh' <https://a/?s=abcdefgh>",
       "'https://a/?s=****efgh' <https://a/?s=****efgh>"},
      {"https://a/?", "https://a/?"},
      {"https://a/?=&==", "https://a/?=&=*"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskURLQueryValues(c.text), c.masked) << c.text;
    // Masking what is already masked changes nothing.
    EXPECT_EQ(MaskURLQueryValues(c.masked), c.masked) << c.text;
  }
}

}  // namespace
}  // namespace zarvo::http

/*
 * Checks the choice of a proxy and the CONNECT exchange, mostly through tables of cases. The
 * ProxyFor tests put variables into the environment and compare the proxy or the error text for
 * one fixed host, over https or http. The tunnel tests need no environment or network: they
 * compare the request head as text and feed answers to TunnelAnswer in pieces.
 */
#include "foundation/http/proxy.h"

#include <gtest/gtest.h>

#include "tests/support/proxy_environment.h"

namespace zarvo::http {
namespace {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The host is the one that the no_proxy cases name or narrowly miss.
URLParts Repository(bool tls) {
  return {tls, "repo.example", tls ? uint16_t{443} : uint16_t{80}, "/"};
}

// The cases cover which variable wins, how its value is split and when no_proxy applies. In the
// credentials case %40 is decoded first, so the Base64 text stands for "agent@x:s3cret". In the
// last case "po.example" ends inside a label of the host, the empty entry is skipped and
// "repo.example.org" is longer than the host, so the proxy is still used.
TEST(ProxyForTest, ReadsTheVariablesAsLibcurlDid) {
  struct Case {
    const char* name;
    Environment environment;
    bool tls;
    std::optional<Proxy> proxy;  // nothing: reached directly
  } cases[] = {
      {"no variable", {}, true, std::nullopt},
      {"https_proxy",
       {{"https_proxy", "http://proxy.example:3128"}},
       true,
       Proxy{"proxy.example", 3128, ""}},
      {"HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://proxy.example:3128"}},
       true,
       Proxy{"proxy.example", 3128, ""}},
      {"an empty https_proxy gives way to HTTPS_PROXY",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper:1"}},
       true,
       Proxy{"upper", 1, ""}},
      {"https_proxy is not for http", {{"https_proxy", "http://p:1"}}, false, std::nullopt},
      {"http_proxy", {{"http_proxy", "http://p:1"}}, false, Proxy{"p", 1, ""}},
      {"HTTP_PROXY is not read", {{"HTTP_PROXY", "http://p:1"}}, false, std::nullopt},
      {"all_proxy", {{"all_proxy", "http://all:2"}}, true, Proxy{"all", 2, ""}},
      {"ALL_PROXY", {{"ALL_PROXY", "http://all:2"}}, false, Proxy{"all", 2, ""}},
      {"the scheme's own first",
       {{"https_proxy", "http://own:1"}, {"all_proxy", "http://all:2"}},
       true,
       Proxy{"own", 1, ""}},
      {"no scheme, no port",
       {{"https_proxy", "127.0.0.1"}},
       true,
       Proxy{"127.0.0.1", kDefaultProxyPort, ""}},
      {"scheme in capitals, a path",
       {{"https_proxy", "HTTP://p:8080/ignored?x"}},
       true,
       Proxy{"p", 8080, ""}},
      {"IPv6 literal", {{"https_proxy", "http://[::1]:3128"}}, true, Proxy{"::1", 3128, ""}},
      {"credentials, percent-decoded",
       {{"https_proxy", "http://agent%40x:s3cret@p:8080/"}},
       true,
       Proxy{"p", 8080, "Basic YWdlbnRAeDpzM2NyZXQ="}},
      {"no_proxy names the host",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "repo.example"}},
       true,
       std::nullopt},
      {"NO_PROXY, blanks and case",
       {{"https_proxy", "http://p:1"}, {"NO_PROXY", "x.example , \tREPO.Example "}},
       true,
       std::nullopt},
      {"no_proxy names a parent domain",
       {{"https_proxy", "http://p:1"}, {"no_proxy", ".example"}},
       true,
       std::nullopt},
      {"no_proxy *", {{"https_proxy", "http://p:1"}, {"no_proxy", "*"}}, true, std::nullopt},
      {"no_proxy: only whole labels",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "po.example,,repo.example.org"}},
       true,
       Proxy{"p", 1, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to be in place before the call below, because ProxyFor reads the variables anew on each
    // call.
    testing::ProxyEnvironment environment(c.environment);
    auto proxy = ProxyFor(Repository(c.tls));
    // Going without a proxy is a success that holds an empty optional; a failed result would mean
    // an unusable value.
    ASSERT_TRUE(proxy) << proxy.error().Message();
    // Proxy's defaulted comparison covers host, port and authorization together, so the empty
    // string in most cases also checks that no credentials were made up.
    EXPECT_EQ(*proxy, c.proxy);
  }
}

// An unusable value gives an error and not a direct connection. The scheme is reported in lower
// case, whatever its spelling. A missing bracket and a port above 65535 share one message, since
// ProxyFor replaces the more detailed texts of SplitAuthority.
TEST(ProxyForTest, RefusesWhatItCannotSpeak) {
  struct Case {
    std::string value;
    std::string message;
  } cases[] = {
      {"socks5://p:1080", "Unsupported proxy scheme \"socks5\""},
      {"HTTPS://p", "Unsupported proxy scheme \"https\""},
      {"http://[::1", "Unsupported proxy syntax"},
      {"http://p:99999", "Unsupported proxy syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    testing::ProxyEnvironment environment({{"https_proxy", c.value}});
    auto proxy = ProxyFor(Repository(true));
    ASSERT_FALSE(proxy);
    EXPECT_EQ(proxy.error().Message(), c.message);
  }
}

// The head names the target, not the proxy's own "p" and 1, and leaves out the path /x. Port 443
// is written although it is the default for https, and the IPv6 host gets its brackets back.
TEST(TunnelTest, RequestNamesTheTargetAndTheProxysCredentials) {
  EXPECT_EQ(TunnelRequest({"p", 1, ""}, {true, "repo.example", 8443, "/x"}),
            "CONNECT repo.example:8443 HTTP/1.1\r\nHost: repo.example:8443\r\n\r\n");
  EXPECT_EQ(TunnelRequest({"p", 1, "Basic YTpi"}, {true, "::1", 443, "/"}),
            "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n"
            "Proxy-Authorization: Basic YTpi\r\n\r\n");
}

// The second answer is cut inside the status code and again inside the blank line that ends the
// head, so the unread rest has to carry over between calls. The refusals show that a complete head
// with another status is well formed: Put accepts it and Refusal gives the reason.
TEST(TunnelTest, AnswerIsReadAsItArrives) {
  struct Case {
    std::vector<std::string> pieces;
    bool well_formed;
    std::optional<std::string> refusal;
  } cases[] = {
      {{"HTTP/1.1 200 Connection established\r\n\r\n"}, true, std::nullopt},
      {{"HTTP/1.1 2", "00 OK\r\nVia: p\r", "\n\r\n"}, true, std::nullopt},
      {{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
       true,
       "CONNECT tunnel failed, response 403"},
      {{"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"},
       true,
       "CONNECT tunnel failed, response 407"},
      {{"SSH-2.0-OpenSSH\r\n"}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces.front());
    TunnelAnswer answer;
    bool accepted = true;
    for (const auto& piece : c.pieces) {
      // Asked before each piece, so an answer that counted as complete too early would fail here.
      EXPECT_FALSE(answer.Done());
      accepted = answer.Put(piece);
      // After a refused piece there is no head to go on with.
      if (!accepted) break;
    }
    ASSERT_EQ(accepted, c.well_formed);
    // Bytes that are no HTTP answer carry no status, so Done and Refusal are not asked.
    if (!c.well_formed) continue;
    ASSERT_TRUE(answer.Done());
    EXPECT_EQ(answer.Refusal(), c.refusal);
  }
}

}  // namespace
}  // namespace zarvo::http

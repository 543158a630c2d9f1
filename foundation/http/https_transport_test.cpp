// The service client against the service stand-in over real TLS on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "foundation/http/client.h"
#include "foundation/http/https_transport.h"
#include "foundation/regions/regions.h"
#include "tests/standins/service/standin.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace zarvo::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zarvo::testing::ReadWholeFile;
using zarvo::testing::ServiceStandin;
using zarvo::testing::StandinOptions;
using zarvo::testing::TempDir;
using zarvo::testing::TestCertificates;
using KeyPair = TestCertificates::KeyPair;

// The certificate and key alone decide how a client judges the server. The refusal test also
// passes "1.1" as tls_max, so that a server with a good certificate fails on its protocol.
StandinOptions ServerWith(const KeyPair& pair, std::string tls_max = "") {
  StandinOptions options;
  options.cert = pair.cert;
  options.key = pair.key;
  options.tls_max = std::move(tls_max);
  return options;
}

// Leaves the method as Request sets it, which the error texts show as "Get". Without a context
// argument the request has no deadline, so a test about deadlines or cancelling has to pass its
// own.
Request Get(std::string url, Context context = Context::Background()) {
  Request request;
  request.url = std::move(url);
  request.context = std::move(context);
  return request;
}

// A loopback listener that accepts connections into its backlog and never
// says a word: no TLS handshake, no answer.
class SilentServer {
 public:
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }

 private:
  zarvo::testing::LoopbackListener listener_;
};

// A plain-HTTP loopback server that reads one request's head on each
// connection and answers it with fixed bytes, then closes.
class CannedServer {
 public:
  // The thread starts in the constructor body, once answer_ and listener_ are built. It captures
  // `this`, so the object must stay where it is until the destructor has joined the thread.
  explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      for (;;) {
        // The request head is read before the answer goes out. A negative descriptor is the one
        // way out of this loop, and the destructor depends on it.
        auto [client, head] = listener_.AcceptRequestHead();
        if (client < 0) return;
        (void)!::write(client, answer_.data(), answer_.size());
        ::close(client);
      }
    });
  }
  // The order matters: stopping the listener lets the loop end, and join then returns. Joining
  // first would wait on a thread still accepting, and destroying a thread that was not joined
  // terminates the process.
  ~CannedServer() {
    listener_.StopAccepting();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }

 private:
  // Constant after construction, so the thread can read it without a lock.
  const std::string answer_;
  zarvo::testing::LoopbackListener listener_;
  std::thread thread_;
};

class ServiceClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    TestCertificates certs(dir_->path());
    pinned_ca_ = certs.Authority("pinned-ca");
    other_ca_ = certs.Authority("other-ca");
    server_ = certs.Server(pinned_ca_, "server");
    other_server_ = certs.Server(other_ca_, "other-server");
    // The last argument makes a certificate that has already expired. The pinned authority signs
    // it, so expiry is what a client must object to, not the issuer.
    expired_server_ = certs.Server(pinned_ca_, "expired-server", -1);
    standin_ = std::make_unique<ServiceStandin>(ServerWith(server_));
  }
  static void TearDownTestSuite() {
    standin_.reset();
    dir_.reset();
  }
  void SetUp() override { standin_->Reset(); }

  // ASSERT macros cannot be used in a function that returns a value, so a failure is thrown
  // instead. GoogleTest reports the exception as a failure of the running test, with the error's
  // message.
  static ClientPtr Made(Result<ClientPtr> client) {
    if (!client) throw std::runtime_error(client.error().Message());
    return *client;
  }
  static ClientPtr Client(const std::string& cert_path) {
    return Made(helpers::MakePinnedClient(cert_path));
  }
  // Makes a new client at each call, and so a new connection. A test about reuse, or about a
  // client's state after a failure, has to keep the returned pointer.
  static ClientPtr Pinned() { return Client(pinned_ca_.cert); }

  static inline std::unique_ptr<TempDir> dir_;
  // The cert and key members are file paths inside dir_, not PEM text; tests that need the text
  // read the file.
  static inline KeyPair pinned_ca_, other_ca_, server_, other_server_, expired_server_;
  static inline std::unique_ptr<ServiceStandin> standin_;
};

TEST_F(ServiceClientTest, PostSendsExactlyTheBodyAndTheHeadersGiven) {
  // Large enough that a client might ask for "Expect: 100-continue".
  std::string body = "{\"data\":\"" + std::string(2'000'000, 'x') + "\"}";
  Request request;
  request.method = "POST";
  // The escape in the query has to arrive as written: the log must show "b=%20", not a decoded
  // space.
  request.url = standin_->URL("/betatelemetry?a=1&b=%20");
  // A header with an empty value is still a header, and has to reach the service as an empty field
  // rather than be dropped.
  request.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}};
  request.body = body;
  auto response = Pinned()->Do(request);
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->status_code, 200);
  EXPECT_EQ(response->status, "200 OK");
  EXPECT_EQ(response->body, "{}");
  EXPECT_EQ(response->HeaderValue("content-type"), "application/json");

  // A POST without a body or content type gets neither made up.
  Request empty;
  empty.method = "POST";
  empty.url = standin_->URL("/check-registration");
  ASSERT_TRUE(Pinned()->Do(empty));

  auto log = standin_->Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/betatelemetry");
  EXPECT_EQ(log[0]["query"], "a=1&b=%20");
  EXPECT_EQ(log[0]["body"].get<std::string>(), body);
  // The full header set is compared, so a header the client adds by itself, such as Expect or
  // Accept, fails the test just as a missing one does.
  nlohmann::json expected = {
      {"Host", "127.0.0.1:" + std::to_string(standin_->port())},
      {"Content-Type", "application/json"},
      {"X-Empty", ""},
      {"X-Zarvo-Agent-Version", "2.18.0"},
      {"X-Zarvo-Agent-Environment", "prod"},
      {"X-Zarvo-Agent-Os", "linux"},
      {"X-Zarvo-Agent-Arch", "amd64"},
      {"User-Agent", regions::UserAgent()},
      {"Content-Length", std::to_string(body.size())},
  };
  EXPECT_EQ(log[0]["headers"], expected);
  EXPECT_EQ(log[1]["body"], "");
  EXPECT_EQ(log[1]["headers"]["Content-Length"], "0");
  EXPECT_FALSE(log[1]["headers"].contains("Content-Type"));
}

TEST_F(ServiceClientTest, AgentHeadersReplaceCallerValuesOnTheWire) {
  Request request = Get(standin_->URL("/"));
  // The names are in mixed case on purpose: a caller's "user-agent" must be matched with the
  // client's "User-Agent" without regard to case, or both would be sent.
  request.headers = {{"user-agent", "curl/8.0"},
                     {"X-Zarvo-Agent-Version", "0.0.1"},
                     {"x-zarvo-agent-arch", "arm64"},
                     {"Accept", "application/json"},
                     {"Host", "evil.example"}};
  ASSERT_TRUE(Pinned()->Do(request));
  auto headers = standin_->Requests()[0]["headers"];
  // Repeated fields would show joined by ", ".
  EXPECT_EQ(headers["User-Agent"], regions::UserAgent());
  EXPECT_EQ(headers["X-Zarvo-Agent-Version"], "2.18.0");
  EXPECT_EQ(headers["X-Zarvo-Agent-Arch"], "amd64");
  // Accept is not one of the client's own headers, so the caller's value passes through. This
  // shows that replacement is by name and does not discard the caller's whole list.
  EXPECT_EQ(headers["Accept"], "application/json");
  EXPECT_EQ(headers["Host"], "127.0.0.1:" + std::to_string(standin_->port()));
}

TEST_F(ServiceClientTest, EveryAnswerIsAResponseWithItsStatusText) {
  struct Case {
    nlohmann::json answer;
    int code;
    std::string status;
    std::string body;
  };
  // The reason "Nope" is not the standard phrase for 403, so the expected "403 Nope" shows that
  // the status text is taken from the answer and not from a table of codes.
  const Case cases[] = {
      {{{"status", 503}}, 503, "503 Service Unavailable", ""},
      {{{"status", 403}, {"reason", "Nope"}, {"body", R"({"status":"INVALID_DOMAIN"})"}},
       403,
       "403 Nope",
       R"({"status":"INVALID_DOMAIN"})"},
      // Redirects are answers too: not followed.
      {{{"status", 302}, {"headers", {{"Location", "/elsewhere"}}}}, 302, "302 Found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Clears the script and the log of the case before, so the count of one below belongs to this
    // case. For the 302 it also proves that no second request went to /elsewhere.
    standin_->Reset();
    standin_->Script(
        {{"host", "agent"}, {"method", "GET"}, {"path", "/"}, {"responses", {c.answer}}});
    auto response = Pinned()->Do(Get(standin_->URL("/")));
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->status_code, c.code);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(standin_->Requests().size(), 1u);
  }
}

TEST_F(ServiceClientTest, PinnedClientTrustsEveryCertificateOfItsFile) {
  std::string pinned = ReadWholeFile(pinned_ca_.cert);
  std::string other = ReadWholeFile(other_ca_.cert);
  struct Case {
    std::string name;
    std::string content;
  };
  const Case cases[] = {
      {"the one certificate", pinned},
      {"text after it", pinned + "\nthis is not PEM\n\x01\x02\n"},
      {"text before it and another certificate first", "# roots\n" + other + pinned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = Client(dir_->Write("file.pem", c.content))->Do(Get(standin_->URL("/")));
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->status_code, 200);
  }
}

TEST_F(ServiceClientTest, CertificateFileGetsTheTrustOfTheConfigurationFile) {
  if (!zarvo::testing::RunningAsRoot()) GTEST_SKIP() << "ownership changes need root";
  std::string pinned = ReadWholeFile(pinned_ca_.cert);
  std::string other = ReadWholeFile(other_ca_.cert);
  std::string broken = other;
  // Counts from the end of the BEGIN line and overwrites eight characters within the first line of
  // data. "!" is not a base64 character, so the block keeps its markers and length but cannot be
  // decoded.
  broken.replace(broken.find('\n') + 10, 8, "!!!!!!!!");
  TempDir dir;
  std::string fifo = dir.Join("fifo.pem");
  // Opening a FIFO for reading normally blocks until a writer comes, so the client has to refuse
  // this path without waiting on it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string link = dir.Join("link.pem");
  ASSERT_EQ(::symlink(pinned_ca_.cert.c_str(), link.c_str()), 0);
  // Writes a file with exactly the given owner and mode. The chmod comes last because the umask
  // may have removed write bits at creation, and the group-writable and other-writable cases
  // depend on those bits.
  auto file = [&](const std::string& name, const std::string& content, mode_t mode, uid_t uid,
                  gid_t gid) {
    std::string path = dir.Write(name, content, mode);
    EXPECT_EQ(::chown(path.c_str(), uid, gid), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  struct Case {
    std::string name;
    std::string path;
    std::string refusal;
  };
  // An empty refusal marks a file that must be accepted. Group 80 passes and group 20 does not,
  // although the refusal text speaks of root:root alone.
  const Case cases[] = {
      {"group 80", file("g80.pem", pinned, 0644, 0, 80), ""},
      {"group-writable", file("gw.pem", pinned, 0664, 0, 0),
       "needs stronger permissions: unwritable by non-owners"},
      {"other-writable", file("ow.pem", pinned, 0646, 0, 0),
       "needs stronger permissions: unwritable by non-owners"},
      {"another owner", file("user.pem", pinned, 0644, 1000, 0),
       "needs stronger permissions: owned by root:root"},
      {"another group", file("staff.pem", pinned, 0644, 0, 20),
       "needs stronger permissions: owned by root:root"},
      {"a link", link, "too many levels of symbolic links"},
      {"a FIFO", fifo, "is not a regular file"},
      // A certificate after a damaged block would otherwise be dropped unseen.
      {"a damaged block first", file("broken.pem", broken + pinned, 0644, 0, 0),
       "unable to parse certificate: a PEM block does not parse"},
      {"an unfinished block last",
       file("tail.pem", pinned + "-----BEGIN CERTIFICATE-----\nAAAA\n", 0644, 0, 0),
       "unable to parse certificate: a PEM block does not parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusal has to come from making the client, before a request exists: no case here
    // contacts a server.
    auto client = helpers::MakePinnedClient(c.path);
    if (c.refusal.empty()) {
      ASSERT_TRUE(client) << client.error().Message();
      continue;
    }
    ASSERT_FALSE(client);
    EXPECT_THAT(client.error().Message(), HasSubstr(c.refusal));
  }
}

// Each server or URL is wrong in one respect, so the reason in the message shows which check
// refused it.
TEST_F(ServiceClientTest, RefusesServersThatThePinnedCertificatesDoNotVouchFor) {
  ServiceStandin other(ServerWith(other_server_));
  ServiceStandin expired(ServerWith(expired_server_));
  ServiceStandin old_tls(ServerWith(server_, "1.1"));
  struct Case {
    std::string name;
    ClientPtr client;
    std::string url;
    std::string reason;
  };
  const Case cases[] = {
      {"another authority", Pinned(), other.URL("/"), "certificate"},
      {"expired", Pinned(), expired.URL("/"), "expired"},
      {"another host name", Pinned(), "https://localhost:" + std::to_string(standin_->port()) + "/",
       "localhost"},
      {"TLS 1.1 only", Pinned(), old_tls.URL("/"), "version"},
      // The system store does not know the test authority either.
      {"system trust", Made(helpers::MakeSystemTrustClient()), standin_->URL("/"), "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = c.client->Do(Get(c.url));
    ASSERT_FALSE(response) << "answered " << response->status;
    EXPECT_THAT(response.error().Message(), StartsWith("Get \"" + c.url + "\": "));
    EXPECT_THAT(response.error().Message(), HasSubstr(c.reason));
    // A failed handshake must not look like a timeout to callers that test for
    // ErrDeadlineExceeded.
    EXPECT_FALSE(response.error().Is(ErrDeadlineExceeded));
  }
  // Nothing reached an application: refused during the handshake.
  EXPECT_TRUE(other.Requests().empty());
  EXPECT_TRUE(expired.Requests().empty());
  EXPECT_TRUE(old_tls.Requests().empty());
  EXPECT_TRUE(standin_->Requests().empty());
}

// Scripts, logs and people know libcurl's wording of the common failures:
// the transport keeps it.
TEST_F(ServiceClientTest, TransportFailuresReadAsLibcurlWroteThem) {
  ServiceStandin other(ServerWith(other_server_));
  ServiceStandin expired(ServerWith(expired_server_));
  standin_->Script(
      {{"host", "agent"}, {"method", "GET"}, {"path", "/drop"}, {"responses", {{{"drop", true}}}}});
  // A port that nobody listens on.
  int closed_port = 0;
  {
    // The listener lives for this block alone. When it ends the port is released, and its number
    // is left over as an address that refuses connections.
    SilentServer listener;
    // Cutting off the prefix leaves text such as "45123/", and stoi stops at the slash, giving
    // 45123.
    closed_port = std::stoi(listener.URL().substr(std::string("https://127.0.0.1:").size()));
  }
  const std::string closed = "https://127.0.0.1:" + std::to_string(closed_port) + "/";
  const std::string renamed = "https://localhost:" + std::to_string(standin_->port()) + "/";
  struct Case {
    std::string url;
    std::string reason;  // the text after the prefix starts with this
  };
  // The reason for the closed port stops at "after " because the number of milliseconds that
  // follows differs from run to run.
  const Case cases[] = {
      {other.URL("/"), "SSL certificate problem: unable to get local issuer certificate"},
      {expired.URL("/"), "SSL certificate problem: certificate has expired"},
      {renamed,
       "SSL: no alternative certificate subject name matches target host name 'localhost'"},
      {closed, "Failed to connect to 127.0.0.1 port " + std::to_string(closed_port) + " after "},
      {standin_->URL("/drop"), "Empty reply from server"},
      // Reserved: no resolver knows a name under "invalid".
      {"https://agent.zarvo.invalid/", "Could not resolve host: agent.zarvo.invalid"},
  };
  auto client = Pinned();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = client->Do(Get(c.url));
    ASSERT_FALSE(response) << "answered " << response->status;
    EXPECT_THAT(response.error().Message(), StartsWith("Get \"" + c.url + "\": " + c.reason));
  }
  // Asks again to check the end of the same message. The loop compared the part before the elapsed
  // time, this compares the part after it.
  auto refused = client->Do(Get(closed));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), ::testing::EndsWith(" ms: Couldn't connect to server"));
}

// The final answer is the one returned: interim answers are skipped, folded
// header lines joined, trailers left out of the headers.
TEST_F(ServiceClientTest, AnswersAreReadAsHTTPOneOneFramesThem) {
  zarvo::testing::Watchdog bound(10s);
  struct Case {
    const char* name;
    std::string answer;
    std::string status;
    std::vector<Header> headers;
    std::string body;
  };
  // In the first case the 100 and 102 answers vanish along with X-Early, chunks of 3 and 2 bytes
  // join to "abcde", and X-Trailer is not among the two expected headers. In the second no length
  // is given, so the close ends the body, and the status is "404" without the trailing space.
  const Case cases[] = {
      {"interim answers, folding, chunks and a trailer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX-Early: 1\r\n\r\n"
       "HTTP/1.1 200 OK\r\nX-Folded: one\r\n  two\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: late\r\n\r\n",
       "200 OK",
       {{"X-Folded", "one two"}, {"Transfer-Encoding", "chunked"}},
       "abcde"},
      {"no reason phrase, body to the end of the connection",
       "HTTP/1.1 404 \r\nConnection: close\r\n\r\nnot here",
       "404",
       {{"Connection", "close"}},
       "not here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.answer);
    auto response = Pinned()->Do(Get(server.URL()));
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->status, c.status);
    // Catches an extra header, such as one from an interim answer or a trailer, and keeps the
    // indexing below within both lists.
    ASSERT_EQ(response->headers.size(), c.headers.size());
    for (size_t i = 0; i < c.headers.size(); ++i) {
      EXPECT_EQ(response->headers[i].name, c.headers[i].name);
      EXPECT_EQ(response->headers[i].value, c.headers[i].value);
    }
    EXPECT_EQ(response->body, c.body);
  }
}

TEST_F(ServiceClientTest, DeadlineEndsARequestThatGetsNoAnswer) {
  zarvo::testing::Watchdog bound(10s);
  standin_->Script(
      {{"host", "agent"}, {"method", "GET"}, {"path", "/hang"}, {"responses", {{{"hang", true}}}}});
  SilentServer silent;
  auto client = Pinned();
  // The two URLs stall at different stages: the first after the request was sent, the second
  // during the TLS handshake. The deadline has to cover both.
  for (const std::string& url : {standin_->URL("/hang"), silent.URL()}) {
    SCOPED_TRACE(url);
    auto [context, cancel] = Context::WithTimeout(Context::Background(), 300ms);
    auto begin = std::chrono::steady_clock::now();
    auto response = client->Do(Get(url, context));
    auto elapsed = std::chrono::steady_clock::now() - begin;
    cancel();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().Message(), "Get \"" + url + "\": context deadline exceeded");
    EXPECT_TRUE(response.error().Is(ErrDeadlineExceeded));
    // The timeout starts running before `begin` is read, so the measured time can fall slightly
    // short of 300 ms.
    EXPECT_GE(elapsed, 250ms);
    // Far below the default low-speed window of 60 seconds, so it must be the deadline that ended
    // the request.
    EXPECT_LT(elapsed, 5s);
  }
  // The hanging request did arrive, and the client still works afterwards.
  EXPECT_EQ(standin_->Requests().size(), 1u);
  auto after = client->Do(Get(standin_->URL("/")));
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->status_code, 200);
}

TEST_F(ServiceClientTest, AnswersBeyondTheBodyLimitAreRefused) {
  zarvo::testing::Watchdog bound(30s);
  // Twice the default limit: 2 * 1048576 = 2097152 bytes.
  const std::string big(2 * kMaxResponseBodyBytes, 'x');
  standin_->Script({{"host", "agent"},
                    {"method", "GET"},
                    {"path", "/big"},
                    {"responses", {{{"status", 200}, {"body", big}}}}});
  auto client = Pinned();
  auto refused = client->Do(Get(standin_->URL("/big")));
  ASSERT_FALSE(refused) << "read " << refused->body.size() << " bytes";
  EXPECT_EQ(refused.error().Message(),
            "Get \"" + standin_->URL("/big") + "\": response body larger than 1048576 bytes");
  // A caller that expects a large answer raises the limit for its request.
  Request large = Get(standin_->URL("/big"));
  // The limit belongs to the request, not the client: the same client that just refused this body
  // accepts it at 4194304 bytes.
  large.max_body_bytes = 4 * kMaxResponseBodyBytes;
  auto accepted = client->Do(large);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->body.size(), big.size());
}

TEST_F(ServiceClientTest, SilentPeerIsDroppedByTheLowSpeedLimitWithoutADeadline) {
  zarvo::testing::Watchdog bound(20s);
  standin_->Script(
      {{"host", "agent"}, {"method", "GET"}, {"path", "/hang"}, {"responses", {{{"hang", true}}}}});
  // Builds the transport directly, because MakePinnedClient takes just a path and the test needs a
  // shorter window than the default.
  TLSSettings settings;
  settings.pinned_roots_pem = *parsePinnedCertificates(ReadWholeFile(pinned_ca_.cert));
  // With the default of 1 byte per second, a window of one second asks for 1 * 1 = 1 byte, so a
  // silent peer falls below the limit after about a second.
  settings.low_speed_window = 1s;
  auto transport = newHTTPSTransport(settings);
  ASSERT_TRUE(transport);
  auto begin = std::chrono::steady_clock::now();
  // The request carries no deadline, so the low-speed limit is what has to end it.
  auto response = (*transport)->Do(Get(standin_->URL("/hang")));
  auto elapsed = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().Message(), HasSubstr("too slow"));
  EXPECT_FALSE(response.error().Is(ErrDeadlineExceeded));
  EXPECT_LT(elapsed, 10s);
}

TEST_F(ServiceClientTest, CancelFromAnotherThreadEndsTheRequest) {
  zarvo::testing::Watchdog bound(10s);
  standin_->Script({{"host", "agent"},
                    {"method", "POST"},
                    {"path", "/check-registration"},
                    {"responses", {{{"hang", true}}}}});
  auto [context, cancel] = Context::WithCancel(Context::Background());
  // Cancels once the service holds the request.
  std::thread canceller([this, cancel = cancel] {
    // Waiting for the logged request makes the cancel arrive while the client waits for an answer.
    // An earlier cancel would test the case of a context that ended before sending.
    zarvo::testing::PollUntil([this] { return !standin_->Requests().empty(); });
    cancel();
  });
  Request request = Get(standin_->URL("/check-registration"), context);
  request.method = "POST";
  auto response = Pinned()->Do(request);
  // Joined before the first ASSERT, which returns from the test on failure; leaving with a
  // joinable thread would terminate the process.
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Message(), "Post \"" + request.url + "\": context canceled");
  EXPECT_TRUE(response.error().Is(ErrCanceled));
}

TEST_F(ServiceClientTest, EndedContextSendsNothing) {
  auto [context, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before Do is called, so the client has to check the context before it sends; the
  // empty log below confirms it.
  cancel();
  auto response = Pinned()->Do(Get(standin_->URL("/"), context));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().Is(ErrCanceled));
  EXPECT_TRUE(standin_->Requests().empty());
}

TEST_F(ServiceClientTest, DroppedConnectionIsATransportError) {
  standin_->Script(
      {{"host", "agent"}, {"method", "GET"}, {"path", "/"}, {"responses", {{{"drop", true}}}}});
  auto response = Pinned()->Do(Get(standin_->URL("/")));
  ASSERT_FALSE(response) << "answered " << response->status;
  EXPECT_THAT(response.error().Message(), StartsWith("Get \"" + standin_->URL("/") + "\": "));
}

TEST_F(ServiceClientTest, ABodyThatBreaksOffCarriesTheStatusOfItsAnswer) {
  zarvo::testing::Watchdog bound(30s);
  struct Case {
    const char* name;
    nlohmann::json answer;
    std::optional<int> status;  // nothing: no answer came at all
    bool deadline = false;
  };
  // A status is expected wherever the head of the answer arrived, even if the body was cut after 3
  // bytes, grew too large or stalled. The chunked case announces no length, so its size shows only
  // while reading, and its 404 shows that the status is the answer's own.
  const Case cases[] = {
      {"cut", {{"status", 200}, {"body", "{\"isEnrolled\": true}"}, {"cut_after", 3}}, 200},
      {"too large", {{"status", 200}, {"body_size", 2 * kMaxResponseBodyBytes}}, 200},
      {"too large, chunked",
       {{"status", 404}, {"body_size", 2 * kMaxResponseBodyBytes}, {"chunked", true}},
       404},
      {"dropped", {{"drop", true}}, std::nullopt},
      // The deadline ends these: the error keeps its identity.
      {"stalled after the head",
       {{"status", 200}, {"body", "{}"}, {"stall_after_headers", true}},
       200,
       true},
      {"no answer", {{"hang", true}}, std::nullopt, true},
  };
  auto client = Pinned();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->Script({{"host", "agent"},
                      {"method", "GET"},
                      {"path", "/doctor"},
                      {"responses", nlohmann::json::array({c.answer})}});
    // The 20 seconds are a backstop for cases that must fail for another reason; the 300 ms are
    // meant to run out.
    auto [context, cancel] = Context::WithTimeout(Context::Background(), c.deadline ? 300ms : 20s);
    auto response = client->Do(Get(standin_->URL("/doctor"), context));
    cancel();
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error().Message(),
                StartsWith("Get \"" + standin_->URL("/doctor") + "\": "));
    EXPECT_EQ(response.error().Is(ErrDeadlineExceeded), c.deadline);
    const auto* body = response.error().As<BodyReadFailure>();
    // BodyReadFailure has to be present exactly when a status is expected. Since this ASSERT ties
    // the two together, the block below can read *c.status.
    ASSERT_EQ(body != nullptr, c.status.has_value());
    if (body != nullptr) {
      EXPECT_EQ(body->status_code, *c.status);
      EXPECT_THAT(body->status, StartsWith(std::to_string(*c.status) + " "));
    }
  }
}

TEST_F(ServiceClientTest, TransportErrorsShowTheQueryValuesMasked) {
  zarvo::testing::Watchdog bound(20s);
  standin_->Script({{"host", "agent"},
                    {"method", "GET"},
                    {"path", "/doctor"},
                    {"responses", {{{"drop", true}}}}});
  SilentServer silent;
  // Masking keeps the last four characters of each value: the 20 characters of the key become 16
  // stars and "4711", and "linux" becomes "*inux". The names stay readable.
  const std::string query = "?node_key=SECRET-NODE-KEY-4711&os=linux";
  auto client = Pinned();
  auto dropped = client->Do(Get(standin_->URL("/doctor") + query));
  auto [context, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  auto silent_failure = client->Do(Get(silent.URL() + query, context));
  cancel();
  // A dropped connection and a passed deadline fail in different ways, and both messages have to
  // mask the URL.
  for (const auto* response : {&dropped, &silent_failure}) {
    ASSERT_FALSE(*response);
    const std::string text = response->error().Message();
    EXPECT_THAT(text, HasSubstr("?node_key=****************4711&os=*inux\": ")) << text;
    EXPECT_THAT(text, ::testing::Not(HasSubstr("SECRET"))) << text;
  }
  EXPECT_TRUE(silent_failure.error().Is(ErrDeadlineExceeded));
}

TEST_F(ServiceClientTest, HeaderValuesThatWouldEndTheLineAreRefused) {
  Request request = Get(standin_->URL("/"));
  // Written out unchanged, this value would end its line and add X-Injected as a header of its
  // own.
  request.headers = {{"X-Note", "a\r\nX-Injected: 1"}};
  auto response = Pinned()->Do(request);
  ASSERT_FALSE(response);
  // The message names the field but leaves out its value.
  EXPECT_EQ(response.error().Message(),
            "Get \"" + request.url + "\": invalid header field value for \"X-Note\"");
  EXPECT_TRUE(standin_->Requests().empty());
}

TEST_F(ServiceClientTest, OneClientReusesItsConnection) {
  auto first = Pinned();
  ASSERT_TRUE(first->Do(Get(standin_->URL("/"))));
  ASSERT_TRUE(first->Do(Get(standin_->URL("/target"))));
  // Each MakePinnedClient call makes a client with connections of its own.
  ASSERT_TRUE(Pinned()->Do(Get(standin_->URL("/"))));
  auto log = standin_->Requests();
  ASSERT_EQ(log.size(), 3u);
  // The log's "connection" entry tells connections apart: equal for two requests of one client,
  // different for a client made anew.
  EXPECT_EQ(log[0]["connection"], log[1]["connection"]);
  EXPECT_NE(log[1]["connection"], log[2]["connection"]);
}

// The subject-name hash under which OpenSSL looks a certificate up in a directory.
std::string SubjectHash(const std::string& cert_path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(cert_path.c_str(), "r"), std::fclose);
  X509* cert = PEM_read_X509(file.get(), nullptr, nullptr, nullptr);
  char text[16];
  // OpenSSL looks in a certificate directory for a file named by eight hex digits with leading
  // zeros, then a dot and a number, so the padding is part of the name.
  std::snprintf(text, sizeof text, "%08lx", X509_subject_name_hash(cert));
  X509_free(cert);
  return text;
}

// With the system's store holding another authority, in a private mount
// namespace: the system-trust client accepts its server, the pinned client
// does not, however OpenSSL's store defaults are set.
TEST_F(ServiceClientTest, PinnedClientIgnoresTheSystemStore) {
  if (!zarvo::testing::RunningAsRoot()) GTEST_SKIP() << "needs root for a mount namespace";
  ServiceStandin other(ServerWith(other_server_));
  std::string store = dir_->Join("store");
  std::string other_ca = ReadWholeFile(other_ca_.cert);
  // The authority is stored both as a bundle file and under its hash name, so it is found whether
  // the store is read as one file or searched as a directory.
  dir_->Write("store/ca-certificates.crt", other_ca);
  dir_->Write("store/" + SubjectHash(other_ca_.cert) + ".0", other_ca);
  const std::string url = other.URL("/");

  // The mounts are made in a child process so that the test process keeps its own view of
  // /etc/ssl/certs. The child leaves through _exit, which skips destructors and exit handlers, so
  // it does not tear down what it shares with the parent.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The three steps depend on their order: a new mount namespace, then private propagation for
    // the whole tree, then the bind mount. Where "/" is a shared mount, leaving out the second
    // step would let the bind mount spread back to the host.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(store.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(10);
    }
    // Both clients are made after the mount, so that whatever they load from the system's store
    // comes from the replaced one.
    auto system = helpers::MakeSystemTrustClient();
    auto pinned = helpers::MakePinnedClient(pinned_ca_.cert);
    if (!system || !pinned) ::_exit(11);
    // Has to succeed first: it proves that the replaced store is in use. Without that, the pinned
    // client's refusal on the next line would show nothing.
    if (!(*system)->Do(Get(url))) ::_exit(12);
    if ((*pinned)->Do(Get(url))) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so this is checked before WEXITSTATUS is used.
  ASSERT_TRUE(WIFEXITED(status));
  // Indexed by the child's exit code. The codes start at 10, so the ten entries before that are
  // blank.
  const char* outcomes[] = {"",
                            "",
                            "",
                            "",
                            "",
                            "",
                            "",
                            "",
                            "",
                            "",
                            "could not replace the system store",
                            "could not make the clients",
                            "system-trust client refused the store's server",
                            "pinned client trusted the system store"};
  // The min keeps a code above 13 within the 14 entries of the table.
  EXPECT_EQ(WEXITSTATUS(status), 0) << outcomes[std::min(WEXITSTATUS(status), 13)];
}

}  // namespace
}  // namespace zarvo::http

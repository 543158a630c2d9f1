#include "foundation/osquery/daemon_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "tests/standins/osqueryd/standin_harness.h"
#include "tests/support/poll.h"
#include "tests/support/watchdog.h"

namespace zarvo::osquery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DaemonClientTest : public zarvo::testing::StandinDaemonTest {
 protected:
  // Records a failed opening as a test failure and returns null, so callers assert on the pointer
  // before using it. The default of 2 s leaves ample room above the 200 ms that pass before the
  // first look at the socket path.
  std::unique_ptr<DaemonClient> OpenClient(std::chrono::milliseconds timeout = 2s) {
    auto client = DaemonClient::Open(socket_, timeout);
    EXPECT_TRUE(client) << client.error().Message();
    return client ? std::move(*client) : nullptr;
  }
};

TEST_F(DaemonClientTest, OpenGivesUpWhenTheSocketNeverAppears) {
  struct Case {
    std::chrono::milliseconds timeout;
    bool daemon_running;
    const char* cause;
  };
  // The first look comes only after 200 ms: a shorter time-out fails even
  // with the daemon listening.
  const Case cases[] = {
      {300ms, false, "timed out after 300ms"},
      {100ms, true, "timed out after 100ms"},
  };
  Script("{}");
  // The order of the cases matters: nothing in the loop stops the daemon again, so the case
  // without one has to run first.
  for (const Case& c : cases) {
    if (c.daemon_running) {
      ASSERT_TRUE(daemon_.Start());
    }
    auto start = Clock::now();
    auto client = DaemonClient::Open(socket_, c.timeout);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Message(),
              "waiting for unix socket to be available: " + socket_ + ": " + c.cause);
    // The failure must not come early either: with a daemon already listening, the 100 ms case
    // still waits out its whole time-out.
    EXPECT_GE(Clock::now() - start, c.timeout);
  }
}

TEST_F(DaemonClientTest, OpenConnectsOnceTheSocketAppearsDuringTheWait) {
  Script(R"({"queries": {"select 1;": {"rows": [{"1": "1"}]}}})");
  // The daemon starts after about 300 ms, when the look at 200 ms has already missed the socket.
  // Opening therefore succeeds only if the client keeps looking, and the 5 s time-out leaves room
  // for a slow start.
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(300ms);
    return daemon_.Start();
  });
  auto client = DaemonClient::Open(socket_, 5s);
  ASSERT_TRUE(later.get());
  ASSERT_TRUE(client) << client.error().Message();
  auto rows = (*client)->Query("select 1;");
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(*rows, (std::vector<Row>{{{"1", "1"}}}));
}

TEST_F(DaemonClientTest, SocketLeftByADeadDaemonFailsToConnect) {
  Script("{}");
  ASSERT_TRUE(daemon_.Start());
  // Killing the daemon leaves its socket file behind. The wait for the path then succeeds at the
  // first look, within the 300 ms time-out, and the failure has to come from connecting, hence the
  // other message prefix.
  daemon_.Kill();
  auto client = DaemonClient::Open(socket_, 300ms);
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().Message().starts_with("opening socket transport: "))
      << client.error().Message();
}

TEST_F(DaemonClientTest, QueryAnswersAndFailures) {
  Script(R"({"queries": {
    "select uuid from osquery_info;": {"rows": [{"uuid": "U-1"}, {"uuid": "U-2"}]},
    "select bad;": {"status": {"code": 1, "message": "no such column: bad"}},
    "select nothing;": {"status": null, "rows": [{"uuid": "unseen"}]}}})");
  ASSERT_TRUE(daemon_.Start());
  auto client = OpenClient();
  ASSERT_TRUE(client);

  struct Case {
    const char* sql;
    std::vector<Row> rows;  // when it succeeds
    const char* error;      // nullptr = succeeds
  };
  const Case cases[] = {
      {"select uuid from osquery_info;", {{{"uuid", "U-1"}}, {{"uuid", "U-2"}}}, nullptr},
      {"select bad;", {}, "query returned error: no such column: bad"},
      {"select nothing;", {}, "query returned nil status"},
      {"select * from missing;", {}, "query returned error: no such table: missing"},
  };
  for (const Case& c : cases) {
    auto rows = client->Query(c.sql);
    if (c.error == nullptr) {
      ASSERT_TRUE(rows) << c.sql << ": " << rows.error().Message();
      EXPECT_EQ(*rows, c.rows) << c.sql;
    } else {
      ASSERT_FALSE(rows) << c.sql;
      EXPECT_EQ(rows.error().Message(), c.error) << c.sql;
    }
  }

  // The raw answer keeps what Query refuses: an error status with its
  // message, and the absence of any status.
  auto bad = client->QueryRaw("select bad;");
  ASSERT_TRUE(bad);
  ASSERT_TRUE(bad->status);
  EXPECT_EQ(bad->status->code, 1);
  auto nothing = client->QueryRaw("select nothing;");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->status);
  // The rows that came without a status are still handed over here, whereas Query above refused
  // the same answer.
  EXPECT_EQ(nothing->rows, (std::vector<Row>{{{"uuid", "unseen"}}}));
}

TEST_F(DaemonClientTest, TimedOutClientIsClosedAndNeverReadsTheLateAnswer) {
  Script(R"({"queries": {
    "select slow;": {"delay_ms": 700, "rows": [{"v": "late"}]},
    "select fast;": {"rows": [{"v": "fast"}]}}})");
  ASSERT_TRUE(daemon_.Start());
  // The time-out of 300 ms lies above the 200 ms before the first look, so opening works, and
  // below the 700 ms delay of the slow query, so that query fails.
  auto client = OpenClient(300ms);
  ASSERT_TRUE(client);

  auto slow = client->Query("select slow;");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Message().starts_with("transport error in query: "))
      << slow.error().Message();
  EXPECT_FALSE(client->IsOpen());

  // By now the late answer has been sent; a reused connection would take it
  // for the answer to the next query.
  std::this_thread::sleep_for(600ms);
  // About 900 ms have passed since the slow query was sent (300 ms of time-out and 600 ms of
  // sleep), which is past its 700 ms delay.
  auto fast = client->Query("select fast;");
  ASSERT_FALSE(fast) << "answered with " << (*fast)[0]["v"];
  EXPECT_EQ(fast.error().Message(), "transport error in query: client is closed");
  // The daemon's log shows that the second query was refused inside the client and was not sent at
  // all.
  EXPECT_EQ(zarvo::testing::LogLinesWith(log_, "sql", "select fast;").size(), 0u);
}

TEST_F(DaemonClientTest, DaemonThatVanishesGivesTransportErrors) {
  Script("{}");
  ASSERT_TRUE(daemon_.Start());
  auto client = OpenClient();
  ASSERT_TRUE(client);
  daemon_.Stop();
  // The first call after the daemon's end meets the broken connection, and its cause may vary, so
  // only the prefix is compared. That failure closes the client, which is why the ping below has
  // one exact message.
  auto rows = client->Query("select 1;");
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().Message().starts_with("transport error in query: "))
      << rows.error().Message();
  auto pong = client->Ping();
  ASSERT_FALSE(pong);
  EXPECT_EQ(pong.error().Message(), "transport error in ping: client is closed");
}

TEST_F(DaemonClientTest, PingReportsTheDaemonsStatus) {
  Script("{}");
  ASSERT_TRUE(daemon_.Start());
  // This time-out also limits the hanging ping at the end of the test, which would otherwise hold
  // it for the default 2 s.
  auto client = OpenClient(500ms);
  ASSERT_TRUE(client);
  auto pong = client->Ping();
  ASSERT_TRUE(pong) << pong.error().Message();
  EXPECT_EQ(pong->code, 0);
  EXPECT_EQ(pong->message, "pong");

  // A failing status is an answer, not a transport error.
  Script(R"({"ping": {"code": 1, "message": "going away"}})");
  pong = client->Ping();
  ASSERT_TRUE(pong) << pong.error().Message();
  EXPECT_EQ(pong->code, 1);
  EXPECT_EQ(pong->message, "going away");

  // A ping without an answer runs into the read time-out and so counts as a transport error,
  // unlike the failing status before it.
  Script(R"({"ping": {"hang": true}})");
  pong = client->Ping();
  ASSERT_FALSE(pong);
  EXPECT_TRUE(pong.error().Message().starts_with("transport error in ping: "));
}

TEST_F(DaemonClientTest, RegistrationRoundTrip) {
  Script("{}");
  ASSERT_TRUE(daemon_.Start());
  auto client = OpenClient();
  ASSERT_TRUE(client);
  ExtensionRegistry registry = {
      {"table",
       {{"zarvo_version_info",
         {{{"id", "column"}, {"name", "version"}, {"type", "TEXT"}, {"op", "0"}}}}}}};
  auto registered = client->RegisterExtension({"zarvo_extensions", "", "", ""}, registry);
  ASSERT_TRUE(registered) << registered.error().Message();
  EXPECT_EQ(registered->code, 0);
  EXPECT_EQ(registered->message, "OK");
  // The daemon picks the identifier, so the test checks its range and then uses the returned value
  // for the lookup and the removal.
  EXPECT_GE(registered->uuid, 1);
  EXPECT_LE(registered->uuid, 65535);

  auto listed = client->Extensions();
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(registered->uuid).name, "zarvo_extensions");

  auto gone = client->DeregisterExtension(registered->uuid);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->code, 0);
  // Removing the same identifier twice is answered with code 1. The call itself succeeds, so
  // callers have to look at the code as well as at the result.
  gone = client->DeregisterExtension(registered->uuid);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->code, 1);
  EXPECT_EQ(gone->message, "No extension UUID found");
}

TEST_F(DaemonClientTest, ACallWaitsAtMost200msForTheClient) {
  Script(R"({"queries": {"select slow;": {"delay_ms": 800, "rows": []}}})");
  ASSERT_TRUE(daemon_.Start());
  auto client = OpenClient(3s);
  ASSERT_TRUE(client);
  // The query holds the client for about 800 ms, well within the 3 s time-out, so it finishes
  // normally while the ping competes for the client.
  auto slow = std::async(std::launch::async, [&] { return client->Query("select slow;"); });
  // The ping goes out while the daemon holds the slow query.
  ASSERT_TRUE(zarvo::testing::PollUntil(
      [&] { return !zarvo::testing::LogLinesWith(log_, "call", "query").empty(); }));
  auto start = Clock::now();
  auto pong = client->Ping();
  auto waited = Clock::now() - start;
  ASSERT_FALSE(pong);
  EXPECT_EQ(pong.error().Message(), "timeout after 200ms");
  EXPECT_GE(waited, 200ms);
  // A ping that waited for the slow query to finish would take close to 800 ms; the bound tells
  // that apart from giving up after 200 ms.
  EXPECT_LT(waited, 700ms);
  auto rows = slow.get();
  EXPECT_TRUE(rows) << rows.error().Message();
  // Failing to get the client is not a transport failure: nothing was sent for the ping, so the
  // connection stays in step and open.
  EXPECT_TRUE(client->IsOpen());
}

// A peer on a Unix socket that answers the first request with fixed bytes
// and then keeps the connection open.
class RawPeer {
 public:
  // Binds and listens before the thread starts, so a client can connect as soon as the constructor
  // returns. The thread starts in the constructor's body, when all members exist, including the
  // mutex and the condition declared after it.
  RawPeer(const std::string& path, std::string answer) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    thread_ = std::thread([this, answer = std::move(answer)] {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // Accepting fails when the destructor shuts the listener down before any client came; the
      // thread then ends and can be joined.
      if (connection < 0) return;
      char request[4096];
      if (::read(connection, request, sizeof request) >= 0) {
        // A client that gave up before the answer is its own test's finding.
        [[maybe_unused]] ssize_t sent = ::write(connection, answer.data(), answer.size());
      }
      // Holding the connection open keeps the client from seeing an end of stream after the short
      // answer.
      std::unique_lock lock(mutex_);
      done_cv_.wait(lock, [this] { return done_; });
      ::close(connection);
    });
  }
  // The flag releases a thread that holds a connection, and the shutdown wakes one that is still
  // accepting. The listener is closed after the join, so its descriptor cannot be reused while the
  // thread may still use it.
  ~RawPeer() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

 private:
  int listener_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

// Puts the most significant byte first, as Thrift's binary protocol does: 5 becomes the bytes 0,
// 0, 0, 5. The braces build the string from four characters, so zero bytes are kept.
std::string BigEndian32(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

TEST_F(DaemonClientTest, AnswersAnnouncingHugeSizesFailTheCallOnly) {
  zarvo::testing::Watchdog bound(20s);
  // A valid start of a reply: protocol version and message type, the length 5 and the name
  // "query", then sequence number 0. The second case needs it to get as far as the announced list.
  const std::string reply_header =
      BigEndian32(0x80010002) + BigEndian32(5) + "query" + BigEndian32(0);
  struct Case {
    std::string name;
    std::string answer;
  };
  // Field numbers contain zero bytes, so those strings are built with an explicit length; as plain
  // literals they would end at the first zero.
  const Case cases[] = {
      {"a method name of 2^31-1 bytes", BigEndian32(0x80010002) + BigEndian32(0x7fffffff) + "q"},
      // success (struct, field 0) -> response (list, field 2) of 2^31-1 maps
      {"a list of 2^31-1 rows", reply_header + "\x0c" + std::string("\x00\x00", 2) + "\x0f" +
                                    std::string("\x00\x02", 2) + "\x0d" + BigEndian32(0x7fffffff)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.Join("raw.em");
    ::unlink(path.c_str());
    // The path was unlinked first because the previous peer leaves its socket file behind, and
    // binding to an existing path fails.
    RawPeer peer(path, c.answer);
    auto client = DaemonClient::Open(path, 2s);
    ASSERT_TRUE(client) << client.error().Message();
    auto response = (*client)->QueryRaw("select 1;");
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().Message().starts_with("transport error in query: "))
        << response.error().Message();
    EXPECT_FALSE((*client)->IsOpen());
  }
}

TEST_F(DaemonClientTest, TrustedOpenNeedsTheOwnerOnTheFileAndOnTheOtherEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a socket's owner needs root";
  Script(R"({"queries": {"select 1;": {"rows": [{"1": "1"}]}}})");
  ASSERT_TRUE(daemon_.Start());
  const uid_t other = 12345;
  std::string link = dir_.Join("link.em");
  ASSERT_EQ(::symlink(socket_.c_str(), link.c_str()), 0);
  struct Case {
    std::string name;
    std::string path;
    uid_t file_owner;
    uid_t trusted;
    std::string refusal;  // empty: trusted
  };
  // In the third case the file's owner matches the trusted one, so the refusal has to come from
  // the process at the other end, which runs as root. The link case names a path whose target
  // would pass.
  const Case cases[] = {
      {"root's socket served by root", socket_, 0, 0, ""},
      {"socket file of another user", socket_, other, 0,
       "untrusted osquery socket " + socket_ + ": owned by uid 12345"},
      {"served by someone else than the owner", socket_, other, other,
       "untrusted osquery socket " + socket_ + ": served by uid 0"},
      {"a link to the socket", link, 0, 0, "untrusted osquery socket " + link + ": not a socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one socket file, so its owner is set anew for each; the link case gets root
    // back and is refused for being a link alone.
    ASSERT_EQ(::chown(socket_.c_str(), c.file_owner, 0), 0);
    auto client = DaemonClient::OpenTrusted(c.path, 2s, c.trusted);
    if (c.refusal.empty()) {
      ASSERT_TRUE(client) << client.error().Message();
      EXPECT_TRUE((*client)->Query("select 1;"));
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().Message(), c.refusal);
    }
  }
  // Covers the refused openings too: a connection made before the refusal must not be left open.
  EXPECT_TRUE(AllConnectionsClosed());
}

TEST(DurationTextTest, ShowsDurationsTheWayMessagesDo) {
  const std::pair<std::chrono::milliseconds, const char*> cases[] = {
      {200ms, "200ms"}, {10s, "10s"}, {1500ms, "1.5s"}, {0ms, "0s"}, {1001ms, "1.001s"}};
  // Whole and fractional seconds drop trailing zeros, so 1500 ms shows as 1.5s while 1001 ms keeps
  // all three decimals. Zero is shown in seconds.
  for (const auto& [duration, text] : cases) EXPECT_EQ(DurationText(duration), text);
}

}  // namespace
}  // namespace zarvo::osquery

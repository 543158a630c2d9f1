#include "extension/server/extension_server.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "osquery_api/Extension.h"
#include "tests/standins/osqueryd/standin_harness.h"
#include "tests/support/poll.h"

namespace zarvo::extension {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace api = zarvo::osquery::api;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;

// A connection to the extension's own socket, as the daemon makes them.
struct ExtensionConnection {
  explicit ExtensionConnection(const std::string& path)
      : socket(std::make_shared<TSocket>(path)),
        transport(std::make_shared<TBufferedTransport>(socket)),
        client(std::make_shared<TBinaryProtocol>(transport)) {
    // A server that never answers makes the client throw after five seconds instead of hanging the
    // test.
    socket->setRecvTimeout(5000);
    transport->open();
  }
  // Members are initialized in this order, and each is built from the one before it, so they can't
  // be rearranged.
  std::shared_ptr<TSocket> socket;
  std::shared_ptr<TBufferedTransport> transport;
  api::ExtensionClient client;
};

// Tables whose generators show what reached them.
std::vector<TablePlugin> TestTables() {
  return {
      {"echo",
       {{"uid", "TEXT"}, {"op", "INTEGER"}},
       [](const Context&, const Constraints& constraints) -> Result<std::vector<Row>> {
         // One row per constraint, holding its column, text and operator, lets a test read back
         // exactly what the request was parsed into.
         std::vector<Row> rows;
         for (const auto& [column, list] : constraints) {
           for (const auto& c : list)
             rows.push_back({{column, c.expr}, {"op", std::to_string(c.op)}});
         }
         return rows;
       }},
      {"broken",
       {{"x", "TEXT"}},
       [](const Context&, const Constraints&) -> Result<std::vector<Row>> {
         return Fail(Error::New("no data today"));
       }},
  };
}

class ExtensionServerTest : public zarvo::testing::StandinDaemonTest {
 protected:
  void SetUp() override {
    Script("{}");
    ASSERT_TRUE(daemon_.Start());
  }

  std::unique_ptr<ExtensionServer> MakeServer(std::string name = "test_ext",
                                              ConnectionLimits limits = {}) {
    auto server = ExtensionServer::Create(std::move(name), socket_, 2s, 100ms, limits);
    EXPECT_TRUE(server) << server.error().Message();
    if (!server) return nullptr;
    (*server)->RegisterPlugins(TestTables());
    return std::move(*server);
  }

  // Runs the server on a thread of its own; waits until it listens.
  std::future<Status> RunInBackground(ExtensionServer& server) {
    auto result = std::async(std::launch::async, [&server] { return server.Run(); });
    EXPECT_TRUE(zarvo::testing::PollUntil(
        [&server] { return zarvo::testing::SocketAccepts(server.ListeningPath()); }));
    return result;
  }

  static Status WaitFor(std::future<Status>& run, std::chrono::seconds limit = 10s) {
    if (run.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end";
      // A plain failure would not be enough: the destructor of a future from std::async waits for
      // its thread, so a stuck run would hang the whole program.
      std::abort();
    }
    return run.get();
  }
};

TEST_F(ExtensionServerTest, CreateRefusesLongPathsAndUnreachableDaemons) {
  // The slash and 97 letters make 98 characters, one over the limit. The file needn't exist, since
  // the length is checked before the socket is looked for.
  const std::string long_path = "/" + std::string(97, 'a');
  auto too_long = ExtensionServer::Create("x", long_path, 2s);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Message(),
            "socket path " + long_path +
                " (98 characters) exceeded the maximum socket path character length of 97");

  // Without a time-out the socket is never looked at, even though it exists.
  auto no_timeout = ExtensionServer::Create("x", socket_, 0ms);
  ASSERT_FALSE(no_timeout);
  EXPECT_EQ(no_timeout.error().Message(),
            "waiting for unix socket to be available: " + socket_ + ": timed out after 0s");
}

TEST_F(ExtensionServerTest, ServesTheDaemonsCallsAndDeregistersOnShutdown) {
  auto server = MakeServer();
  ASSERT_TRUE(server);
  auto run = RunInBackground(*server);
  const std::string path = server->ListeningPath();

  // Registration comes before listening, so its log line is already there once RunInBackground
  // returns.
  auto registered = zarvo::testing::LogLinesWith(log_, "call", "registerExtension");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]["name"], "test_ext");
  EXPECT_EQ(registered[0]["code"], 0);
  const int64_t uuid = registered[0]["uuid"];
  EXPECT_EQ(path, socket_ + "." + std::to_string(uuid));

  ExtensionConnection connection(path);
  api::ExtensionStatus pong;
  connection.client.ping(pong);
  EXPECT_EQ(pong.code, 0);
  EXPECT_EQ(pong.message, "OK");

  struct Case {
    std::string name, registry, item;
    std::map<std::string, std::string> request;
    int code;
    std::string message;
    std::vector<Row> rows;
  };
  // The "op" column comes with an empty list and adds no row; the two entries for "uid" give the
  // two rows expected from "generate".
  const std::string context =
      R"({"constraints":[{"name":"op","list":[],"affinity":"INTEGER"},)"
      R"({"name":"uid","list":[{"op":4,"expr":"500"},{"op":2,"expr":"501"}],"affinity":"TEXT"}],)"
      R"("colsUsed":["uid"],"colsUsedBitset":1})";
  const Case cases[] = {
      {"columns",
       "table",
       "echo",
       {{"action", "columns"}},
       0,
       "OK",
       {{{"id", "column"}, {"name", "uid"}, {"type", "TEXT"}, {"op", "0"}},
        {{"id", "column"}, {"name", "op"}, {"type", "INTEGER"}, {"op", "0"}}}},
      {"generate",
       "table",
       "echo",
       {{"action", "generate"}, {"context", context}},
       0,
       "OK",
       {{{"uid", "500"}, {"op", "4"}}, {{"uid", "501"}, {"op", "2"}}}},
      {"generator error",
       "table",
       "broken",
       {{"action", "generate"}, {"context", "{}"}},
       1,
       "error generating table: no data today",
       {}},
      {"context not JSON",
       "table",
       "echo",
       {{"action", "generate"}, {"context", "{nope"}},
       1,
       "error parsing context JSON: ",
       {}},
      {"unknown action", "table", "echo", {{"action", "insert"}}, 1, "unknown action: insert", {}},
      {"unknown registry",
       "config",
       "echo",
       {{"action", "columns"}},
       1,
       "Unknown registry: config",
       {}},
      {"unknown item",
       "table",
       "nope",
       {{"action", "columns"}},
       1,
       "Unknown registry item: nope",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::ExtensionResponse response;
    connection.client.call(response, c.registry, c.item, c.request);
    EXPECT_EQ(response.status.code, c.code);
    // Just the start is compared because the JSON error goes on with the parser's own words.
    EXPECT_TRUE(response.status.message.starts_with(c.message)) << response.status.message;
    EXPECT_EQ(response.response, c.rows);
  }

  // The daemon's "shutdown": deregistered before the reply, then the run
  // ends without error and the socket is gone.
  connection.client.shutdown();
  // No waiting is needed before reading the log: the shutdown call returns after the
  // deregistration has been made.
  auto deregistered = zarvo::testing::LogLinesWith(log_, "call", "deregisterExtension");
  ASSERT_EQ(deregistered.size(), 1u);
  EXPECT_EQ(deregistered[0]["uuid"], uuid);
  Status result = WaitFor(run);
  EXPECT_TRUE(result) << result.error().Message();
  EXPECT_FALSE(zarvo::testing::SocketAccepts(path));
  // The run has already shut the server down, so this call returns early, and the log still shows
  // one deregistration.
  EXPECT_TRUE(server->Shutdown());  // a second shutdown finds nothing to do
  EXPECT_EQ(zarvo::testing::LogLinesWith(log_, "call", "deregisterExtension").size(), 1u);
}

// Every other test sets its own ping interval; the program relies on the
// default: the daemon hears the first ping 5 s after the start, not before.
TEST_F(ExtensionServerTest, PingsTheDaemonEveryFiveSecondsByDefault) {
  auto created = ExtensionServer::Create("test_ext", socket_, 2s);
  ASSERT_TRUE(created) << created.error().Message();
  ExtensionServer& server = **created;
  auto run = RunInBackground(server);
  auto pings = [&] {
    size_t count = 0;
    for (const auto& line : zarvo::testing::LogLinesWith(log_, "call", "ping")) {
      count += !line.contains("to_extension");
    }
    return count;
  };
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(pings(), 0u);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(pings(), 1u);
  // Only the run's end is checked here, not the deregistration.
  (void)server.Shutdown();
  EXPECT_TRUE(WaitFor(run));
}

TEST_F(ExtensionServerTest, RunEndsWhenTheDaemonGoesAwayOrRefuses) {
  struct Case {
    std::string name;
    bool kill;  // else the daemon answers pings with status 2
    std::string message_start;
  };
  // The cases match the two failures PingUntilStopped knows: an answer with a non-zero code, and
  // no usable answer.
  const Case cases[] = {
      {"ping answered with a failure", false, "ping returned status 2"},
      {"daemon killed", true, "extension ping failed: transport error in ping: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!daemon_.Running()) {
      Script("{}");
      ASSERT_TRUE(daemon_.Start());
    }
    auto server = MakeServer();
    ASSERT_TRUE(server);
    auto run = RunInBackground(*server);
    if (c.kill) {
      daemon_.Kill();
    } else {
      Script(R"({"ping": {"code": 2, "message": "going"}})");
    }
    Status result = WaitFor(run);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Message().starts_with(c.message_start)) << result.error().Message();
  }
}

TEST_F(ExtensionServerTest, RegistrationRefusalEndsTheRun) {
  auto first = MakeServer("same_name");
  auto second = MakeServer("same_name");
  ASSERT_TRUE(first && second);
  auto run = RunInBackground(*first);
  Status refused = second->Run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "status 1 registering extension: Duplicate extension registered");
  // Only the run's end is checked here, not the deregistration.
  (void)first->Shutdown();
  EXPECT_TRUE(WaitFor(run));
}

sockaddr_un Address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A raw connection to the extension's socket; -1 when it cannot connect.
int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = Address(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes raw bytes to the extension's socket and reports whether the
// server closed the connection (within 5 s).
bool ServerClosesAfter(const std::string& path, const std::string& bytes) {
  int fd = Connect(path);
  if (fd < 0) return false;
  (void)!::write(fd, bytes.data(), bytes.size());
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
  }
  ::close(fd);
  return n == 0;
}

// Puts the highest byte first, the order of Thrift's binary protocol: 4 becomes the bytes 0, 0, 0,
// 4.
std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

TEST_F(ExtensionServerTest, HostileFramesEndOnlyTheirConnection) {
  auto server = MakeServer();
  ASSERT_TRUE(server);
  auto run = RunInBackground(*server);
  const std::string path = server->ListeningPath();
  // A "call" message header, then its first argument (registry, a string).
  const std::string header = Be32(0x80010001) + Be32(4) + "call" + Be32(0);
  const std::string frames[] = {
      // Sizes below the library's own message bound, above ours: without
      // our bounds the server would wait for (and make room for) all of it.
      header + "\x0b\x00\x01"s + Be32(64 << 20),                     // a 64 MiB string
      header + "\x0d\x00\x03\x0b\x0b"s + Be32(5'000'000),            // a map of 5 million entries
      std::string("\x12\x34garbage that is no message at all", 35),  // no message at all
  };
  for (const auto& frame : frames) EXPECT_TRUE(ServerClosesAfter(path, frame));

  ExtensionConnection connection(path);
  api::ExtensionStatus pong;
  connection.client.ping(pong);
  EXPECT_EQ(pong.code, 0);
  // Only the run's end is checked here, not the deregistration.
  (void)server->Shutdown();
  EXPECT_TRUE(WaitFor(run));
}

// The "ping" message with no arguments.
std::string PingMessage() { return Be32(0x80010001) + Be32(4) + "ping" + Be32(7) + "\0"s; }

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(ExtensionServerTest, IdleAndStalledConnectionsEndAtTheReadDeadline) {
  auto server = MakeServer("test_ext", {.max_connections = 64, .read_deadline = 300ms});
  ASSERT_TRUE(server);
  auto run = RunInBackground(*server);
  const std::string path = server->ListeningPath();

  // Idle: never a byte.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ServerClosesAfter(path, ""));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // Stalled: a request dripping in a byte every 50 ms is ended part way.
  const std::string request = PingMessage();
  int fd = Connect(path);
  ASSERT_GE(fd, 0);
  start = std::chrono::steady_clock::now();
  bool closed = false;
  for (size_t sent = 0; sent < request.size() && !closed; ++sent) {
    if (::send(fd, request.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
    pollfd wait{fd, POLLIN, 0};
    char byte;
    closed = ::poll(&wait, 1, 50) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
  }
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms);

  // A request sent at once is answered, on a kept connection too.
  ExtensionConnection connection(path);
  for (int i = 0; i < 2; ++i) {
    api::ExtensionStatus pong;
    connection.client.ping(pong);
    EXPECT_EQ(pong.code, 0);
    std::this_thread::sleep_for(100ms);
  }
  // Only the run's end is checked here, not the deregistration.
  (void)server->Shutdown();
  EXPECT_TRUE(WaitFor(run));
}

TEST_F(ExtensionServerTest, ConnectionsBeyondTheCapWaitForAFreeSlot) {
  auto server = MakeServer("test_ext", {.max_connections = 4, .read_deadline = 10s});
  ASSERT_TRUE(server);
  auto run = RunInBackground(*server);
  const std::string path = server->ListeningPath();
  // Four kept connections, each answered once: all four slots are taken.
  std::vector<std::unique_ptr<ExtensionConnection>> kept;
  for (int i = 0; i < 4; ++i) {
    kept.push_back(std::make_unique<ExtensionConnection>(path));
    api::ExtensionStatus pong;
    kept.back()->client.ping(pong);
    ASSERT_EQ(pong.code, 0);
  }

  auto ping = std::async(std::launch::async, [&] {
    ExtensionConnection connection(path);
    api::ExtensionStatus pong;
    connection.client.ping(pong);
    return pong.code;
  });
  EXPECT_EQ(ping.wait_for(300ms), std::future_status::timeout);
  kept.back()->transport->close();
  kept.pop_back();
  ASSERT_EQ(ping.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ping.get(), 0);
  kept.clear();
  // Only the run's end is checked here, not the deregistration.
  (void)server->Shutdown();
  EXPECT_TRUE(WaitFor(run));
}

// Connections announcing strings of the largest size accepted, then
// stalling, hold only what they sent.
TEST_F(ExtensionServerTest, AnnouncedLengthsTakeNoMemoryAhead) {
  constexpr int kStalled = 16;
  auto server = MakeServer();
  ASSERT_TRUE(server);
  auto run = RunInBackground(*server);
  const std::string path = server->ListeningPath();
  // The memory that kStalled connections add, each having announced a
  // string of `announced` bytes and sent five of them.
  std::vector<int> stalled;
  auto growth = [&](int32_t announced) {
    const std::string start =
        Be32(0x80010001) + Be32(4) + "call" + Be32(0) + "\x0b\x00\x01"s + Be32(announced) + "table";
    const long before = ResidentKiB();
    for (int i = 0; i < kStalled; ++i) {
      int fd = Connect(path);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(start.size()));
      stalled.push_back(fd);
    }
    // Measured once the server has taken every byte sent (nothing is left
    // in any connection's queue).
    EXPECT_TRUE(zarvo::testing::PollUntil([&] {
      for (int fd : stalled) {
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued != 0) return false;
      }
      return true;
    }));
    return ResidentKiB() - before;
  };
  // Against connections announcing a short string: what a connection's
  // thread costs alone (more under the sanitizers).
  const long short_strings = growth(64);
  const long large_strings = growth(kMaxRequestStringBytes);
  EXPECT_LT(large_strings - short_strings, kStalled * (kMaxRequestStringBytes / 1024) / 4)
      << large_strings << " KiB against " << short_strings << " KiB";
  for (int fd : stalled) ::close(fd);

  ExtensionConnection connection(path);
  api::ExtensionResponse response;
  connection.client.call(response, "table", "echo",
                         {{"action", "generate"}, {"context", std::string(100'000, ' ')}});
  EXPECT_EQ(response.status.code, 1);  // a context of blanks is no JSON, but it arrived whole
  EXPECT_TRUE(response.status.message.starts_with("error parsing context JSON"));
  // Only the run's end is checked here, not the deregistration.
  (void)server->Shutdown();
  EXPECT_TRUE(WaitFor(run));
}

// A peer of another user is closed unanswered, whatever the socket file's mode.
TEST_F(ExtensionServerTest, OnlyRootOrTheSocketsOwnerIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto server = MakeServer();
  ASSERT_TRUE(server);
  auto run = RunInBackground(*server);
  const std::string path = server->ListeningPath();
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);

  const std::string ping = PingMessage();
  const sockaddr_un address = Address(path);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls after fork(): 0 when closed unanswered.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, 65534) != 0 ||
        ::syscall(SYS_setuid, 65534) != 0) {
      ::_exit(3);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(2);
    }
    (void)!::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL);
    char answer[64];
    ::_exit(::recv(fd, answer, sizeof answer, 0) > 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: no connection, 3: no identity";

  ExtensionConnection connection(path);
  api::ExtensionStatus pong;
  connection.client.ping(pong);
  EXPECT_EQ(pong.code, 0);
  // Only the run's end is checked here, not the deregistration.
  (void)server->Shutdown();
  EXPECT_TRUE(WaitFor(run));
}

TEST_F(ExtensionServerTest, ServesManyConnectionsAtOnce) {
  auto server = MakeServer();
  ASSERT_TRUE(server);
  auto run = RunInBackground(*server);
  const std::string path = server->ListeningPath();
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 16; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        ExtensionConnection connection(path);
        api::ExtensionResponse response;
        connection.client.call(response, "table", "echo", {{"action", "columns"}});
        if (response.status.code == 0 && response.response.size() == 2) ++answered;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(answered.load(), 16 * 25);
  // Only the run's end is checked here, not the deregistration.
  (void)server->Shutdown();
  EXPECT_TRUE(WaitFor(run));
}

// Calls arrive on several connections at once while the pinger runs; the
// daemon's "shutdown" on yet another connection cancels the generators still
// running, and the run ends once they have all returned.
TEST_F(ExtensionServerTest, ShutdownCancelsGeneratorsRunningOnOtherConnections) {
  constexpr int kCallers = 6;
  std::atomic<int> entered{0};
  std::atomic<int> cancelled{0};
  auto server = MakeServer();
  ASSERT_TRUE(server);
  server->RegisterPlugins(
      {{"waiting",
        {{"x", "TEXT"}},
        [&](const Context& context, const Constraints&) -> Result<std::vector<Row>> {
          ++entered;
          if (context.WaitFor(10s)) ++cancelled;
          return Fail(Error::New("ended early"));
        }}});
  auto run = RunInBackground(*server);
  const std::string path = server->ListeningPath();

  std::vector<std::thread> callers;
  std::atomic<int> wrong_answers{0};
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      try {
        ExtensionConnection connection(path);
        api::ExtensionResponse response;
        connection.client.call(response, "table", "waiting",
                               {{"action", "generate"}, {"context", "{}"}});
        if (response.status.message != "error generating table: ended early") ++wrong_answers;
      } catch (const apache::thrift::TException&) {
        // The server may close the connection before the answer is written.
      }
    });
  }
  EXPECT_TRUE(zarvo::testing::PollUntil([&] { return entered.load() == kCallers; }));
  // Several ping intervals with every generator still running.
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(cancelled.load(), 0);

  ExtensionConnection stopper(path);
  stopper.client.shutdown();
  for (auto& caller : callers) caller.join();
  Status result = WaitFor(run);
  EXPECT_TRUE(result) << result.error().Message();
  EXPECT_EQ(cancelled.load(), kCallers);
  EXPECT_EQ(wrong_answers.load(), 0);
  EXPECT_EQ(zarvo::testing::LogLinesWith(log_, "call", "deregisterExtension").size(), 1u);
}

}  // namespace
}  // namespace zarvo::extension

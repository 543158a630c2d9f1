/*
 * Plays the service manager's side: Listen binds a datagram socket, NotifyReady sends to it, and
 * Receive reads back what arrived. The remaining tests cover names that cannot be used and the
 * removal of the variable from the environment.
 */
#include "warden/readiness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/temp_dir.h"

namespace zarvo::warden {
namespace {

// A datagram socket bound to `name` (a path, or "@name": abstract).
int Listen(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';
  // Must be computed as NotifyReady does, since abstract addresses match only when their lengths
  // agree too.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
  return fd;
}

std::string Receive(int fd) {
  char buffer[256];
  // Does not wait, so a message that was never sent shows as "<nothing>" instead of hanging the
  // test.
  ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  return got < 0 ? "<nothing>" : std::string(buffer, static_cast<size_t>(got));
}

TEST(ReadinessTest, TheMessageReachesPathAndAbstractSockets) {
  zarvo::testing::TempDir dir;
  const std::string expected = "READY=1\nMAINPID=" + std::to_string(::getpid());
  for (const std::string& name :
       {dir.Join("notify"), "@zarvo-readiness-test-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    int fd = Listen(name);
    EXPECT_TRUE(NotifyReady(name).has_value());
    EXPECT_EQ(Receive(fd), expected);
    ::close(fd);
  }
}

TEST(ReadinessTest, NoSocketIsNothingToDoAndABadOneIsAnError) {
  EXPECT_TRUE(NotifyReady(std::nullopt).has_value());
  // The first three fail the check of the name, by length or first character; the last passes it
  // and fails only when sending.
  for (const char* bad : {"", "relative/path", "@", "/no/such/socket"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(NotifyReady(std::string(bad)).has_value());
  }
  // 201 bytes are more than sun_path holds.
  EXPECT_FALSE(NotifyReady("/" + std::string(200, 'x')).has_value());
}

TEST(ReadinessTest, TheSocketIsTakenOutOfTheEnvironment) {
  ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
  EXPECT_EQ(TakeNotifySocket(), "/run/systemd/notify");
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  EXPECT_EQ(TakeNotifySocket(), std::nullopt);
}

}  // namespace
}  // namespace zarvo::warden

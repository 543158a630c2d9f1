/*
 * Takes the notification socket's name out of the environment, then sends one readiness datagram
 * to it. The two steps are separate so that the variable can be removed early and the message sent
 * once startup is done; the name travels between them as an optional.
 */
#include "warden/readiness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zarvo::warden {

std::optional<std::string> TakeNotifySocket() {
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (value == nullptr) return std::nullopt;
  // Copied before unsetenv, which may invalidate the pointer from getenv.
  std::string socket = value;
  ::unsetenv("NOTIFY_SOCKET");
  return socket;
}

Status NotifyReady(const std::optional<std::string>& socket) {
  if (!socket) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& name = *socket;
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@') ||
      name.size() > sizeof address.sun_path) {
    return Fail(Error::Plain("unusable NOTIFY_SOCKET \"" + name + "\""));
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  // An abstract socket's name starts with a zero byte and has no end marker.
  if (name[0] == '@') address.sun_path[0] = '\0';
  // Counts exactly the name's bytes, because in an abstract address trailing zeros would be part
  // of the name.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(PathError("socket", name, errno));
  const std::string message = "READY=1\nMAINPID=" + std::to_string(::getpid());
  ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&address), length);
  // Kept before close, which may overwrite errno.
  int send_errno = errno;
  ::close(fd);
  if (sent != static_cast<ssize_t>(message.size()))
    return Fail(PathError("send", name, send_errno));
  return {};
}

}  // namespace zarvo::warden

// A TCP listener on 127.0.0.1 at a port the kernel picks, for the small
// peers that tests write by hand (silent, canned, trickling, proxying).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace zarvo::testing {

class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }
  // Ends an accept() that another thread is waiting in.
  void StopAccepting() const { ::shutdown(fd_, SHUT_RDWR); }

  // The next connection and the head of the request on it (through the
  // blank line), or a descriptor of -1 once the listener has stopped.
  std::pair<int, std::string> AcceptRequestHead() const {
    int client = ::accept(fd_, nullptr, nullptr);
    std::string head;
    char c = 0;
    while (client >= 0 && !head.ends_with("\r\n\r\n") && ::read(client, &c, 1) == 1) head += c;
    return {client, head};
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace zarvo::testing

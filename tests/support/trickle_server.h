// A plain-HTTP peer on loopback that answers every request with a status
// line, headers announcing a large body, and then that body a few bytes at a
// time: fast enough for any low-speed limit, far too slow to ever finish
// (with kHead, the status line and headers come that slowly too). Used to
// show that a request ends at its overall deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/http/client.h"
#include "tests/support/loopback_listener.h"

namespace zarvo::testing {

class TrickleServer {
 public:
  enum Trickled { kBody, kHead };
  // `bytes` per `every` of a 200 answer of `announced` bytes: of its body
  // after the whole head, or of the whole answer from its first byte.
  explicit TrickleServer(Trickled trickled = kBody, int bytes = 3,
                         std::chrono::milliseconds every = std::chrono::seconds(1),
                         long announced = 1 << 20)
      : trickled_(trickled), bytes_(bytes), every_(every), announced_(announced) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~TrickleServer() {
    stop_ = true;
    thread_.join();
  }
  TrickleServer(const TrickleServer&) = delete;
  TrickleServer& operator=(const TrickleServer&) = delete;

  // "http://127.0.0.1:<port>" (no final slash).
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  int Connections() const { return connections_; }

 private:
  struct Peer {
    explicit Peer(int socket) : fd(socket) {}
    int fd;
    bool answering = false;
    std::string pending;  // what is still to be sent before the body's filler
    std::chrono::steady_clock::time_point next{};
  };

  void Serve() {
    std::vector<Peer> peers;
    while (!stop_) {
      pollfd listening{listener_.fd(), POLLIN, 0};
      if (::poll(&listening, 1, 20) > 0) {
        int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          peers.emplace_back(fd);
          ++connections_;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      for (auto& peer : peers) {
        if (peer.fd < 0) continue;
        if (!peer.answering) {
          // The request head: answer once (a part of) it has arrived; what
          // it says does not matter.
          char buffer[4096];
          if (::recv(peer.fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) continue;
          std::string head =
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(announced_) + "\r\n\r\n";
          if (trickled_ == kHead) {
            peer.pending = std::move(head);
          } else if (::send(peer.fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) {
            Close(peer);
          }
          peer.answering = true;
          peer.next = now;
        }
        if (peer.fd >= 0 && now >= peer.next) {
          std::string piece(static_cast<size_t>(bytes_), ' ');
          if (!peer.pending.empty()) {
            piece = peer.pending.substr(0, piece.size());
            peer.pending.erase(0, piece.size());
          }
          if (::send(peer.fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) Close(peer);
          peer.next = now + every_;
        }
      }
    }
    for (auto& peer : peers) Close(peer);
  }
  static void Close(Peer& peer) {
    if (peer.fd >= 0) ::close(peer.fd);
    peer.fd = -1;
  }

  const Trickled trickled_;
  const int bytes_;
  const std::chrono::milliseconds every_;
  const long announced_;
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A client that sends every request to `base` instead of the request's own
// scheme and host (path and query kept), through `inner`: a caller that
// builds its fixed service address can be pointed at a TrickleServer.
class RedirectingClient final : public http::Client {
 public:
  RedirectingClient(std::string base, http::ClientPtr inner)
      : base_(std::move(base)), inner_(std::move(inner)) {}
  Result<http::Response> Do(const http::Request& request) override {
    http::Request copy = request;
    size_t scheme = copy.url.find("://");
    size_t path = scheme == std::string::npos ? 0 : copy.url.find('/', scheme + 3);
    copy.url = base_ + (path == std::string::npos ? "/" : copy.url.substr(path));
    return inner_->Do(copy);
  }

 private:
  std::string base_;
  http::ClientPtr inner_;
};

}  // namespace zarvo::testing

/*
 * Limits what a connection can cost, at three points of the Thrift server's path. The server
 * socket checks the peer's user id as it accepts, the transport factory puts a deadline under the
 * read buffer, and the protocol takes in strings piece by piece within size limits. A breach at
 * any of these points is thrown as a Thrift exception.
 */
#include "extension/server/connection_bounds.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>
#include <thrift/transport/TVirtualTransport.h>

namespace zarvo::extension {

namespace {

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;
using Clock = std::chrono::steady_clock;

// A string is read in pieces of this size, so that its buffer stays within
// one piece of what has arrived.
constexpr uint32_t kStringPiece = 16 * 1024;

// The accepted socket with the request deadline: the first read after an
// answer (or the connection's first read) starts the window of the next
// request.
class DeadlineTransport : public apache::thrift::transport::TVirtualTransport<DeadlineTransport> {
 public:
  DeadlineTransport(std::shared_ptr<TSocket> socket, std::chrono::milliseconds deadline)
      : socket_(std::move(socket)), deadline_(deadline) {
    // Set once, as it is the same for every write; the receive time-out is set anew before each
    // read.
    socket_->setSendTimeout(static_cast<int>(deadline_.count()));
  }

  bool isOpen() const override { return socket_->isOpen(); }
  bool peek() override { return socket_->peek(); }
  void open() override { socket_->open(); }
  void close() override { socket_->close(); }

  uint32_t read(uint8_t* buffer, uint32_t length) {
    const auto now = Clock::now();
    // Later reads of the same request share this window. With a deadline of 10 s, a read that
    // starts 4 s into it gets a time-out of 6 s, so a peer sending a byte at a time gains nothing.
    if (!window_end_) window_end_ = now + deadline_;
    // Rounded up because a socket time-out of 0 means no limit: 0.4 ms left becomes 1 ms, and 0 is
    // reached only when the window has passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*window_end_ - now);
    if (left.count() <= 0) {
      throw TTransportException(TTransportException::TIMED_OUT, "request read deadline passed");
    }
    socket_->setRecvTimeout(static_cast<int>(left.count()));
    return socket_->read(buffer, length);
  }
  void write(const uint8_t* buffer, uint32_t length) { socket_->write(buffer, length); }
  void flush() override {
    socket_->flush();
    // The answer is out, so the next read opens a new window.
    window_end_.reset();
  }

 private:
  std::shared_ptr<TSocket> socket_;
  const std::chrono::milliseconds deadline_;
  std::optional<Clock::time_point> window_end_;
};

}  // namespace

BoundedBinaryProtocol::BoundedBinaryProtocol(std::shared_ptr<TTransport> transport,
                                             int32_t string_limit, int32_t container_limit)
    : TVirtualProtocol(std::move(transport)) {
  setStringSizeLimit(string_limit);
  setContainerSizeLimit(container_limit);
}

uint32_t BoundedBinaryProtocol::ReadBody(std::string& text, int32_t size) {
  // Must precede the cast to unsigned below, which would turn a negative size into a huge one.
  if (size < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
  if (string_limit_ > 0 && size > string_limit_) {
    throw TProtocolException(TProtocolException::SIZE_LIMIT);
  }
  text.clear();
  uint32_t left = static_cast<uint32_t>(size);
  while (left > 0) {
    // A size of 40000 is read as 16384, 16384 and 7232 bytes. readAll throws if the stream ends
    // early, so the buffer grows again only after the piece before it has arrived in full.
    const uint32_t piece = std::min(left, kStringPiece);
    const size_t at = text.size();
    text.resize(at + piece);
    trans_->readAll(reinterpret_cast<uint8_t*>(text.data() + at), piece);
    left -= piece;
  }
  return static_cast<uint32_t>(size);
}

uint32_t BoundedBinaryProtocol::readString(std::string& text) {
  int32_t size = 0;
  uint32_t result = readI32(size);
  return result + ReadBody(text, size);
}

// As the binary protocol reads a message's start (the versioned form and
// the older one without a version), with the name read as a bounded string.
uint32_t BoundedBinaryProtocol::readMessageBegin(std::string& name, TMessageType& type,
                                                 int32_t& seqid) {
  int32_t size = 0;
  uint32_t result = readI32(size);
  // The sign tells the two forms apart. A versioned message has its top bit set, with the version
  // in the upper half and the type in the lowest byte; otherwise this word is already the length
  // of the name.
  if (size < 0) {
    if ((size & static_cast<int32_t>(VERSION_MASK)) != VERSION_1) {
      throw TProtocolException(TProtocolException::BAD_VERSION, "Bad version identifier");
    }
    type = static_cast<TMessageType>(size & 0x000000ff);
    result += readString(name);
  } else {
    if (strict_read_) {
      throw TProtocolException(TProtocolException::BAD_VERSION,
                               "No version identifier... old protocol client in strict mode?");
    }
    int8_t raw_type = 0;
    // ReadBody and not readString, which would read a second length.
    result += ReadBody(name, size);
    result += readByte(raw_type);
    type = static_cast<TMessageType>(raw_type);
  }
  result += readI32(seqid);
  return result;
}

std::shared_ptr<apache::thrift::protocol::TProtocol> BoundedBinaryProtocolFactory::getProtocol(
    std::shared_ptr<TTransport> transport) {
  return std::make_shared<BoundedBinaryProtocol>(std::move(transport), string_limit_,
                                                 container_limit_);
}

std::shared_ptr<TTransport> DeadlineTransportFactory::getTransport(
    std::shared_ptr<TTransport> connection) {
  auto socket = std::dynamic_pointer_cast<TSocket>(connection);
  // A connection that is not a TSocket has no time-outs to set here and gets buffering only.
  if (!socket) return std::make_shared<apache::thrift::transport::TBufferedTransport>(connection);
  // The buffer lies on top, so the deadline is looked at only when the buffer needs more from the
  // socket.
  return std::make_shared<apache::thrift::transport::TBufferedTransport>(
      std::make_shared<DeadlineTransport>(std::move(socket), read_deadline_));
}

PeerCheckedServerSocket::PeerCheckedServerSocket(const std::string& path)
    : TServerSocket(path), owner_(::geteuid()) {}

void PeerCheckedServerSocket::listen() {
  if (listening_) return;
  TServerSocket::listen();
  // Set only after success: a listen that throws leaves the flag false, and a later call tries
  // again.
  listening_ = true;
}

std::shared_ptr<TSocket> PeerCheckedServerSocket::createSocket(THRIFT_SOCKET client) {
  struct ucred peer {};
  socklen_t length = sizeof peer;
  // Credentials that cannot be read count as a refusal. The descriptor has no owning object yet at
  // this point, so it has to be closed by hand before the throw.
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      (peer.uid != 0 && peer.uid != owner_)) {
    ::close(client);
    // The server goes on accepting after a client's disconnect.
    throw TTransportException(TTransportException::CLIENT_DISCONNECT, "peer refused");
  }
  return TServerSocket::createSocket(client);
}

}  // namespace zarvo::extension

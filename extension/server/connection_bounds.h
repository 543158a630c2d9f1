// Bounds on what one connection to the extension's socket may cost: who may
// connect, how long a request may take to arrive, and memory taken only as
// a request's bytes arrive.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TVirtualProtocol.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TTransport.h>

namespace zarvo::extension {

// The binary protocol with size bounds, whose strings grow as their bytes
// arrive: a length announced ahead of them takes no memory by itself.
class BoundedBinaryProtocol
    : public apache::thrift::protocol::TVirtualProtocol<BoundedBinaryProtocol,
                                                        apache::thrift::protocol::TBinaryProtocol> {
 public:
  BoundedBinaryProtocol(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                        int32_t string_limit, int32_t container_limit);

  uint32_t readMessageBegin(std::string& name, apache::thrift::protocol::TMessageType& type,
                            int32_t& seqid);
  uint32_t readString(std::string& text);
  uint32_t readBinary(std::string& text) { return readString(text); }

 private:
  uint32_t ReadBody(std::string& text, int32_t size);
};

class BoundedBinaryProtocolFactory : public apache::thrift::protocol::TProtocolFactory {
 public:
  BoundedBinaryProtocolFactory(int32_t string_limit, int32_t container_limit)
      : string_limit_(string_limit), container_limit_(container_limit) {}
  std::shared_ptr<apache::thrift::protocol::TProtocol> getProtocol(
      std::shared_ptr<apache::thrift::transport::TTransport> transport) override;

 private:
  int32_t string_limit_;
  int32_t container_limit_;
};

// Each connection's transport: buffered, and each request must arrive in
// full within `read_deadline` of the moment the server starts waiting for
// it (so an idle connection ends too); an answer that the peer does not
// take within it ends the connection as well.
class DeadlineTransportFactory : public apache::thrift::transport::TTransportFactory {
 public:
  explicit DeadlineTransportFactory(std::chrono::milliseconds read_deadline)
      : read_deadline_(read_deadline) {}
  std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
      std::shared_ptr<apache::thrift::transport::TTransport> connection) override;

 private:
  std::chrono::milliseconds read_deadline_;
};

// A Unix server socket that is bound before serving starts (so that a
// failure to listen is reported as such; the server's own listen() then
// finds it done), and that serves only peers running as root or as the
// socket's owner (this process's user): others are closed at once.
class PeerCheckedServerSocket : public apache::thrift::transport::TServerSocket {
 public:
  explicit PeerCheckedServerSocket(const std::string& path);
  void listen() override;

 protected:
  std::shared_ptr<apache::thrift::transport::TSocket> createSocket(THRIFT_SOCKET client) override;

 private:
  bool listening_ = false;
  const uid_t owner_;
};

}  // namespace zarvo::extension

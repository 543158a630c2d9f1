// The extension's request handling as osqueryd reaches it: the input is the
// byte stream of one connection (Thrift binary protocol, unframed, through
// the buffered transport the server uses), read by the server's own request
// processor and protocol with its size bounds, and answered by the real
// handler and tables: ping, call (the table registry's "columns" and
// "generate" with their query context) and shutdown.
//
// Nothing reaches the outside: the daemon is a listening socket that is
// never answered, zarvo_ssh_users asks a stand-in query that lists fixed
// key files in a scratch directory, and zarvo_macos_screenlock runs a
// stand-in program. The server is made once; a shutdown request leaves it
// in the same state for every later input, as a second shutdown does
// nothing.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <thrift/TProcessor.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "extension/plugins.h"
#include "extension/server/extension_server.h"
#include "foundation/osquery/daemon_client.h"

namespace {

using apache::thrift::TException;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TMemoryBuffer;

// More calls than osqueryd makes on one connection at a time.
constexpr int kMaxCallsPerInput = 64;
constexpr std::chrono::milliseconds kDaemonTimeout{2000};

constexpr const char* kPublicKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFgaJbkAMrpnRfreU+vgMm7Qvb7bOFx2cAFRYOwrrg1t "
    "alice@laptop\n";
constexpr const char* kPrivateKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAaAAAABNlY2RzYS\n"
    "1zaGEyLW5pc3RwMjU2AAAACG5pc3RwMjU2AAAAQQTP7jT7vtVDSYSifAHOl27dw8bTERwA\n"
    "wc+ouABUqVZoEN7ofafgOCc7NLgMyjocGokxgQAz2S5wFo/Ym7CZtmNHAAAAoLBx2LWwcd\n"
    "i1AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBM/uNPu+1UNJhKJ8\n"
    "Ac6Xbt3DxtMRHADBz6i4AFSpVmgQ3uh9p+A4Jzs0uAzKOhwaiTGBADPZLnAWj9ibsJm2Y0\n"
    "cAAAAhAMU9nIoYu1rXcFhsMryH/8+JzKGiWmkiZDdSqmq7FKjRAAAABmNpIGtleQE=\n"
    "-----END OPENSSH PRIVATE KEY-----\n";

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) std::abort();
}

// A socket that accepts connections into its backlog and never answers.
void ListenAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof address.sun_path) std::abort();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 8) != 0) {
    std::abort();
  }
}

zarvo::osquery::QueryResponse KeyFiles(const std::string& dir) {
  zarvo::osquery::QueryResponse answer;
  answer.status = zarvo::osquery::ExtensionStatus{0, "OK", 0};
  // The files are this process's: their rows name its user, whose
  // identity reads them.
  const std::string uid = std::to_string(::geteuid());
  answer.rows = {
      {{"uid", uid}, {"path", dir + "/id_ed25519"}, {"encrypted", "0"}},
      {{"uid", uid}, {"path", dir + "/id_ecdsa"}, {"encrypted", "0"}},
      {{"uid", uid}, {"path", dir + "/id_ecdsa"}, {"encrypted", "1"}},
      {{"uid", uid}, {"path", dir + "/missing"}, {"encrypted", "0"}},
      {{"uid", "1003"}},
  };
  return answer;
}

zarvo::extension::ExtensionServer& Server() {
  static zarvo::extension::ExtensionServer* server = [] {
    char scratch[] = "/tmp/zarvo-fuzz-XXXXXX";
    if (::mkdtemp(scratch) == nullptr) std::abort();
    const std::string dir = scratch;
    WriteFile(dir + "/id_ed25519.pub", kPublicKey);
    WriteFile(dir + "/id_ed25519", "not read: the .pub file beside it is\n");
    WriteFile(dir + "/id_ecdsa", kPrivateKey);
    ListenAt(dir + "/osquery.em");
    zarvo::osquery::RouteThriftOutput(nullptr);
    auto created =
        zarvo::extension::ExtensionServer::Create("zarvo", dir + "/osquery.em", kDaemonTimeout);
    if (!created) std::abort();
    auto answer = KeyFiles(dir);
    zarvo::screenlock::CommandRunner run =
        [](const zarvo::Context&, const std::string&,
           const std::vector<std::string>& args) -> zarvo::Result<std::string> {
      if (args.size() > 1 && args[1] == "0") return zarvo::Fail(zarvo::Error::New("no user"));
      return std::string(R"([{"enabled":"1","grace_period":"60"}])");
    };
    (*created)->RegisterPlugins(zarvo::extension::allPluginsWith(
        zarvo::sshtables::ZarvoSSHUsersGenerateFactoryTestable(
            [answer](std::string_view) -> zarvo::Result<zarvo::osquery::QueryResponse> {
              return answer;
            }),
        [run](const zarvo::Context& context, const zarvo::extension::Constraints& constraints) {
          return zarvo::screenlock::MacosScreenlockGenerateWith(context, constraints, run);
        }));
    return created->release();
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& server = Server();
  static const auto processor = server.RequestProcessor();
  static const auto protocols = zarvo::extension::ExtensionServer::RequestProtocol();

  auto input =
      std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(data), static_cast<uint32_t>(size));
  auto output = std::make_shared<TMemoryBuffer>();
  auto in = protocols->getProtocol(std::make_shared<TBufferedTransport>(input));
  auto out = protocols->getProtocol(std::make_shared<TBufferedTransport>(output));
  // As the server serves a connection: call after call until the stream
  // ends or breaks; a broken stream only ends the connection.
  try {
    for (int call = 0; call < kMaxCallsPerInput; ++call) {
      if (!processor->process(in, out, nullptr)) break;
    }
  } catch (const TException&) {
  }
  return 0;
}

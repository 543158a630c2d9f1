// Talks to the osquery daemon and to an extension the way the daemon does,
// for the extension's sandbox scenario. Prints one JSON object.
//   extension_probe query <manager socket> <sql>
//   extension_probe call <extension socket> <table> <request json object>
//   extension_probe stress <extension socket> <threads> <calls per thread>
#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <nlohmann/json.hpp>

#include "foundation/osquery/daemon_client.h"
#include "osquery_api/Extension.h"

namespace {

namespace api = zarvo::osquery::api;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;
using Json = nlohmann::json;

// Opens a connection of its own for one request to the extension's "table" registry. Failures to
// connect, send or receive leave as Thrift exceptions: the "call" action lets them reach main's
// outer handler, the "stress" workers count them.
api::ExtensionResponse Call(const std::string& path, const std::string& table,
                            const std::map<std::string, std::string>& request) {
  auto socket = std::make_shared<TSocket>(path);
  // In milliseconds, so 30 seconds. Without a limit a read from an extension that accepts the
  // connection but stays silent would block for good, and a stress run would not get past its
  // joins.
  socket->setRecvTimeout(30'000);
  auto transport = std::make_shared<TBufferedTransport>(socket);
  api::ExtensionClient client(std::make_shared<TBinaryProtocol>(transport));
  transport->open();
  api::ExtensionResponse response;
  client.call(response, "table", table, request);
  transport->close();
  return response;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 3 && args[0] == "query") {
      auto client = zarvo::osquery::DaemonClient::Open(args[1], std::chrono::seconds(5));
      if (!client) throw std::runtime_error(client.error().Message());
      auto answer = (*client)->QueryRaw(args[2]);
      if (!answer) throw std::runtime_error(answer.error().Message());
      // An answer may carry no status at all. It is printed as code -1 with an empty message,
      // which keeps it apart from a success with code 0.
      Json out{{"code", answer->status ? answer->status->code : -1},
               {"message", answer->status ? answer->status->message : ""},
               {"rows", answer->rows}};
      std::cout << out.dump() << std::endl;
      return 0;
    }
    if (args.size() == 4 && args[0] == "call") {
      // The values must be JSON strings: {"a":"1"} converts, while {"a":1} throws and ends as the
      // "exception" object with exit code 1.
      auto request = Json::parse(args[3]).get<std::map<std::string, std::string>>();
      auto response = Call(args[1], args[2], request);
      Json out{{"code", response.status.code},
               {"message", response.status.message},
               {"rows", response.response}};
      std::cout << out.dump() << std::endl;
      return 0;
    }
    if (args.size() == 4 && args[0] == "stress") {
      const int threads = std::stoi(args[2]);
      const int calls = std::stoi(args[3]);
      std::atomic<int> ok{0}, failed{0};
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
          for (int i = 0; i < calls; ++i) {
            // An exception that left a thread's function would terminate the process, so each
            // failure is caught here and counted. Every call therefore adds to one counter: 4
            // threads with 25 calls each give ok + failed = 100.
            try {
              auto response =
                  Call(args[1], "zarvo_version_info", {{"action", "generate"}, {"context", "{}"}});
              (response.status.code == 0 && response.response.size() == 1 ? ok : failed)++;
            } catch (const std::exception&) {
              failed++;
            }
          }
        });
      }
      // The workers use the counters and args by reference, so all must have ended before the
      // totals are read.
      for (auto& worker : workers) worker.join();
      std::cout << Json{{"ok", ok.load()}, {"failed", failed.load()}}.dump() << std::endl;
      return 0;
    }
  } catch (const std::exception& e) {
    std::cout << Json{{"exception", e.what()}}.dump() << std::endl;
    return 1;
  }
  std::cerr << "usage: extension_probe query|call|stress ..." << std::endl;
  return 2;
}

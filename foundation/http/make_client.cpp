// The service client over HTTPS: apart from client.cpp so that a program
// that only speaks through the client interface links no TLS.
#include <fmt/format.h>

#include "foundation/files/files.h"
#include "foundation/http/client.h"
#include "foundation/http/https_transport.h"

namespace zarvo::helpers {

namespace {

Result<http::ClientPtr> MakeClientWith(http::TLSSettings tls) {
  auto transport = http::newHTTPSTransport(std::move(tls));
  if (!transport) return Fail(transport.error());
  return http::wrapTransportWithCustomHeaders(std::move(*transport), http::agentHeaders());
}

}  // namespace

Result<http::ClientPtr> MakePinnedClient(const std::string& cert_path) {
  // The file decides whom the agent key is sent to: it gets the same
  // trust as the configuration file, judged on the file that is read.
  auto file = OpenRegularFileNoFollow(cert_path);
  if (!file) return Fail(file.error());
  if (auto refusal = RootTrustRefusal(file->info)) {
    return Fail(Error::New(
        fmt::format("certificate file {} needs stronger permissions: {}", cert_path, *refusal)));
  }
  auto content = ReadOpenedFile(*file, cert_path, kMaxCertificateFileBytes);
  if (!content) return Fail(content.error());
  auto roots = http::parsePinnedCertificates(*content);
  if (!roots) return Fail(roots.error());
  http::TLSSettings tls;
  tls.pinned_roots_pem = std::move(*roots);
  return MakeClientWith(std::move(tls));
}

Result<http::ClientPtr> MakeSystemTrustClient() { return MakeClientWith(http::TLSSettings{}); }

}  // namespace zarvo::helpers

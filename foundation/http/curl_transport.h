// The transport under the service client: libcurl with the settings that
// MakeClient fixes. Internal to the http module.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/http/client.h"

namespace zarvo::http {

// The trusted roots of a transport: the PEM text of exactly the certificates
// to trust, or nothing for the system's store.
struct TLSSettings {
  std::optional<std::string> pinned_roots_pem;
};

// A new transport with its own connection pool.
Result<ClientPtr> newCurlTransport(TLSSettings settings);

// Every PEM certificate of `file_content` (blocks of type CERTIFICATE without
// headers whose content parses; anything else is skipped), written out again
// as PEM. Fails with "unable to parse certificate" when there is none.
Result<std::string> parsePinnedCertificates(std::string_view file_content);

}  // namespace zarvo::http

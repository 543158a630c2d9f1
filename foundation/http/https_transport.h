// The transport under the service client: one kept HTTPS connection
// (https_connection.h) with the settings that MakePinnedClient and
// MakeSystemTrustClient fix. Internal to the http module.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/http/client.h"

namespace zarvo::http {

// A transfer slower than this over the whole window is dropped: a peer that
// accepts and then says nothing, or trickles, cannot hold a request for ever.
inline constexpr long kLowSpeedBytesPerSecond = 1;
inline constexpr std::chrono::seconds kLowSpeedWindow{60};

// The trusted roots of a transport: the PEM text of exactly the certificates
// to trust, or nothing for the system's store; and its low-speed limit.
struct TLSSettings {
  std::optional<std::string> pinned_roots_pem;
  long low_speed_bytes_per_second = kLowSpeedBytesPerSecond;
  std::chrono::seconds low_speed_window = kLowSpeedWindow;
};

// A new transport with a connection of its own.
Result<ClientPtr> newHTTPSTransport(TLSSettings settings);

// Every PEM certificate of `file_content` (blocks of type CERTIFICATE; text
// between blocks and blocks of other types are skipped), written out again
// as PEM. Fails with "unable to parse certificate" when there is none, and
// with "unable to parse certificate: a PEM block does not parse" when any
// block is damaged or a certificate block does not parse.
Result<std::string> parsePinnedCertificates(std::string_view file_content);

}  // namespace zarvo::http

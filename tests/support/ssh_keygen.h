// Test keys made with OpenSSH's ssh-keygen, and the fingerprints it reports.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/exec/process.h"
#include "foundation/exec/vetting.h"

namespace zarvo::testing {

struct KeygenResult {
  bool ok = false;
  std::string output;
};

inline KeygenResult RunKeygen(std::vector<std::string> args) {
  auto path = helpers::LookPath("ssh-keygen");
  if (!path) return {};
  exec::Command command(*path, std::move(args));
  auto output = command.Output();
  return {output.has_value(), output ? *output : std::string()};
}

// Makes a key at `file` (`file`.pub beside it). `format` is "" for OpenSSH's
// own form, or "PEM" / "PKCS8".
inline bool MakeKey(const std::string& file, const std::string& type, int bits,
                    const std::string& format, const std::string& passphrase,
                    const std::string& comment) {
  std::vector<std::string> args = {"-q", "-t", type, "-N", passphrase, "-C", comment, "-f", file};
  if (bits > 0) args.insert(args.end(), {"-b", std::to_string(bits)});
  if (!format.empty()) args.insert(args.end(), {"-m", format});
  return RunKeygen(args).ok;
}

// The "SHA256:..." field of `ssh-keygen -lf <file>`.
inline std::string KeygenFingerprint(const std::string& file) {
  auto result = RunKeygen({"-lf", file});
  std::istringstream fields(result.output);
  std::string bits, fingerprint;
  fields >> bits >> fingerprint;
  return fingerprint;
}

}  // namespace zarvo::testing

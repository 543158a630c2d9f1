// The TUF client workflow over a repository made of the input: root
// rotation, timestamp, snapshot, targets and delegated roles are fetched
// from memory, checked against what is trusted and stored, then targets are
// looked up and downloaded; a second client then works from the store alone.
//
// The input is a list of files, each introduced by a line "==> <name>":
// metadata file names ("timestamp.json", "2.root.json", "role.json", ...)
// and "targets/<path>" for target contents. A file whose text is a JSON
// object with a "_type" is the signed part of a document: it is wrapped in
// an envelope signed by the harness's key, which the trusted root gives
// every role, so that the checks past the signatures are reached. Anything
// else is served byte for byte. A "root.json" file replaces the trusted root
// that the client starts from. A file ends before the line end that precedes
// the next "==> " line or ends the input.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/tuf/memory_store.h"
#include "tuf/internal.h"

namespace {

using nlohmann::json;
using namespace tuf::internal;

constexpr std::string_view kFileMark = "==> ";
constexpr std::string_view kTargetsPrefix = "targets/";
constexpr const char* kMetadataURL = "meta";
constexpr const char* kTargetsURL = "targets";
// Bodies reach the client in pieces of this size.
constexpr size_t kChunkSize = 4096;
// Lookups are bounded so that one input stays quick.
constexpr size_t kMaxLookups = 8;
// The shortest digest that names a target file (SHA-256 in hex).
constexpr size_t kMinDigestHexLength = 64;
// The client's clock: 2027-01-01; the trusted root expires in 2030.
constexpr std::time_t kNow = 1798761600;
constexpr const char* kRootExpiry = "2030-01-01T00:00:00Z";

// The harness's ed25519 key, from a fixed seed.
class Signer {
 public:
  Signer() {
    unsigned char seed[32];
    for (size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(i + 1);
    key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    unsigned char raw[32];
    size_t raw_size = sizeof raw;
    if (key_ == nullptr || EVP_PKEY_get_raw_public_key(key_, raw, &raw_size) != 1) std::abort();
    key_json_ = {{"keytype", "ed25519"},
                 {"scheme", "ed25519"},
                 {"keyval", {{"public", ToHex(raw, raw_size)}}}};
    id_ = HexDigest("sha256", CanonicalJSON(key_json_).value());
  }

  const std::string& id() const { return id_; }
  const json& key() const { return key_json_; }

  // The envelope of `signed_part`, signed once by the key.
  std::string Envelope(const json& signed_part) const {
    auto canonical = CanonicalJSON(signed_part);
    std::string signature;
    if (canonical) {
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
      unsigned char sig[64];
      size_t sig_size = sizeof sig;
      if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_) != 1 ||
          EVP_DigestSign(ctx.get(), sig, &sig_size,
                         reinterpret_cast<const unsigned char*>(canonical->data()),
                         canonical->size()) != 1) {
        std::abort();
      }
      signature = ToHex(sig, sig_size);
    }
    json envelope = {{"signed", signed_part},
                     {"signatures", json::array({{{"keyid", id_}, {"sig", signature}}})}};
    return envelope.dump();
  }

  std::string TrustedRoot() const {
    json role = {{"keyids", json::array({id_})}, {"threshold", 1}};
    return Envelope(
        {{"_type", "root"},
         {"spec_version", "1.0.0"},
         {"version", 1},
         {"expires", kRootExpiry},
         {"consistent_snapshot", false},
         {"keys", {{id_, key_json_}}},
         {"roles", {{"root", role}, {"timestamp", role}, {"snapshot", role}, {"targets", role}}}});
  }

 private:
  EVP_PKEY* key_ = nullptr;
  json key_json_;
  std::string id_;
};

const Signer& TheSigner() {
  static const Signer* signer = new Signer();
  return *signer;
}

struct Repository {
  std::map<std::string, std::string> metadata;
  std::map<std::string, std::string> targets;
  std::string root;
};

std::string Served(std::string_view text) {
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_object() && value.contains("_type")) return TheSigner().Envelope(value);
  return std::string(text);
}

Repository ReadRepository(std::string_view input) {
  Repository repository;
  repository.root = TheSigner().TrustedRoot();
  size_t at = input.find(kFileMark);
  while (at != std::string_view::npos) {
    size_t name_end = input.find('\n', at);
    if (name_end == std::string_view::npos) name_end = input.size();
    std::string name(input.substr(at + kFileMark.size(), name_end - at - kFileMark.size()));
    size_t body_start = std::min(name_end + 1, input.size());
    size_t next = input.find(std::string("\n").append(kFileMark), body_start);
    std::string_view body = input.substr(
        body_start, next == std::string_view::npos ? std::string_view::npos : next - body_start);
    // The last file, too, ends before the input's final line end.
    if (next == std::string_view::npos && body.ends_with('\n')) body.remove_suffix(1);
    if (name.starts_with(kTargetsPrefix)) {
      repository.targets[name.substr(kTargetsPrefix.size())] = std::string(body);
    } else if (name == "root.json") {
      repository.root = Served(body);
    } else {
      repository.metadata[name] = Served(body);
    }
    at = next == std::string_view::npos ? next : next + 1;
  }
  return repository;
}

class MemoryFetcher : public tuf::Fetcher {
 public:
  explicit MemoryFetcher(const Repository& repository) : repository_(repository) {}

  tuf::Result<int> Get(const std::string& url, uint64_t max_length,
                       const tuf::BodySink& sink) override {
    const std::string meta_prefix = std::string(kMetadataURL) + "/";
    const std::string targets_prefix = std::string(kTargetsURL) + "/";
    const std::map<std::string, std::string>* files = nullptr;
    std::string name;
    if (url.starts_with(meta_prefix)) {
      files = &repository_.metadata;
      name = url.substr(meta_prefix.size());
    } else if (url.starts_with(targets_prefix)) {
      files = &repository_.targets;
      name = url.substr(targets_prefix.size());
    } else {
      std::abort();  // the client asked for something outside the repository
    }
    auto file = files->find(name);
    if (file == files->end()) return 404;
    if (file->second.size() > max_length) return zarvo::Fail(tuf::ErrBodyTooLarge);
    std::string_view body = file->second;
    for (size_t at = 0; at < body.size(); at += kChunkSize) {
      if (auto written = sink(body.substr(at, kChunkSize)); !written) {
        return zarvo::Fail(written.error());
      }
    }
    return 200;
  }

 private:
  const Repository& repository_;
};

class MemoryDestination : public tuf::Destination {
 public:
  tuf::Status Write(std::string_view bytes) override {
    content.append(bytes);
    return {};
  }
  tuf::Status Delete() override {
    content.clear();
    deleted = true;
    return {};
  }
  std::string content;
  bool deleted = false;
};

// A clock that moves only when the client sleeps.
tuf::Time FakeTime(std::shared_ptr<tuf::TimePoint> now) {
  return {[now] { return *now; }, [now](std::chrono::milliseconds pause) { *now += pause; }};
}

void LookUp(tuf::Client& client, const Repository& repository) {
  std::vector<std::string> paths = {"probe.txt", "dir/probe.bin"};
  for (const auto& [path, content] : repository.targets) {
    paths.push_back(path);
    // Under consistent snapshots a target is served as "<digest>.<name>".
    size_t base = path.rfind('/') + 1;  // 0 without a slash
    size_t dot = path.find('.', base);
    if (dot != std::string::npos && dot - base >= kMinDigestHexLength) {
      paths.push_back(path.substr(0, base) + path.substr(dot + 1));
    }
  }
  if (auto targets = client.Targets()) {
    for (const auto& [path, file] : *targets) paths.push_back(path);
  }
  if (paths.size() > kMaxLookups) paths.resize(kMaxLookups);
  for (const auto& path : paths) {
    auto found = client.Find(path);
    MemoryDestination destination;
    auto downloaded = client.Download(path, destination);
    if (downloaded) {
      // A download is only reported whole when it is what the metadata says.
      if (!found || destination.deleted || !tuf::Matches(*found, destination.content)) {
        std::abort();
      }
    } else if (!destination.deleted) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Repository repository =
      ReadRepository(std::string_view(reinterpret_cast<const char*>(data), size));
  auto store = std::make_shared<zarvo::testing::MemoryStore>();
  auto fetcher = std::make_shared<MemoryFetcher>(repository);
  auto now = std::make_shared<tuf::TimePoint>(std::chrono::system_clock::from_time_t(kNow));
  tuf::Settings settings{kMetadataURL, kTargetsURL};

  tuf::Client client(store, fetcher, settings, FakeTime(now));
  if (!client.Init(repository.root)) return 0;
  (void)client.Update();
  LookUp(client, repository);

  // What the first client stored, read back by a client that has not updated.
  tuf::Client again(store, fetcher, settings, FakeTime(now));
  LookUp(again, repository);
  (void)again.Update();
  LookUp(again, repository);
  return 0;
}

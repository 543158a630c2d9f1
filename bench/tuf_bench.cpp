// The steps of a TUF metadata refresh, in process, over a repository written
// by tests/tuf/build_repo.py (by default 10,000 targets, see update_bench.py):
// reading the targets envelope in one pass (tree, canonical form, entries'
// check), checking its signature, looking up an entry, hashing it as its
// referrer lists it, and a whole Client::Update from a fresh store with the transport in memory,
// and one in which nothing changed.
//
//   tuf_bench [benchmark flags] REPOSITORY_DIR
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "tests/tuf/memory_store.h"
#include "tuf/internal.h"

namespace {

namespace fs = std::filesystem;
using namespace tuf::internal;
using zarvo::Result;
using zarvo::Status;

constexpr int kHeapRetained = 64 << 20;

fs::path g_repository;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const std::string& TargetsBytes() {
  static const std::string bytes = ReadFile(g_repository / "targets.json");
  return bytes;
}

const Root& TrustedRoot() {
  static const Root root = [] {
    auto parsed = ParseRoot(ReadFile(g_repository / "root.json"), "root.json");
    if (!parsed) throw std::runtime_error(parsed.error().Message());
    return std::move(*parsed);
  }();
  return root;
}

Signed TargetsDocument() {
  auto document = ParseSigned(TargetsBytes(), "targets", "targets.json");
  if (!document) throw std::runtime_error(document.error().Message());
  return std::move(*document);
}

// The one pass over the envelope: the tree without the entries, the
// canonical form of "signed" and the entries' check.
void BM_ParseEnvelope(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseSigned(TargetsBytes(), "targets", "t"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TargetsBytes().size()));
}

// The tree of the whole document, then its canonical form: the reading of
// documents whose keys are not in canonical order.
void BM_ParseJSONTree(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(TargetsBytes()));
}

void BM_CanonicalForm(benchmark::State& state) {
  const auto tree = nlohmann::json::parse(TargetsBytes());
  for (auto _ : state) {
    benchmark::DoNotOptimize(CanonicalJSON(tree.at("signed"), TargetsBytes().size()));
  }
}

void BM_CheckSignature(benchmark::State& state) {
  const Signed document = TargetsDocument();
  const Root& root = TrustedRoot();
  for (auto _ : state) {
    if (!CheckSignatures(document, root.keys, root.roles.at("targets"), "t")) {
      state.SkipWithError("signature check failed");
    }
  }
}

// The entries were checked as the envelope was read; what is left is the
// delegations and the lookup of one entry (as a download does).
void BM_ReadTargetEntries(benchmark::State& state) {
  const Signed document = TargetsDocument();
  const std::string path = document.entries.empty()
                               ? std::string()
                               : WrittenKey(std::string_view(document.canonical)
                                                .substr(document.entries[0].path_offset,
                                                        document.entries[0].path_length));
  for (auto _ : state) {
    state.PauseTiming();
    Signed copy = document;
    state.ResumeTiming();
    auto targets = ParseTargets(std::move(copy), "t");
    if (!targets || !targets->Find(path)) state.SkipWithError("lookup failed");
  }
}

// Every entry as a TargetFile (as listing the versions does).
void BM_AllTargets(benchmark::State& state) {
  auto targets = ParseTargets(TargetsDocument(), "t");
  if (!targets) throw std::runtime_error(targets.error().Message());
  for (auto _ : state) benchmark::DoNotOptimize(targets->All());
}

void BM_HashAsListed(benchmark::State& state) {
  const std::map<std::string, std::string> algorithms{{"sha256", ""}, {"sha512", ""}};
  for (auto _ : state) {
    Hasher hasher(algorithms);
    hasher.Update(TargetsBytes());
    benchmark::DoNotOptimize(hasher);
  }
}

// The repository directory over HTTP, without the network.
class DirectoryFetcher final : public tuf::Fetcher {
 public:
  Result<int> Get(const std::string& url, uint64_t, const tuf::BodySink& sink) override {
    fs::path path = g_repository / url.substr(url.find('/') + 1);
    if (!fs::exists(path)) return 404;
    if (auto sent = sink(ReadFile(path)); !sent) return zarvo::Fail(sent.error());
    return 200;
  }
};

void BM_WholeUpdate(benchmark::State& state) {
  const std::string root = ReadFile(g_repository / "root.json");
  auto fetcher = std::make_shared<DirectoryFetcher>();
  for (auto _ : state) {
    auto store = std::make_shared<zarvo::testing::MemoryStore>();
    tuf::Client client(store, fetcher, {"m", "t"});
    if (!client.Init(root) || !client.Update()) state.SkipWithError("update failed");
  }
}

// A refresh in which nothing changed: the store holds the whole chain and
// the timestamp is the same, so the targets metadata is not read.
void BM_UnchangedUpdate(benchmark::State& state) {
  const std::string root = ReadFile(g_repository / "root.json");
  auto fetcher = std::make_shared<DirectoryFetcher>();
  auto store = std::make_shared<zarvo::testing::MemoryStore>();
  {
    tuf::Client client(store, fetcher, {"m", "t"});
    if (!client.Init(root) || !client.Update()) throw std::runtime_error("update failed");
  }
  for (auto _ : state) {
    tuf::Client client(store, fetcher, {"m", "t"});
    if (!client.Update()) state.SkipWithError("update failed");
  }
}

BENCHMARK(BM_ParseEnvelope)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseJSONTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanonicalForm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckSignature)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTargetEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllTargets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashAsListed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeUpdate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnchangedUpdate)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Buffers of megabytes from the heap, reused from one iteration to the
  // next: otherwise each comes from a fresh mapping whose first touch of
  // every page (costly in a VM) depends on which benchmarks ran before. The
  // whole-process figures (update_bench.py) carry those page faults.
  mallopt(M_MMAP_THRESHOLD, kHeapRetained);
  mallopt(M_TRIM_THRESHOLD, kHeapRetained);
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    std::cerr << "usage: tuf_bench [benchmark flags] REPOSITORY_DIR\n";
    return 2;
  }
  g_repository = argv[1];
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

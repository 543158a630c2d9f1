// Downloads of targets larger than a block, whose digests are computed on
// worker threads: the pipeline on its own, and whole downloads through a
// transport that hands over the repository's files in pieces of any size
// (and, when told, more than the limit it was given).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "tests/support/watchdog.h"
#include "tests/tuf/memory_store.h"
#include "tests/tuf/repo_harness.h"
#include "tuf/download_pipeline.h"

namespace {

using tuf::internal::DownloadPipeline;
using tuf::internal::HexDigest;
using tuf::internal::kDownloadBlocks;
using tuf::internal::kDownloadBlockSize;
using zarvo::testing::At;
using zarvo::testing::FakeTime;
using zarvo::testing::MemoryDestination;
using zarvo::testing::ReadWholeFile;
using zarvo::testing::TempDir;
using zarvo::testing::Watchdog;

constexpr std::chrono::seconds kTestBound{60};

// Bytes that differ from block to block, so that a block written or hashed
// twice, or out of order, changes the result.
std::string Content(size_t size) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7 + i / 4099) % 251);
  return content;
}

std::map<std::string, std::string> Digests(std::string_view content) {
  return {{"sha256", HexDigest("sha256", content)}, {"sha512", HexDigest("sha512", content)}};
}

// Feeds `content` in pieces cycling through `pieces` sizes.
zarvo::Status Feed(DownloadPipeline& pipeline, std::string_view content,
                   const std::vector<size_t>& pieces) {
  for (size_t i = 0; !content.empty(); ++i) {
    size_t size = std::min(content.size(), pieces[i % pieces.size()]);
    if (auto added = pipeline.Add(content.substr(0, size)); !added) return added;
    content.remove_prefix(size);
  }
  return {};
}

struct SizeCase {
  size_t size;
  std::vector<size_t> pieces;
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.size << " bytes"; }

class TufPipelineSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(TufPipelineSizeTest, WritesEveryByteOnceInOrderAndChecksBothDigests) {
  Watchdog watchdog(kTestBound);
  const std::string content = Content(GetParam().size);
  MemoryDestination destination;
  DownloadPipeline pipeline(Digests(content), content.size(), destination);
  auto fed = Feed(pipeline, content, GetParam().pieces);
  ASSERT_TRUE(fed) << fed.error().Message();
  auto finished = pipeline.Finish("t");
  ASSERT_TRUE(finished) << finished.error().Message();
  EXPECT_TRUE(destination.content == content);
  // Large writes: at most one per block, plus the last part.
  EXPECT_LE(destination.writes, content.size() / kDownloadBlockSize + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TufPipelineSizeTest,
    ::testing::Values(SizeCase{0, {1}}, SizeCase{13, {5}}, SizeCase{kDownloadBlockSize, {16384}},
                      SizeCase{kDownloadBlockSize + 1, {16384}},
                      // Over the ring of blocks several times, in pieces that
                      // straddle block edges, and in pieces larger than a block.
                      SizeCase{3 * kDownloadBlocks * kDownloadBlockSize + 4097, {16384, 1, 99991}},
                      SizeCase{2 * kDownloadBlocks * kDownloadBlockSize + 7,
                               {3 * kDownloadBlockSize + 5}}),
    [](const ::testing::TestParamInfo<SizeCase>& info) {
      return fmt::format("Bytes{}Pieces{}", info.param.size, info.param.pieces.front());
    });

TEST(TufPipelineTest, AMismatchOfEitherDigestFailsTheCheck) {
  Watchdog watchdog(kTestBound);
  const std::string content = Content(2 * kDownloadBlocks * kDownloadBlockSize + 123);
  for (const char* wrong : {"sha256", "sha512"}) {
    auto digests = Digests(content);
    // The digest of the content with its last byte changed.
    std::string altered = content;
    altered.back() ^= 1;
    digests[wrong] = HexDigest(wrong, altered);
    MemoryDestination destination;
    DownloadPipeline pipeline(digests, content.size(), destination);
    ASSERT_TRUE(Feed(pipeline, content, {16384}));
    auto finished = pipeline.Finish("big.bin");
    ASSERT_FALSE(finished) << wrong;
    EXPECT_EQ(tuf::Classify(finished.error()), tuf::FailureKind::kVerification);
    EXPECT_EQ(finished.error().Message(), fmt::format("big.bin: {} hash mismatch", wrong));
  }
}

TEST(TufPipelineTest, RefusesBytesPastTheListedLengthWithoutWritingThem) {
  Watchdog watchdog(kTestBound);
  const std::string content = Content(3 * kDownloadBlockSize);
  const size_t listed = content.size() - 10;
  MemoryDestination destination;
  DownloadPipeline pipeline(Digests(content.substr(0, listed)), listed, destination);
  auto fed = Feed(pipeline, content, {16384});
  ASSERT_FALSE(fed);
  EXPECT_EQ(tuf::Classify(fed.error()), tuf::FailureKind::kVerification);
  EXPECT_LE(destination.most, listed);
  // A short body fails its length check, whatever its digests.
  MemoryDestination short_destination;
  DownloadPipeline short_pipeline(Digests(content), content.size(), short_destination);
  ASSERT_TRUE(Feed(short_pipeline, std::string_view(content).substr(0, listed), {16384}));
  auto finished = short_pipeline.Finish("t");
  ASSERT_FALSE(finished);
  EXPECT_NE(finished.error().Message().find("differs from the listed"), std::string::npos);
}

TEST(TufPipelineTest, NoSupportedDigestFails) {
  const std::string content = Content(2 * kDownloadBlockSize);
  MemoryDestination destination;
  DownloadPipeline pipeline({{"md5", "00"}}, content.size(), destination);
  ASSERT_TRUE(Feed(pipeline, content, {16384}));
  auto finished = pipeline.Finish("t");
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().Message(), "t: no supported hash algorithm");
}

TEST(TufPipelineTest, StopsItsWorkersWhenAbandonedAtAnyPoint) {
  Watchdog watchdog(kTestBound);
  const std::string content = Content(4 * kDownloadBlocks * kDownloadBlockSize);
  // A destination that fails part way, and pipelines dropped after some
  // blocks with the workers still busy.
  MemoryDestination failing;
  failing.fail_at = 5 * kDownloadBlockSize + 3;
  {
    DownloadPipeline pipeline(Digests(content), content.size(), failing);
    auto fed = Feed(pipeline, content, {16384});
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().Message(), "no space");
  }
  for (size_t blocks : {size_t{1}, kDownloadBlocks - 1, kDownloadBlocks + 1}) {
    MemoryDestination destination;
    DownloadPipeline pipeline(Digests(content), content.size(), destination);
    ASSERT_TRUE(
        Feed(pipeline, std::string_view(content).substr(0, blocks * kDownloadBlockSize), {65536}));
  }
}

// ---- whole downloads ----------------------------------------------------------

constexpr std::string_view kBase = "repo:";

// Serves the files of a repository directory for addresses "repo:/<file>",
// in pieces of `piece` bytes; with `ignore_limit` it delivers whole bodies
// whatever their limit, as a faulty transport might.
class DirectoryFetcher final : public tuf::Fetcher {
 public:
  DirectoryFetcher(std::string dir, size_t piece, bool ignore_limit)
      : dir_(std::move(dir)), piece_(piece), ignore_limit_(ignore_limit) {}
  zarvo::Result<int> Get(const std::string& url, uint64_t max_length,
                         const tuf::BodySink& sink) override {
    std::string path = dir_ + url.substr(kBase.size());
    if (!std::filesystem::is_regular_file(path)) return 404;
    std::string body = ReadWholeFile(path);
    if (!ignore_limit_ && body.size() > max_length) return zarvo::Fail(tuf::ErrBodyTooLarge);
    for (std::string_view rest = body; !rest.empty();) {
      size_t size = std::min(rest.size(), piece_);
      if (auto taken = sink(rest.substr(0, size)); !taken) return zarvo::Fail(taken.error());
      rest.remove_prefix(size);
    }
    return 200;
  }

 private:
  std::string dir_;
  size_t piece_;
  bool ignore_limit_;
};

class TufDownloadTest : public ::testing::Test {
 protected:
  // A repository with one target "big.bin" of `size` bytes, sha256 and
  // sha512 listed; `fault` is one of the builder's target faults or empty.
  std::string Build(size_t size, const std::string& fault) {
    nlohmann::json spec = {
        {"roots",
         {{{"version", 1},
           {"keys",
            {{"root", {"r1"}},
             {"timestamp", {"t1"}},
             {"snapshot", {"s1"}},
             {"targets", {"g1"}}}}}}},
        {"targets", {{"files", {{"big.bin", {{"size", size}}}}}, {"hashes", {"sha256", "sha512"}}}},
    };
    if (!fault.empty()) spec["faults"] = {{{"kind", fault}, {"path", "big.bin"}}};
    std::string name = "repo" + std::to_string(builds_++);
    std::string spec_file = dir_.Write(name + ".json", spec.dump());
    zarvo::testing::standin_detail::RunProgram(
        {ZARVO_PYTHON3, ZARVO_TUF_REPO_BUILDER, "--spec", spec_file, "--out", dir_.Join(name),
         "--keys", dir_.Join("keys")},
        dir_.Join("builder.log"));
    return dir_.Join(name);
  }

  // Downloads big.bin from `repo` into `destination`.
  zarvo::Status Download(const std::string& repo, size_t piece, bool ignore_limit,
                         tuf::Destination& destination) {
    tuf::Settings settings;
    settings.metadata_url = std::string(kBase);
    settings.targets_url = std::string(kBase) + "/targets";
    auto fetcher = std::make_shared<DirectoryFetcher>(repo, piece, ignore_limit);
    tuf::Client client(std::make_shared<zarvo::testing::MemoryStore>(), fetcher, settings,
                       time_.Get());
    if (auto init = client.Init(ReadWholeFile(repo + "/1.root.json")); !init) return init;
    if (auto updated = client.Update(); !updated) return updated;
    return client.Download("big.bin", destination);
  }

  TempDir dir_;
  FakeTime time_{At(2030, 1, 1)};
  int builds_ = 0;
};

TEST_F(TufDownloadTest, DownloadsAndRefusesTargetsOfManyBlocks) {
  Watchdog watchdog(kTestBound);
  const size_t size = 2 * kDownloadBlocks * kDownloadBlockSize + 4321;
  const std::string good = Build(size, "");
  const std::string altered = Build(size, "target_altered");
  const std::string longer = Build(size, "target_longer");
  const std::string served = ReadWholeFile(good + "/targets/big.bin");
  ASSERT_EQ(served.size(), size);

  for (size_t piece : {size_t{16384}, size_t{1000003}}) {
    MemoryDestination destination;
    auto downloaded = Download(good, piece, false, destination);
    ASSERT_TRUE(downloaded) << downloaded.error().Message();
    EXPECT_TRUE(destination.content == served);
    EXPECT_FALSE(destination.deleted);
  }
  // A destination that fails part way or at its very end: the same failure,
  // as one of the transfer, and the destination deleted.
  for (size_t fail_at : {3 * kDownloadBlockSize + 5, size - 10}) {
    MemoryDestination destination;
    destination.fail_at = fail_at;
    auto downloaded = Download(good, 16384, false, destination);
    ASSERT_FALSE(downloaded) << fail_at;
    EXPECT_EQ(downloaded.error().Message(), "big.bin: Get \"repo:/targets/big.bin\": no space");
    EXPECT_EQ(tuf::Classify(downloaded.error()), tuf::FailureKind::kTransfer);
    EXPECT_TRUE(destination.deleted);
  }
  struct Refusal {
    std::string repo;
    bool ignore_limit;
    const char* message;
  };
  for (const Refusal& refusal : {Refusal{altered, false, "big.bin: sha256 hash mismatch"},
                                 Refusal{longer, false, "larger than its length limit"},
                                 Refusal{longer, true, "body longer than the listed"}}) {
    MemoryDestination destination;
    auto downloaded = Download(refusal.repo, 16384, refusal.ignore_limit, destination);
    ASSERT_FALSE(downloaded) << refusal.message;
    EXPECT_EQ(tuf::Classify(downloaded.error()), tuf::FailureKind::kVerification);
    EXPECT_NE(downloaded.error().Message().find(refusal.message), std::string::npos)
        << downloaded.error().Message();
    EXPECT_TRUE(destination.deleted);
    EXPECT_TRUE(destination.content.empty());
    EXPECT_LE(destination.most, size);
  }
}

}  // namespace

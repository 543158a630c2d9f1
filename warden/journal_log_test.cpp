/*
 * Checks the priority logger through a string stream and the journal check through a real file.
 * The logger tests split the output into lines, cut off the three prefix characters and parse the
 * rest as JSON, so a torn or mixed line fails to parse. The stream test builds its values from the
 * device and inode that fstat reports for the open file.
 */
#include "warden/journal_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace zarvo::warden {
namespace {

TEST(JournalLogTest, EachLineStartsWithThePriorityOfItsLevel) {
  std::ostringstream out;
  auto logger = NewPriorityLogger("warden", out);
  logger->Log({"msg", "sleeping"});
  logger->Error(Error::Plain("no launcher"), {"msg", "could not start the launcher"});
  logger->ErrorString("bad", {"msg", "m"});
  // The newline inside the message must come out escaped; a raw one would split the entry and give
  // a fifth line without a prefix.
  logger->Log({"msg", "two\nlines"});

  std::istringstream in(out.str());
  std::vector<std::string> prefixes;
  for (std::string line; std::getline(in, line);) {
    ASSERT_GE(line.size(), 3u);
    prefixes.push_back(line.substr(0, 3));
    // After the prefix, the logger's usual line.
    auto parsed = nlohmann::json::parse(line.substr(3));
    EXPECT_EQ(parsed["proc"], "warden");
  }
  EXPECT_EQ(prefixes, (std::vector<std::string>{"<6>", "<3>", "<3>", "<6>"}));
}

TEST(JournalLogTest, LinesOfManyThreadsStayWhole) {
  std::ostringstream out;
  auto logger = NewPriorityLogger("warden", out);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i) {
        // Odd threads log at info and even ones at error, so prefix and message can be checked
        // against each other; 4 threads of 200 lines give the 800 expected below.
        if (t % 2)
          logger->Log({"msg", "info"});
        else
          logger->ErrorString("e", {"msg", "error"});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream in(out.str());
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    auto parsed = nlohmann::json::parse(line.substr(3));
    EXPECT_EQ(line.substr(0, 3), parsed["msg"] == "error" ? "<3>" : "<6>");
  }
  EXPECT_EQ(lines, 800);
}

TEST(JournalLogTest, OnlyTheStreamJournalStreamNamesIsTheJournal) {
  zarvo::testing::TempDir dir;
  int fd = ::open(dir.Write("stream", "").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  const std::string dev = std::to_string(info.st_dev), ino = std::to_string(info.st_ino);
  struct Case {
    std::string value;
    bool journal;
  };
  // One exact match, then near misses: another inode, another device, trailing text, no colon, no
  // device, nothing at all.
  const Case cases[] = {
      {dev + ":" + ino, true},
      {dev + ":" + std::to_string(info.st_ino + 1), false},
      {std::to_string(info.st_dev + 1) + ":" + ino, false},
      {dev + ":" + ino + "x", false},
      {dev + ino, false},
      {":" + ino, false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(IsJournalStream(c.value.c_str(), fd), c.journal);
  }
  EXPECT_FALSE(IsJournalStream(nullptr, fd));
  ::close(fd);
  // The value that matched above now fails, because fstat cannot examine a closed descriptor.
  EXPECT_FALSE(IsJournalStream((dev + ":" + ino).c_str(), fd));
}

}  // namespace
}  // namespace zarvo::warden

/*
 * Checks the progress line at three levels: the text alone, the redraw timing, and the output on a
 * real descriptor. The timing test injects a clock it moves by hand and collects the writes in a
 * vector, so it never sleeps. The descriptor test uses a pipe and a pseudo-terminal to show both
 * outcomes of the terminal check.
 */
#include "update/progress.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zarvo::update {
namespace {

using std::chrono::milliseconds;

TEST(ProgressTextTest, BytesPercentOfTheLengthAndRate) {
  struct Case {
    uint64_t received;
    uint64_t total;
    milliseconds elapsed;
    const char* text;
  } cases[] = {
      {0, 45'300'000, milliseconds(0), "Downloading: 0 B of 45.3 MB (0%), 0 B/s"},
      {20'000'000, 40'000'000, milliseconds(4000),
       "Downloading: 20.0 MB of 40.0 MB (50%), 5.0 MB/s"},
      {812, 1'000, milliseconds(1000), "Downloading: 812 B of 1.0 kB (81%), 812 B/s"},
      // More than listed (the client refuses it; the line does not pass 100%).
      {2'000, 1'000, milliseconds(500), "Downloading: 2.0 kB of 1.0 kB (100%), 4.0 kB/s"},
      {0, 0, milliseconds(0), "Downloading: 0 B of 0 B (100%), 0 B/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgressText(c.received, c.total, c.elapsed), c.text);
}

TEST(TerminalProgressTest, RedrawsInPlaceAtMostTenTimesASecondAndClearsAtTheEnd) {
  std::vector<std::string> writes;
  auto now = std::chrono::steady_clock::time_point();
  // Both lambdas capture by reference, so each later change to now is the time the report sees.
  TerminalProgress progress(
      1'000'000, [&](std::string_view text) { writes.emplace_back(text); }, [&] { return now; });
  progress.Received(100'000);
  now += milliseconds(50);
  progress.Received(200'000);  // too soon: not drawn
  // Now 110 ms after the only drawing, since the skipped report at 50 ms did not move the redraw
  // time.
  now += milliseconds(60);
  progress.Received(300'000);
  progress.Received(1'000'000);  // the last bytes are always drawn
  progress.Finish();
  progress.Finish();
  progress.Received(1'000'000);
  // Three lines and one clearing: the second Finish and the report after it add nothing.
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[0], "\r" + ProgressText(100'000, 1'000'000, milliseconds(0)) + "\x1b[K");
  EXPECT_EQ(writes[1], "\r" + ProgressText(300'000, 1'000'000, milliseconds(110)) + "\x1b[K");
  EXPECT_EQ(writes[2], "\r" + ProgressText(1'000'000, 1'000'000, milliseconds(110)) + "\x1b[K");
  EXPECT_EQ(writes[3], "\r\x1b[K");

  // Nothing drawn, nothing to clear.
  writes.clear();
  TerminalProgress unused(
      1, [&](std::string_view text) { writes.emplace_back(text); }, [&] { return now; });
  unused.Finish();
  EXPECT_TRUE(writes.empty());
}

TEST(TerminalProgressTest, OnlyOnATerminal) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  EXPECT_EQ(NewTerminalProgress(pipe_ends[1], 100), nullptr);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);

  // What is written to the terminal end can be read back from the controller end.
  int controller = -1;
  int terminal = -1;
  ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  auto progress = NewTerminalProgress(terminal, 100);
  ASSERT_NE(progress, nullptr);
  progress->Received(100);
  progress->Finish();
  std::string seen;
  char buffer[256];
  pollfd ready{controller, POLLIN, 0};
  // The 200 ms limit ends the loop if the expected output never comes; a plain read could block,
  // as the terminal end is still open.
  while (::poll(&ready, 1, 200) > 0) {
    ssize_t got = ::read(controller, buffer, sizeof buffer);
    if (got <= 0) break;
    seen.append(buffer, static_cast<size_t>(got));
    // Output may arrive in pieces, so reading goes on until the clearing has followed the line.
    if (seen.ends_with("/s\x1b[K\r\x1b[K")) break;
  }
  // The line (its rate from the real clock), then the clearing.
  EXPECT_TRUE(seen.starts_with("\rDownloading: 100 B of 100 B (100%), ")) << seen;
  EXPECT_TRUE(seen.ends_with("/s\x1b[K\r\x1b[K")) << seen;
  ::close(controller);
  ::close(terminal);
}

}  // namespace
}  // namespace zarvo::update

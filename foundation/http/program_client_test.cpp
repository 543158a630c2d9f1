/*
 * Runs ProgramClient against real child processes. A test writes a shell script whose last command
 * decides how the run ends, lets Do start it, then checks the response or the error text. The
 * script leaves its process id, arguments and input as files in the fixture's temporary directory,
 * which is how a test sees what reached the program, or that nothing was started.
 */
#include "foundation/http/program_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace zarvo::http {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A stand-in poster: a shell script that records what it was given and ends
// as told.
class ProgramClientTest : public ::testing::Test {
 protected:
  // The recording comes before `ending`, so the files exist even when the ending exits, kills the
  // shell or sleeps. Mode 0755 lets the script be run directly as the program.
  std::string Poster(const std::string& ending) {
    return dir_.Write("poster",
                      "#!/bin/sh\n"
                      "echo $$ >\"" +
                          dir_.Join("pid") +
                          "\"\n"
                          "printf '%s\\n' \"$@\" >\"" +
                          dir_.Join("args") +
                          "\"\n"
                          "cat >\"" +
                          dir_.Join("body") + "\"\n" + ending + "\n",
                      0755);
  }
  static Request Post(Context context = Context::Background()) {
    Request request;
    request.method = "POST";
    request.url = "https://agent.example/betatelemetry";
    request.headers = {{"content-type", "application/json"}};
    request.body = R"({"data":{"message":"a \u003c b"}})";
    request.context = std::move(context);
    return request;
  }

  testing::TempDir dir_;
};

// A 503 is still an answer: exit status 0 makes a response, and judging the code is left to the
// caller.
TEST_F(ProgramClientTest, AnyAnswerOfTheServerIsAResponse) {
  struct Case {
    std::string printed;
    int code;
  };
  for (const Case& c : {Case{"200 OK", 200}, Case{"503 Service Unavailable", 503}}) {
    SCOPED_TRACE(c.printed);
    ProgramClient client(Poster("echo '" + c.printed + "'; exit 0"));
    auto response = client.Do(Post());
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->status_code, c.code);
    EXPECT_EQ(response->status, c.printed);
    // The script prints one argument to a line, so this fixes both their number and their order:
    // the URL, then the content type.
    EXPECT_EQ(testing::ReadWholeFile(dir_.Join("args")),
              "https://agent.example/betatelemetry\napplication/json\n");
    EXPECT_EQ(testing::ReadWholeFile(dir_.Join("body")), Post().body);
  }
}

// With no output the message is built from the program's path and how it ended; otherwise the
// output is the reason. The last case exits with 0, but its first line does not begin with a
// number.
TEST_F(ProgramClientTest, NoAnswerIsAnErrorWithThePostersMessage) {
  struct Case {
    std::string ending;
    std::string expected;
  };
  const std::string prefix = R"(Post "https://agent.example/betatelemetry": )";
  const Case cases[] = {
      {"echo 'unable to parse certificate' >&2; exit 1", prefix + "unable to parse certificate"},
      {"echo '" + prefix + "connection refused' >&2; exit 1", prefix + "connection refused"},
      {"exit 3", prefix + dir_.Join("poster") + ": exit status 3"},
      {"kill -KILL $$", prefix + dir_.Join("poster") + ": signal: killed"},
      {"echo 'no status here'; exit 0", "gave no answer status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending);
    ProgramClient client(Poster(c.ending));
    auto response = client.Do(Post());
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error().Message(), HasSubstr(c.expected));
  }
}

// Masking keeps the last four characters: SECRET-4711 becomes seven stars and 4711. The third
// script names another address, so its text gets the usual prefix and its own token is masked as
// well.
TEST_F(ProgramClientTest, ErrorsShowTheQueryValuesMasked) {
  Request request = Post();
  request.url = "https://agent.example/betatelemetry?key=SECRET-4711";
  const std::string masked = R"(Post "https://agent.example/betatelemetry?key=*******4711": )";
  const std::string cases[] = {
      "exit 3",
      "echo 'Post \"https://agent.example/betatelemetry?key=SECRET-4711\": refused' >&2; exit 1",
      "echo 'GET https://other.example/?token=SECRET-0815 failed' >&2; exit 1",
  };
  for (const std::string& ending : cases) {
    SCOPED_TRACE(ending);
    ProgramClient client(Poster(ending));
    auto response = client.Do(request);
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error().Message(), ::testing::StartsWith(masked));
    EXPECT_THAT(response.error().Message(), ::testing::Not(HasSubstr("SECRET")));
  }
  // The program's own error, which already names the method and address,
  // is not prefixed a second time.
  ProgramClient client(Poster(cases[1]));
  // Compared whole, because a substring check would also pass with the prefix doubled.
  EXPECT_EQ(client.Do(request).error().Message(), masked + "refused");
}

// The script is not there to print anything, so the reason comes from the failed start itself.
TEST_F(ProgramClientTest, MissingPosterIsAnError) {
  ProgramClient client(dir_.Join("absent"));
  auto response = client.Do(Post());
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().Message(), HasSubstr("fork/exec"));
}

// Both requests are refused before a command is built. The error for the extra header gives its
// name but not its value.
TEST_F(ProgramClientTest, OnlyPostWithAContentTypeIsPassedOn) {
  ProgramClient client(Poster("echo '200 OK'"));
  Request get = Post();
  get.method = "GET";
  Request with_key = Post();
  with_key.headers.push_back({"X-Agent-Key", "secret"});
  for (const Request& request : {get, with_key}) {
    auto response = client.Do(request);
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error().Message(), ::testing::Not(HasSubstr("secret")));
  }
  // The script writes this file before it does its ending, so its absence shows that no run took
  // place.
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("args")));
}

// Do looks at the context before the run's result, so the killed script is reported as an exceeded
// deadline and not as a signal.
TEST_F(ProgramClientTest, TheDeadlineKillsThePoster) {
  testing::Watchdog watchdog(20s);
  ProgramClient client(Poster("sleep 100"));
  auto [context, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  auto started = std::chrono::steady_clock::now();
  auto response = client.Do(Post(context));
  cancel();
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().Is(ErrDeadlineExceeded)) << response.error().Message();
  // Far below the script's 100 s sleep, yet roomy enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The poster's whole process group goes (the sleep included) once its
  // killed members are reaped.
  pid_t pid = std::stoi(testing::ReadWholeFile(dir_.Join("pid")));
  // Signal 0 delivers nothing and just asks whether the target exists; the negative id addresses
  // the process group that the script leads.
  auto gone = [pid] { return ::kill(-pid, 0) != 0; };
  // Waits up to 250 times 20 ms, 5 s in total, since killed processes still count until they are
  // reaped.
  for (int i = 0; i < 250 && !gone(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone());
}

}  // namespace
}  // namespace zarvo::http

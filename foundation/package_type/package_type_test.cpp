/*
 * Runs DetectPackageType over a table of simulated machines. Each Case is copied into a Machine,
 * which loads a FakeEnv and supplies its own command maker, so the result depends on the table
 * alone. The number of commands made shows whether detection got as far as lsb_release.
 */
#include "foundation/package_type/package_type.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/fake_env.h"

namespace zarvo::helpers {
namespace {

// kRefused fails while the command is being made and kFails when it is run, which lead to
// different error texts.
enum class Lsb { kPrints, kRefused, kFails };

// A machine as the env shows it: its programs on PATH, its files, and how
// lsb_release fares.
struct Machine {
  std::set<std::string> programs;
  std::set<std::string> files;
  Lsb lsb = Lsb::kPrints;
  std::string lsb_output;
  int lsb_runs = 0;  // commands made, refused or run

  Result<std::string> Detect(zarvo::testing::FakeEnv& env) {
    env.on_path = programs;
    env.files.existing = files;
    // The callback captures this Machine, so the env must not run a program after the Machine is
    // gone.
    env.run_program = [this](const exec::Command&) -> Result<std::string> {
      if (lsb == Lsb::kFails) return Fail(Error::Plain("exit status 1"));
      return lsb_output;
    };
    return DetectPackageType(env,
                             [this](const Context& context, std::string_view name,
                                    std::vector<std::string> args) -> Result<exec::Command> {
                               // Counted before the refusal, which is why the lsb_refused case
                               // expects 1.
                               ++lsb_runs;
                               if (lsb == Lsb::kRefused)
                                 return Fail(Error::Plain("file is writable by non-root"));
                               return exec::Command("/usr/bin/" + std::string(name),
                                                    std::move(args), context);
                             });
  }
};

struct Case {
  const char* name;
  std::set<std::string> programs;
  std::set<std::string> files;
  Lsb lsb;
  std::string lsb_output;
  std::string expected;  // "deb", "rpm" or an error text
  int expected_lsb_runs;
};

class PackageTypeTest : public ::testing::TestWithParam<Case> {};

TEST_P(PackageTypeTest, Detects) {
  const Case& c = GetParam();
  // Filled in member order, with lsb_runs left at 0.
  Machine machine{c.programs, c.files, c.lsb, c.lsb_output};
  zarvo::testing::FakeEnv env;
  auto type = machine.Detect(env);
  EXPECT_EQ(type ? *type : type.error().Message(), c.expected);
  // The loop below passes when no command was run, so this count is what catches a missing or
  // needless lsb_release.
  EXPECT_EQ(machine.lsb_runs, c.expected_lsb_runs);
  // Only "lsb_release -d" is ever run.
  for (const auto& run : env.Commands()) EXPECT_EQ(run, "/usr/bin/lsb_release -d");
}

// With both managers present PATH settles nothing, so these cases go on to the release files or
// lsb_release.
const std::set<std::string> kBoth = {"rpm", "dpkg"};

// The last argument turns each case's name into its test name, so names must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Machines, PackageTypeTest,
    ::testing::Values(
        Case{"dpkg_only", {"dpkg"}, {}, Lsb::kPrints, "", "deb", 0},
        Case{"rpm_only", {"rpm"}, {}, Lsb::kPrints, "", "rpm", 0},
        Case{"neither", {}, {}, Lsb::kPrints, "", "no supported package manager installed", 0},
        Case{"both_debian_version", kBoth, {"/etc/debian_version"}, Lsb::kPrints, "", "deb", 0},
        Case{"both_redhat", kBoth, {"/etc/redhat-release"}, Lsb::kPrints, "", "rpm", 0},
        Case{"both_eos", kBoth, {"/etc/Eos-release"}, Lsb::kPrints, "", "rpm", 0},
        Case{"lsb_ubuntu", kBoth, {}, Lsb::kPrints, "Description:\tUbuntu 22.04", "deb", 1},
        Case{"lsb_amazon", kBoth, {}, Lsb::kPrints, "Description:\tAmazon Linux", "rpm", 1},
        Case{"lsb_case_sensitive",
             kBoth,
             {},
             Lsb::kPrints,
             "debian",
             "failed to detect package type",
             1},
        Case{"lsb_refused", kBoth, {}, Lsb::kRefused, "", "lsb_release could not be executed", 1},
        Case{"lsb_fails", kBoth, {}, Lsb::kFails, "", "failed to detect package type", 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarvo::helpers

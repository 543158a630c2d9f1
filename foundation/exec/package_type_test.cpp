/*
 * Runs DetectPackageType against invented machines, one for each row of a table. A row's programs,
 * files and lsb_release behaviour fill a Machine, whose Probe() answers from them and counts the
 * lsb_release runs. The test compares the type or error text and also the run count, so a row
 * shows whether detection stopped before it needed lsb_release.
 */
#include "foundation/exec/package_type.h"

#include <gtest/gtest.h>

#include <set>

namespace zarvo::helpers {
namespace {

// The test fills this by position, so the order of the fields matters; lsb_runs is left out there
// and starts at 0.
struct Machine {
  std::set<std::string> programs;
  std::set<std::string> files;
  enum { kPrints, kRefused, kFails } lsb = kPrints;
  std::string lsb_output;
  int lsb_runs = 0;

  PackageTypeProbe Probe() {
    PackageTypeProbe probe;
    // The lambdas hold a pointer to this Machine, so it must stay in place for as long as the
    // probe is used.
    probe.on_path = [this](std::string_view p) { return programs.contains(std::string(p)); };
    probe.file_exists = [this](const std::string& f) { return files.contains(f); };
    probe.lsb_release = [this](bool& refused) -> Result<std::string> {
      ++lsb_runs;
      if (lsb == kRefused) {
        // The detector chooses its error text by this flag, not by the error returned here.
        refused = true;
        return Fail(Error::Plain("file is writable by non-root"));
      }
      if (lsb == kFails) return Fail(Error::Plain("exit status 1"));
      return lsb_output;
    };
    return probe;
  }
};

struct Case {
  const char* name;
  std::set<std::string> programs;
  std::set<std::string> files;
  // The enum has no name of its own, so its type is taken from the field.
  decltype(Machine::lsb) lsb;
  std::string lsb_output;
  std::string expected;  // "deb", "rpm" or an error text
  int expected_lsb_runs;
};

class PackageTypeTest : public ::testing::TestWithParam<Case> {};

TEST_P(PackageTypeTest, Detects) {
  const Case& c = GetParam();
  Machine machine{c.programs, c.files, c.lsb, c.lsb_output};
  auto type = DetectPackageType(machine.Probe());
  EXPECT_EQ(type ? *type : type.error().Message(), c.expected);
  // A refused run counts too, because the counter goes up before the behaviour is looked at.
  EXPECT_EQ(machine.lsb_runs, c.expected_lsb_runs);
}

// With both tools present PATH decides nothing, so rows using this set go on to the marker files.
const std::set<std::string> kBoth = {"rpm", "dpkg"};

// Rows follow the order of the detector's checks. For example, lsb_amazon has both tools and no
// marker file, so lsb_release runs once and "Amazon" in its text gives "rpm".
INSTANTIATE_TEST_SUITE_P(
    Machines, PackageTypeTest,
    ::testing::Values(
        Case{"dpkg_only", {"dpkg"}, {}, Machine::kPrints, "", "deb", 0},
        Case{"rpm_only", {"rpm"}, {}, Machine::kPrints, "", "rpm", 0},
        Case{"neither", {}, {}, Machine::kPrints, "", "no supported package manager installed", 0},
        Case{"both_debian_version", kBoth, {"/etc/debian_version"}, Machine::kPrints, "", "deb", 0},
        Case{"both_redhat", kBoth, {"/etc/redhat-release"}, Machine::kPrints, "", "rpm", 0},
        Case{"both_eos", kBoth, {"/etc/Eos-release"}, Machine::kPrints, "", "rpm", 0},
        Case{"lsb_ubuntu", kBoth, {}, Machine::kPrints, "Description:\tUbuntu 22.04", "deb", 1},
        Case{"lsb_amazon", kBoth, {}, Machine::kPrints, "Description:\tAmazon Linux", "rpm", 1},
        Case{"lsb_case_sensitive",
             kBoth,
             {},
             Machine::kPrints,
             "debian",
             "failed to detect package type",
             1},
        Case{"lsb_refused",
             kBoth,
             {},
             Machine::kRefused,
             "",
             "lsb_release could not be executed",
             1},
        Case{"lsb_fails", kBoth, {}, Machine::kFails, "", "failed to detect package type", 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarvo::helpers

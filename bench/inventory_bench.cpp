// Rendering 10,000 package rows as `zarvo-cli list packages` prints them: as
// a text table, as CSV and as JSON. The rows are the e2e fixture's Debian
// package inventory, repeated with numbered names up to the count.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "cli/inventory.h"

namespace {

constexpr size_t kRowCount = 10'000;

const std::vector<zarvo::cli::Row>& PackageRows() {
  // Built once, on the first call. The benchmarks call this ahead of their timing loops, so
  // reading and parsing the fixture stay out of the measured time.
  static const std::vector<zarvo::cli::Row> rows = [] {
    std::ifstream in(ZARVO_PACKAGE_ROWS);
    if (!in) throw std::runtime_error("cannot read " ZARVO_PACKAGE_ROWS);
    const auto fixture = nlohmann::json::parse(in);
    std::vector<zarvo::cli::Row> result;
    result.reserve(kRowCount);
    // The loop ends on the size of the result, not on the fixture's, so the fixture is walked as
    // often as needed and the last pass may stop partway.
    for (size_t i = 0; result.size() < kRowCount; ++i) {
      zarvo::cli::Row row = fixture.at(i % fixture.size()).get<zarvo::cli::Row>();
      // The first pass keeps the names as they are; later passes add the pass number. With 400
      // fixture rows, i = 805 copies row 5 and appends "-2".
      if (i >= fixture.size()) row["name"] += "-" + std::to_string(i / fixture.size());
      result.push_back(std::move(row));
    }
    return result;
  }();
  return rows;
}

void BM_Table(benchmark::State& state) {
  const auto& rows = PackageRows();
  for (auto _ : state) {
    benchmark::DoNotOptimize(zarvo::cli::formatQueryRowsTable(rows, {"name", "version"}));
  }
  // One item is one row, so the reported rate is rows per second and stays comparable between the
  // three formats.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
}

void BM_CSV(benchmark::State& state) {
  const auto& rows = PackageRows();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        zarvo::cli::formatQueryRowsCSV(rows, {"name", "version", "source", "arch", "epoch"}));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
}

void BM_JSON(benchmark::State& state) {
  const auto& rows = PackageRows();
  for (auto _ : state) benchmark::DoNotOptimize(zarvo::cli::formatQueryRowsJSON(rows));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
}

BENCHMARK(BM_Table)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CSV)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JSON)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

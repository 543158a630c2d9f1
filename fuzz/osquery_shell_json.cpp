// osquery's shell-mode JSON (`osqueryd -S --json`): the rows decoded from it
// for the device identity and for the screen lock table, and those rows
// rendered as the listings render daemon rows (JSON, indented JSON, CSV and
// a text table). The compact JSON must read back as the same rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/inventory.h"
#include "extension/screenlock/screenlock.h"
#include "foundation/context/context.h"
#include "foundation/osquery/identity.h"

namespace {

using namespace zarvo;

void RenderListings(const std::vector<osquery::Row>& rows) {
  std::set<std::string> names;
  for (const auto& row : rows) {
    for (const auto& [name, value] : row) names.insert(name);
  }
  const std::vector<std::string> columns(names.begin(), names.end());
  (void)cli::formatQueryRowsCSV(rows, columns);
  (void)cli::formatQueryRowsTable(rows, columns);
  (void)cli::formatIndentedRowsJSON(rows);
  auto json = cli::formatQueryRowsJSON(rows);
  if (!json) return;
  if (nlohmann::json::parse(*json).get<std::vector<osquery::Row>>() != rows) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);
  if (auto rows = helpers::DecodeShellRows(output)) RenderListings(*rows);

  auto shell = [&](const Context&, const std::string&,
                   const std::vector<std::string>&) -> Result<std::string> { return output; };
  (void)screenlock::screenlockForUID(Context::Background(), "501", shell);
  return 0;
}

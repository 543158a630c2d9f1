/*
 * Turns a JSON file into scripted query answers. The shell runner shows the path: Load parses the
 * file, FindEntry picks the entry by its SQL text, Pause applies its delays, and RowsOf fetches
 * the rows. ToRows is the further step for callers that need text columns instead of JSON. Files
 * that cannot be parsed come back as error text beside an empty value, so callers must check the
 * error.
 */
#include "tests/standins/osqueryd/fixture.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace zarvo::standin {

Fixture::Loaded Fixture::Load() const {
  Loaded loaded;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return loaded;
  std::stringstream text;
  text << in.rdbuf();
  try {
    Json doc = Json::parse(text.str());
    if (!doc.is_object()) {
      loaded.error = "fixture " + path_ + ": not a JSON object";
    } else {
      // Assigned only once the type is known, so on the error paths doc stays an empty object that
      // FindEntry and Log can still search.
      loaded.doc = std::move(doc);
    }
  } catch (const Json::exception& e) {
    loaded.error = "fixture " + path_ + ": " + e.what();
  }
  return loaded;
}

void Fixture::Log(const Json& doc, const Json& line) {
  static std::mutex log_mutex;
  auto found = doc.find("log");
  if (found == doc.end() || !found->is_string()) return;
  std::lock_guard lock(log_mutex);
  std::ofstream out(found->get<std::string>(), std::ios::app);
  out << line.dump() << "\n";
}

// The match is on the exact text, so spacing, case and a final semicolon count. The pointer leads
// into doc and is valid only while doc lives unchanged.
const Json* FindEntry(const Json& doc, const char* section, const std::string& sql) {
  auto table = doc.find(section);
  if (table == doc.end() || !table->is_object()) return nullptr;
  auto entry = table->find(sql);
  if (entry == table->end()) return nullptr;
  return &*entry;
}

std::vector<Row> ToRows(const Json& rows) {
  std::vector<Row> result;
  if (!rows.is_array()) return result;
  for (const auto& item : rows) {
    Row row;
    if (item.is_object()) {
      for (const auto& [key, value] : item.items()) {
        if (value.is_string()) {
          row[key] = value.get<std::string>();
        } else if (value.is_null()) {
          row[key] = "";
        } else {
          row[key] = value.dump();
        }
      }
    }
    // Pushed even when item is not an object, which keeps the row count: [{"a": 1}, 5] gives two
    // rows, the second empty.
    result.push_back(std::move(row));
  }
  return result;
}

EntryRows RowsOf(const Fixture& fixture, const Json& entry) {
  EntryRows result;
  if (!entry.is_object()) return result;
  auto file = entry.find("rows_file");
  if (file == entry.end() || !file->is_string()) {
    result.rows = entry.value("rows", Json::array());
    return result;
  }
  std::filesystem::path path = file->get<std::string>();
  if (path.is_relative()) path = std::filesystem::path(fixture.path()).parent_path() / path;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  try {
    if (!in) throw std::runtime_error("cannot read it");
    result.rows = Json::parse(text.str());
    if (!result.rows.is_array()) throw std::runtime_error("not a JSON array");
  } catch (const std::exception& e) {
    // Drops a value that parsed but was not an array, so an error never comes with rows.
    result.rows = Json::array();
    result.error = "rows file " + path.string() + ": " + e.what();
  }
  return result;
}

void Pause(const Json& entry) {
  if (!entry.is_object()) return;
  if (entry.value("hang", false)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (auto delay = entry.find("delay_ms"); delay != entry.end() && delay->is_number()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay->get<int64_t>()));
  }
}

}  // namespace zarvo::standin

// The stand-in daemon's scripted answers: a JSON file read again on every
// request, so that a test can change the answers while the daemon runs.
// The format is described in README.md.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvo::standin {

// Key order is kept: contexts given in a fixture are passed on as written.
using Json = nlohmann::ordered_json;
using Row = std::map<std::string, std::string>;

struct Options {
  bool shell = false;  // -S
  std::string sql;     // the shell's query (first argument that is not an option)
  std::string socket = "/var/zarvo/osquery.em";
  std::string fixture;  // the executable's path + ".fixture.json" unless given
  int extensions_interval = 3;
  int extensions_timeout = 3;
  int thrift_timeout = 300;
  std::string extensions_autoload;  // file listing extensions to start, one path a line
  bool verbose = false;
  std::vector<std::string> args;  // as given, for the log
};

class Fixture {
 public:
  explicit Fixture(std::string path) : path_(std::move(path)) {}

  // The current content: a missing file is an empty fixture; a file that is
  // not a JSON object gives an error text and an empty fixture.
  struct Loaded {
    Json doc = Json::object();
    std::string error;
  };
  Loaded Load() const;

  // Appends one JSON line to the file named by the fixture's "log" key.
  static void Log(const Json& doc, const Json& line);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The entry for `sql` in doc[section], or null.
const Json* FindEntry(const Json& doc, const char* section, const std::string& sql);

// Rows of an entry's "rows": texts as they are, null as "", other values in
// their JSON form.
std::vector<Row> ToRows(const Json& rows);

// The rows an entry answers with: its "rows", or the JSON array in the file
// its "rows_file" names (relative to the fixture's folder unless absolute),
// for answers too large to write inline. A file that cannot be read or is
// not an array gives an error text.
struct EntryRows {
  Json rows = Json::array();
  std::string error;
};
EntryRows RowsOf(const Fixture& fixture, const Json& entry);

// Honours an entry's "hang" (sleeps until the process is ended) and
// "delay_ms" keys.
void Pause(const Json& entry);

}  // namespace zarvo::standin

// Shared pieces of the video analysis tests: a temporary folder, hand-built engine
// results, SQLite queries returning text, and a CSV reader.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <kestrova/ovra.h>
#include <kestrova_testing/engine_files.h>
#include <kestrova_testing/temp_dir.h>

namespace video_test {

using kestrova_testing::EngineFiles;
using kestrova_testing::TempDir;

// Polls `condition` until it holds or `limit` passes (a ceiling for a hang, not a pace).
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

// A plate read with its candidates (the first is the best).
inline ovra::OvraPlateResult plate(const std::string& text, float confidence, int x, int y,
                                   std::vector<ovra::OvraPlate> extra = {}) {
  ovra::OvraPlateResult p;
  p.country = "us";
  p.bestPlate.characters = text;
  p.bestPlate.overall_confidence = confidence;
  p.bestPlate.matches_template = true;
  p.topNPlates.push_back(p.bestPlate);
  for (const ovra::OvraPlate& c : extra) p.topNPlates.push_back(c);
  p.plate_points[0] = {x, y};
  p.plate_points[1] = {x + 200, y};
  p.plate_points[2] = {x + 200, y + 60};
  p.plate_points[3] = {x, y + 60};
  p.region = "ca";
  p.regionConfidence = 100;
  return p;
}

inline ovra::OvraResults results(const std::string& uuid, int64_t frame,
                                 std::vector<ovra::OvraPlateResult> plates) {
  ovra::OvraResults r;
  r.uuid = uuid;
  r.frame_number = frame;
  r.plates = std::move(plates);
  for (size_t i = 0; i < r.plates.size(); ++i) r.plates[i].plate_index = static_cast<int>(i);
  return r;
}

// Rows of a query, each cell as "<type>:<text>" so that 60 and "60" and 60.0 differ.
inline std::vector<std::vector<std::string>> typedRows(const std::string& db_path, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db_path;
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
  } else {
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        static const char* const kTypes[] = {"?", "int", "real", "text", "blob", "null"};
        const unsigned char* t = sqlite3_column_text(s, c);
        row.push_back(std::string(kTypes[sqlite3_column_type(s, c)]) + ":" +
                      (t ? reinterpret_cast<const char*>(t) : ""));
      }
      rows.push_back(row);
    }
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}

// Cells only, NULL as "".
inline std::vector<std::vector<std::string>> rows(const std::string& db_path, const std::string& sql) {
  std::vector<std::vector<std::string>> out = typedRows(db_path, sql);
  for (auto& row : out)
    for (auto& cell : row) cell = cell.substr(cell.find(':') + 1);
  return out;
}

inline std::string scalar(const std::string& db_path, const std::string& sql) {
  const auto r = rows(db_path, sql);
  return r.empty() || r[0].empty() ? std::string("<none>") : r[0][0];
}

// Parses a CSV file with Python's csv module (the standard reader a client would use) and
// returns its rows, or fails the test when Python cannot read it.
inline std::vector<std::vector<std::string>> parseCsvWithPython(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  // Each cell is written hex-encoded so that commas, quotes and line ends survive the pipe.
  const std::string command =
      "python3 -c 'import csv,sys\n"
      "with open(sys.argv[1], newline=\"\") as f:\n"
      "  for row in csv.reader(f, strict=True):\n"
      "    print(\" \".join(\"x\" + c.encode().hex() for c in row))' '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run python3";
    return rows;
  }
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << "python's csv reader refused " << path;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> row;
    std::istringstream cells(line);
    std::string cell;
    while (cells >> cell) {
      std::string text;
      for (size_t i = 1; i + 1 < cell.size(); i += 2) text += static_cast<char>(std::stoi(cell.substr(i, 2), nullptr, 16));
      row.push_back(text);
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace video_test

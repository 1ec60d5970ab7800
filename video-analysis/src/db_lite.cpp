/*
 * SQLite store for one analysis run's results, with CSV export. The usual order is open, then
 * create_tables (which drops any earlier tables), then the insert calls from any thread, then
 * export_csv. Each insert call is one whole transaction under a lock shared by the whole process.
 * Plates and groups are linked by a tracking hash made of the frame's uuid and the plate's index.
 * A group written before some of its plates leaves their group ids in pending_members, and
 * insert_plates applies them later. The first failure is kept as the reason that failure()
 * reports.
 */
#include "db_lite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <mutex>
#include <sstream>

#include <ovrasupport/atomic_file.h>
#include <ovrasupport/shared_file.h>

#include "console.h"

namespace ovra {

namespace {

// One lock for every writer of the process: each insert call is one whole transaction.
std::mutex& write_mutex() {
  // A function-local static, built on first use, so every DbLite object in the process (not only
  // this one) is serialized by the same mutex.
  static std::mutex mutex;
  return mutex;
}

// Run one statement at a time by create_tables. Dropping the old tables makes a rerun on the same
// file start empty, and the surrounding transaction lets a failure partway be rolled back.
const char* const kSchema[] = {
    "BEGIN TRANSACTION",
    "DROP TABLE IF EXISTS info;",
    "DROP TABLE IF EXISTS plate;",
    "DROP TABLE IF EXISTS candidate;",
    "DROP TABLE IF EXISTS plate_group;",
    "CREATE TABLE info(version INTEGER, video_name TEXT, fps INTEGER, num_threads INTEGER, "
    "topn INTEGER, processing_time_s NUMBER, time_start_epoch_ms INTEGER, time_end_epoch_ms INTEGER);",
    "CREATE TABLE plate(id INTEGER PRIMARY KEY NOT NULL, group_id INTEGER, country VARCHAR(8), "
    "plate_number TEXT, confidence NUMBER, frame_num INTEGER, video_time_s NUMBER, "
    "matches_pattern INTEGER, tracking_hash VARCHAR(14), x1 INTEGER, y1 INTEGER, x2 INTEGER, "
    "y2 INTEGER, x3 INTEGER, y3 INTEGER, x4 INTEGER, y4 INTEGER, img_name TEXT, region VARCHAR(2), "
    "region_confidence NUMBER);",
    "CREATE INDEX plate_frame_num ON plate(frame_num ASC);",
    "CREATE INDEX plate_group_id ON plate(group_id ASC);",
    "CREATE TABLE candidate(id INTEGER PRIMARY KEY NOT NULL, plate_number TEXT, confidence NUMBER, "
    "matches_pattern INTEGER, plate_id INTEGER);",
    "CREATE INDEX candidate_plate_id ON candidate(plate_id ASC);",
    "CREATE TABLE plate_group(id INTEGER PRIMARY KEY NOT NULL, country VARCHAR(8), "
    "plate_number TEXT, matches_pattern INTEGER, plate_count INTEGER, frame_start INTEGER, "
    "frame_end INTEGER, video_time_start_s NUMBER, video_time_end_s NUMBER, best_plate_id INTEGER, "
    "confidence NUMBER, region VARCHAR(2), region_confidence NUMBER);",
    "CREATE INDEX group_frame_start ON plate_group(frame_start ASC);",
    "END TRANSACTION",
};

// Slots in the object's statement cache, filled on first use by statement() and emptied by
// finalize_statements().
enum Statement { kInsertPlate = 0, kInsertCandidate = 1, kInsertGroup = 2, kSetGroupId = 3 };

const char* const kInsertInfoSql =
    "INSERT INTO info (version, video_name, fps, num_threads, topn, processing_time_s, "
    "time_start_epoch_ms, time_end_epoch_ms) VALUES( ?, ?, ?, ?, ?, ?, ?, ?);";
// Nineteen parameters; group_id (19) is bound only when a group has already claimed this hash, and
// is otherwise NULL because run() clears every binding.
const char* const kInsertPlateSql =
    "INSERT INTO plate (tracking_hash, country, plate_number, confidence, matches_pattern, "
    "frame_num, video_time_s, x1, y1, x2, y2, x3, y3, x4, y4, img_name, region, region_confidence, "
    "group_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
const char* const kInsertCandidateSql =
    "INSERT INTO candidate(plate_number, confidence, matches_pattern, plate_id) VALUES (?, ?, ?, ?);";
const char* const kInsertGroupSql =
    "INSERT INTO plate_group (country, plate_number, plate_count, confidence, frame_start, "
    "frame_end, matches_pattern, video_time_start_s, video_time_end_s, best_plate_id, region, "
    "region_confidence) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
// Links plate rows to a group after the group's insert; it matches no row when the plate has not
// been written yet.
const char* const kSetGroupIdSql = "UPDATE plate SET group_id = ? WHERE tracking_hash = ?;";

void bind_text(sqlite3_stmt* s, int index, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so temporaries such as the tracking hash may die
  // right after binding.
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Numbers are stored as classic-locale text, so a decimal-comma locale cannot change them;
// NUMERIC-affinity columns turn such text back into numbers.
void bind_number(sqlite3_stmt* s, int index, double value) { bind_text(s, index, format_number(value)); }

void bind_int(sqlite3_stmt* s, int index, long long value) {
  sqlite3_bind_int64(s, index, static_cast<sqlite3_int64>(value));
}

// The statement with its values in place, for debug output.
std::string expanded(sqlite3_stmt* s) {
  char* text = sqlite3_expanded_sql(s);
  // sqlite3_expanded_sql returns null when it cannot build the text; the statement's unexpanded
  // SQL is used then.
  std::string out = text ? text : sqlite3_sql(s);
  sqlite3_free(text);
  return out;
}

// Runs a prepared statement to its end; SQLITE_DONE (or ROW) on success.
int run(sqlite3_stmt* s) {
  // Rows are stepped through and discarded. The reset and the cleared bindings let a cached
  // statement be reused with no value left over from the previous row; the returned code is the
  // step's last, SQLITE_DONE when all went well.
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return rc;
}

std::string csv_cell(const char* text, int length) {
  // Null or empty text gives an empty cell, the same as a NULL column.
  if (!text || length <= 0) return std::string();
  std::string cell(text, static_cast<size_t>(length));
  // Cells are quoted only when they hold a comma, quote, CR or LF; inner quotes are doubled, so
  // a"b becomes "a""b".
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace

// id breaks ties within a frame, giving a total order, so the LIMIT/OFFSET pages in stage_csv
// neither repeat nor skip rows.
const char* const DbLite::kPlateCsvQuery =
    "SELECT id,group_id,country,plate_number,confidence,frame_num,video_time_s,matches_pattern,"
    "x1,y1,x2,y2,x3,y3,x4,y4,img_name,region,region_confidence FROM plate "
    "ORDER BY frame_num ASC, id ASC";
const char* const DbLite::kGroupCsvQuery = "SELECT * FROM plate_group ORDER BY frame_start ASC, id ASC";

// Default stream precision keeps six significant digits, so 12.3456789 becomes "12.3457".
std::string format_number(double value) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << value;
  return text.str();
}

namespace {

// Whether the name is taken by something the database must not be written through: a
// symbolic link, a file with another name, anything but a regular file. A missing name
// (or folder) is left to SQLite to create or report.
bool planted_at(const std::string& path) {
  // A folder that cannot be opened counts as planted only for ELOOP (a link on its path); a
  // missing folder is left to SQLite to report.
  const int folder = ovrasupport::openSharedFolder(ovrasupport::folderOfPath(path));
  if (folder < 0) return errno == ELOOP;
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW stats the link itself, not its target.
  const bool taken = ::fstatat(folder, ovrasupport::lastNameOfPath(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  ::close(folder);
  // More than one link count means the file has another name elsewhere, so writing it would write
  // that name too.
  return taken && (!S_ISREG(st.st_mode) || st.st_nlink > 1);
}

}  // namespace

DbLite::DbLite() = default;

DbLite::DbLite(const std::string& path) { open(path); }

DbLite::~DbLite() { close(); }

void DbLite::open(const std::string& path) {
  // Closing first drops the earlier handle, cached statements and pending group ids; the failure
  // text is cleared so an earlier run's reason does not carry over.
  close();
  path_ = path;
  {
    std::lock_guard<std::mutex> lock(failure_mutex);
    failure_.clear();
  }
  // The database lies beside the video, in a folder others may write: a link or another
  // name of a file planted at its name is refused, never written through. (SQLite's own
  // refusal of links also refuses a linked folder anywhere on the path.)
  if (planted_at(path)) {
    // The handle stays null here, so each later insert fails with "database not open" recorded as
    // the reason.
    if (debug) console_err("Unable to open database: a link or linked file at its name");
    return;
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (debug) ConsoleLine() << "DB Response: " << rc;
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 may hand back a handle even when it fails; it must still be closed.
    if (db) sqlite3_close(db);
    opened = false;
    if (debug) console_err("Unable to open database");
    return;
  }
  handle = db;
  opened = true;
  if (debug) console_out("Opened database");
}

void DbLite::close() {
  finalize_statements();
  // Pending group ids name groups of the database being closed.
  pending_members.clear();
  if (handle) {
    if (debug) console_out("Closing database");
    sqlite3_close(handle);
    handle = nullptr;
  }
  opened = false;
}

void DbLite::finalize_statements() {
  for (sqlite3_stmt*& s : statements) {
    sqlite3_finalize(s);
    s = nullptr;
  }
}

sqlite3_stmt* DbLite::statement(int which, const char* sql) {
  // Prepared once and reused; on failure the slot is left null, so the next call tries again.
  if (!statements[which]) {
    const int rc = sqlite3_prepare_v2(handle, sql, -1, &statements[which], nullptr);
    if (rc != SQLITE_OK) {
      report_error(rc);
      sqlite3_finalize(statements[which]);
      statements[which] = nullptr;
    }
  }
  return statements[which];
}

void DbLite::report_error(int rc) {
  ConsoleLine(true) << "SQL error (" << rc << "): " << (handle ? sqlite3_errmsg(handle) : "database not open");
}

std::string DbLite::failure() const {
  std::lock_guard<std::mutex> lock(failure_mutex);
  return failure_;
}

void DbLite::record_failure(const std::string& reason) {
  std::lock_guard<std::mutex> lock(failure_mutex);
  // Only the first reason is kept: later failures are mostly consequences of it.
  if (failure_.empty()) failure_ = reason;
}

bool DbLite::write_failed() {
  record_failure("Unable to write the database " + path_ + ": " +
                 (handle ? sqlite3_errmsg(handle) : "database not open"));
  return false;
}

bool DbLite::exec(const std::string& sql) {
  if (!handle) {
    report_error(SQLITE_MISUSE);
    return false;
  }
  char* message = nullptr;
  const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    ConsoleLine(true) << "SQL error (" << rc << "): " << (message ? message : sqlite3_errmsg(handle));
    sqlite3_free(message);
    return false;
  }
  return true;
}

bool DbLite::create_tables() {
  // Finalizing must come before the drops, and the pending ids go with the old tables.
  std::lock_guard<std::mutex> lock(write_mutex());
  // Cached statements name the old tables.
  finalize_statements();
  pending_members.clear();
  for (const char* sql : kSchema) {
    if (debug) ConsoleLine() << "executing query: " << sql;
    if (!exec(sql)) {
      write_failed();
      // Rolls back only when a transaction is still open (autocommit off).
      if (handle && !sqlite3_get_autocommit(handle)) exec("ROLLBACK;");
      return false;
    }
    if (debug) console_out("Tables created successfully");
  }
  return true;
}

bool DbLite::insert_info(int version, const std::string& video_name, int fps, int num_threads, int topn,
                         uint64_t start_ms, uint64_t end_ms) {
  std::lock_guard<std::mutex> lock(write_mutex());
  if (!handle) {
    report_error(SQLITE_MISUSE);
    return write_failed();
  }
  sqlite3_stmt* s = nullptr;
  // Prepared for each call rather than cached, since a run writes a single info row.
  int rc = sqlite3_prepare_v2(handle, kInsertInfoSql, -1, &s, nullptr);
  if (rc != SQLITE_OK) {
    report_error(rc);
    write_failed();
    sqlite3_finalize(s);
    return false;
  }
  bind_int(s, 1, version);
  bind_text(s, 2, video_name);
  bind_int(s, 3, fps);
  bind_int(s, 4, num_threads);
  bind_int(s, 5, topn);
  // Both values become doubles before subtracting, so an end before the start gives a negative
  // time instead of an unsigned wrap; start 1000, end 3500 gives 2.5 s.
  bind_number(s, 6, (static_cast<double>(end_ms) - static_cast<double>(start_ms)) / 1000.0);
  bind_int(s, 7, static_cast<long long>(start_ms));
  bind_int(s, 8, static_cast<long long>(end_ms));
  if (debug) ConsoleLine() << "SQL: " << expanded(s);
  if (!exec("BEGIN TRANSACTION")) {
    write_failed();
    sqlite3_finalize(s);
    return false;
  }
  rc = run(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) {
    report_error(rc);
    write_failed();
    // The BEGIN above has succeeded, so the open transaction is undone here.
    exec("ROLLBACK;");
    return false;
  }
  return end_transaction();
}

// Wraps one image's results as a one-frame batch; time_ms becomes epoch_ms, which insert_plates
// divides by 1000 into video_time_s.
bool DbLite::insert_results(const OvraResults& results, double time_ms, const std::string& img_name) {
  std::vector<StreamFrameResult> frames(1);
  frames[0].no_frame = false;
  frames[0].epoch_ms = static_cast<int64_t>(time_ms);
  frames[0].frame_number = results.frame_number;
  frames[0].results = results;
  return insert_plates(frames, img_name);
}

bool DbLite::insert_plates(const std::vector<StreamFrameResult>& frames, const std::string& img_name) {
  std::lock_guard<std::mutex> lock(write_mutex());
  // Every row of every frame is written in this one transaction or, through abandon, none of them
  // is.
  if (!exec("BEGIN TRANSACTION")) return write_failed();
  sqlite3_stmt* plate = statement(kInsertPlate, kInsertPlateSql);
  sqlite3_stmt* candidate = statement(kInsertCandidate, kInsertCandidateSql);
  // Every row of the frames or none: a row that is not written fails the whole call.
  auto abandon = [this] {
    write_failed();
    exec("ROLLBACK;");
    return false;
  };
  // A statement that failed to prepare abandons after BEGIN, so the transaction is rolled back.
  if (!plate || !candidate) return abandon();
  for (const StreamFrameResult& frame : frames) {
    const double t = static_cast<double>(frame.epoch_ms) / 1000.0;
    const OvraResults& r = frame.results;
    for (size_t i = 0; i < r.plates.size(); ++i) {
      const OvraPlateResult& p = r.plates[i];
      // The key that insert_group matches: uuid "120", second plate gives "120-1".
      const std::string hash = r.uuid + "-" + std::to_string(i);
      bind_text(plate, 1, hash);
      bind_text(plate, 2, p.country);
      bind_text(plate, 3, p.bestPlate.characters);
      bind_number(plate, 4, p.bestPlate.overall_confidence);
      bind_int(plate, 5, p.bestPlate.matches_template ? 1 : 0);
      bind_int(plate, 6, r.frame_number);
      bind_number(plate, 7, t);
      for (int k = 0; k < 4; ++k) {
        bind_int(plate, 8 + 2 * k, p.plate_points[k].x);
        bind_int(plate, 9 + 2 * k, p.plate_points[k].y);
      }
      bind_text(plate, 16, img_name);
      bind_text(plate, 17, p.region);
      bind_int(plate, 18, p.regionConfidence);
      const auto claimed = pending_members.find(hash);
      // Used only when the group was written before this plate.
      if (claimed != pending_members.end()) bind_int(plate, 19, claimed->second);
      const int rc = run(plate);
      if (rc != SQLITE_DONE) {
        report_error(rc);
        return abandon();
      }
      // The id of the row just inserted; the process-wide lock keeps other inserts from running
      // between the two calls.
      const long long plate_id = sqlite3_last_insert_rowid(handle);
      for (const OvraPlate& c : p.topNPlates) {
        bind_text(candidate, 1, c.characters);
        bind_number(candidate, 2, c.overall_confidence);
        bind_int(candidate, 3, c.matches_template ? 1 : 0);
        bind_int(candidate, 4, plate_id);
        const int crc = run(candidate);
        if (crc != SQLITE_DONE) {
          report_error(crc);
          return abandon();
        }
      }
    }
  }
  // Claims are dropped only after the commit. A rolled-back call leaves them in place, since those
  // plate rows were not written.
  if (!end_transaction()) return false;
  // The group ids claimed for these rows are in place for good only now.
  for (const StreamFrameResult& frame : frames)
    for (size_t i = 0; i < frame.results.plates.size(); ++i)
      pending_members.erase(frame.results.uuid + "-" + std::to_string(i));
  return true;
}

bool DbLite::insert_group(const OvraGroupResult& group, uint64_t frame_start, uint64_t frame_end,
                          double start_s, double end_s) {
  std::lock_guard<std::mutex> lock(write_mutex());
  if (!exec("BEGIN TRANSACTION")) return write_failed();
  sqlite3_stmt* insert = statement(kInsertGroup, kInsertGroupSql);
  sqlite3_stmt* update = statement(kSetGroupId, kSetGroupIdSql);
  auto abandon = [this] {
    write_failed();
    exec("ROLLBACK;");
    return false;
  };
  if (!insert || !update) return abandon();
  bind_text(insert, 1, group.country);
  bind_text(insert, 2, group.best_plate_number);
  // plate_count is the number of member uuids.
  bind_int(insert, 3, static_cast<long long>(group.uuids.size()));
  bind_number(insert, 4, group.best_confidence);
  bind_int(insert, 5, static_cast<long long>(frame_start));
  bind_int(insert, 6, static_cast<long long>(frame_end));
  bind_int(insert, 7, group.matches_template ? 1 : 0);
  bind_number(insert, 8, start_s);
  bind_number(insert, 9, end_s);
  // The best read's uuid is its frame number in this library's streams.
  bind_int(insert, 10, std::strtoll(group.best_uuid.c_str(), nullptr, 10));
  bind_text(insert, 11, group.best_region);
  bind_number(insert, 12, group.best_region_confidence);
  if (debug) console_out(expanded(insert));
  const int rc = run(insert);
  if (rc != SQLITE_DONE) {
    report_error(rc);
    return abandon();
  }
  const long long group_id = sqlite3_last_insert_rowid(handle);
  std::vector<std::string> not_yet_written;
  for (size_t k = 0; k < group.uuids.size(); ++k) {
    // A member without a plate index is taken as index 0.
    const int index = k < group.plate_indexes.size() ? group.plate_indexes[k] : 0;
    const std::string hash = group.uuids[k] + "-" + std::to_string(index);
    bind_int(update, 1, group_id);
    bind_text(update, 2, hash);
    const int urc = run(update);
    if (urc != SQLITE_DONE) {
      report_error(urc);
      return abandon();
    }
    // No row changed means that plate is not written yet; its hash gets the group id after the
    // commit.
    if (sqlite3_changes(handle) == 0) not_yet_written.push_back(hash);
  }
  if (!end_transaction()) return false;
  // Recorded only after the group is committed, so a rolled-back group leaves no claims.
  for (const std::string& hash : not_yet_written) pending_members[hash] = group_id;
  return true;
}

bool DbLite::end_transaction() {
  if (exec("END TRANSACTION")) return true;
  write_failed();
  // Rollback only when END left a transaction open.
  if (!sqlite3_get_autocommit(handle)) exec("ROLLBACK;");
  return false;
}

// Any error gives an empty list rather than part of the rows.
std::vector<OvraPlate> DbLite::read_candidates(int plate_id) {
  std::vector<OvraPlate> out;
  if (!handle) {
    report_error(SQLITE_MISUSE);
    return out;
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(handle,
                              "SELECT id, plate_number, confidence, matches_pattern FROM candidate "
                              "WHERE plate_id = ?;",
                              -1, &s, nullptr);
  if (rc == SQLITE_OK) {
    bind_int(s, 1, plate_id);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      OvraPlate c;
      const unsigned char* text = sqlite3_column_text(s, 1);
      c.characters = text ? reinterpret_cast<const char*>(text) : "";
      c.overall_confidence = static_cast<float>(sqlite3_column_double(s, 2));
      c.matches_template = sqlite3_column_int64(s, 3) != 0;
      out.push_back(c);
    }
  }
  if (rc != SQLITE_DONE) {
    report_error(rc);
    out.clear();
  }
  sqlite3_finalize(s);
  return out;
}

// Reads one page of plates in CSV order. Candidates are read only after this statement is
// finalized. A plate with candidates gets the first candidate row returned as its bestPlate.
std::vector<std::pair<int, OvraResults>> DbLite::read_plates(int count, int offset) {
  std::vector<std::pair<int, OvraResults>> out;
  if (debug) ConsoleLine() << "Requesting " << count << " plates at offset " << offset;
  if (!handle) {
    report_error(SQLITE_MISUSE);
    return out;
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(handle,
                              "SELECT id, plate_number, country, confidence, frame_num, video_time_s, "
                              "matches_pattern, x1, y1, x2, y2, x3, y3, x4, y4, region, region_confidence "
                              "FROM plate  ORDER BY frame_num ASC, id ASC LIMIT ? OFFSET ?;",
                              -1, &s, nullptr);
  auto text = [&s](int column) {
    const unsigned char* t = sqlite3_column_text(s, column);
    return std::string(t ? reinterpret_cast<const char*>(t) : "");
  };
  std::vector<std::pair<int, OvraResults>> rows;
  if (rc == SQLITE_OK) {
    bind_int(s, 1, count);
    bind_int(s, 2, offset);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      OvraResults r;
      r.frame_number = sqlite3_column_int64(s, 4);
      r.epoch_time = static_cast<int64_t>(sqlite3_column_double(s, 5) * 1000.0);
      OvraPlateResult p;
      p.bestPlate.characters = text(1);
      p.bestPlate.overall_confidence = static_cast<float>(sqlite3_column_double(s, 3));
      p.bestPlate.matches_template = sqlite3_column_int64(s, 6) != 0;
      p.country = text(2);
      for (int k = 0; k < 4; ++k) {
        p.plate_points[k].x = sqlite3_column_int(s, 7 + 2 * k);
        p.plate_points[k].y = sqlite3_column_int(s, 8 + 2 * k);
      }
      p.region = text(15);
      // regionConfidence is read as a double and cut to an int.
      p.regionConfidence = static_cast<int>(sqlite3_column_double(s, 16));
      r.plates.push_back(p);
      rows.emplace_back(sqlite3_column_int(s, 0), r);
    }
  }
  if (rc != SQLITE_DONE) {
    report_error(rc);
    sqlite3_finalize(s);
    return out;
  }
  if (debug) ConsoleLine() << "Received " << rows.size() << " plates and " << sqlite3_column_count(s) << " columns";
  sqlite3_finalize(s);
  for (auto& row : rows) {
    OvraPlateResult& p = row.second.plates[0];
    p.topNPlates = read_candidates(row.first);
    if (!p.topNPlates.empty()) p.bestPlate = p.topNPlates.front();
  }
  return rows;
}

bool DbLite::export_csv(const std::string& group_csv_path, const std::string& plate_csv_path, bool image_mode) {
  // Both files are whole on disk before either takes its name.
  ovrasupport::AtomicFileWrite plates, groups;
  if (!stage_csv(kPlateCsvQuery, plate_csv_path, plates)) return false;
  if (!image_mode && !stage_csv(kGroupCsvQuery, group_csv_path, groups)) return false;
  if (!commit_csv(plate_csv_path, plates)) return false;
  if (image_mode || commit_csv(group_csv_path, groups)) return true;
  // One file without the other is no export.
  ovrasupport::removeSharedFile(plate_csv_path);
  return false;
}

bool DbLite::query_to_csv(const std::string& select, const std::string& path) {
  ovrasupport::AtomicFileWrite out;
  return stage_csv(select, path, out) && commit_csv(path, out);
}

bool DbLite::commit_csv(const std::string& path, ovrasupport::AtomicFileWrite& out) {
  const ovrasupport::AtomicWriteResult committed = out.commit();
  if (committed.ok) return true;
  // Only the rename can fail here: something the name cannot be given to (a folder) sits there.
  const std::string reason = "Unable to create CSV file " + path + ": " + std::strerror(committed.error);
  ConsoleLine(true) << reason;
  record_failure(reason);
  return false;
}

bool DbLite::stage_csv(const std::string& select, const std::string& path, ovrasupport::AtomicFileWrite& out) {
  // On success the temporary file is open; it takes its name only in commit_csv.
  const ovrasupport::AtomicWriteResult opened = out.open(path, 0666);
  if (!opened.ok) {
    const std::string reason = "Unable to create CSV file " + path + ": " + std::strerror(opened.error);
    ConsoleLine(true) << reason;
    record_failure(reason);
    return false;
  }
  // The temporary file goes with `out` unless it is committed.
  auto abandon = [&](const std::string& reason) {
    ConsoleLine(true) << reason;
    record_failure(reason);
    return false;
  };
  if (!handle) {
    report_error(SQLITE_MISUSE);
    return abandon("Unable to write CSV file " + path + ": database not open");
  }
  // Pages of 20 rows; the first short page ends the loop. With 40 rows that means pages of 20, 20
  // and 0, so three queries. An empty table gives an empty file with no header, because the header
  // is written with the first row.
  const int page = 20;
  bool header_written = false;
  std::string text;
  for (long long offset = 0;; offset += page) {
    const std::string sql = select + " LIMIT " + std::to_string(page) + " OFFSET " + std::to_string(offset) + ";";
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(handle, sql.c_str(), -1, &s, nullptr);
    int rows = 0;
    text.clear();
    if (rc == SQLITE_OK) {
      const int columns = sqlite3_column_count(s);
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        if (!header_written) {
          for (int c = 0; c < columns; ++c) {
            const char* name = sqlite3_column_name(s, c);
            if (c) text += ',';
            text += csv_cell(name ? name : "", name ? static_cast<int>(std::strlen(name)) : 0);
          }
          text += '\n';
          header_written = true;
        }
        for (int c = 0; c < columns; ++c) {
          if (c) text += ',';
          // A NULL leaves its cell empty between the commas.
          if (sqlite3_column_type(s, c) == SQLITE_NULL) continue;
          const unsigned char* cell = sqlite3_column_text(s, c);
          text += csv_cell(reinterpret_cast<const char*>(cell), sqlite3_column_bytes(s, c));
        }
        text += '\n';
        ++rows;
      }
    }
    if (rc != SQLITE_DONE) {
      report_error(rc);
      const std::string message = sqlite3_errmsg(handle);
      sqlite3_finalize(s);
      return abandon("Unable to write CSV file " + path + ": " + message);
    }
    sqlite3_finalize(s);
    // finish() is called here only to learn the write's errno for the message.
    if (!out.write(text)) return abandon("Unable to write CSV file " + path + ": " + std::strerror(out.finish().error));
    if (rows < page) break;
  }
  // Flushing and closing the temporary file can still fail; commit_csv is not reached then.
  const ovrasupport::AtomicWriteResult finished = out.finish();
  if (!finished.ok) return abandon("Unable to write CSV file " + path + ": " + std::strerror(finished.error));
  return true;
}

}  // namespace ovra

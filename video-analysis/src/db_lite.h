// The analysis database writer: one SQLite file per analysis with the tables info, plate,
// candidate and plate_group, and the plate and group CSV exports.
//
// Values are bound to prepared statements, never spliced into SQL text. Floating-point
// values are bound as their six-significant-digit text ("87.5273", "1.23457e+06"), which
// the NUMBER columns' numeric affinity turns into the same stored number a literal would.
//
// Threads: any number of threads may call the insert operations on one object at once; a
// process-wide mutex makes each call one whole transaction. open, close, export_csv and
// the readers must not overlap with inserts. Nothing here throws.
//
// Every write is checked: a write that fails (a full disk, a folder where a file goes)
// returns false, leaves nothing of its own behind, and its reason, naming the file, is
// kept as failure().
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <kestrova/ovra.h>
#include <ovrastream/group_result.h>
#include <ovrastream/stream_frame_result.h>

namespace ovrasupport {
class AtomicFileWrite;
}

struct sqlite3;
struct sqlite3_stmt;

namespace ovra {

class DbLite {
public:
  DbLite();
  explicit DbLite(const std::string& path);
  virtual ~DbLite();
  DbLite(const DbLite&) = delete;
  DbLite& operator=(const DbLite&) = delete;

  // Opens or creates the file. isOpen() tells whether it worked.
  void open(const std::string& path);
  void close();
  bool isOpen() const { return opened; }
  void setDebug(bool on) { debug = on; }
  bool getDebug() const { return debug; }

  // One statement text run as it is (no values of outside origin belong in it).
  bool exec(const std::string& sql);

  // Drops and recreates the four tables (old rows are gone).
  bool create_tables();
  bool insert_info(int version, const std::string& video_name, int fps, int num_threads, int topn,
                   uint64_t start_ms, uint64_t end_ms);
  // One engine result as one frame at time_ms (truncated to whole milliseconds).
  bool insert_results(const OvraResults& results, double time_ms, const std::string& img_name);
  // Plate and candidate rows of every plate of every frame, as one transaction.
  bool insert_plates(const std::vector<StreamFrameResult>& frames, const std::string& img_name);
  // One plate_group row; its member plates (by tracking hash) get its id, also those
  // inserted later: with several analysis threads a group can be handed out before
  // another thread has written the plates of its last reads.
  bool insert_group(const OvraGroupResult& group, uint64_t frame_start, uint64_t frame_end,
                    double start_s, double end_s);

  // Reader side: candidates of a stored plate, and stored plates by frame number.
  std::vector<OvraPlate> read_candidates(int plate_id);
  std::vector<std::pair<int, OvraResults>> read_plates(int count, int offset);

  // The plate CSV, and the group CSV unless image_mode. Each is written whole under a
  // temporary name and then takes its name (a link or other file there is replaced, never
  // written through). False when either is not written whole; neither file is left
  // behind then.
  bool export_csv(const std::string& group_csv_path, const std::string& plate_csv_path,
                  bool image_mode);
  // Rows of `select` (a SELECT without LIMIT) into a CSV file, 20 rows per query, as
  // export_csv writes them. False when the file is not written whole; nothing is left at
  // its name then.
  bool query_to_csv(const std::string& select, const std::string& path);

  // The reason of the first write that failed since open(), naming the file; empty when
  // none did.
  std::string failure() const;

  static const char* const kPlateCsvQuery;
  static const char* const kGroupCsvQuery;

private:
  // query_to_csv's rows, whole on disk under a temporary name of `path`, ready for commit.
  bool stage_csv(const std::string& select, const std::string& path, ovrasupport::AtomicFileWrite& out);
  // Gives the staged file its name; false (recorded) when it cannot.
  bool commit_csv(const std::string& path, ovrasupport::AtomicFileWrite& out);
  sqlite3_stmt* statement(int which, const char* sql);
  void finalize_statements();
  void report_error(int rc);
  // Records that a write of the database failed (with SQLite's message); returns false.
  bool write_failed();
  // Commits the open transaction; on failure records it and rolls back.
  bool end_transaction();
  void record_failure(const std::string& reason);

  bool opened = false;
  bool debug = false;
  sqlite3* handle = nullptr;
  std::string path_;
  mutable std::mutex failure_mutex;
  std::string failure_;
  static constexpr int kStatements = 4;
  sqlite3_stmt* statements[kStatements] = {};
  // Tracking hash -> id of the group written before that plate's row was.
  std::unordered_map<std::string, long long> pending_members;
};

// Text of a floating-point value as the database and CSV files carry it: general notation,
// at most six significant digits, independent of the process locale.
std::string format_number(double value);

}  // namespace ovra

// The analysis database writer on real SQLite files: schema, stored values, groups,
// CSV export and concurrent writers.
#include "db_lite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "ovra_video_impl.h"
#include "video_test_support.h"

using video_test::plate;
using video_test::results;
using video_test::rows;
using video_test::scalar;
using video_test::typedRows;

namespace {

// Reads frame_number from r before r is moved into f.results, so the copy sees the caller's value;
// no_frame is cleared so every helper frame counts as a read frame.
ovra::StreamFrameResult frame(int64_t time_ms, ovra::OvraResults r) {
  ovra::StreamFrameResult f;
  f.no_frame = false;
  f.epoch_ms = time_ms;
  f.frame_number = r.frame_number;
  f.results = std::move(r);
  return f;
}

// Members are built in declaration order: dir must exist before path calls dir.file, and db is
// destroyed before dir, so the database is closed before its folder goes away.
struct OpenDb {
  video_test::TempDir dir;
  std::string path = dir.file("analysis.sqlite");
  ovra::DbLite db;
  OpenDb() {
    db.open(path);
    EXPECT_TRUE(db.isOpen());
    EXPECT_TRUE(db.create_tables());
  }
};

// The statement texts a writer that splices values into SQL would send; the bound writer
// must store exactly what they store.
std::string literal(const std::string& text) {
  // Wraps text as an SQL string literal, doubling each single quote: it's becomes 'it''s'. Commas
  // and other characters pass through unchanged.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace

// The map comparison fails on any missing, extra or differently written table or index, so the
// schema is pinned exactly.
TEST(DbLite, CreatesTheSchemaExactlyAndReplacesOldRows) {
  OpenDb t;
  const std::map<std::string, std::string> want = {
      {"info",
       "CREATE TABLE info(version INTEGER, video_name TEXT, fps INTEGER, num_threads INTEGER, topn INTEGER, "
       "processing_time_s NUMBER, time_start_epoch_ms INTEGER, time_end_epoch_ms INTEGER)"},
      {"plate",
       "CREATE TABLE plate(id INTEGER PRIMARY KEY NOT NULL, group_id INTEGER, country VARCHAR(8), plate_number "
       "TEXT, confidence NUMBER, frame_num INTEGER, video_time_s NUMBER, matches_pattern INTEGER, tracking_hash "
       "VARCHAR(14), x1 INTEGER, y1 INTEGER, x2 INTEGER, y2 INTEGER, x3 INTEGER, y3 INTEGER, x4 INTEGER, y4 "
       "INTEGER, img_name TEXT, region VARCHAR(2), region_confidence NUMBER)"},
      {"plate_frame_num", "CREATE INDEX plate_frame_num ON plate(frame_num ASC)"},
      {"plate_group_id", "CREATE INDEX plate_group_id ON plate(group_id ASC)"},
      {"candidate",
       "CREATE TABLE candidate(id INTEGER PRIMARY KEY NOT NULL, plate_number TEXT, confidence NUMBER, "
       "matches_pattern INTEGER, plate_id INTEGER)"},
      {"candidate_plate_id", "CREATE INDEX candidate_plate_id ON candidate(plate_id ASC)"},
      {"plate_group",
       "CREATE TABLE plate_group(id INTEGER PRIMARY KEY NOT NULL, country VARCHAR(8), plate_number TEXT, "
       "matches_pattern INTEGER, plate_count INTEGER, frame_start INTEGER, frame_end INTEGER, "
       "video_time_start_s NUMBER, video_time_end_s NUMBER, best_plate_id INTEGER, confidence NUMBER, region "
       "VARCHAR(2), region_confidence NUMBER)"},
      {"group_frame_start", "CREATE INDEX group_frame_start ON plate_group(frame_start ASC)"},
  };
  std::map<std::string, std::string> got;
  // Each sqlite_master row is keyed by object name, so indexes and tables are compared together.
  for (const auto& row : rows(t.path, "SELECT name, sql FROM sqlite_master")) got[row[0]] = row[1];
  EXPECT_EQ(got, want);

  // The group claims the plate with tracking hash "1-0", which is uuid "1" and plate index 0.
  ovra::OvraGroupResult g;
  g.uuids = {"1"};
  g.plate_indexes = {0};
  // Rows go into all four tables, so the later check shows that create_tables empties each one.
  ASSERT_TRUE(t.db.insert_plates({frame(40, results("1", 1, {plate("OLD1234", 90, 10, 10)}))}, ""));
  ASSERT_TRUE(t.db.insert_group(g, 1, 1, 0.04, 0.04));
  ASSERT_TRUE(t.db.insert_info(1, "old.mp4", 25, 1, 10, 1000, 2000));
  t.db.close();

  // A second analysis writing into the same file starts from empty tables.
  ovra::DbLite again(t.path);
  ASSERT_TRUE(again.isOpen());
  ASSERT_TRUE(again.create_tables());
  // Every table must be empty after the second create_tables on the same file.
  for (const char* table : {"info", "plate", "candidate", "plate_group"})
    EXPECT_EQ(scalar(t.path, std::string("SELECT count(*) FROM ") + table), "0") << table;
}

// Each value inserted through the writer must come back with the same stored type and value as the
// hand-built literal statements give.
TEST(DbLite, StoresTheSameValuesAsLiteralStatementsWould) {
  OpenDb t;
  // Values chosen around the six-significant-digit formatting: rounding, trailing zeros,
  // exponents, whole numbers in NUMBER columns, quotes and commas in texts.
  ovra::OvraPlateResult a = plate("AB'12,3", 87.52734f, 11, 22, {{"AB'12,8", 0.5f, false}, {"A8'12,3", 60.0f, true}});
  a.region = "c'";
  a.regionConfidence = 33;
  ovra::OvraPlateResult b = plate("XYZ789", 1234.5678f, 300, 40);
  b.bestPlate.matches_template = false;
  b.topNPlates.clear();
  const std::vector<ovra::StreamFrameResult> frames = {
      frame(1234567890, results("1200", 1200, {a, b})),
      frame(12, results("12", 12, {plate("IMG0012", 99.99999f, 5, 6)})),
  };
  // The image name holds both a quote and a comma, so quoting errors in either the SQL or the CSV
  // would show up.
  ASSERT_TRUE(t.db.insert_plates(frames, "it's,here.jpg"));
  ovra::OvraGroupResult g;
  g.country = "us";
  g.best_plate_number = "AB'12,3";
  g.best_confidence = 87.52734f;
  g.uuids = {"1200", "1200"};
  g.plate_indexes = {0, 1};
  g.best_uuid = "1200";
  g.best_region = "c'";
  g.best_region_confidence = 33.3333f;
  g.matches_template = true;
  ASSERT_TRUE(t.db.insert_group(g, 1200, 1201, 1234567.89, 0.5));
  // Start 1700000000000 and end 1700000012345 differ by 12345 ms, which the reference below stores
  // as processing_time_s 12.345; the fps of -1 must be stored as given.
  ASSERT_TRUE(t.db.insert_info(1, "o'clock.mp4", -1, 3, 10, 1700000000000ULL, 1700000012345ULL));

  // The reference: the same rows sent as statement text with values written in.
  video_test::TempDir ref_dir;
  const std::string ref_path = ref_dir.file("reference.sqlite");
  ovra::DbLite ref(ref_path);
  ASSERT_TRUE(ref.create_tables());
  // The reference rows are written in a single transaction, as the writer is expected to do.
  std::vector<std::string> sql = {"BEGIN TRANSACTION"};
  // Counts the plates written so far. It is incremented before the candidates are pushed, so they
  // point at their plate's 1-based id: a is 1, b is 2 and IMG0012 is 3.
  int plate_id = 0;
  for (const auto& f : frames) {
    // Epoch milliseconds become seconds: 1234567890 gives 1234567.89, which six significant digits
    // turn into 1234570, and 12 gives 0.012.
    const std::string time = ovra::format_number(static_cast<double>(f.epoch_ms) / 1000.0);
    for (size_t i = 0; i < f.results.plates.size(); ++i) {
      const auto& p = f.results.plates[i];
      // The tracking hash is the result uuid, a dash and the plate's index in that result, for
      // example 1200-0 and 1200-1.
      std::string s = "INSERT INTO plate (tracking_hash, country, plate_number, confidence, matches_pattern, "
                      "frame_num, video_time_s, x1, y1, x2, y2, x3, y3, x4, y4, img_name, region, "
                      "region_confidence) VALUES (" +
                      literal(f.results.uuid + "-" + std::to_string(i)) + ", " + literal(p.country) + ", " +
                      literal(p.bestPlate.characters) + ", " + ovra::format_number(p.bestPlate.overall_confidence) +
                      ", " + (p.bestPlate.matches_template ? "1" : "0") + ", " +
                      std::to_string(f.results.frame_number) + ", " + time;
      // The four corner points fill x1,y1 through x4,y4 in order.
      for (const auto& pt : p.plate_points) s += ", " + std::to_string(pt.x) + ", " + std::to_string(pt.y);
      // regionConfidence is written as an integer, without format_number.
      s += ", " + literal("it's,here.jpg") + ", " + literal(p.region) + ", " + std::to_string(p.regionConfidence) + ");";
      sql.push_back(s);
      ++plate_id;
      for (const auto& c : p.topNPlates)
        sql.push_back("INSERT INTO candidate(plate_number, confidence, matches_pattern, plate_id) VALUES (" +
                      literal(c.characters) + ", " + ovra::format_number(c.overall_confidence) + ", " +
                      (c.matches_template ? "1" : "0") + ", " + std::to_string(plate_id) + ");");
    }
  }
  // plate_count is 2 because the group lists two uuid/index pairs. best_plate_id 1200 is the
  // number that best_uuid "1200" gives.
  sql.push_back(
      "INSERT INTO plate_group (country, plate_number, plate_count, confidence, frame_start, frame_end, "
      "matches_pattern, video_time_start_s, video_time_end_s, best_plate_id, region, region_confidence) VALUES (" +
      literal("us") + ", " + literal("AB'12,3") + ", 2, " + ovra::format_number(87.52734f) + ", 1200, 1201, 1, " +
      ovra::format_number(1234567.89) + ", " + ovra::format_number(0.5) + ", 1200, " + literal("c'") + ", " +
      ovra::format_number(33.3333f) + ");");
  // A group claims its members by setting group_id on the plates whose tracking hash matches each
  // uuid and index pair.
  sql.push_back("UPDATE plate SET group_id = 1 WHERE tracking_hash = '1200-0';");
  sql.push_back("UPDATE plate SET group_id = 1 WHERE tracking_hash = '1200-1';");
  sql.push_back("INSERT INTO info (version, video_name, fps, num_threads, topn, processing_time_s, "
                "time_start_epoch_ms, time_end_epoch_ms) VALUES( 1, " + literal("o'clock.mp4") +
                ", -1, 3, 10, " + ovra::format_number(12.345) + ", 1700000000000, 1700000012345);");
  sql.push_back("END TRANSACTION");
  // Each reference statement must succeed; the failing text is printed with the assertion.
  for (const auto& s : sql) ASSERT_TRUE(ref.exec(s)) << s;

  // Rows are compared in rowid order with their stored types, so a value stored as text where the
  // reference stores a number fails the test.
  for (const char* table : {"plate", "candidate", "plate_group", "info"}) {
    const std::string q = std::string("SELECT * FROM ") + table + " ORDER BY rowid";
    EXPECT_EQ(typedRows(t.path, q), typedRows(ref_path, q)) << table;
  }
  // A few values spelled out, so that the reference itself is pinned down.
  EXPECT_EQ(typedRows(t.path, "SELECT confidence, video_time_s, img_name, tracking_hash FROM plate WHERE id = 1"),
            (std::vector<std::vector<std::string>>{{"real:87.5273", "int:1234570", "text:it's,here.jpg", "text:1200-0"}}));
  // 99.99999 rounds at six significant digits to 100 and is stored as an integer; 12 ms becomes
  // the real 0.012.
  EXPECT_EQ(typedRows(t.path, "SELECT confidence, video_time_s FROM plate WHERE id = 3"),
            (std::vector<std::vector<std::string>>{{"int:100", "real:0.012"}}));
  // 1234567.89 is kept as the integer 1234570, and 33.3333f prints as 33.3333.
  EXPECT_EQ(typedRows(t.path, "SELECT video_time_start_s, video_time_end_s, region_confidence FROM plate_group"),
            (std::vector<std::vector<std::string>>{{"int:1234570", "real:0.5", "real:33.3333"}}));
  // The expected list shows that each plate's candidates begin with its best read. Plate b, whose
  // topNPlates was cleared, adds none.
  EXPECT_EQ(scalar(t.path, "SELECT group_concat(plate_number || '=' || confidence, ' ') FROM candidate"),
            "AB'12,3=87.5273 AB'12,8=0.5 A8'12,3=60 IMG0012=100");
}

TEST(DbLite, GroupsClaimTheirMembersByTrackingHash) {
  OpenDb t;
  // Image mode: index 12, first plate of its result.
  ovra::OvraResults img = results("12", 12, {plate("IMG1212", 91, 0, 0)});
  // The 12.0 passed here is stored as video_time_s 0.012, so it is taken as milliseconds. The
  // tracking hash is the uuid plus plate index 0.
  ASSERT_TRUE(t.db.insert_results(img, 12.0, "car.jpg"));
  EXPECT_EQ(rows(t.path, "SELECT tracking_hash, frame_num, video_time_s, img_name FROM plate"),
            (std::vector<std::vector<std::string>>{{"12-0", "12", "0.012", "car.jpg"}}));

  // The group's plate is the only read of frames 40 and 41 and the second of frame 43.
  const std::vector<ovra::StreamFrameResult> batch = {
      frame(1600, results("40", 40, {plate("KST4821", 95, 400, 300)})),
      frame(1640, results("41", 41, {plate("KST4821", 93, 404, 300)})),
      frame(1720, results("43", 43, {plate("OTHER99", 80, 0, 0), plate("KST4821", 96, 412, 300)})),
  };
  ASSERT_TRUE(t.db.insert_plates(batch, ""));

  // best_plate_id is expected to be the leading number of best_uuid: "41" gives 41, "43-x" gives
  // 43, and "none", having no digits, gives 0.
  struct Case {
    std::string best_uuid;
    std::string best_plate_id;
  };
  // All three groups claim the same three plates. Each insert moves the claim to the newest group,
  // and the check after each one shows that.
  for (const Case& c : {Case{"41", "41"}, Case{"43-x", "43"}, Case{"none", "0"}}) {
    ovra::OvraGroupResult g;
    g.country = "us";
    g.best_plate_number = "KST4821";
    g.uuids = {"40", "41", "43"};
    g.plate_indexes = {0, 0, 1};
    g.best_uuid = c.best_uuid;
    g.epoch_start = 1600;
    g.epoch_end = 1720;
    ASSERT_TRUE(t.db.insert_group(g, 40, 43, 1.6, 1.72));
    // The newest group has the highest id, since ids are given in insertion order.
    const std::string id = scalar(t.path, "SELECT max(id) FROM plate_group");
    EXPECT_EQ(rows(t.path, "SELECT plate_count, best_plate_id, frame_start, frame_end FROM plate_group WHERE id = " + id),
              (std::vector<std::vector<std::string>>{{"3", c.best_plate_id, "40", "43"}}));
    EXPECT_EQ(rows(t.path, "SELECT tracking_hash FROM plate WHERE group_id = " + id + " ORDER BY tracking_hash"),
              (std::vector<std::vector<std::string>>{{"40-0"}, {"41-0"}, {"43-1"}}));
  }
  // Plates named by no group keep a NULL group_id: the image plate and OTHER99, which is index 0
  // of frame 43.
  EXPECT_EQ(rows(t.path, "SELECT tracking_hash FROM plate WHERE group_id IS NULL ORDER BY tracking_hash"),
            (std::vector<std::vector<std::string>>{{"12-0"}, {"43-0"}}));
}

TEST(DbLite, GroupWrittenBeforeItsLastPlatesStillClaimsThem) {
  // Another analysis thread can hand out a group before the thread that read its last
  // frames has written their plates.
  OpenDb t;
  // Only frame 90 is written before the group. Frames 91 and 92 follow after it.
  ASSERT_TRUE(t.db.insert_plates({frame(3600, results("90", 90, {plate("LATE123", 90, 0, 0)}))}, ""));
  ovra::OvraGroupResult g;
  g.best_plate_number = "LATE123";
  g.uuids = {"90", "91", "92"};
  g.plate_indexes = {0, 0, 1};
  // The group claims 90-0 at once. Its claims on 91-0 and 92-1 must be kept and applied when those
  // plates are inserted.
  ASSERT_TRUE(t.db.insert_group(g, 90, 92, 3.6, 3.68));
  ASSERT_TRUE(t.db.insert_plates({frame(3640, results("91", 91, {plate("LATE123", 91, 0, 0)})),
                                  frame(3680, results("92", 92, {plate("OTHER77", 80, 0, 0), plate("LATE123", 92, 9, 9)}))},
                                 ""));
  // 92-0 stays unclaimed because the group names only index 1 of frame 92.
  EXPECT_EQ(rows(t.path, "SELECT tracking_hash, ifnull(group_id, '-') FROM plate ORDER BY tracking_hash"),
            (std::vector<std::vector<std::string>>{{"90-0", "1"}, {"91-0", "1"}, {"92-0", "-"}, {"92-1", "1"}}));
  // A new analysis in the same file starts without claims of the old one.
  ASSERT_TRUE(t.db.create_tables());
  // This leaves pending claims on 91-0 and 92-1. The create_tables below must drop them, so the
  // plate written afterwards stays ungrouped.
  ASSERT_TRUE(t.db.insert_group(g, 90, 92, 3.6, 3.68));
  ASSERT_TRUE(t.db.create_tables());
  ASSERT_TRUE(t.db.insert_plates({frame(3640, results("91", 91, {plate("LATE123", 91, 0, 0)}))}, ""));
  EXPECT_EQ(scalar(t.path, "SELECT ifnull(group_id, '-') FROM plate"), "-");
}

TEST(DbLite, ExportsCsvInPagesWithQuotingOnlyWhereNeeded) {
  struct Case {
    int plates;
  };
  // Plate counts run from none up to 45. Only the largest case is also parsed by the independent
  // CSV reader.
  for (const Case& c : {Case{0}, Case{1}, Case{20}, Case{40}, Case{45}}) {
    SCOPED_TRACE(c.plates);
    OpenDb t;
    std::vector<ovra::StreamFrameResult> batch;
    // Two plates per frame number, inserted in reverse frame order: the export orders by
    // frame and then by id.
    for (int i = c.plates - 1; i >= 0; --i) {
      const int f = i / 2;
      std::string text = "P" + std::to_string(1000 + i);
      batch.push_back(frame(f * 40, results(std::to_string(f), f, {plate(text, 90.25f, i, 0)})));
    }
    // batch.back() is i = 0, the last inserted, so the row holding the commas, quotes and CRLF has
    // the highest id.
    if (c.plates > 0) {
      batch.back().results.plates[0].bestPlate.characters = "A,\"B\"\r\nC";
      batch.back().results.plates[0].region = "q,";
    }
    ASSERT_TRUE(t.db.insert_plates(batch, "img one.jpg"));
    const std::string csv = t.dir.file("plates.csv");
    const std::string groups = t.dir.file("groups.csv");
    // The last argument false asks for the group file too. With no plates, both files must exist
    // and be completely empty, with no header.
    t.db.export_csv(groups, csv, false);

    const std::string text = video_test::readFile(csv);
    if (c.plates == 0) {
      EXPECT_EQ(text, "");
      EXPECT_EQ(video_test::readFile(groups), "");
      EXPECT_TRUE(video_test::exists(groups));
      continue;
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines.front(),
              "id,group_id,country,plate_number,confidence,frame_num,video_time_s,matches_pattern,x1,y1,x2,y2,x3,y3,"
              "x4,y4,img_name,region,region_confidence");
    // One line for each row, one for the header, and one for the LF kept inside the quoted plate
    // number.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.plates + 1 + 1);   // + header + the quoted LF
    // The last inserted row (frame 0, the highest id there) carries the awkward texts.
    const std::string awkward = "\"A,\"\"B\"\"\r";
    // The row carries a country of us, confidence 90.25, frame 0 and time 0, and the corners 0,0
    // 200,0 200,60 0,60 that the plate helper gives for position (0, 0). The region "q," is
    // quoted.
    EXPECT_NE(text.find(",us," + awkward + "\nC\",90.25,0,0,1,0,0,200,0,200,60,0,60,img one.jpg,\"q,\",100\n"),
              std::string::npos)
        << text;
    // Every other row byte for byte; NULL group ids as empty cells.
    const int id_last = c.plates;
    if (c.plates >= 2) {
      // P1001 (i = 1) was inserted second to last, so its id is c.plates - 1. Its group_id is NULL
      // and shows as an empty cell.
      EXPECT_NE(text.find("\n" + std::to_string(id_last - 1) + ",,us,P1001,90.25,0,0,1,1,0,201,0,201,60,1,60,img one.jpg,ca,100\n"),
                std::string::npos);
    }

    if (c.plates != 45) continue;   // one run of the standard reader covers pages and quoting
    const auto parsed = video_test::parseCsvWithPython(csv);
    ASSERT_EQ(static_cast<int>(parsed.size()), c.plates + 1);
    // The parsed cells must equal the stored rows of the same export query, so quoting round-trips
    // every value exactly.
    const auto stored = rows(t.path, std::string(ovra::DbLite::kPlateCsvQuery));
    for (int r = 0; r < c.plates; ++r) EXPECT_EQ(parsed[r + 1], stored[r]) << "row " << r;
    // Frame order, ties by id.
    for (int r = 1; r + 1 < c.plates; ++r) {
      const int f0 = std::stoi(parsed[r][5]), f1 = std::stoi(parsed[r + 1][5]);
      EXPECT_TRUE(f0 < f1 || (f0 == f1 && std::stoi(parsed[r][0]) < std::stoi(parsed[r + 1][0])));
    }
  }
}

TEST(DbLite, ReportsFailuresOnStandardErrorOnly) {
  OpenDb t;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // A successful write and export print nothing on either stream.
  ASSERT_TRUE(t.db.insert_plates({frame(0, results("0", 0, {plate("QUIET12", 90, 0, 0)}))}, ""));
  t.db.export_csv(t.dir.file("g.csv"), t.dir.file("p.csv"), true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // With the image-mode flag true, no group CSV is created.
  EXPECT_FALSE(video_test::exists(t.dir.file("g.csv")));   // image mode: no group file

  testing::internal::CaptureStderr();
  // Creating a file inside a missing folder fails and is reported on standard error. The bad query
  // reports the SQLite error code and message and leaves bad.csv with nothing readable.
  t.db.query_to_csv(ovra::DbLite::kPlateCsvQuery, t.dir.file("missing/p.csv"));
  t.db.query_to_csv("SELECT nothing FROM nowhere", t.dir.file("bad.csv"));
  EXPECT_FALSE(t.db.exec("DROP TABLE nowhere;"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Unable to create CSV file " + t.dir.file("missing/p.csv")), std::string::npos) << err;
  EXPECT_NE(err.find("SQL error (1): no such table: nowhere"), std::string::npos) << err;
  EXPECT_EQ(video_test::readFile(t.dir.file("bad.csv")), "");
}

TEST(DbLite, ReadsStoredPlatesBack) {
  OpenDb t;
  ASSERT_TRUE(t.db.insert_plates({frame(2000, results("50", 50, {plate("READ123", 91.5f, 7, 8, {{"READ128", 70, false}})})),
                                  frame(40, results("1", 1, {plate("FIRST11", 88, 1, 2)}))},
                                 ""));
  // The first argument caps the count and the second skips rows: with 1 as the second argument,
  // one of the two plates comes back.
  const auto got = t.db.read_plates(10, 0);
  ASSERT_EQ(got.size(), 2u);
  // The results come back ordered by frame, so frame 1 comes first even though it was inserted
  // second. READ123, inserted first, has id 1.
  EXPECT_EQ(got[0].second.frame_number, 1);
  EXPECT_EQ(got[1].first, 1);
  EXPECT_EQ(got[1].second.epoch_time, 2000);
  const ovra::OvraPlateResult& p = got[1].second.plates.at(0);
  EXPECT_EQ(p.bestPlate.characters, "READ123");
  // Two candidates come back: the best read first, then the one given.
  ASSERT_EQ(p.topNPlates.size(), 2u);
  EXPECT_EQ(p.topNPlates[1].characters, "READ128");
  EXPECT_FLOAT_EQ(p.topNPlates[1].overall_confidence, 70);
  // The third corner's x is the plate position 7 plus the 200 width.
  EXPECT_EQ(p.plate_points[2].x, 207);
  EXPECT_EQ(p.region, "ca");
  EXPECT_EQ(t.db.read_plates(10, 1).size(), 1u);
  // No rows exist for a plate id that was never written.
  EXPECT_TRUE(t.db.read_candidates(99).empty());
}

TEST(DbLite, ConcurrentWritersNeverInterleaveTransactions) {
  OpenDb t;
  // This gives 8 × 25 × 3 × 2 = 1200 plates. Each AAA111 plate has two candidates and each BBB222
  // plate has one, for 1800 candidates, and there are 200 groups.
  const int threads = 8, calls = 25, frames_per_call = 3, plates_per_frame = 2;
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      for (int c = 0; c < calls; ++c) {
        std::vector<ovra::StreamFrameResult> batch;
        for (int f = 0; f < frames_per_call; ++f) {
          const std::string uuid = "w" + std::to_string(w) + "c" + std::to_string(c) + "f" + std::to_string(f);
          batch.push_back(frame(f, results(uuid, f, {plate("AAA111", 90, 0, 0, {{"AAA11I", 50, false}}),
                                                     plate("BBB222", 90, 300, 0)})));
        }
        EXPECT_TRUE(t.db.insert_plates(batch, ""));
        ovra::OvraGroupResult g;
        // Each group claims the BBB222 plate (index 1) of this call's frames 0 and 2.
        g.uuids = {batch[0].results.uuid, batch[2].results.uuid};
        g.plate_indexes = {1, 1};
        EXPECT_TRUE(t.db.insert_group(g, 0, 2, 0, 0.002));
      }
    });
  }
  for (auto& w : workers) w.join();
  const int total = threads * calls * frames_per_call * plates_per_frame;
  EXPECT_EQ(scalar(t.path, "SELECT count(*) FROM plate"), std::to_string(total));
  EXPECT_EQ(scalar(t.path, "SELECT count(*) FROM candidate"), std::to_string(total + total / 2));
  EXPECT_EQ(scalar(t.path, "SELECT count(*) FROM plate_group"), std::to_string(threads * calls));
  // The rows of one call have consecutive ids: no other writer got in between.
  const auto spans = rows(t.path,
                          "SELECT substr(tracking_hash, 1, instr(tracking_hash, 'f') - 1) AS call, min(id), max(id), "
                          "count(*) FROM plate GROUP BY call");
  ASSERT_EQ(static_cast<int>(spans.size()), threads * calls);
  for (const auto& s : spans) EXPECT_EQ(std::stoi(s[2]) - std::stoi(s[1]) + 1, std::stoi(s[3])) << s[0];
  // Candidates point at their own plate; every group claimed exactly its two plates.
  EXPECT_EQ(scalar(t.path, "SELECT count(*) FROM candidate c JOIN plate p ON p.id = c.plate_id "
                           "WHERE substr(c.plate_number, 1, 3) <> substr(p.plate_number, 1, 3)"),
            "0");
  // Every group must hold exactly two plates, both BBB222.
  EXPECT_EQ(scalar(t.path, "SELECT count(*) FROM (SELECT group_id FROM plate WHERE group_id IS NOT NULL "
                           "GROUP BY group_id HAVING count(*) = 2 AND min(plate_number) = 'BBB222')"),
            std::to_string(threads * calls));
}

// A write that fails returns false, leaves none of its rows, and keeps its reason naming
// the file; the first reason stays.
TEST(DbLite, AWriteThatFailsIsAFailureNamingTheFile) {
  ovra::OvraGroupResult g;
  g.best_plate_number = "KST4821";
  g.best_uuid = "1";
  g.uuids = {"1"};
  g.plate_indexes = {0};
  struct Case {
    const char* name;
    std::function<bool(ovra::DbLite&)> write;
  };
  const Case cases[] = {
      {"plates", [](ovra::DbLite& db) { return db.insert_plates({frame(40, results("1", 1, {plate("A1", 90, 0, 0)}))}, ""); }},
      {"image results", [](ovra::DbLite& db) { return db.insert_results(results("2", 2, {plate("B2", 90, 0, 0)}), 2, "b.jpg"); }},
      {"group", [&g](ovra::DbLite& db) { return db.insert_group(g, 1, 1, 0.04, 0.04); }},
      {"info", [](ovra::DbLite& db) { return db.insert_info(1, "v.mp4", 25, 1, 10, 1000, 2000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenDb t;
    EXPECT_EQ(t.db.failure(), "");
    // With query_only set, each kind of write fails at its first statement.
    ASSERT_TRUE(t.db.exec("PRAGMA query_only = 1;"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(c.write(t.db));
    // A second failure must not replace the first reason.
    EXPECT_FALSE(c.write(t.db));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(t.db.failure(), "Unable to write the database " + t.path + ": attempt to write a readonly database");
    ASSERT_TRUE(t.db.exec("PRAGMA query_only = 0;"));
    // The failed write must leave no rows behind in any table.
    for (const char* table : {"info", "plate", "candidate", "plate_group"})
      EXPECT_EQ(scalar(t.path, std::string("SELECT count(*) FROM ") + table), "0") << table;
  }

  // A full disk partway through a batch: none of the batch's rows stay.
  OpenDb t;
  std::vector<ovra::StreamFrameResult> batch;
  for (int i = 0; i < 400; ++i)
    batch.push_back(frame(40 * i, results(std::to_string(i), i,
                                          {plate("FULL" + std::to_string(i), 90, i, i, {{"FULL0", 60, false}})})));
  // Capping the page count at the current size stops the file from growing, so the 400-plate batch
  // fails once the free pages run out.
  ASSERT_TRUE(t.db.exec("PRAGMA max_page_count = " + scalar(t.path, "PRAGMA page_count") + ";"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(t.db.insert_plates(batch, "a fairly long image name to fill the pages sooner.jpg"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(t.db.failure(), "Unable to write the database " + t.path + ": database or disk is full");
  // The rows written before the failure are rolled back with the rest of the batch.
  EXPECT_EQ(scalar(t.path, "SELECT count(*) FROM plate"), "0");
  EXPECT_EQ(scalar(t.path, "SELECT count(*) FROM candidate"), "0");
}

// A CSV file that cannot be written whole fails the export with the reason, and no CSV
// file of the export is left (the plate file without its group file reads as complete).
TEST(DbLite, AnExportThatCannotBeWrittenLeavesNoFile) {
  struct Case {
    const char* name;
    const char* blocked;   // a folder takes this CSV's name
    std::string reason;
  };
  for (const Case& c : {Case{"plate CSV", "p.csv", "Is a directory"}, Case{"group CSV", "g.csv", "Is a directory"}}) {
    SCOPED_TRACE(c.name);
    OpenDb t;
    ASSERT_TRUE(t.db.insert_plates({frame(0, results("0", 0, {plate("CSV1234", 90, 0, 0)}))}, ""));
    // A folder at the CSV's name makes opening it fail with "Is a directory".
    const std::string blocked = t.dir.mkdir(c.blocked);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.db.export_csv(t.dir.file("g.csv"), t.dir.file("p.csv"), false));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string reason = "Unable to create CSV file " + blocked + ": " + c.reason;
    EXPECT_EQ(t.db.failure(), reason);
    EXPECT_NE(err.find(reason), std::string::npos) << err;
    // The file that is not blocked must not exist either, so a failed export leaves neither CSV.
    for (const char* name : {"p.csv", "g.csv"})
      if (t.dir.file(name) != blocked) {
        EXPECT_FALSE(video_test::exists(t.dir.file(name))) << name;
      }
  }
}

namespace {

// Lists the entries of a folder, used to show that no temporary files are left behind.
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

// The CSV files lie beside the video, in a folder others may write: whatever is planted at
// a CSV's name is replaced by the whole new file, never written through, and the database
// is not opened through a link.
TEST(DbLite, AnExportReplacesWhatIsPlantedAtItsNameAndWritesNothingThroughIt) {
  struct Case {
    const char* name;
    std::function<void(const std::string& at, const std::string& victim)> plant;
  };
  const Case cases[] = {
      {"link to a file", [](const std::string& at, const std::string& victim) { std::filesystem::create_symlink(victim, at); }},
      {"dangling link", [](const std::string& at, const std::string& victim) {
         // The link points at a name that does not exist, so writing through it would create
         // victim.new.
         std::filesystem::create_symlink(victim + ".new", at);
       }},
      {"hard link", [](const std::string& at, const std::string& victim) { std::filesystem::create_hard_link(victim, at); }},
      {"named pipe", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenDb t;
    ASSERT_TRUE(t.db.insert_plates({frame(0, results("0", 0, {plate("LINK123", 90, 0, 0)}))}, ""));
    video_test::TempDir elsewhere;
    const std::string victim = elsewhere.file("victim");
    std::ofstream(victim) << "not the analysis's\n";
    for (const char* name : {"p.csv", "g.csv"}) c.plant(t.dir.file(name), victim);
    ASSERT_TRUE(t.db.export_csv(t.dir.file("g.csv"), t.dir.file("p.csv"), false)) << t.db.failure();
    EXPECT_EQ(video_test::readFile(victim), "not the analysis's\n");
    EXPECT_FALSE(std::filesystem::exists(victim + ".new"));
    for (const char* name : {"p.csv", "g.csv"}) {
      // lstat examines the name itself, not a link's target. A link count of 1 shows that the hard
      // link was replaced rather than written.
      struct stat st {};
      ASSERT_EQ(::lstat(t.dir.file(name).c_str(), &st), 0) << name;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
      EXPECT_EQ(st.st_nlink, 1u) << name;
    }
    EXPECT_NE(video_test::readFile(t.dir.file("p.csv")).find("LINK123"), std::string::npos);
    // Only the database and the two CSVs remain, so no temporary file is left.
    EXPECT_EQ(namesIn(t.dir.path()), (std::set<std::string>{"analysis.sqlite", "p.csv", "g.csv"}));
  }

  // The database refuses a link or a second name of a file at its name, but not a folder
  // reached through a link (an output folder given by a linked path).
  video_test::TempDir dir;
  const std::string victim = dir.write("victim", "");
  std::filesystem::create_symlink(victim, dir.file("link.sqlite"));
  std::filesystem::create_hard_link(victim, dir.file("hard.sqlite"));
  std::filesystem::create_symlink(dir.path(), dir.file("folder-link"));
  // Each name ends in a symlink or in a file with a second hard link, even when reached through
  // the linked folder, so open must refuse every one.
  for (const char* name : {"link.sqlite", "hard.sqlite", "folder-link/link.sqlite", "folder-link/hard.sqlite"}) {
    ovra::DbLite db;
    db.open(dir.file(name));
    EXPECT_FALSE(db.isOpen()) << name;
  }
  EXPECT_EQ(video_test::readFile(victim), "");
  ovra::DbLite db;
  // A new file inside a folder reached through a link is accepted.
  db.open(dir.file("folder-link/new.sqlite"));
  EXPECT_TRUE(db.isOpen());
  EXPECT_TRUE(db.create_tables());
}

// A CSV write that fails partway (the file may not grow: as a full disk) fails with the
// reason and leaves the file that was at the name as it was, never a partial one, and no
// temporary file.
TEST(DbLite, ACsvWriteThatFailsLeavesTheEarlierFileWhole) {
  OpenDb t;
  std::vector<ovra::StreamFrameResult> batch;
  // 200 plates make the CSV larger than the 4096-byte limit set below.
  for (int i = 0; i < 200; ++i)
    batch.push_back(frame(40 * i, results(std::to_string(i), i, {plate("PART" + std::to_string(i), 90, i, i)})));
  ASSERT_TRUE(t.db.insert_plates(batch, ""));
  const std::string earlier = t.dir.write("p.csv", "the earlier run's whole file\n");
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Ignoring SIGXFSZ keeps the process alive, so a write past the limit fails with EFBIG instead.
  void (*was)(int) = std::signal(SIGXFSZ, SIG_IGN);   // writes beyond the limit fail with EFBIG
  rlimit small = before;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  testing::internal::CaptureStderr();
  const bool written = t.db.query_to_csv(ovra::DbLite::kPlateCsvQuery, earlier);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, was);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(written);
  EXPECT_EQ(t.db.failure(), "Unable to write CSV file " + earlier + ": File too large");
  // The earlier file is unchanged and the name list holds no extras, so the partial output never
  // reached p.csv and left no temporary file.
  EXPECT_EQ(video_test::readFile(earlier), "the earlier run's whole file\n");
  EXPECT_EQ(namesIn(t.dir.path()), (std::set<std::string>{"analysis.sqlite", "p.csv"}));
}

// The frame pictures go beside the CSV files alike: a link planted at a picture's name is
// replaced by the whole picture, never written through.
TEST(DbLite, FramePicturesReplaceLinksPlantedAtTheirNames) {
  OpenDb t;
  video_test::TempDir elsewhere;
  const std::string victim = elsewhere.write("victim", "not the analysis's\n");
  // frames_dir is passed with a trailing slash, as AnalysisWorkItem's frames_dir is.
  const std::string frames = t.dir.mkdir("frames-v") + "/";
  // 43.jpg links to a real file and 44.jpg is a dangling link.
  std::filesystem::create_symlink(victim, frames + "43.jpg");
  std::filesystem::create_symlink(victim + ".new", frames + "44.jpg");
  std::vector<ovra::OvraGroupResult> groups(2);
  for (int i = 0; i < 2; ++i) {
    groups[i].country = "us";
    groups[i].best_plate_number = "PIC" + std::to_string(i);
    // Each picture is named after its group's frame_end, here 43.jpg and 44.jpg.
    groups[i].frame_end = 43 + i;
    // The middle byte is i, so each picture's content tells the two apart.
    groups[i].best_plate_jpeg = {0xFF, 0xD8, static_cast<uint8_t>(i), 0xFF, 0xD9};
  }
  // An empty string means every row and picture was written.
  EXPECT_EQ(ovra::OvraVideoImpl::write_groups(groups, t.db, true, frames), "");
  EXPECT_EQ(video_test::readFile(victim), "not the analysis's\n");
  EXPECT_FALSE(std::filesystem::exists(victim + ".new"));
  for (int i = 0; i < 2; ++i) {
    const std::string picture = frames + std::to_string(43 + i) + ".jpg";
    // symlink_status checks the name itself, so a link left in place would fail this check.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(picture))) << picture;
    EXPECT_EQ(video_test::readFile(picture), std::string("\xFF\xD8") + static_cast<char>(i) + "\xFF\xD9");
  }
  // Only the two pictures remain, with no temporary files.
  EXPECT_EQ(namesIn(frames), (std::set<std::string>{"43.jpg", "44.jpg"}));
}

#include "ringvault/ringvault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string_view>
#include <thread>

#include <ovrasupport/ovrasupport.h>
#include <sqlite3.h>

#include "temp_store.h"

namespace {

std::vector<unsigned char> bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<std::string> keys_of(const std::vector<RingVault::MetaEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.key);
  return out;
}

// (time, key) of each entry, to compare the full and the keys-only listings.
template <typename Entry>
std::vector<std::pair<int64_t, std::string>> timed_keys(const std::vector<Entry>& entries) {
  std::vector<std::pair<int64_t, std::string>> out;
  for (const auto& e : entries) out.emplace_back(e.time, e.key);
  return out;
}

bool all_numeric(const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(), [](const std::string& n) {
    return !n.empty() && n.find_first_not_of("0123456789") == std::string::npos;
  });
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TEST(RingVault, WritesReadsAndReplacesByKey) {
  TempFolder tmp;
  std::string folder = tmp / "store";
  RingVault store(folder, 1, false);
  ASSERT_TRUE(store.is_open());

  std::vector<unsigned char> data = bytes("first blob");
  int64_t before = now_ms();
  ASSERT_TRUE(store.write_blob_qualified("agent-1-1000", data, "{\"v\":1}"));
  int64_t after = now_ms();
  ovrasupport::set_test_clock(1234567);
  std::vector<unsigned char> clocked = bytes("at test time");
  ASSERT_TRUE(store.write_blob_qualified("clocked", clocked, "c"));
  ovrasupport::clear_test_clock();
  std::vector<unsigned char> empty;
  ASSERT_TRUE(store.write_blob_qualified("empty", empty, ""));

  std::vector<unsigned char> out;
  std::string meta;
  ASSERT_TRUE(store.read_blob("agent-1-1000", out));
  EXPECT_EQ(out, data);
  ASSERT_TRUE(store.read_meta("agent-1-1000", meta));
  EXPECT_EQ(meta, "{\"v\":1}");
  ASSERT_TRUE(store.read_blob("empty", out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(store.read_blob("agent-1-100", out));
  EXPECT_FALSE(store.read_meta("agent-1-100", meta));

  // The item's time is the moment of the write.
  auto listed = store.list_meta(0, UINT64_MAX, "agent");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_GE(listed[0].time, before);
  EXPECT_LE(listed[0].time, after);
  listed = store.list_meta(1234567, 1234567, "");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].key, "clocked");

  // Same key: the new bytes, metadata and time replace the old item and its file.
  ASSERT_TRUE(store.write_blob_at("agent-1-1000", bytes("second, longer blob"), "{\"v\":2}", 42));
  ASSERT_TRUE(store.read_blob("agent-1-1000", out));
  EXPECT_EQ(out, bytes("second, longer blob"));
  ASSERT_TRUE(store.read_meta("agent-1-1000", meta));
  EXPECT_EQ(meta, "{\"v\":2}");
  listed = store.list_meta(0, UINT64_MAX, "");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].key, "agent-1-1000");
  EXPECT_EQ(listed[0].time, 42);
  auto files = blob_files(folder);
  EXPECT_EQ(files.size(), 3u);
  EXPECT_TRUE(all_numeric(files));

  // A second instance on the same folder sees the same items.
  RingVault again(folder, 1, true);
  ASSERT_TRUE(again.read_blob("agent-1-1000", out));
  EXPECT_EQ(out, bytes("second, longer blob"));
}

TEST(RingVault, ListsByTimeRangeAndWholeKeyComponents) {
  TempFolder tmp;
  auto store = RingVault::with_quota_bytes(tmp / "store", 0, false);
  struct Item {
    const char* key;
    int64_t time;
  };
  const Item items[] = {
      {"agent-1-1000", 1000}, {"agent-12-1500", 1500}, {"agent-1", 1700},
      {"agent-1-b", 2000},    {"agent-1-a", 2000},     {"agent-1.5-x", 2100},
      {"agent-10-2200", 2200}, {"other-1-3000", 3000}, {"a%b-1", 3100},
      {"axb-1", 3200},        {"a_-1", 3300},          {"ab-1", 3400},
  };
  for (const auto& it : items)
    ASSERT_TRUE(store->write_blob_at(it.key, bytes(it.key), std::string("m:") + it.key, it.time));

  struct Case {
    uint64_t start, end;
    std::string prefix;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      // Camera 1 never lists cameras 10 or 12, nor a key that merely starts with the text.
      {0, UINT64_MAX, "agent-1", {"agent-1-1000", "agent-1", "agent-1-a", "agent-1-b"}},
      {0, UINT64_MAX, "agent-12", {"agent-12-1500"}},
      // Bounds are inclusive; equal times are ordered by key.
      {1500, 2000, "agent-1", {"agent-1", "agent-1-a", "agent-1-b"}},
      {1000, 1000, "agent-1", {"agent-1-1000"}},
      {1001, 1699, "agent-1", {}},
      // An empty prefix selects every key in the range.
      {2000, 2200, "", {"agent-1-a", "agent-1-b", "agent-1.5-x", "agent-10-2200"}},
      {0, UINT64_MAX, "agent", {"agent-1-1000", "agent-12-1500", "agent-1", "agent-1-a",
                                "agent-1-b", "agent-1.5-x", "agent-10-2200"}},
      // The exact key alone.
      {0, UINT64_MAX, "agent-1-a", {"agent-1-a"}},
      {0, UINT64_MAX, "agent-1-", {}},
      // Pattern characters in a prefix are plain text.
      {0, UINT64_MAX, "a%b", {"a%b-1"}},
      {0, UINT64_MAX, "a_", {"a_-1"}},
      {0, UINT64_MAX, "missing", {}},
      // An empty or reversed range.
      {3000, 2999, "", {}},
      {UINT64_MAX, UINT64_MAX, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "prefix '" << c.prefix << "' " << c.start << ".." << c.end);
    auto listed = store->list_meta(c.start, c.end, c.prefix);
    EXPECT_EQ(keys_of(listed), c.keys);
    for (const auto& e : listed) EXPECT_EQ(e.meta, "m:" + e.key);
    // The keys-only listing selects and orders exactly the same items.
    EXPECT_EQ(timed_keys(store->list_keys(c.start, c.end, c.prefix)), timed_keys(listed));
  }
}

// Many items with colliding times and keys sharing prefixes at every component: the
// keys-only listing (and its visitor) must agree with the full listing item for item.
TEST(RingVault, KeysOnlyListingAgreesWithFullListing) {
  TempFolder tmp;
  auto store = RingVault::with_quota_bytes(tmp / "store", 0, false);
  const char* cameras[] = {"cam", "cam-1", "cam-10", "cam-1.5", "cam_1", "cam%1", "cam-1-"};
  const char* tails[] = {"", "-a", "-b", "-1", "-10", "-1-x", ".z", "x", "-\xc3\xa9"};
  std::mt19937 rng(20240521);
  int n = 0;
  for (const char* camera : cameras)
    for (const char* tail : tails) {
      const std::string key = std::string(camera) + tail + (n % 3 == 0 ? "" : "-" + std::to_string(n));
      // Times from a few values only, so that the key decides the order of most items.
      ASSERT_TRUE(store->write_blob_at(key, bytes(key), "{\"n\":" + std::to_string(n) + "}",
                                       1000 + static_cast<int64_t>(rng() % 5) * 10));
      ++n;
    }
  std::vector<std::string> prefixes = {"", "cam", "cam-1", "cam-10", "cam-1.5", "cam_1", "cam%1", "cam-1-",
                                       "cam-1-x", "ca", "cam-1-\xc3\xa9"};
  for (const std::string& prefix : prefixes) {
    for (const auto& range : {std::pair<uint64_t, uint64_t>{0, UINT64_MAX}, {1010, 1030}, {1020, 1020},
                              {1041, 5000}}) {
      SCOPED_TRACE(testing::Message() << "prefix '" << prefix << "' " << range.first << ".." << range.second);
      const auto full = store->list_meta(range.first, range.second, prefix);
      EXPECT_EQ(timed_keys(store->list_keys(range.first, range.second, prefix)), timed_keys(full));
      std::vector<std::pair<int64_t, std::string>> visited;
      store->visit_keys(range.first, range.second, prefix, [&](int64_t time, std::string_view key) {
        visited.emplace_back(time, std::string(key));
      });
      EXPECT_EQ(visited, timed_keys(full));
    }
  }
  // A store that is not open lists nothing.
  RingVault missing(tmp / "missing", 0, true);
  EXPECT_TRUE(missing.list_keys(0, UINT64_MAX, "").empty());
}

// The generation is what a kept list is checked against: any change, by whichever writer,
// must move it for every instance, and nothing else may.
TEST(RingVault, GenerationMovesWithEveryChangeFromAnyWriter) {
  TempFolder tmp;
  const std::string folder = tmp / "store";
  auto writer = RingVault::with_quota_bytes(folder, 100, false);
  ASSERT_TRUE(writer->write_blob_at("cam-1", bytes("0123456789"), "{}", 10));
  RingVault reader(folder, 1, true);
  RingVault other(folder, 1, false);  // another connection of this process
  struct Change {
    const char* what;
    std::function<bool()> make;
  };
  const Change changes[] = {
      {"a write by the instance itself", [&] { return writer->write_blob_at("cam-2", bytes("x"), "{}", 20); }},
      {"a write by another instance", [&] { return other.write_blob_at("cam-3", bytes("y"), "{}", 30); }},
      {"a key moved out of a range", [&] { return other.write_blob_at("cam-1", bytes("z"), "{}", 5000); }},
      {"an eviction over the quota",
       [&] { return writer->write_blob_at("cam-4", std::vector<unsigned char>(95, 1), "{}", 40); }},
      {"a write by another process",
       [&] {
         const pid_t child = fork();
         if (child == 0) {
           RingVault far(folder, 1, false);
           _exit(far.write_blob_at("cam-5", bytes("w"), "{}", 50) ? 0 : 1);
         }
         int status = -1;
         return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                WEXITSTATUS(status) == 0;
       }},
  };
  RingVault* instances[] = {writer.get(), &reader, &other};
  uint64_t seen[3];
  for (int i = 0; i < 3; ++i) seen[i] = instances[i]->generation();
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(instances[i]->generation(), seen[i]) << "unchanged store, instance " << i;
    ASSERT_TRUE(change.make());
    for (int i = 0; i < 3; ++i) {
      const uint64_t now = instances[i]->generation();
      EXPECT_NE(now, seen[i]) << "instance " << i;
      seen[i] = now;
    }
  }
}

namespace {

using TimedKeys = std::vector<std::pair<int64_t, std::string>>;

// A list kept as (time, key) pairs, edited as update_keys says.
class KeptPairs : public RingVault::KeptKeys {
public:
  explicit KeptPairs(TimedKeys& list) : list_(list) {}
  bool drop_before(int64_t time, std::string_view key, int64_t& dropped) override {
    const auto at = std::find(list_.begin(), list_.end(), std::make_pair(time, std::string(key)));
    if (at == list_.end()) return false;
    dropped = at - list_.begin();
    list_.erase(list_.begin(), at);
    return true;
  }
  int64_t drop_all() override {
    const int64_t dropped = static_cast<int64_t>(list_.size());
    list_.clear();
    return dropped;
  }
  bool drop_key(std::string_view key) override {
    const auto at = std::find_if(list_.begin(), list_.end(), [&](const auto& e) { return e.second == key; });
    if (at == list_.end()) return false;
    list_.erase(at);
    return true;
  }
  void append(int64_t time, std::string_view key) override { list_.emplace_back(time, std::string(key)); }

private:
  TimedKeys& list_;
};

// Runs SQL on the store's index through a connection of its own, as another program that
// may write the store would.
bool foreignSql(const std::string& folder, const std::string& sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open((folder + "/index.db").c_str(), &db) == SQLITE_OK;
  if (ok) sqlite3_busy_timeout(db, 10000);
  char* error = nullptr;
  ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
  if (error != nullptr) {
    ADD_FAILURE() << sql << ": " << error;
    sqlite3_free(error);
  }
  sqlite3_close(db);
  return ok;
}

}  // namespace

// A list brought up to date from its mark must be the list read whole, whatever changed and
// whoever changed it: items added at its end, its oldest evicted at the quota, keys written
// again, by this instance, another or another process; and where the change cannot be told
// from the store's counts and ids (an item removed from its middle or changed in place, the
// counting triggers replaced, dropped or joined by another, the index file replaced with or
// without its WAL) it must be read whole again.
TEST(RingVault, ListUpdatedFromItsMarkEqualsTheListReadWhole) {
  TempFolder tmp;
  const std::string folder = tmp / "store";
  auto writer = RingVault::with_quota_bytes(folder, 0, false);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(writer->write_blob_at("cam-" + std::to_string(i), bytes("x"), "{}", 100 + i * 10));
  RingVault reader(folder, 1, true);
  RingVault other(folder, 1, false);
  const auto fromOtherProcess = [&](const std::function<bool(RingVault&)>& write) {
    const pid_t child = fork();
    if (child == 0) {
      // A writer at the store's quota now.
      RingVault far(folder, 1, false);
      _exit(write(far) ? 0 : 1);
    }
    int status = -1;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  // A write that evicts the `n` oldest items (all of one byte) as the store's writer at its
  // quota does: `on` writes with a quota of what the store holds, and one byte, less `n`.
  const auto atQuota = [&](int n, const std::string& key, int64_t time) {
    const uint64_t used = std::get<0>(writer->get_stats());
    return RingVault::with_quota_bytes(folder, used + 1 - static_cast<uint64_t>(n), false)
        ->write_blob_at(key, bytes("x"), "{}", time);
  };
  const std::string copy = tmp / "index.kept";
  struct Change {
    const char* what;
    std::function<bool()> make;
    bool updates;  // the whole range's list is brought up to date rather than read again
  };
  const Change changes[] = {
      {"nothing", [] { return true; }, true},
      {"an item after the last", [&] { return writer->write_blob_at("cam-20", bytes("x"), "{}", 300); }, true},
      {"the same time, a later key", [&] { return other.write_blob_at("cam-21", bytes("x"), "{}", 300); }, true},
      {"the same time, an earlier key", [&] { return other.write_blob_at("cam-200", bytes("x"), "{}", 300); }, false},
      {"an item in the middle", [&] { return writer->write_blob_at("cam-22", bytes("x"), "{}", 125); }, false},
      {"another process's item after the last",
       [&] { return fromOtherProcess([](RingVault& far) { return far.write_blob_at("cam-23", bytes("w"), "{}", 310); }); },
       true},
      {"another process's item in the middle",
       [&] { return fromOtherProcess([](RingVault& far) { return far.write_blob_at("cam-24", bytes("w"), "{}", 105); }); },
       false},
      {"a key written again, moved to the end", [&] { return other.write_blob_at("cam-3", bytes("y"), "{}", 400); }, true},
      {"a key of the prefix written again, moved to the end",
       [&] { return writer->write_blob_at("cam-1", bytes("y"), "{}", 410); }, true},
      {"a key written again at its own time", [&] { return writer->write_blob_at("cam-5", bytes("z"), "{}", 150); }, false},
      {"two items after the last, out of time order",
       [&] {
         return writer->write_blob_at("cam-26", bytes("x"), "{}", 520) && writer->write_blob_at("cam-25", bytes("x"), "{}", 510);
       },
       true},
      {"the oldest evicted at the quota by an item after the last", [&] { return atQuota(1, "cam-27", 600); }, true},
      {"three evicted by one write", [&] { return atQuota(3, "cam-28", 610); }, true},
      {"evictions at the quota by another process",
       [&] {
         const uint64_t used = std::get<0>(writer->get_stats());
         return fromOtherProcess([&](RingVault&) {
           return RingVault::with_quota_bytes(folder, used - 1, false)->write_blob_at("cam-29", bytes("x"), "{}", 620);
         });
       },
       true},
      {"keys written again at the quota, the oldest evicted",
       [&] { return atQuota(1, "cam-20", 630) && atQuota(1, "cam-10", 640); }, true},
      {"an item written and evicted again",
       [&] { return writer->write_blob_at("cam-30", bytes("x"), "{}", 1) && atQuota(1, "cam-31", 650); }, false},
      {"an item removed from the middle", [&] { return foreignSql(folder, "DELETE FROM items WHERE key = 'cam-8'"); },
       false},
      {"an item removed and its count set back",
       [&] {
         return foreignSql(folder,
                           "DELETE FROM items WHERE key = 'cam-23';"
                           " UPDATE store_info SET value = value - 1 WHERE name = 'items_removed';");
       },
       false},
      {"an item removed and its count written again as it was",
       [&] {
         return foreignSql(folder,
                           "DELETE FROM items WHERE key = 'cam-25'; INSERT OR REPLACE INTO store_info"
                           " SELECT name, value - 1 FROM store_info WHERE name = 'items_removed';");
       },
       false},
      {"an item removed and its count removed and put back as it was",
       [&] {
         return foreignSql(folder,
                           "CREATE TEMP TABLE was AS SELECT value FROM store_info WHERE name = 'items_removed';"
                           " DELETE FROM items WHERE key = 'cam-26'; DELETE FROM store_info WHERE name = 'items_removed';"
                           " INSERT INTO store_info SELECT 'items_removed', value FROM was;");
       },
       false},
      {"an item changed in place", [&] { return foreignSql(folder, "UPDATE items SET time = 660 WHERE key = 'cam-21'"); },
       false},
      {"an item given an old id", [&] { return foreignSql(folder, "INSERT INTO items VALUES(3, 'cam-32', '{}', 670, 1)"); },
       false},
      {"an item after the last again", [&] { return writer->write_blob_at("cam-33", bytes("x"), "{}", 700); }, true},
      {"a key renamed in place and written again",
       [&] {
         return foreignSql(folder, "UPDATE items SET key = 'cam-40' WHERE key = 'cam-7'") &&
                writer->write_blob_at("cam-7", bytes("x"), "{}", 705);
       },
       false},
      {"the counting replaced by triggers of the same names that count nothing",
       [&] {
         return foreignSql(folder,
                           "DROP TRIGGER items_removed; DROP TRIGGER items_changed; DROP TRIGGER items_inserted;"
                           " CREATE TRIGGER items_removed AFTER DELETE ON items BEGIN SELECT 1; END;"
                           " CREATE TRIGGER items_changed AFTER UPDATE ON items BEGIN SELECT 1; END;"
                           " CREATE TRIGGER items_inserted AFTER INSERT ON items BEGIN SELECT 1; END;");
       },
       false},
      {"an item removed, not counted", [&] { return foreignSql(folder, "DELETE FROM items WHERE key = 'cam-9'"); }, false},
      {"an item after the last, the counting still replaced",
       [&] { return writer->write_blob_at("cam-34", bytes("x"), "{}", 710); }, false},
      {"the counting put back", [&] { return foreignSql(folder,
                                                         "DROP TRIGGER items_removed; DROP TRIGGER items_changed;"
                                                         " DROP TRIGGER items_inserted;") &&
                                              RingVault(folder, 1, false).is_open(); }, false},
      {"an item after the last, counted again", [&] { return writer->write_blob_at("cam-35", bytes("x"), "{}", 720); }, true},
      {"a trigger beside the counting",
       [&] {
         return foreignSql(folder, "CREATE TRIGGER items_more AFTER INSERT ON items BEGIN"
                                   " UPDATE store_info SET value = 0 WHERE name = 'quota_bytes'; END");
       },
       false},
      {"the trigger beside it gone, a counting trigger dropped",
       [&] { return foreignSql(folder, "DROP TRIGGER items_more; DROP TRIGGER items_updated"); }, false},
      {"the counting put back again", [&] { return RingVault(folder, 1, false).is_open(); }, false},
      {"an item after the last, once more", [&] { return writer->write_blob_at("cam-36", bytes("x"), "{}", 730); }, true},
      {"the index replaced by a copy of itself",
       [&] {
         return foreignSql(folder, "PRAGMA wal_checkpoint(TRUNCATE)") &&
                std::system(("cp " + folder + "/index.db " + copy + " && cp " + copy + " " + folder +
                             "/index.copy && mv " + folder + "/index.copy " + folder + "/index.db")
                                .c_str()) == 0;
       },
       false},
      {"an item after the last, in the copy", [&] { return writer->write_blob_at("cam-37", bytes("x"), "{}", 740); }, true},
      {"the oldest evicted, then the index replaced by the older copy while its WAL stays",
       [&] {
         return atQuota(2, "cam-38", 750) &&
                std::system(("cp " + copy + " " + folder + "/index.copy && mv " + folder + "/index.copy " + folder +
                             "/index.db")
                                .c_str()) == 0;
       },
       false},
  };
  struct View {
    uint64_t start, end;
    std::string prefix;
    RingVault::KeysMark mark;
    TimedKeys list;
  };
  std::vector<View> views = {{0, UINT64_MAX, "", {}, {}}, {0, 250, "", {}, {}}, {120, UINT64_MAX, "", {}, {}},
                             {0, UINT64_MAX, "cam-1", {}, {}}, {650, 640, "", {}, {}}, {305, 600, "", {}, {}}};
  const auto collect = [](TimedKeys& into) {
    return [&into](int64_t time, std::string_view key) { into.emplace_back(time, std::string(key)); };
  };
  for (View& v : views) reader.visit_keys(v.start, v.end, v.prefix, collect(v.list), v.mark);
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    ASSERT_TRUE(change.make());
    for (View& v : views) {
      SCOPED_TRACE(testing::Message() << "prefix '" << v.prefix << "' " << v.start << ".." << v.end);
      KeptPairs kept(v.list);
      const bool updated = reader.update_keys(v.mark, kept);
      if (!updated) {
        v.list.clear();
        reader.visit_keys(v.start, v.end, v.prefix, collect(v.list), v.mark);
      }
      // Read whole by an instance of its own, on connections of its own.
      EXPECT_EQ(v.list, timed_keys(RingVault(folder, 1, true).list_keys(v.start, v.end, v.prefix)));
      if (&v == &views.front()) {
        EXPECT_EQ(updated, change.updates);
      }
    }
  }
  // A mark is its own instance's only.
  RingVault::KeysMark mark;
  TimedKeys listed;
  reader.visit_keys(0, UINT64_MAX, "", collect(listed), mark);
  KeptPairs pairs(listed);
  EXPECT_TRUE(reader.update_keys(mark, pairs));
  EXPECT_FALSE(other.update_keys(mark, pairs));
  EXPECT_FALSE(RingVault(folder, 1, true).update_keys(mark, pairs));
}

TEST(RingVault, EvictsOldestItemsOverQuotaOnlyInsideWrites) {
  TempFolder tmp;
  std::string folder = tmp / "store";
  auto store = RingVault::with_quota_bytes(folder, 1000, false);
  const std::vector<unsigned char> b300(300, 7);
  // Written out of time order: eviction follows the item time, not the write order.
  ASSERT_TRUE(store->write_blob_at("k20", b300, "", 20));
  ASSERT_TRUE(store->write_blob_at("k30", b300, "", 30));
  ASSERT_TRUE(store->write_blob_at("k10", b300, "", 10));
  EXPECT_EQ(keys_of(store->list_meta(0, UINT64_MAX, "")),
            (std::vector<std::string>{"k10", "k20", "k30"}));

  // A reader with a tiny quota neither evicts nor writes.
  auto reader = RingVault::with_quota_bytes(folder, 1, true);
  std::vector<unsigned char> out;
  EXPECT_TRUE(reader->read_blob("k10", out));
  EXPECT_FALSE(reader->write_blob_at("k99", b300, "", 99));
  EXPECT_EQ(store->list_meta(0, UINT64_MAX, "").size(), 3u);

  ASSERT_TRUE(store->write_blob_at("k40", b300, "", 40));  // 1200 bytes: k10 goes
  EXPECT_EQ(keys_of(store->list_meta(0, UINT64_MAX, "")),
            (std::vector<std::string>{"k20", "k30", "k40"}));
  EXPECT_FALSE(store->read_blob("k10", out));
  EXPECT_EQ(std::get<0>(store->get_stats()), 900u);

  // Replacing a key frees its old bytes first: 900 - 300 + 400 fits.
  ASSERT_TRUE(store->write_blob_at("k30", std::vector<unsigned char>(400, 1), "", 30));
  EXPECT_EQ(keys_of(store->list_meta(0, UINT64_MAX, "")),
            (std::vector<std::string>{"k20", "k30", "k40"}));

  ASSERT_TRUE(store->write_blob_at("k50", std::vector<unsigned char>(500, 2), "", 50));
  EXPECT_EQ(keys_of(store->list_meta(0, UINT64_MAX, "")),
            (std::vector<std::string>{"k40", "k50"}));

  // An item larger than the whole quota is kept alone rather than dropped.
  ASSERT_TRUE(store->write_blob_at("big", std::vector<unsigned char>(1500, 3), "", 60));
  EXPECT_EQ(keys_of(store->list_meta(0, UINT64_MAX, "")), (std::vector<std::string>{"big"}));
  EXPECT_TRUE(store->read_blob("big", out));
  EXPECT_EQ(out.size(), 1500u);
  EXPECT_EQ(blob_files(folder).size(), 1u);  // evicted files are gone
}

TEST(RingVault, KeysNeverBecomePaths) {
  TempFolder tmp;
  std::string folder = tmp / "store";
  {
    RingVault store(folder, 1, false);
    const std::string keys[] = {"../x", "../../outside", "/etc/passwd", tmp / "absolute",
                                "a/b", "..", ".", "", "line\nbreak", std::string("nul\0key", 7)};
    int n = 0;
    for (const auto& key : keys) {
      std::vector<unsigned char> data = payload(n++);
      ASSERT_TRUE(store.write_blob_qualified(key, data, key)) << key;
    }
    n = 0;
    for (const auto& key : keys) {
      std::vector<unsigned char> out;
      std::string meta;
      ASSERT_TRUE(store.read_blob(key, out)) << key;
      EXPECT_EQ(out, payload(n++)) << key;
      ASSERT_TRUE(store.read_meta(key, meta));
      EXPECT_EQ(meta, key);
    }
    EXPECT_EQ(store.list_meta(0, UINT64_MAX, "").size(), std::size(keys));
  }
  // Nothing but the store folder appeared next to it, and inside it only the index and
  // blob files named by number.
  EXPECT_EQ(tree(tmp.path()).count("x"), 0u);
  EXPECT_EQ(tree(tmp.path()).count("absolute"), 0u);
  for (const auto& p : tree(tmp.path())) {
    EXPECT_TRUE(p == "store" || p.rfind("store/index.db", 0) == 0 || p == "store/blobs" ||
                p.rfind("store/blobs/", 0) == 0)
        << p;
  }
  EXPECT_TRUE(all_numeric(blob_files(folder)));
  EXPECT_EQ(blob_files(folder).size(), 10u);
}

TEST(RingVault, ReaderOfMissingStoreCreatesNothingAndFindsItLater) {
  TempFolder tmp;
  std::string folder = tmp / "later/store";
  auto reader = RingVault::with_quota_bytes(folder, 5, true);
  std::vector<unsigned char> out;
  std::string meta;
  EXPECT_FALSE(reader->is_open());
  EXPECT_FALSE(reader->read_blob("k", out));
  EXPECT_FALSE(reader->read_meta("k", meta));
  EXPECT_TRUE(reader->list_meta(0, UINT64_MAX, "").empty());
  EXPECT_FALSE(reader->write_blob_at("k", bytes("x"), "", 1));
  auto stats = reader->get_stats();
  EXPECT_EQ(std::get<0>(stats), 0u);
  EXPECT_EQ(std::get<1>(stats), 0);
  EXPECT_EQ(std::get<5>(stats), false);  // no folder to write into
  EXPECT_TRUE(tree(tmp.path()).empty());

  // Once a writer has made the store, the same reader reads it and reports the writer's quota.
  auto writer = RingVault::with_quota_bytes(folder, 123456, false);
  ASSERT_TRUE(writer->write_blob_at("k", bytes("value"), "meta", 77));
  EXPECT_TRUE(reader->is_open());
  ASSERT_TRUE(reader->read_blob("k", out));
  EXPECT_EQ(out, bytes("value"));
  EXPECT_EQ(std::get<2>(reader->get_stats()), 123456u);

  // With the writer gone, reading changes no file of the store.
  writer.reset();
  auto before = tree(folder);
  struct stat st_before{}, st_after{};
  ASSERT_EQ(stat((folder + "/index.db").c_str(), &st_before), 0);
  {
    RingVault second(folder, 1, true);
    EXPECT_TRUE(second.read_meta("k", meta));
    EXPECT_EQ(second.list_meta(0, UINT64_MAX, "").size(), 1u);
    EXPECT_FALSE(second.write_blob_at("k2", bytes("x"), "", 1));
  }
  ASSERT_EQ(stat((folder + "/index.db").c_str(), &st_after), 0);
  EXPECT_EQ(tree(folder), before);
  EXPECT_EQ(st_before.st_size, st_after.st_size);
  EXPECT_EQ(st_before.st_mtim.tv_sec, st_after.st_mtim.tv_sec);
  EXPECT_EQ(st_before.st_mtim.tv_nsec, st_after.st_mtim.tv_nsec);
}

TEST(RingVault, ReportsUsageEarliestQuotaAndDrive) {
  TempFolder tmp;
  std::string folder = tmp / "store";
  RingVault store(folder, 2, false);
  auto stats = store.get_stats();
  EXPECT_EQ(std::get<0>(stats), 0u);
  EXPECT_EQ(std::get<1>(stats), 0);
  EXPECT_EQ(std::get<2>(stats), 2000000000u);

  ASSERT_TRUE(store.write_blob_at("a", std::vector<unsigned char>(100), "", 5000));
  ASSERT_TRUE(store.write_blob_at("b", std::vector<unsigned char>(200), "", 3000));
  ASSERT_TRUE(store.write_blob_at("c", std::vector<unsigned char>(300), "", 4000));
  stats = store.get_stats();
  EXPECT_EQ(std::get<0>(stats), 600u);
  EXPECT_EQ(std::get<1>(stats), 3000);
  EXPECT_EQ(std::get<2>(stats), 2000000000u);
  EXPECT_GT(std::get<3>(stats), 0u);
  EXPECT_LE(std::get<4>(stats), std::get<3>(stats));
  EXPECT_TRUE(std::get<5>(stats));

  // No quota at all for a size of 0 or less: nothing is evicted.
  RingVault unlimited(tmp / "unlimited", -1, false);
  EXPECT_EQ(std::get<2>(unlimited.get_stats()), 0u);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(unlimited.write_blob_at("k" + std::to_string(i), payload(i, 1000), "", i));
  EXPECT_EQ(unlimited.list_meta(0, UINT64_MAX, "").size(), 5u);
}

TEST(RingVault, ManyThreadsReadOneInstanceWhileItWrites) {
  TempFolder tmp;
  auto store = RingVault::with_quota_bytes(tmp / "store", 20000, false);
  std::atomic<int> written{-1};
  std::atomic<bool> done{false};
  std::atomic<int> errors{0};

  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      std::vector<unsigned char> out;
      std::string meta;
      while (!done) {
        int last = written.load();
        if (last < 0) continue;
        int n = last - (t % 3);  // recent items are never evicted by a 20 kB quota
        if (n < 0) n = last;
        std::string key = "cam-" + std::to_string(n);
        if (!store->read_blob(key, out) || out != payload(n)) ++errors;
        if (!store->read_meta(key, meta) || meta != key) ++errors;
        auto listed = store->list_meta(0, UINT64_MAX, "cam");
        if (listed.empty() || listed.size() > 200) ++errors;
      }
    });
  }
  for (int n = 0; n < 300; ++n) {
    ASSERT_TRUE(store->write_blob_at("cam-" + std::to_string(n), payload(n), "cam-" + std::to_string(n), n));
    written = n;
  }
  done = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_LE(std::get<0>(store->get_stats()), 20000u);
}

namespace {

void write_file(const std::string& path, const std::vector<unsigned char>& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  std::fclose(f);
}

std::vector<unsigned char> read_file(const std::string& path) {
  std::vector<unsigned char> out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    unsigned char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
  }
  return out;
}

}  // namespace

// What someone who may write the store's folder (a group shares it) puts in place of its
// files: a reader or writer in another account must never read or write through it, nor
// wait on it, and a blob reads only as the bytes its row records; anything else is a read
// that failed, saying why, never a missing item. The planted file of another account has
// the blob's very size, so only the kind of file can tell them apart.
TEST(RingVault, ReadsAndWritesOnlyTheStoresOwnFiles) {
  TempFolder tmp;
  const std::string folder = tmp / "store";
  RingVault writer(folder, 1, false);
  std::vector<unsigned char> data = payload(1);
  ASSERT_TRUE(writer.write_blob_qualified("k", data, "{}"));
  ASSERT_EQ(blob_files(folder), std::vector<std::string>{"1"});
  const std::string blob = folder + "/blobs/1";
  const std::string secret = tmp / "secret";
  const std::vector<unsigned char> secretBytes(data.size(), 's');
  write_file(secret, secretBytes);
  RingVault reader(folder, 1, true);

  const struct {
    const char* what;
    std::function<int()> plant;   // in place of blobs/1
  } cases[] = {
      {"a link to another file", [&] { return symlink(secret.c_str(), blob.c_str()); }},
      {"a named pipe", [&] { return mkfifo(blob.c_str(), 0666); }},
      {"a hard link to another file", [&] { return link(secret.c_str(), blob.c_str()); }},
      {"a folder", [&] { return mkdir(blob.c_str(), 0777); }},
      {"a longer file", [&] {
         std::vector<unsigned char> longer = data;
         longer.resize(data.size() + 4096, 's');
         write_file(blob, longer);
         return 0;
       }},
      {"a shorter file", [&] {
         write_file(blob, std::vector<unsigned char>(data.begin(), data.begin() + 10));
         return 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(unlink(blob.c_str()), 0);
    ASSERT_EQ(c.plant(), 0);
    for (RingVault* store : {&writer, &reader}) {
      std::vector<unsigned char> out;
      const auto started = std::chrono::steady_clock::now();
      EXPECT_THROW(store->read_blob("k", out), RingVault::ReadError);
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "it waited on the plant";
      EXPECT_TRUE(out.empty());
    }
    ASSERT_EQ(remove(blob.c_str()), 0);
    write_file(blob, data);
    std::vector<unsigned char> out;
    EXPECT_TRUE(reader.read_blob("k", out));
    EXPECT_EQ(out, data);
  }

  // The blob folder as a link to a folder holding a file of the same name.
  const std::string elsewhere = tmp / "elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  write_file(elsewhere + "/1", secretBytes);
  ASSERT_EQ(rename((folder + "/blobs").c_str(), (tmp / "blobs.kept").c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (folder + "/blobs").c_str()), 0);
  {
    RingVault later(folder, 1, true);
    std::vector<unsigned char> out;
    EXPECT_THROW(later.read_blob("k", out), RingVault::ReadError);
  }
  ASSERT_EQ(unlink((folder + "/blobs").c_str()), 0);
  ASSERT_EQ(rename((tmp / "blobs.kept").c_str(), (folder + "/blobs").c_str()), 0);

  // The index as a link to another store's index, whose rows name other blob files.
  const std::string other = tmp / "other";
  {
    RingVault otherStore(other, 1, false);
    std::vector<unsigned char> otherData = payload(2);
    ASSERT_TRUE(otherStore.write_blob_qualified("elsewhere", otherData, "{}"));
  }
  ASSERT_EQ(rename((folder + "/index.db").c_str(), (tmp / "index.kept").c_str()), 0);
  ASSERT_EQ(symlink((other + "/index.db").c_str(), (folder + "/index.db").c_str()), 0);
  {
    RingVault later(folder, 1, true);
    std::string meta;
    EXPECT_THROW(later.read_meta("elsewhere", meta), RingVault::ReadError);
    EXPECT_FALSE(later.is_open());
  }
  ASSERT_EQ(unlink((folder + "/index.db").c_str()), 0);
  ASSERT_EQ(rename((tmp / "index.kept").c_str(), (folder + "/index.db").c_str()), 0);

  // The store folder itself as a link, in a folder that others may write.
  const std::string shared = tmp / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(symlink(folder.c_str(), (shared + "/store").c_str()), 0);
  {
    RingVault through(shared + "/store", 1, true);
    std::vector<unsigned char> out;
    EXPECT_THROW(through.read_blob("k", out), RingVault::ReadError);
    RingVault writing(shared + "/store", 1, false);
    EXPECT_FALSE(writing.is_open());
  }

  // Links at the temporary names the next writes take: written around, never through.
  const std::string fresh = tmp / "fresh";
  RingVault second(fresh, 1, false);
  ASSERT_TRUE(second.is_open());
  for (int n = 0; n < 3; ++n) {
    const std::string temp = fresh + "/blobs/.tmp-" + std::to_string(getpid()) + "-" + std::to_string(n);
    ASSERT_EQ(symlink(secret.c_str(), temp.c_str()), 0);
  }
  for (int n = 0; n < 3; ++n) {
    std::vector<unsigned char> item = payload(10 + n);
    ASSERT_TRUE(second.write_blob_qualified("item" + std::to_string(n), item, "{}"));
    std::vector<unsigned char> out;
    ASSERT_TRUE(second.read_blob("item" + std::to_string(n), out));
    EXPECT_EQ(out, item);
  }
  EXPECT_EQ(read_file(secret), secretBytes);

  // A blob larger than any the store keeps is refused before anything is written.
  std::vector<unsigned char> huge(RingVault::kMaxBlobBytes + 1);
  EXPECT_FALSE(second.write_blob_qualified("huge", huge, "{}"));
  std::string meta;
  EXPECT_FALSE(second.read_meta("huge", meta));
}

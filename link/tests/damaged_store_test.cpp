// The link's answers from stores it cannot read whole: an index of the time order damaged,
// the rows of items damaged, item files cut short or gone, a WAL damaged, the index
// replaced under a running link, an index that cannot be opened. Every route that reads
// such a store says so (500 with why, a line in the log) or, where a WebSocket request
// reads it, answers with an error; none sends part of a list, an empty list or "not found"
// for what the store holds, and nothing of a failed read is kept to be sent again.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/config/daemon_config.h"
#include "http_client.h"
#include "link/requests.h"
#include "link/web_service.h"
#include "ovralog/ovralog.h"
#include "ovrasupport/ovrasupport.h"
#include "ringvault/ringvault.h"
#include "store_fixture.h"

namespace {

using kestrova_testing::TempDir;
using link_fixture::request;

constexpr int kPlates = 8000;
const std::string kPicture = "picture-0001";   // the first item written: the lowest id
const std::string kClip = "agent1-3-1000";
const std::string kFar = "9999999999999";

// Runs SQL on a store's index through a connection of its own; "" or SQLite's complaint.
std::string sql(const std::string& store, const std::string& text) {
  sqlite3* db = nullptr;
  std::string error;
  if (sqlite3_open((store + "/index.db").c_str(), &db) != SQLITE_OK) error = "cannot open";
  char* message = nullptr;
  if (error.empty() && sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    error = message != nullptr ? message : "failed";
  }
  sqlite3_free(message);
  sqlite3_close(db);
  return error;
}

// The page numbers of the leaves of a table or index, in their tree's order.
std::vector<int64_t> leaves(const std::string& store, const std::string& name) {
  std::vector<int64_t> pages;
  sqlite3* db = nullptr;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_open((store + "/index.db").c_str(), &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY path", -1, &q,
                         nullptr) == SQLITE_OK) {
    sqlite3_bind_text(q, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(q) == SQLITE_ROW) pages.push_back(sqlite3_column_int64(q, 0));
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
  return pages;
}

// Overwrites `count` bytes of a file at `offset`.
bool overwrite(const std::string& path, int64_t offset, size_t count) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) return false;
  const std::string junk(count, '\x5a');
  const bool ok = std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0 && std::fwrite(junk.data(), 1, count, f) == count;
  return std::fclose(f) == 0 && ok;
}

// Overwrites the cell pointers and the cells after them (400 bytes) of page `page`.
bool damagePage(const std::string& store, int64_t page) {
  return overwrite(store + "/index.db", (page - 1) * 4096 + 8, 400);
}

// What a route answered: 200, 404, or a failure that says why.
enum class Outcome { Ok, Missing, Failed };
const char* name(Outcome o) { return o == Outcome::Ok ? "ok" : o == Outcome::Missing ? "missing" : "failed"; }

class DamagedStores : public testing::Test {
protected:
  void SetUp() override {
    ovra::OvraLog::instance().setLogLevel(ovra::OVRA_LOG_WARN);
    ovra::OvraLog::instance().clearRecent();
    plates_ = dir_ / "plates";
    clips_ = dir_ / "video";
    // Recent times, so that the diagnostics page (the last day) reads the plates too.
    base_ = ovrasupport::getEpochTimeMs() - 3600000;
    writer_ = std::make_unique<RingVault>(plates_, 1, false);
    ASSERT_TRUE(writer_->write_blob_at(kPicture, link_fixture::plateJpeg(320, 240), "{\"uuid\":\"picture\"}", base_));
    for (int i = 1; i < kPlates; ++i) {
      ASSERT_TRUE(writer_->write_blob_at("plate-" + std::to_string(100000 + i), std::vector<unsigned char>(16, 'p'), "{}",
                                         base_ + i));
    }
    RingVault clips(clips_, 1, false);
    ASSERT_TRUE(clips.write_blob_at(kClip, std::vector<unsigned char>(4096, 'v'), "{\"uuid\":\"clip\"}", base_));
  }
  void TearDown() override { stop(); }

  void start() {
    const std::string folder = dir_ / ("conf" + std::to_string(++configs_));
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/ovrad.conf") << "[daemon]\r\nstore_plates_location = " << plates_
                                          << "\r\nstore_video_location = " << clips_
                                          << "\r\nweb_server_port = 0\r\nweb_service_bind_address = 127.0.0.1"
                                             "\r\nweb_server_debug = 1\r\n";
    std::ofstream(folder + "/ovrad.defaults.conf") << "";
    config_ = std::make_unique<DaemonConfig>(folder + "/", folder + "/ovrad.defaults.conf", folder, folder);
    ASSERT_TRUE(config_->loaded);
    service_ = std::make_unique<WebService>(config_.get());
    service_->start();
    port_ = service_->boundPort();
    plateReader_ = std::make_unique<RingVault>(plates_, 1, true);
    clipReader_ = std::make_unique<RingVault>(clips_, 1, true);
  }
  void stop() {
    service_.reset();
    config_.reset();
  }

  // The plate list as read whole by a reader of its own, as /list writes it.
  std::string listed(const std::string& store) {
    std::string body = "[";
    for (const auto& entry : RingVault(store, 1, true).list_keys(0, UINT64_MAX, "")) {
      if (body.size() > 1) body += ",";
      body += "{\"time\":\"" + std::to_string(entry.time) + "\",\"key\":\"" + entry.key + "\"}";
    }
    return body + "]";
  }

  // Each route once: what it answered. A failure must say why, in its reply and the log.
  std::map<std::string, Outcome> askEveryRoute() {
    const std::map<std::string, std::string> targets = {
        {"/list", "/list?start=0&end=" + kFar},
        {"/video/list", "/video/list/x?start=0&end=" + kFar},
        {"/img", "/img/" + kPicture + ".jpg"},
        {"/img scaled", "/img/" + kPicture + ".jpg?max_width=100"},
        {"/crop", "/crop/" + kPicture + ".jpg?x1=0&y1=0&x2=50&y2=50"},
        {"/meta", "/meta/" + kPicture},
        {"/video/get", "/video/get/" + kClip + ".mp4"},
        {"/", "/"},
    };
    std::map<std::string, Outcome> out;
    for (const auto& [route, target] : targets) {
      const link_fixture::Reply r = request(port_, target);
      EXPECT_TRUE(r.ok) << route;
      if (r.status == 200) {
        out[route] = Outcome::Ok;
      } else if (r.status == 404) {
        out[route] = Outcome::Missing;
      } else {
        out[route] = Outcome::Failed;
        EXPECT_EQ(r.status, 500) << route << ": " << r.body;
        EXPECT_EQ(r.body.rfind("The store could not be read: ", 0), 0u) << route << ": " << r.body;
        EXPECT_GT(r.body.size(), std::string("The store could not be read: ").size() + 8) << route;
      }
    }
    // Said in the log too (within a bound: ten lines of a kind, then a count).
    if (std::any_of(out.begin(), out.end(), [](const auto& o) { return o.second == Outcome::Failed; })) {
      bool said = false;
      for (const auto& line : ovra::OvraLog::instance().recent()) {
        said = said || (line.first == ovra::OVRA_LOG_ERROR && line.second.find("could not read its store") != std::string::npos);
      }
      EXPECT_TRUE(said) << "no line in the log";
    }
    // The WebSocket's requests on the same stores.
    RequestContext context;
    context.config = config_.get();
    context.imageStore = plateReader_.get();
    context.videoStore = clipReader_.get();
    const auto ask = [&](const std::string& payload) {
      Json::Value reply;
      Json::Reader().parse(answerRequest(payload, context).value_or("{}"), reply);
      return reply;
    };
    const auto download = [&](const char* route, const std::string& payload) {
      const Json::Value reply = ask(payload);
      if (reply.isMember("error")) {
        out[route] = Outcome::Failed;
        EXPECT_NE(reply["error"].asString().find("store"), std::string::npos) << route << ": " << reply;
      } else {
        out[route] = reply["response_code"].asString() == "FOUND" ? Outcome::Ok : Outcome::Missing;
      }
    };
    download("ws image_download", "{\"type\":\"image_download\",\"direction\":\"request\",\"uuid\":\"" + kPicture + "\"}");
    download("ws video_download", "{\"type\":\"video_download\",\"direction\":\"request\",\"uuid\":\"" + kClip + "\"}");
    const Json::Value meta = ask("{\"type\":\"video_meta\",\"direction\":\"request\",\"camera_id\":3,\"agent_id\":\"agent1\","
                                 "\"start_time\":0,\"end_time\":" + kFar + "}");
    out["ws video_meta"] = meta.isMember("error") ? Outcome::Failed
                           : meta["video_clips"].size() == 1 ? Outcome::Ok
                                                               : Outcome::Missing;
    return out;
  }

  void expectOutcomes(const std::map<std::string, Outcome>& expected) {
    const std::map<std::string, Outcome> got = askEveryRoute();
    for (const auto& [route, outcome] : expected) {
      const auto at = got.find(route);
      ASSERT_NE(at, got.end()) << route;
      EXPECT_STREQ(name(at->second), name(outcome)) << route;
    }
  }

  // Every route reading the plate store fails; the clip store's answer.
  std::map<std::string, Outcome> plateStoreFails(Outcome clips = Outcome::Ok) {
    return {{"/list", Outcome::Failed},       {"/img", Outcome::Failed},
            {"/img scaled", Outcome::Failed}, {"/crop", Outcome::Failed},
            {"/meta", Outcome::Failed},       {"/", Outcome::Failed},
            {"ws image_download", Outcome::Failed},
            {"/video/list", clips},           {"/video/get", clips},
            {"ws video_download", clips},     {"ws video_meta", clips}};
  }

  TempDir dir_{"/dev/shm"};
  std::string plates_, clips_;
  int64_t base_ = 0;
  std::unique_ptr<RingVault> writer_;
  std::unique_ptr<DaemonConfig> config_;
  std::unique_ptr<WebService> service_;
  std::unique_ptr<RingVault> plateReader_, clipReader_;
  int port_ = 0;
  int configs_ = 0;
};

const std::map<std::string, Outcome> kAllWell = {
    {"/list", Outcome::Ok},       {"/img", Outcome::Ok},      {"/img scaled", Outcome::Ok},
    {"/crop", Outcome::Ok},       {"/meta", Outcome::Ok},     {"/", Outcome::Ok},
    {"/video/list", Outcome::Ok}, {"/video/get", Outcome::Ok}, {"ws image_download", Outcome::Ok},
    {"ws video_download", Outcome::Ok}, {"ws video_meta", Outcome::Ok}};

// 400 bytes of a leaf of the time order overwritten, where its cells point from and where
// they lie (SQLite reads the latter as whatever entries the bytes decode to): the lists that
// walk it fail, again at every request (no part of it kept), and read whole once the index
// is rebuilt; the items themselves, found by key, are served.
TEST_F(DamagedStores, AnIndexLeafOfTheTimeOrderOverwritten) {
  writer_.reset();
  ASSERT_EQ(sql(plates_, "PRAGMA wal_checkpoint(TRUNCATE)"), "");
  const std::string index = plates_ + "/index.db", whole = dir_ / "whole.db";
  std::filesystem::copy_file(index, whole);
  const std::vector<int64_t> pages = leaves(plates_, "items_by_time");
  ASSERT_GT(pages.size(), 20u);
  std::map<std::string, Outcome> expected = kAllWell;
  expected["/list"] = expected["/"] = Outcome::Failed;
  for (const int64_t at : {8, 1000, 2000, 3000}) {
    SCOPED_TRACE(at);
    std::filesystem::copy_file(whole, index, std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(overwrite(index, (pages[pages.size() / 2] - 1) * 4096 + at, 400));
    start();
    expectOutcomes(expected);
    expectOutcomes(expected);
    // Repaired, the list is whole again.
    ASSERT_EQ(sql(plates_, "REINDEX items_by_time"), "");
    const link_fixture::Reply r = request(port_, "/list?start=0&end=" + kFar);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, listed(plates_));
    EXPECT_NE(r.body.find("plate-" + std::to_string(100000 + kPlates - 1)), std::string::npos);
    stop();
    // The rebuilt pages out of the WAL, which would read over the next damage.
    ASSERT_EQ(sql(plates_, "PRAGMA wal_checkpoint(TRUNCATE)"), "");
  }
}

// A leaf of the items' rows overwritten, the row of the picture on it: the picture, its
// metadata and the figures of the diagnostics page fail; the lists, read from the time
// order alone, are whole.
TEST_F(DamagedStores, ALeafOfTheItemsRowsOverwritten) {
  ASSERT_EQ(sql(plates_, "PRAGMA wal_checkpoint(TRUNCATE)"), "");
  const std::vector<int64_t> pages = leaves(plates_, "items");
  ASSERT_GT(pages.size(), 2u);
  ASSERT_TRUE(damagePage(plates_, pages.front()));
  start();
  // The diagnostics page sums the rows' sizes.
  std::map<std::string, Outcome> expected = kAllWell;
  for (const char* route : {"/img", "/img scaled", "/crop", "/meta", "/", "ws image_download"}) {
    expected[route] = Outcome::Failed;
  }
  expectOutcomes(expected);
  EXPECT_EQ(request(port_, "/list?start=0&end=" + kFar).body, listed(plates_));
}

// The picture's file cut short and the clip's file gone while their rows stay.
TEST_F(DamagedStores, ItemFilesCutShortOrGone) {
  start();
  expectOutcomes(kAllWell);
  std::string pictureFile, clipFile;
  for (const auto& e : std::filesystem::directory_iterator(plates_ + "/blobs")) {
    if (pictureFile.empty() || std::stoll(e.path().filename().string()) < std::stoll(std::filesystem::path(pictureFile).filename().string())) {
      pictureFile = e.path().string();
    }
  }
  for (const auto& e : std::filesystem::directory_iterator(clips_ + "/blobs")) clipFile = e.path().string();
  ASSERT_EQ(truncate(pictureFile.c_str(), 100), 0);
  ASSERT_EQ(unlink(clipFile.c_str()), 0);
  std::map<std::string, Outcome> expected = kAllWell;
  for (const char* route : {"/img", "/img scaled", "/crop", "ws image_download", "/video/get", "ws video_download"}) {
    expected[route] = Outcome::Failed;
  }
  expectOutcomes(expected);
  const link_fixture::Reply r = request(port_, "/img/" + kPicture + ".jpg");
  EXPECT_NE(r.body.find("holds 100 bytes where its row records"), std::string::npos) << r.body;
  EXPECT_NE(request(port_, "/video/get/" + kClip + ".mp4").body.find("the item's file is missing"), std::string::npos);
}

// The WAL's frames overwritten while a writer keeps the store open (its index of the WAL
// says they are whole): what reads them fails, never a shorter answer.
TEST_F(DamagedStores, TheWalOverwritten) {
  const std::string wal = plates_ + "/index.db-wal";
  struct stat st {};
  ASSERT_EQ(stat(wal.c_str(), &st), 0);
  ASSERT_GT(st.st_size, 32 + 24 + 4096);
  for (int64_t frame = 32; frame + 24 + 4096 <= st.st_size; frame += 24 + 4096) ASSERT_TRUE(overwrite(wal, frame + 24 + 8, 400));
  start();
  expectOutcomes(plateStoreFails());
  expectOutcomes(plateStoreFails());
}

// The index replaced under the running link by another store's, whose items are others
// (its WAL checkpointed, so it holds all of them): the kept list is never sent again; what
// is sent is the other store's list, whose items' files are not in this folder.
TEST_F(DamagedStores, TheIndexReplacedUnderTheLink) {
  start();
  const std::string before = request(port_, "/list?start=0&end=" + kFar).body;
  ASSERT_EQ(before, listed(plates_));
  const std::string other = dir_ / "other";
  {
    RingVault store(other, 1, false);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(store.write_blob_at("other-" + std::to_string(i), std::vector<unsigned char>(3, 'o'), "{}", base_ + i));
  }
  ASSERT_EQ(sql(other, "PRAGMA wal_checkpoint(TRUNCATE)"), "");
  ASSERT_EQ(sql(plates_, "PRAGMA wal_checkpoint(TRUNCATE)"), "");
  ASSERT_EQ(std::rename((other + "/index.db").c_str(), (plates_ + "/index.db").c_str()), 0);
  const link_fixture::Reply r = request(port_, "/list?start=0&end=" + kFar);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, listed(plates_));
  EXPECT_NE(r.body, before);
  EXPECT_NE(r.body.find("other-49"), std::string::npos);
  EXPECT_EQ(request(port_, "/img/" + kPicture + ".jpg").status, 404);
  EXPECT_EQ(request(port_, "/img/other-3.jpg").status, 500);   // its file is another item's
}

// An older copy of the index put back under the running link, while the WAL of the newer
// one stays beside it, empty (checkpointed) or holding frames: what the link sends is what
// the files at their names now read as, whole, as a reader of its own reads them (the
// picture evicted since is back in the older copy; its file is gone, which /img says), or a
// failure; never the list it kept from the newer file.
TEST_F(DamagedStores, AnOlderIndexPutBackWhileItsWalStays) {
  ASSERT_EQ(sql(plates_, "PRAGMA wal_checkpoint(TRUNCATE)"), "");
  ASSERT_EQ(std::system(("cp " + plates_ + "/index.db " + dir_.path() + "/older.db").c_str()), 0);
  start();
  for (const bool checkpointed : {true, false}) {
    SCOPED_TRACE(checkpointed ? "its WAL checkpointed" : "its WAL holding frames");
    // The oldest evicted and plates added, by the writer at its quota.
    const uint64_t used = std::get<0>(writer_->get_stats());
    ASSERT_TRUE(RingVault::with_quota_bytes(plates_, used - 100, false)
                    ->write_blob_at("newer-" + std::to_string(checkpointed), std::vector<unsigned char>(16, 'n'), "{}",
                                    base_ + kPlates + checkpointed));
    if (checkpointed) {
      ASSERT_EQ(sql(plates_, "PRAGMA wal_checkpoint(TRUNCATE)"), "");
    }
    const std::string kept = request(port_, "/list?start=0&end=" + kFar).body;
    ASSERT_EQ(kept, listed(plates_));
    ASSERT_EQ(kept.find(kPicture), std::string::npos);
    ASSERT_EQ(std::system(("cp " + dir_.path() + "/older.db " + plates_ + "/index.copy && mv " + plates_ +
                           "/index.copy " + plates_ + "/index.db")
                              .c_str()),
              0);
    const link_fixture::Reply r = request(port_, "/list?start=0&end=" + kFar);
    if (r.status == 200) {
      EXPECT_EQ(r.body, listed(plates_));
      if (checkpointed) {
        EXPECT_NE(r.body.find(kPicture), std::string::npos);
        const link_fixture::Reply image = request(port_, "/img/" + kPicture + ".jpg");
        EXPECT_EQ(image.status, 500);
        EXPECT_NE(image.body.find("the item's file is missing"), std::string::npos) << image.body;
      }
    } else {
      EXPECT_EQ(r.status, 500) << r.body;
    }
  }
}

// An index that cannot be opened (not a database, a named pipe, a folder) is a failure of
// every route that reads it, never an empty list or "not found"; a store not made yet holds
// nothing.
TEST_F(DamagedStores, AnIndexThatCannotBeOpened) {
  writer_.reset();
  ASSERT_EQ(sql(plates_, "PRAGMA wal_checkpoint(TRUNCATE)"), "");
  const std::string index = plates_ + "/index.db";
  const struct {
    const char* what;
    std::function<bool()> make;
  } cases[] = {
      {"not a database", [&] { return std::system(("head -c 65536 /dev/urandom > " + index).c_str()) == 0; }},
      {"a named pipe", [&] { return mkfifo(index.c_str(), 0600) == 0; }},
      {"a folder", [&] { return mkdir(index.c_str(), 0700) == 0; }},
  };
  std::filesystem::remove(index);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.make());
    start();
    expectOutcomes(plateStoreFails());
    stop();
    std::filesystem::remove_all(index);
  }
  // The clip store's index not a database (its WAL emptied first: its frames would read
  // as the store's pages whatever the index file holds).
  ASSERT_EQ(sql(clips_, "PRAGMA wal_checkpoint(TRUNCATE)"), "");
  ASSERT_EQ(std::system(("head -c 65536 /dev/urandom > " + clips_ + "/index.db").c_str()), 0);
  std::filesystem::remove_all(plates_);
  start();
  std::map<std::string, Outcome> expected = {
      {"/list", Outcome::Ok},       {"/img", Outcome::Missing},     {"/", Outcome::Failed},
      {"/video/list", Outcome::Failed}, {"/video/get", Outcome::Failed},
      {"ws video_download", Outcome::Failed}, {"ws video_meta", Outcome::Failed},
      {"ws image_download", Outcome::Missing}};
  expectOutcomes(expected);
  // No plate store yet: an empty list, every plate missing.
  EXPECT_EQ(request(port_, "/list?start=0&end=" + kFar).body, "[]");
}

}  // namespace

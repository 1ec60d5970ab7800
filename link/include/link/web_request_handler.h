// The GET-only local HTTP API of the link daemon: plate images (whole, scaled or
// cropped), their metadata, recorded clips, key lists, a diagnostics page, a test image
// and an in-memory GPS position. The server library calls handleGet from many worker
// threads at once on the one handler.
//
// Store keys taken from request paths are opaque lookups in the rolling stores; no
// request ever names a file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <CivetServer.h>
#include <opencv2/core.hpp>

#include "ringvault/ringvault.h"

class DaemonConfig;
class WorkMemory;
namespace ovrasupport {
class JpegRegionDecoder;
}

// The replies of long lists, kept whole and shared by the workers: each is sent as it is
// while its store's generation has not moved (and after a move is handed to the one builder
// of its range, to bring up to date), and one being built is waited for rather than built
// again. At most `keptReplies` are kept, each of at most `maxKeptBytes` (and as many
// again of memory kept to build the next ones in). Outlives every reply it gave.
class ListReplies {
public:
  struct Reply {
    std::string body;
    const void* store = nullptr;
    uint64_t generation = 0;
    int64_t from = 0, to = 0;
    RingVault::KeysMark mark;  // where its list ended, to bring it up to date from
  };
  ListReplies(size_t keptReplies, size_t maxKeptBytes);
  ~ListReplies();
  ListReplies(const ListReplies&) = delete;
  ListReplies& operator=(const ListReplies&) = delete;
  // The reply to the range of `store` at `generation`: the kept one, the one another worker
  // is building, or one that `build` makes here: it writes the fresh reply's body (empty) and
  // mark, given the kept reply of the same store and range at an earlier generation when
  // there is one (no other builder has it).
  using Build = std::function<void(Reply& fresh, const Reply* previous)>;
  std::shared_ptr<const Reply> get(const void* store, uint64_t generation, int64_t from, int64_t to,
                                   const Build& build);

private:
  const size_t keptReplies_, maxKeptBytes_;
  std::mutex mutex_;
  std::condition_variable built_;
  std::deque<std::shared_ptr<Reply>> kept_;   // newest first
  std::vector<Reply> building_;               // the keys of replies being built
  std::vector<std::string> spare_;            // memory of replies no longer sent, to build in
  bool closing_ = false;
};

class WebRequestHandler : public CivetHandler {
public:
  // Marker of an unset position (exactly representable as a float).
  static constexpr float kGpsUnset = -15352352.0f;

  WebRequestHandler();
  ~WebRequestHandler() override;

  // Answers one GET request; always true (also for failures, which get an error reply).
  bool handleGet(CivetServer* server, struct mg_connection* conn) override;

  // A stored item opened for reading in pieces (RingVault::open_blob); closed with the object.
  struct StoredItem {
    int fd = -1;
    uint64_t size = 0;
    StoredItem() = default;
    ~StoredItem();
    StoredItem(const StoredItem&) = delete;
    StoredItem& operator=(const StoredItem&) = delete;
  };
  // Opens a request's item. Behind the connection gate one open per attempt, the gate
  // asking again after the pause while it is missing (the worker does not sleep); without
  // the gate, three more opens after a pause each (the writer may still be committing it).
  enum class Lookup { Found, Missing, ReadAgain };
  Lookup lookUp(struct mg_connection* conn, const std::string& key, StoredItem& out, RingVault* store);
  // The reply that asks the gate to pass the request on again after the pause.
  void sendReadAgain(struct mg_connection* conn);
  // "{}" while unset, else {"gps_latitude":<lat>, "gps_longitude":<lon>}.
  std::string gpsJson() const;
  // Writes a plain-text error reply with 404, 400, 503 or 500 (any other code: 500).
  void sendError(struct mg_connection* conn, int code, const std::string& message);

  void setStores(RingVault* imageStore, RingVault* videoStore);
  // The memory budget the pictures' work takes its share of (the service's, shared with
  // its gate); null: one of the handler's own with the default budget.
  void setMemory(WorkMemory* memory);
  static constexpr size_t kDefaultMemoryBytes = 128u << 20;
  static constexpr int kDefaultMemoryWaiters = 6;
  // Long lists kept: the last two, up to 16 MB each (about 230,000 entries).
  static constexpr size_t kKeptListReplies = 2;
  static constexpr size_t kMaxKeptListBytes = 16u << 20;
  void setConfig(DaemonConfig* config);
  void resetGps();

  // Pause between the opens of lookUp without the gate in milliseconds (120 by default);
  // tests shorten it.
  void setRetryPauseMs(int ms) { retryPauseMs_ = ms; }

private:
  void answer(struct mg_connection* conn, const std::string& path, const char* query);
  void answerRoot(struct mg_connection* conn);
  void answerList(struct mg_connection* conn, const char* query, RingVault* store);
  void answerMeta(struct mg_connection* conn, const std::string& path);
  void answerVideo(struct mg_connection* conn, const std::string& path);
  void answerCrop(struct mg_connection* conn, const std::string& path, const char* query);
  void answerImage(struct mg_connection* conn, const std::string& path, const char* query);
  void answerGpsSet(struct mg_connection* conn, const char* query);
  // Reads a stored picture's header; throws (a 500) when it is no JPEG decoded here, false
  // (nothing sent) when the client has gone meanwhile.
  bool openPicture(ovrasupport::JpegRegionDecoder& picture, StoredItem& item);
  // Decodes `region` of the picture, scaled to `scaled` when that is not empty, within the
  // memory budget, and sends it as a JPEG of `quality`.
  void sendPicture(struct mg_connection* conn, ovrasupport::JpegRegionDecoder& picture, const cv::Rect& region,
                   cv::Size scaled, int quality);
  bool debugOn() const;
  // Sends a stored item's file whole as the reply (a 500 saying why when it cannot be read
  // at all), and logs how it went.
  void sendItem(struct mg_connection* conn, const char* mediaType, StoredItem& item, const char* what,
                const std::string& key);

  // Both floats in one word, so a reader never sees half of an old and half of a new pair.
  static uint64_t packGps(float latitude, float longitude);

  RingVault* imageStore_ = nullptr;
  RingVault* videoStore_ = nullptr;
  DaemonConfig* config_ = nullptr;
  std::atomic<uint64_t> gps_;
  std::atomic<int> retryPauseMs_{120};
  std::unique_ptr<WorkMemory> ownMemory_;
  WorkMemory* memory_;
  std::unique_ptr<ListReplies> lists_;
  // The lines a client's requests cause other than those of requests served, written within
  // a bound however many requests come.
  struct PeerLines;
  std::unique_ptr<PeerLines> peerLines_;
};

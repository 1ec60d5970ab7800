// Rolling store: blobs under opaque text keys, each with a metadata text and a time,
// kept in one folder with a quota; the oldest items are evicted when a write goes over it.
//
// Layout of a store folder: "index.db" (SQLite, WAL) with one row per item (key,
// metadata, time, size, blob id) and "blobs/<id>" files named by the index id, never by
// the key. Any number of readers, in any process, may read while one process writes.
// Every member may be called from many threads of one instance at once.
//
// The folder may be shared with other accounts (a group writes it): nothing in it is
// reached through a symbolic link (the store folder itself only where the folder above it
// is its owner's alone), and a blob is read only from a regular file with one link whose
// size is the one its row records. Anything else reads as a missing item.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

class RingVault {
public:
  struct MetaEntry {
    int64_t time;           // epoch ms of the write
    std::string key;
    std::string meta;
  };
  struct KeyEntry {
    int64_t time;  // epoch ms of the write
    std::string key;
  };

  // Opens (creating when writable) the store kept in `folder`.
  // `size_gb`: the quota in gigabytes (1 GB = 1,000,000,000 bytes); 0 or less means
  //            no quota. Only a writer's quota matters: eviction runs inside writes.
  // `read_only`: true opens for reading only; such an instance never writes, evicts
  //            or creates anything, and finds a store that a writer creates later.
  //            false creates the folder and an empty store when missing.
  // Opening never changes an existing store.
  RingVault(const std::string& folder, int size_gb, bool read_only);
  // Same with a quota in bytes (tests use small quotas).
  static std::unique_ptr<RingVault> with_quota_bytes(const std::string& folder,
                                                     uint64_t quota_bytes, bool read_only);
  virtual ~RingVault();
  RingVault(const RingVault&) = delete;
  RingVault& operator=(const RingVault&) = delete;

  // The largest blob written or read (well above the 100 MiB a recorded clip may take).
  static constexpr uint64_t kMaxBlobBytes = 256ull << 20;

  // True when the store could be opened (a read-only store must already exist).
  // Reads on a store that is not open fail and lists are empty.
  bool is_open() const;

  // Stores the bytes under the key with the qualifier as its metadata text. The item's
  // time is ovrasupport::getEpochTimeMs() at the write (epoch ms; the test clock when set). Replaces an item with the same key. Evicts
  // the oldest items (by time) while the store is over its quota, never the item just
  // written. The item is durable once this returns true. False when the store is
  // read-only, the blob is larger than kMaxBlobBytes or the write failed (the store is
  // then unchanged).
  bool write_blob_qualified(const std::string& key, std::vector<unsigned char>& data,
                            const std::string& qualifier);
  // The same with an explicit time (fixtures seeding a store).
  bool write_blob_at(const std::string& key, const std::vector<unsigned char>& data,
                     const std::string& meta, int64_t time_ms);

  bool read_blob(const std::string& key, std::vector<unsigned char>& out);
  // The key's blob opened for reading in pieces: its descriptor (the caller closes it), with
  // `size` its length, which read_blob would read whole; -1 when read_blob would fail.
  int open_blob(const std::string& key, uint64_t& size);
  bool read_meta(const std::string& key, std::string& out);

  // Items with start <= time <= end whose key equals `prefix` or starts with
  // `prefix` + "-" (an empty prefix selects every key), ordered by time, then key.
  std::vector<MetaEntry> list_meta(uint64_t start_ms, uint64_t end_ms, const std::string& prefix);
  // The same items in the same order without their metadata, read from the time index
  // alone: much cheaper for long lists.
  std::vector<KeyEntry> list_keys(uint64_t start_ms, uint64_t end_ms, const std::string& prefix);
  // The same as list_keys, handing each item to `visit` instead of collecting them; `key`
  // is valid only during the call, which must not use this store.
  void visit_keys(uint64_t start_ms, uint64_t end_ms, const std::string& prefix,
                  const std::function<void(int64_t time, std::string_view key)>& visit);

  // Where a list of keys ended, so that the same list can later be brought up to date with
  // the items written since instead of being read whole again.
  struct KeysMark {
    uint64_t instance = 0;   // the store instance that took it (0: none)
    uint64_t start = 0, end = 0;
    std::string prefix;
    int64_t sequence = -1;   // the largest item id ever given out then (-1: not usable)
    int64_t removed = 0;     // items ever removed or changed in the store then
    bool any = false;        // the list had an item; its last one:
    int64_t last_time = 0;
    std::string last_key;
  };
  // visit_keys, and `mark` set from the very state the items were read in.
  void visit_keys(uint64_t start_ms, uint64_t end_ms, const std::string& prefix,
                  const std::function<void(int64_t time, std::string_view key)>& visit, KeysMark& mark);
  // When the list `mark` describes, made now, is that list followed by items written since
  // (no item of the store removed or replaced, none of the range written before its last
  // one), visits those items, moves `mark` on to now and returns true. Otherwise visits
  // nothing and returns false: the list must be read whole again.
  bool visit_keys_since(KeysMark& mark, const std::function<void(int64_t time, std::string_view key)>& visit);

  // A value that differs from every earlier one whenever the items may have changed since it
  // was last returned, through this instance or any other connection or process: a list made
  // after a call is still current while a later call returns the same value.
  uint64_t generation();

  // bytes used of the quota (sum of blob sizes), earliest item time (0 when empty),
  // quota bytes (0: none; a reader reports the quota of the store's last writer),
  // drive size bytes, drive free bytes (available to the process), drive writable
  // (the store folder is writable for the process).
  std::tuple<uint64_t, int64_t, uint64_t, uint64_t, uint64_t, bool> get_stats();

private:
  RingVault(const std::string& folder, uint64_t quota_bytes, bool read_only, int);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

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
// size is the one its row records. Anything else is a failure of the read (ReadError), never
// a missing item.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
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

  // A read the store could not do whole: its index cannot be opened or read (damaged, not
  // a database, not a regular file, refused), or an item's file is missing, unreadable or
  // not the one its row records. what() says why (never the store's path). A store not
  // made yet (no index) and a key it does not hold are no failure: they read as an empty
  // store and a missing item. Every read below throws it rather than return part of an
  // answer or call an item missing that its index holds.
  class ReadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
  };

  // True when the store could be opened (a read-only store must already exist); false
  // also when its index is there but cannot be opened (the reads say why).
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

  // False when the store holds no such key.
  bool read_blob(const std::string& key, std::vector<unsigned char>& out);
  // The key's blob opened for reading in pieces: its descriptor (the caller closes it), with
  // `size` its length, which read_blob would read whole; -1 when the store holds no such key.
  int open_blob(const std::string& key, uint64_t& size);
  bool read_meta(const std::string& key, std::string& out);

  // Items with start <= time <= end whose key equals `prefix` or starts with
  // `prefix` + "-" (an empty prefix selects every key), ordered by time, then key.
  std::vector<MetaEntry> list_meta(uint64_t start_ms, uint64_t end_ms, const std::string& prefix);
  // The same items in the same order without their metadata, read from the time index
  // alone: much cheaper for long lists.
  std::vector<KeyEntry> list_keys(uint64_t start_ms, uint64_t end_ms, const std::string& prefix);
  // The same as list_keys, handing each item to `visit` instead of collecting them; `key`
  // is valid only during the call, which must not use this store. When it throws, some
  // items were visited: the caller drops what it made of them.
  void visit_keys(uint64_t start_ms, uint64_t end_ms, const std::string& prefix,
                  const std::function<void(int64_t time, std::string_view key)>& visit);

  // Where a list of keys stood, so that the same list can later be brought up to date with
  // what changed since instead of being read whole again.
  struct KeysMark {
    uint64_t instance = 0;   // the store instance that took it (0: none)
    uint64_t start = 0, end = 0;
    std::string prefix;
    // The store then: the largest item id ever given out (-1: the mark is not usable), the
    // items ever inserted, removed and changed as its schema's triggers count them, its
    // schema's version, and the index and WAL files it was read from (device, inode).
    int64_t sequence = -1;
    int64_t inserted = 0, removed = 0, updated = 0;
    int64_t schema = 0;
    uint64_t index_device = 0, index_inode = 0, wal_device = 0, wal_inode = 0;
    int64_t before = -1;     // items of the prefix before `start` (-1: more than are counted)
    int64_t read_ms = 0;     // steady clock when the list was last read whole
    bool any = false;        // the list had an item; its last one:
    int64_t last_time = 0;
    std::string last_key;
  };
  // visit_keys, and `mark` set from the very state the items were read in.
  void visit_keys(uint64_t start_ms, uint64_t end_ms, const std::string& prefix,
                  const std::function<void(int64_t time, std::string_view key)>& visit, KeysMark& mark);

  // A list of keys as the caller keeps it, which update_keys edits: entries in the list's
  // order, each key once.
  class KeptKeys {
  public:
    virtual ~KeptKeys() = default;
    // Drops the entries before the entry (time, key), which stays; `dropped` gets how many
    // went. False when the list holds no such entry.
    virtual bool drop_before(int64_t time, std::string_view key, int64_t& dropped) = 0;
    // Drops every entry; how many went.
    virtual int64_t drop_all() = 0;
    // Drops the entry of `key` when the list (after what drop_before left) holds it; true
    // when it did.
    virtual bool drop_key(std::string_view key) = 0;
    // Adds an entry at the end.
    virtual void append(int64_t time, std::string_view key) = 0;
  };
  // Brings `list`, the list `mark` describes, to the list made now when every change since
  // can be told from the store's counts and ids: items added after its last entry, its
  // first entries removed (the oldest evicted), entries whose keys were written again (their
  // new items added at the end), items before its range removed. Then moves `mark` on and
  // returns true. Otherwise (an item changed in place or added in the middle, a removal it
  // cannot place, the store's counting not what this build puts in place, another index or
  // WAL file, the list read whole more than a minute ago) returns false, `list` possibly
  // part-edited: the list must be read whole again.
  bool update_keys(KeysMark& mark, KeptKeys& list);

  // A value that differs from every earlier one whenever the items may have changed since it
  // was last returned, through this instance or any other connection or process: a list made
  // after a call is still current while a later call returns the same value.
  uint64_t generation();

  // bytes used of the quota (sum of blob sizes), earliest item time (0 when empty),
  // quota bytes (0: none; a reader reports the quota of the store's last writer),
  // drive size bytes, drive free bytes (available to the process), drive writable
  // (the store folder is writable for the process). Throws ReadError when the index
  // cannot be read.
  std::tuple<uint64_t, int64_t, uint64_t, uint64_t, uint64_t, bool> get_stats();

private:
  RingVault(const std::string& folder, uint64_t quota_bytes, bool read_only, int);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Rolling store: blobs under opaque text keys, each with a metadata text and a time,
// kept in one folder with a quota; the oldest items are evicted when a write goes over it.
//
// Layout of a store folder: "index.db" (SQLite, WAL) with one row per item (key,
// metadata, time, size, blob id) and "blobs/<id>" files named by the index id, never by
// the key. Any number of readers, in any process, may read while one process writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

class RingVault {
public:
  struct MetaEntry {
    int64_t time;           // epoch ms of the write
    std::string key;
    std::string meta;
  };

  // Opens (creating when writable) the store kept in `folder`.
  // `size_gb`: the quota in gigabytes (1 GB = 1,000,000,000 bytes); 0 or less means
  //            no quota. Only a writer's quota matters: eviction runs inside writes.
  // `read_only`: true opens for reading only; such an instance never writes, evicts
  //            or creates anything. Opening never changes a store.
  RingVault(const std::string& folder, int size_gb, bool read_only);
  // Same with a quota in bytes (tests use small quotas).
  static std::unique_ptr<RingVault> with_quota_bytes(const std::string& folder,
                                                     uint64_t quota_bytes, bool read_only);
  virtual ~RingVault();
  RingVault(const RingVault&) = delete;
  RingVault& operator=(const RingVault&) = delete;

  // True when the store could be opened (a read-only store must already exist).
  bool is_open() const;

  // Stores the bytes under the key with the qualifier as its metadata text, stamped with
  // the support clock. Replaces an item with the same key. Evicts the oldest items while
  // the store is over its quota. False when the store is read-only or the write failed.
  bool write_blob_qualified(const std::string& key, std::vector<unsigned char>& data,
                            const std::string& qualifier);
  // The same with an explicit time (fixtures seeding a store).
  bool write_blob_at(const std::string& key, const std::vector<unsigned char>& data,
                     const std::string& meta, int64_t time_ms);

  bool read_blob(const std::string& key, std::vector<unsigned char>& out);
  bool read_meta(const std::string& key, std::string& out);

  // Items with start <= time <= end whose key equals `prefix` or starts with
  // `prefix` + "-" (an empty prefix selects every key), ordered by time, then key.
  std::vector<MetaEntry> list_meta(uint64_t start_ms, uint64_t end_ms, const std::string& prefix);

  // bytes used of the quota, earliest item time (0 when empty), quota bytes,
  // drive size bytes, drive free bytes, drive writable.
  std::tuple<uint64_t, int64_t, uint64_t, uint64_t, uint64_t, bool> get_stats();

private:
  RingVault(const std::string& folder, uint64_t quota_bytes, bool read_only, int);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

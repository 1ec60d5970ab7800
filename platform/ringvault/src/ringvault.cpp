#include "ringvault/ringvault.h"

#include <ovrasupport/ovrasupport.h>
#include <ovrasupport/shared_file.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <unordered_map>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr const char* kTempPrefix = ".tmp-";

// A prepared statement that finalises itself. A kept one stays prepared on its connection
// for the next use of the same text (reset, not finalised): preparing costs as much as
// reading a few hundred index entries, and the serving paths ask the same few queries.
class Stmt {
public:
  Stmt(sqlite3* db, const char* sql, bool keep = false) : keep_(keep) {
    if (keep_) {
      for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) {
        if (!sqlite3_stmt_busy(s) && std::strcmp(sqlite3_sql(s), sql) == 0) {
          stmt_ = s;
          return;
        }
      }
    }
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Stmt() {
    if (keep_ && stmt_) {
      // Ends the read at once (a reader must not hold on to its snapshot).
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  Stmt& bind(int i, const std::string& text) {
    if (stmt_) sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, int64_t v) {
    if (stmt_) sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) const {
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

private:
  sqlite3_stmt* stmt_ = nullptr;
  bool keep_;
};

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_all(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes; false on an error or an end of file before them.
bool read_exactly(int fd, unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The path of an open folder with no symbolic link in it; "" when it cannot be told.
std::string path_of(int folder_fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", folder_fd);
  char path[PATH_MAX];
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0 || path[0] != '/') return "";
  return std::string(path, static_cast<size_t>(n));
}

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// The process that owns a temporary blob named ".tmp-<pid>-<n>" is gone.
bool temp_owner_gone(const char* name) {
  const char* p = name + std::strlen(kTempPrefix);
  char* end = nullptr;
  long pid = std::strtol(p, &end, 10);
  if (end == p || *end != '-' || pid <= 0) return true;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// SQLite opens the index, its journal, WAL and shared-memory files by name, and a member
// of a group that may write the store folder can swap any of them for a named pipe (an
// open for reading then waits for a writer for ever) or a link. Every open of SQLite's
// Unix files goes through this instead: never waiting, never following a link at the last
// name of a file in a store folder (other databases of the process, such as a file
// analysis's, may be links their user made), and keeping only a regular file, a folder
// (synced after a journal is deleted) or the random source SQLite seeds itself from.
using SystemOpen = int (*)(const char*, int, int);
SystemOpen systemOpen = nullptr;

// The store folders opened in this process, as SQLite is given their paths (no link in
// them); a few per process, kept for its life.
std::mutex storeFoldersMutex;
std::unordered_set<std::string>& storeFolders() {
  static std::unordered_set<std::string> folders;
  return folders;
}

bool inStoreFolder(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return false;
  const std::string folder(path, static_cast<size_t>(slash - path));
  std::lock_guard<std::mutex> lock(storeFoldersMutex);
  return storeFolders().count(folder) != 0;
}

int openWithoutWaiting(const char* path, int flags, int mode) {
  const int fd = systemOpen(path, flags | O_NONBLOCK | (inStoreFolder(path) ? O_NOFOLLOW : 0), mode);
  if (fd < 0) return fd;
  struct stat st {};
  const bool kept = ::fstat(fd, &st) == 0 &&
                    (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ||
                     (S_ISCHR(st.st_mode) && std::strcmp(path, "/dev/urandom") == 0));
  if (!kept) {
    ::close(fd);
    errno = ENXIO;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Set before main, while no thread can be inside SQLite; for every user of SQLite in the
// process, which only ever makes opens stricter.
const bool kOpenWithoutWaiting = [] {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr || vfs->iVersion < 3 || vfs->xGetSystemCall == nullptr) return false;
  systemOpen = reinterpret_cast<SystemOpen>(vfs->xGetSystemCall(vfs, "open"));
  return systemOpen != nullptr &&
         vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&openWithoutWaiting)) == SQLITE_OK;
}();

}  // namespace

// The folder of a store may be writable by other accounts (a group shares it), so its files
// are reached only through descriptors of the store folder and of its blob folder, opened
// without following a symbolic link put in their place; a blob is read only from a regular
// file with one link, exactly as many bytes as its row records.
struct RingVault::Impl {
  std::string folder;
  uint64_t quota = 0;
  bool read_only = true;
  bool ready = false;  // writable instance: the store exists and its schema is in place

  std::mutex pool_mu;
  std::vector<sqlite3*> pool;  // idle connections, each used by one thread at a time
  // A connection of its own for generation(), which only reads data_version on it: that
  // value changes with every commit of any other connection or process, each seen once. (Read
  // on the pooled connections instead, one commit moved the generation once for each of
  // them, and a list kept by the generation was made again as often.)
  std::mutex watch_mu;
  sqlite3* watch_db = nullptr;
  int64_t watch_version = -1;

  // Drawn from one counter for every instance, so no two stores ever hold the same value.
  static std::atomic<uint64_t>& generations() {
    static std::atomic<uint64_t> counter{0};
    return counter;
  }
  std::atomic<uint64_t> generation{generations().fetch_add(1) + 1};
  // This instance among all of the process, for the marks of its lists.
  const uint64_t instance = [] {
    static std::atomic<uint64_t> instances{0};
    return instances.fetch_add(1) + 1;
  }();
  // Called after this instance's own commits, which its connection's data_version never shows.
  void changed() { generation = generations().fetch_add(1) + 1; }

  std::mutex write_mu;  // one write at a time per instance; other processes wait on SQLite's lock
  bool swept = false;
  int64_t recorded_quota = -1;
  std::atomic<uint64_t> temp_counter{0};

  // The store folder and its blob folder, opened once they exist and kept; the store
  // folder's path without links, for SQLite.
  std::mutex folders_mu;
  int store_fd = -1;
  std::atomic<int> blob_fd{-1};
  std::string store_path;

  ~Impl() {
    if (watch_db != nullptr) {
      while (sqlite3_stmt* kept = sqlite3_next_stmt(watch_db, nullptr)) sqlite3_finalize(kept);
      sqlite3_close_v2(watch_db);
    }
    for (sqlite3* db : pool) {
      while (sqlite3_stmt* kept = sqlite3_next_stmt(db, nullptr)) sqlite3_finalize(kept);
      sqlite3_close_v2(db);
    }
    if (blob_fd >= 0) ::close(blob_fd);
    if (store_fd >= 0) ::close(store_fd);
  }

  // Opens the store folder (a link in its place is followed only where the folder above
  // it is its owner's alone) and then its blob folder (never a link), each once. True
  // when the store folder is open; the blob folder may still be missing.
  bool open_folders() {
    std::lock_guard<std::mutex> lock(folders_mu);
    if (store_fd < 0) {
      const int fd = ovrasupport::openSharedFolder(folder);
      if (fd < 0) return false;
      store_path = path_of(fd);
      if (store_path.empty()) {
        ::close(fd);
        return false;
      }
      {
        std::lock_guard<std::mutex> stores(storeFoldersMutex);
        storeFolders().insert(store_path);
      }
      store_fd = fd;
    }
    if (blob_fd < 0) blob_fd = ::openat(store_fd, "blobs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return true;
  }

  // The blob folder's descriptor, -1 while there is none.
  int blobs() {
    const int fd = blob_fd.load();
    if (fd >= 0 || !open_folders()) return fd;
    return blob_fd.load();
  }

  sqlite3* open_connection() {
    if (!open_folders()) return nullptr;
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    if (read_only) {
      // Never let SQLite create a database for a reader.
      struct stat st{};
      if (::fstatat(store_fd, "index.db", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return nullptr;
      flags |= SQLITE_OPEN_READONLY;
    } else {
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    }
    // The path has no link in it but the index's own name, which SQLite then refuses to follow.
    const std::string index_path = store_path + "/index.db";
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(index_path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db);
      return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (!read_only) {
      // Keep the WAL and shared-memory files when the writer closes, so readers (which may
      // not create files) can always open the store.
      int persist = 1;
      sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
      exec(db, "PRAGMA synchronous=FULL");
    }
    return db;
  }

  sqlite3* acquire() {
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (!pool.empty()) {
        sqlite3* db = pool.back();
        pool.pop_back();
        return db;
      }
    }
    if (!read_only && !ready) return nullptr;
    return open_connection();
  }

  void release(sqlite3* db) {
    if (!db) return;
    std::lock_guard<std::mutex> lock(pool_mu);
    pool.push_back(db);
  }

  bool create_store() {
    if (!make_dirs(folder) || !open_folders()) return false;
    if (blob_fd < 0) {
      if (::mkdirat(store_fd, "blobs", 0755) != 0 && errno != EEXIST) return false;
      if (blobs() < 0) return false;
    }
    sqlite3* db = open_connection();
    if (!db) return false;
    bool ok = false;
    // Switching to WAL needs a moment alone with the file; another process creating the
    // same store at the same time makes it busy briefly.
    for (int attempt = 0; attempt < 50 && !ok; ++attempt) {
      Stmt mode(db, "PRAGMA journal_mode=WAL");
      if (mode.step() == SQLITE_ROW && mode.text(0) == "wal") ok = true;
      else usleep(20000);
    }
    ok = ok && exec(db, "BEGIN IMMEDIATE") &&
         exec(db,
              "CREATE TABLE IF NOT EXISTS items("
              " id INTEGER PRIMARY KEY AUTOINCREMENT,"
              " key TEXT NOT NULL UNIQUE,"
              " meta TEXT NOT NULL,"
              " time INTEGER NOT NULL,"
              " size INTEGER NOT NULL);"
              "CREATE INDEX IF NOT EXISTS items_by_time ON items(time, key);"
              "CREATE TABLE IF NOT EXISTS store_info(name TEXT PRIMARY KEY, value INTEGER);"
              // Items removed or changed, counted by whichever writer (of any version) does
              // it: a list reader tells from it alone that its list lost no item.
              "INSERT OR IGNORE INTO store_info(name, value) VALUES('items_removed', 0);"
              "CREATE TRIGGER IF NOT EXISTS items_removed AFTER DELETE ON items BEGIN"
              " UPDATE store_info SET value = value + 1 WHERE name = 'items_removed'; END;"
              "CREATE TRIGGER IF NOT EXISTS items_changed AFTER UPDATE ON items BEGIN"
              " UPDATE store_info SET value = value + 1 WHERE name = 'items_removed'; END;") &&
         exec(db, "COMMIT");
    changed();
    if (!ok) {
      exec(db, "ROLLBACK");
      sqlite3_close_v2(db);
      return false;
    }
    release(db);
    return true;
  }

  // Removes blob files no committed row names: leftovers of a crash between writing a
  // blob and committing its row, or between deleting a row and its file. Runs inside a
  // write transaction, so no other writer is between those two steps right now.
  void sweep_orphans(sqlite3* db) {
    std::unordered_set<int64_t> ids;
    Stmt q(db, "SELECT id FROM items");
    while (q.step() == SQLITE_ROW) ids.insert(q.int64(0));
    // A description of its own: the listing's position is not shared with the kept one.
    const int listed = ::openat(blob_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listed >= 0 ? fdopendir(listed) : nullptr;
    if (!dir) {
      if (listed >= 0) ::close(listed);
      return;
    }
    while (dirent* e = readdir(dir)) {
      const char* name = e->d_name;
      bool orphan = false;
      if (all_digits(name)) {
        orphan = ids.count(std::strtoll(name, nullptr, 10)) == 0;
      } else if (std::strncmp(name, kTempPrefix, std::strlen(kTempPrefix)) == 0) {
        orphan = temp_owner_gone(name);
      }
      if (orphan) ::unlinkat(blob_fd, name, 0);
    }
    closedir(dir);
  }

  // Writes the blob to a new temporary file in the blob folder and flushes it to disk. A
  // name someone else put there first (a link, say) is left alone and the next one taken.
  bool write_temp(const std::vector<unsigned char>& data, std::string& temp) {
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
      temp = kTempPrefix + std::to_string(getpid()) + "-" + std::to_string(temp_counter.fetch_add(1));
      fd = ::openat(blob_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = write_all(fd, data.data(), data.size()) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok) ::unlinkat(blob_fd, temp.c_str(), 0);
    return ok;
  }

  bool write(const std::string& key, const std::vector<unsigned char>& data,
             const std::string& meta, int64_t time_ms) {
    if (read_only || !ready || data.size() > RingVault::kMaxBlobBytes) return false;
    std::lock_guard<std::mutex> write_lock(write_mu);
    std::string temp;
    if (!write_temp(data, temp)) return false;

    sqlite3* db = acquire();
    if (!db) {
      ::unlinkat(blob_fd, temp.c_str(), 0);
      return false;
    }
    std::vector<int64_t> dropped;  // files to remove once the transaction is committed
    int64_t new_id = -1;
    bool renamed = false;
    bool ok = exec(db, "BEGIN IMMEDIATE");
    if (ok) {
      if (!swept) {
        sweep_orphans(db);
        swept = true;
      }
      Stmt old(db, "SELECT id FROM items WHERE key = ?1");
      old.bind(1, key);
      int rc = old.step();
      if (rc == SQLITE_ROW) dropped.push_back(old.int64(0));
      ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
    }
    if (ok) {
      Stmt del(db, "DELETE FROM items WHERE key = ?1");
      ok = del.bind(1, key).step() == SQLITE_DONE;
    }
    if (ok) {
      Stmt ins(db, "INSERT INTO items(key, meta, time, size) VALUES(?1, ?2, ?3, ?4)");
      ins.bind(1, key).bind(2, meta).bind(3, time_ms).bind(4, static_cast<int64_t>(data.size()));
      ok = ins.step() == SQLITE_DONE;
      if (ok) new_id = sqlite3_last_insert_rowid(db);
    }
    if (ok) {
      // The id is only ours while the transaction holds the write lock, so the file gets
      // its final name now, before the row becomes visible.
      const std::string name = std::to_string(new_id);
      ok = ::renameat(blob_fd, temp.c_str(), blob_fd, name.c_str()) == 0 && ::fsync(blob_fd) == 0;
      struct stat st{};
      renamed = ok || ::fstatat(blob_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (ok && quota > 0) ok = evict(db, new_id, dropped);
    if (ok && recorded_quota != static_cast<int64_t>(quota)) {
      Stmt info(db, "INSERT OR REPLACE INTO store_info(name, value) VALUES('quota_bytes', ?1)");
      ok = info.bind(1, static_cast<int64_t>(quota)).step() == SQLITE_DONE;
    }
    if (ok) ok = exec(db, "COMMIT");
    changed();
    if (ok) {
      recorded_quota = static_cast<int64_t>(quota);
    } else {
      // Undo while still holding the lock: afterwards another writer may get the same id.
      if (!sqlite3_get_autocommit(db)) {
        if (renamed) ::unlinkat(blob_fd, std::to_string(new_id).c_str(), 0);
        exec(db, "ROLLBACK");
      }
      ::unlinkat(blob_fd, temp.c_str(), 0);
      release(db);
      return false;
    }
    release(db);
    for (int64_t id : dropped) ::unlinkat(blob_fd, std::to_string(id).c_str(), 0);
    return true;
  }

  // Deletes the oldest rows, never the one just written, until the store fits its quota.
  bool evict(sqlite3* db, int64_t keep_id, std::vector<int64_t>& dropped) {
    Stmt sum(db, "SELECT COALESCE(SUM(size), 0) FROM items");
    if (sum.step() != SQLITE_ROW) return false;
    int64_t used = sum.int64(0);
    if (used <= static_cast<int64_t>(quota)) return true;
    std::vector<int64_t> victims;
    {
      Stmt oldest(db, "SELECT id, size FROM items WHERE id <> ?1 ORDER BY time, id");
      oldest.bind(1, keep_id);
      while (used > static_cast<int64_t>(quota) && oldest.step() == SQLITE_ROW) {
        victims.push_back(oldest.int64(0));
        used -= oldest.int64(1);
      }
    }
    Stmt del(db, "DELETE FROM items WHERE id = ?1");
    for (int64_t id : victims) {
      sqlite3_reset(del.get());
      if (del.bind(1, id).step() != SQLITE_DONE) return false;
      dropped.push_back(id);
    }
    return true;
  }
};

RingVault::RingVault(const std::string& folder, int size_gb, bool read_only)
    : RingVault(folder, size_gb > 0 ? static_cast<uint64_t>(size_gb) * 1000000000ULL : 0,
                read_only, 0) {}

RingVault::RingVault(const std::string& folder, uint64_t quota_bytes, bool read_only, int)
    : impl_(new Impl) {
  Impl& s = *impl_;
  s.folder = folder;
  while (s.folder.size() > 1 && s.folder.back() == '/') s.folder.pop_back();
  s.quota = quota_bytes;
  s.read_only = read_only;
  if (!read_only) s.ready = s.create_store();
}

std::unique_ptr<RingVault> RingVault::with_quota_bytes(const std::string& folder,
                                                       uint64_t quota_bytes, bool read_only) {
  return std::unique_ptr<RingVault>(new RingVault(folder, quota_bytes, read_only, 0));
}

RingVault::~RingVault() = default;

bool RingVault::is_open() const {
  if (!impl_->read_only) return impl_->ready;
  sqlite3* db = impl_->acquire();
  impl_->release(db);
  return db != nullptr;
}

bool RingVault::write_blob_qualified(const std::string& key, std::vector<unsigned char>& data,
                                     const std::string& qualifier) {
  return impl_->write(key, data, qualifier, ovrasupport::getEpochTimeMs());
}

bool RingVault::write_blob_at(const std::string& key, const std::vector<unsigned char>& data,
                              const std::string& meta, int64_t time_ms) {
  return impl_->write(key, data, meta, time_ms);
}

int RingVault::open_blob(const std::string& key, uint64_t& size) {
  Impl& s = *impl_;
  // A writer may replace or evict the item between the lookup and the open; its file is
  // then gone and the lookup is repeated.
  for (int attempt = 0; attempt < 4; ++attempt) {
    sqlite3* db = s.acquire();
    if (!db) return -1;
    int64_t id = -1;
    int64_t rowSize = -1;
    {
      Stmt q(db, "SELECT id, size FROM items WHERE key = ?1", true);
      if (q.bind(1, key).step() == SQLITE_ROW) {
        id = q.int64(0);
        rowSize = q.int64(1);
      }
    }
    s.release(db);
    if (id < 0) return -1;
    if (rowSize < 0 || static_cast<uint64_t>(rowSize) > kMaxBlobBytes) return -1;
    const int blobs = s.blobs();
    if (blobs < 0) return -1;

    struct stat st{};
    const int fd = ovrasupport::openSharedFileAt(blobs, std::to_string(id), O_RDONLY, &st);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return -1;
    }
    // A blob file never changes once its row is visible: another size is not the item's.
    if (st.st_size != rowSize) {
      ::close(fd);
      return -1;
    }
    size = static_cast<uint64_t>(rowSize);
    return fd;
  }
  return -1;
}

bool RingVault::read_blob(const std::string& key, std::vector<unsigned char>& out) {
  uint64_t size = 0;
  const int fd = open_blob(key, size);
  if (fd < 0) return false;
  std::vector<unsigned char> bytes;
  bool ok = false;
  try {
    bytes.resize(static_cast<size_t>(size));
    ok = read_exactly(fd, bytes.data(), bytes.size());
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (!ok) return false;
  out.swap(bytes);
  return true;
}

bool RingVault::read_meta(const std::string& key, std::string& out) {
  sqlite3* db = impl_->acquire();
  if (!db) return false;
  bool found = false;
  {
    Stmt q(db, "SELECT meta FROM items WHERE key = ?1", true);
    if (q.bind(1, key).step() == SQLITE_ROW) {
      out = q.text(0);
      found = true;
    }
  }
  impl_->release(db);
  return found;
}

namespace {

// Selection shared by the lists. A prefix matches whole "-" components: the key itself, or
// the keys in the byte range ["<prefix>-", "<prefix>.") (BINARY collation, '.' follows '-').
#define RINGVAULT_LIST_WHERE                                  \
  " FROM items WHERE time BETWEEN ?1 AND ?2 AND"              \
  " (?3 = '' OR key = ?3 OR (key >= ?3 || '-' AND key < ?3 || '.'))" \
  " ORDER BY time, key"

// The list bounds as index times; false when nothing can match.
bool list_range(uint64_t start_ms, uint64_t end_ms, int64_t& start, int64_t& end) {
  if (start_ms > static_cast<uint64_t>(INT64_MAX) || start_ms > end_ms) return false;
  start = static_cast<int64_t>(start_ms);
  end = end_ms > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(end_ms);
  return true;
}

}  // namespace

std::vector<RingVault::MetaEntry> RingVault::list_meta(uint64_t start_ms, uint64_t end_ms,
                                                       const std::string& prefix) {
  std::vector<MetaEntry> entries;
  int64_t start = 0;
  int64_t end = 0;
  if (!list_range(start_ms, end_ms, start, end)) return entries;
  sqlite3* db = impl_->acquire();
  if (!db) return entries;
  {
    Stmt q(db, "SELECT time, key, meta" RINGVAULT_LIST_WHERE, true);
    q.bind(1, start).bind(2, end).bind(3, prefix);
    while (q.step() == SQLITE_ROW) entries.push_back(MetaEntry{q.int64(0), q.text(1), q.text(2)});
  }
  impl_->release(db);
  return entries;
}

void RingVault::visit_keys(uint64_t start_ms, uint64_t end_ms, const std::string& prefix,
                           const std::function<void(int64_t time, std::string_view key)>& visit) {
  int64_t start = 0;
  int64_t end = 0;
  if (!list_range(start_ms, end_ms, start, end)) return;
  sqlite3* db = impl_->acquire();
  if (!db) return;
  try {
    // Time and key only: the (time, key) index answers this without touching the rows.
    Stmt q(db, "SELECT time, key" RINGVAULT_LIST_WHERE, true);
    q.bind(1, start).bind(2, end).bind(3, prefix);
    while (q.step() == SQLITE_ROW) {
      const void* key = sqlite3_column_blob(q.get(), 1);
      const int size = sqlite3_column_bytes(q.get(), 1);
      visit(q.int64(0), std::string_view(static_cast<const char*>(key), key ? static_cast<size_t>(size) : 0));
    }
  } catch (...) {
    // The visitor failed (out of memory): the connection, already reset, stays usable.
    impl_->release(db);
    throw;
  }
  impl_->release(db);
}

namespace {

// The count of items ever removed or changed and the largest id ever given out, read in
// the caller's transaction; false when they cannot be told (a store whose writers never
// put its counting in place). The table's ids are AUTOINCREMENT, never given twice: an
// item with an id up to that one was in the store then, and any written since has a larger
// one; while the count has not moved, every item of then is still there as it was.
bool store_position(sqlite3* db, int64_t& sequence, int64_t& removed) {
  Stmt counted(db,
               "SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'items'"
               " AND name IN ('items_removed', 'items_changed')),"
               " (SELECT value FROM store_info WHERE name = 'items_removed'),"
               " (SELECT seq FROM sqlite_sequence WHERE name = 'items'), (SELECT max(id) FROM items)",
               true);
  if (counted.step() != SQLITE_ROW || counted.int64(0) != 2) return false;
  sqlite3_stmt* q = counted.get();
  if (sqlite3_column_type(q, 1) != SQLITE_INTEGER) return false;
  removed = counted.int64(1);
  if (sqlite3_column_type(q, 2) == SQLITE_INTEGER) {
    sequence = counted.int64(2);
    return sequence >= 0;
  }
  // No item ever written (else the table would not count its ids).
  sequence = 0;
  return sqlite3_column_type(q, 3) == SQLITE_NULL;
}

// (time, key) after (last_time, last_key) in the list's order (keys compare as bytes, as
// SQLite's BINARY collation does).
bool listed_after(int64_t time, std::string_view key, int64_t last_time, const std::string& last_key) {
  return time > last_time || (time == last_time && key > std::string_view(last_key));
}

}  // namespace

void RingVault::visit_keys(uint64_t start_ms, uint64_t end_ms, const std::string& prefix,
                           const std::function<void(int64_t time, std::string_view key)>& visit, KeysMark& mark) {
  mark = KeysMark{};
  int64_t start = 0;
  int64_t end = 0;
  if (!list_range(start_ms, end_ms, start, end)) return;
  sqlite3* db = impl_->acquire();
  if (!db) return;
  // One read transaction: the mark describes the very state the items come from.
  const bool reading = exec(db, "BEGIN");
  KeysMark taken;
  taken.start = start_ms;
  taken.end = end_ms;
  taken.prefix = prefix;
  bool known = reading && store_position(db, taken.sequence, taken.removed);
  try {
    {
      Stmt q(db, "SELECT time, key" RINGVAULT_LIST_WHERE, true);
      q.bind(1, start).bind(2, end).bind(3, prefix);
      int rc;
      while ((rc = q.step()) == SQLITE_ROW) {
        const void* key = sqlite3_column_blob(q.get(), 1);
        const int size = sqlite3_column_bytes(q.get(), 1);
        visit(q.int64(0), std::string_view(static_cast<const char*>(key), key ? static_cast<size_t>(size) : 0));
        taken.any = true;
      }
      known = known && rc == SQLITE_DONE;
    }
    if (known && taken.any) {
      // The last item, found again from the index's end rather than copied at every row.
      Stmt last(db,
                "SELECT time, key FROM items WHERE time BETWEEN ?1 AND ?2 AND"
                " (?3 = '' OR key = ?3 OR (key >= ?3 || '-' AND key < ?3 || '.'))"
                " ORDER BY time DESC, key DESC LIMIT 1",
                true);
      last.bind(1, start).bind(2, end).bind(3, prefix);
      known = last.step() == SQLITE_ROW;
      if (known) {
        taken.last_time = last.int64(0);
        taken.last_key = last.text(1);
      }
    }
  } catch (...) {
    if (reading) exec(db, "COMMIT");
    impl_->release(db);
    throw;
  }
  if (reading) exec(db, "COMMIT");
  impl_->release(db);
  if (known) {
    taken.instance = impl_->instance;
    mark = std::move(taken);
  }
}

bool RingVault::visit_keys_since(KeysMark& mark,
                                 const std::function<void(int64_t time, std::string_view key)>& visit) {
  int64_t start = 0;
  int64_t end = 0;
  if (mark.instance != impl_->instance || mark.sequence < 0 || !list_range(mark.start, mark.end, start, end)) {
    return false;
  }
  sqlite3* db = impl_->acquire();
  if (!db) return false;
  std::vector<KeyEntry> added;
  int64_t sequence = -1;
  int64_t removed = 0;
  bool ok = exec(db, "BEGIN");
  if (ok) {
    // Every item of then still there as it was.
    ok = store_position(db, sequence, removed) && removed == mark.removed;
    if (ok) {
      // The new items found by their ids, sorted here: with "+" and no ORDER BY, SQLite
      // cannot choose to walk the whole time index instead.
      Stmt q(db,
             "SELECT time, key FROM items WHERE id > ?4 AND +time BETWEEN ?1 AND ?2 AND"
             " (?3 = '' OR +key = ?3 OR (+key >= ?3 || '-' AND +key < ?3 || '.'))",
             true);
      q.bind(1, start).bind(2, end).bind(3, mark.prefix).bind(4, mark.sequence);
      int rc;
      while ((rc = q.step()) == SQLITE_ROW) added.push_back(KeyEntry{q.int64(0), q.text(1)});
      ok = rc == SQLITE_DONE;
      std::sort(added.begin(), added.end(), [](const KeyEntry& a, const KeyEntry& b) {
        return a.time != b.time ? a.time < b.time : a.key < b.key;
      });
    }
    exec(db, "COMMIT");
  }
  impl_->release(db);
  if (!ok) return false;
  // One written before the list's last item goes in its middle.
  if (!added.empty() && mark.any && !listed_after(added.front().time, added.front().key, mark.last_time, mark.last_key)) {
    return false;
  }
  for (const KeyEntry& entry : added) visit(entry.time, entry.key);
  mark.sequence = sequence;
  mark.removed = removed;
  if (!added.empty()) {
    mark.any = true;
    mark.last_time = added.back().time;
    mark.last_key = added.back().key;
  }
  return true;
}

uint64_t RingVault::generation() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.watch_mu);
  if (s.watch_db == nullptr && (s.read_only || s.ready)) s.watch_db = s.open_connection();
  if (s.watch_db == nullptr) {
    s.changed();  // unknown: a value no earlier call returned
    return s.generation.load();
  }
  int64_t version = -1;
  {
    Stmt q(s.watch_db, "PRAGMA data_version", true);
    if (q.step() == SQLITE_ROW) version = q.int64(0);
  }
  if (version < 0 || version != s.watch_version) s.changed();
  s.watch_version = version;
  // Read after the check, so a change it found is in the value returned.
  return s.generation.load();
}

std::vector<RingVault::KeyEntry> RingVault::list_keys(uint64_t start_ms, uint64_t end_ms,
                                                      const std::string& prefix) {
  std::vector<KeyEntry> entries;
  visit_keys(start_ms, end_ms, prefix, [&](int64_t time, std::string_view key) {
    entries.push_back(KeyEntry{time, std::string(key)});
  });
  return entries;
}

std::tuple<uint64_t, int64_t, uint64_t, uint64_t, uint64_t, bool> RingVault::get_stats() {
  Impl& s = *impl_;
  uint64_t used = 0;
  int64_t earliest = 0;
  uint64_t quota = s.quota;
  if (sqlite3* db = s.acquire()) {
    {
      Stmt q(db, "SELECT COALESCE(SUM(size), 0), COALESCE(MIN(time), 0) FROM items");
      if (q.step() == SQLITE_ROW) {
        used = static_cast<uint64_t>(q.int64(0));
        earliest = q.int64(1);
      }
    }
    if (s.read_only) {
      // A reader reports the quota the store's writer works to.
      Stmt q(db, "SELECT value FROM store_info WHERE name = 'quota_bytes'");
      if (q.step() == SQLITE_ROW) quota = static_cast<uint64_t>(q.int64(0));
    }
    s.release(db);
  }
  uint64_t drive_total = 0;
  uint64_t drive_free = 0;
  bool writable = false;
  if (s.open_folders()) {
    struct statvfs vfs{};
    if (fstatvfs(s.store_fd, &vfs) == 0) {
      drive_total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
      drive_free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    }
    writable = ::faccessat(s.store_fd, ".", W_OK, 0) == 0;
  }
  return {used, earliest, quota, drive_total, drive_free, writable};
}

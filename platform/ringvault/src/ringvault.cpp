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
#include <chrono>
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
  Stmt(sqlite3* db, const char* sql, bool keep = false) : db_(db), keep_(keep) {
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
  // True for a row, false at the end; a failure to prepare or step throws ReadError.
  bool next();
  int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) const {
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool keep_;
};

// What a read could not do, said as the store sees it (never its path).
[[noreturn]] void fail(const std::string& why) { throw RingVault::ReadError(why); }
[[noreturn]] void index_failed(sqlite3* db) {
  fail(std::string("the store's index cannot be read: ") + sqlite3_errmsg(db));
}

bool Stmt::next() {
  const int rc = step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  index_failed(db_);
}

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The store's schema, as created (with "IF NOT EXISTS" after the kind) and as SQLite keeps
// its text (without). Four triggers count every insert, removal and change of an item,
// whichever writer makes it (another process, an older build): a list reader tells from
// the counts and the new ids alone what happened to its list. "items_removed" counts
// changes too, as builds before the other two relied on it alone. Three more keep the
// counts from going back, moved to another name or removed: such a statement is ignored.
struct SchemaObject {
  const char* type;  // "table" or "trigger"
  const char* name;
  const char* definition;  // the text after "CREATE TABLE " or "CREATE TRIGGER "
};
const SchemaObject kSchema[] = {
    {"table", "items",
     "items( id INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL UNIQUE, meta TEXT NOT NULL,"
     " time INTEGER NOT NULL, size INTEGER NOT NULL)"},
    {"table", "sqlite_sequence", nullptr},  // made by SQLite for the ids
    {"table", "store_info", "store_info(name TEXT PRIMARY KEY, value INTEGER)"},
    {"trigger", "items_changed",
     "items_changed AFTER UPDATE ON items BEGIN UPDATE store_info SET value = value + 1 WHERE name = 'items_removed'; END"},
    {"trigger", "items_inserted",
     "items_inserted AFTER INSERT ON items BEGIN UPDATE store_info SET value = value + 1 WHERE name = 'items_inserted'; END"},
    {"trigger", "items_removed",
     "items_removed AFTER DELETE ON items BEGIN UPDATE store_info SET value = value + 1 WHERE name = 'items_removed'; END"},
    {"trigger", "items_updated",
     "items_updated AFTER UPDATE ON items BEGIN UPDATE store_info SET value = value + 1 WHERE name = 'items_updated'; END"},
    {"trigger", "store_counts_kept",
     "store_counts_kept BEFORE UPDATE ON store_info WHEN OLD.name IN ('items_inserted', 'items_removed', 'items_updated')"
     " AND (NEW.name IS NOT OLD.name OR NEW.value < OLD.value) BEGIN SELECT RAISE(IGNORE); END"},
    {"trigger", "store_counts_once",
     "store_counts_once BEFORE INSERT ON store_info WHEN NEW.name IN ('items_inserted', 'items_removed', 'items_updated')"
     " AND EXISTS (SELECT 1 FROM store_info WHERE name = NEW.name) BEGIN SELECT RAISE(IGNORE); END"},
    {"trigger", "store_counts_stay",
     "store_counts_stay BEFORE DELETE ON store_info WHEN OLD.name IN ('items_inserted', 'items_removed', 'items_updated')"
     " BEGIN SELECT RAISE(IGNORE); END"},
};
constexpr const char* kSequenceTable = "CREATE TABLE sqlite_sequence(name,seq)";

// The statements that put the schema in place where it is missing, and the counts.
std::string schema_statements() {
  std::string sql;
  for (const SchemaObject& object : kSchema) {
    if (object.definition == nullptr) continue;
    sql += std::string("CREATE ") + (std::strcmp(object.type, "table") == 0 ? "TABLE" : "TRIGGER") +
           " IF NOT EXISTS " + object.definition + ";";
    if (std::strcmp(object.name, "items") == 0) sql += "CREATE INDEX IF NOT EXISTS items_by_time ON items(time, key);";
  }
  for (const char* count : {"items_inserted", "items_removed", "items_updated"}) {
    sql += std::string("INSERT OR IGNORE INTO store_info(name, value) VALUES('") + count + "', 0);";
  }
  return sql;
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

// Reads exactly `size` bytes: 0, the read's errno, or -1 for an end of file before them.
int read_exactly(int fd, unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return -1;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// Runs `f` when the scope ends, however it ends.
template <typename F>
class AtExit {
public:
  explicit AtExit(F f) : f_(std::move(f)) {}
  ~AtExit() { f_(); }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

private:
  F f_;
};

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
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

  // The index and WAL files a connection reads (device and inode; zeros for none). A
  // connection keeps the files it opened: one whose files are no longer those at their
  // names (the index replaced, the WAL removed or replaced) is closed rather than used, so
  // that every read is of the files the store's folder holds now.
  struct Files {
    uint64_t index_device = 0, index_inode = 0, wal_device = 0, wal_inode = 0;
    bool operator==(const Files& o) const {
      return index_device == o.index_device && index_inode == o.index_inode && wal_device == o.wal_device &&
             wal_inode == o.wal_inode;
    }
    bool operator!=(const Files& o) const { return !(*this == o); }
  };

  std::mutex pool_mu;
  std::vector<sqlite3*> pool;  // idle connections, each used by one thread at a time
  std::unordered_map<sqlite3*, Files> opened;  // the files of every connection of the pool, idle or not
  // A connection of its own for generation(), which only reads data_version on it: that
  // value changes with every commit of any other connection or process, each seen once. (Read
  // on the pooled connections instead, one commit moved the generation once for each of
  // them, and a list kept by the generation was made again as often.)
  std::mutex watch_mu;
  sqlite3* watch_db = nullptr;
  Files watch_files;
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

  static void close_connection(sqlite3* db) {
    if (db == nullptr) return;
    while (sqlite3_stmt* kept = sqlite3_next_stmt(db, nullptr)) sqlite3_finalize(kept);
    sqlite3_close_v2(db);
  }

  ~Impl() {
    close_connection(watch_db);
    for (sqlite3* db : pool) close_connection(db);
    if (blob_fd >= 0) ::close(blob_fd);
    if (store_fd >= 0) ::close(store_fd);
  }

  // Opens the store folder (a link in its place is followed only where the folder above
  // it is its owner's alone) and then its blob folder (never a link), each once. True
  // when the store folder is open; the blob folder may still be missing. Otherwise `why`
  // says why, or is empty when there is no such folder (yet).
  bool open_folders(std::string* why = nullptr) {
    std::lock_guard<std::mutex> lock(folders_mu);
    if (store_fd < 0) {
      const int fd = ovrasupport::openSharedFolder(folder);
      if (fd < 0) {
        if (why != nullptr) *why = errno == ENOENT ? "" : "the store's folder cannot be opened: it " + ovrasupport::sharedFileError(errno);
        return false;
      }
      store_path = path_of(fd);
      if (store_path.empty()) {
        ::close(fd);
        if (why != nullptr) *why = "the store's folder cannot be told by its path";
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

  // Why the blob folder cannot be opened (the store folder is open).
  std::string blob_folder_error() const {
    const int error = errno;
    struct stat st {};
    if (::fstatat(store_fd, "blobs", &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::string("the store's blob folder cannot be opened: ") + std::strerror(errno);
    }
    if (S_ISLNK(st.st_mode)) return "the store's blob folder is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "the store's blob folder is not a folder";
    return std::string("the store's blob folder cannot be opened: ") + std::strerror(error);
  }

  // The index and WAL files at their names now (the store folder is open).
  Files files_now() const {
    Files files;
    struct stat st {};
    if (::fstatat(store_fd, "index.db", &st, AT_SYMLINK_NOFOLLOW) == 0) {
      files.index_device = st.st_dev;
      files.index_inode = st.st_ino;
    }
    if (::fstatat(store_fd, "index.db-wal", &st, AT_SYMLINK_NOFOLLOW) == 0) {
      files.wal_device = st.st_dev;
      files.wal_inode = st.st_ino;
    }
    return files;
  }

  // A new connection and, in `files`, the files at their names just before it opened them
  // (replaced in between, they differ from the next look and the connection is made again).
  // Null when there is no store (a reader's without an index: `why` empty) or it cannot be
  // opened (`why` says why).
  sqlite3* open_connection(Files& files, std::string& why) {
    why.clear();
    if (!open_folders(&why)) return nullptr;
    files = files_now();
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    if (read_only) {
      // Never let SQLite create a database for a reader.
      struct stat st{};
      if (::fstatat(store_fd, "index.db", &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) why = std::string("the store's index cannot be opened: ") + std::strerror(errno);
        return nullptr;
      }
      if (!S_ISREG(st.st_mode)) {
        why = S_ISLNK(st.st_mode) ? "the store's index is a symbolic link" : "the store's index is not a regular file";
        return nullptr;
      }
      flags |= SQLITE_OPEN_READONLY;
    } else {
      // Once the store is made, an index gone from its name is not made again empty.
      flags |= SQLITE_OPEN_READWRITE | (ready ? 0 : SQLITE_OPEN_CREATE);
    }
    // The path has no link in it but the index's own name, which SQLite then refuses to follow.
    const std::string index_path = store_path + "/index.db";
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(index_path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      why = std::string("the store's index cannot be opened: ") + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
      sqlite3_close_v2(db);
      return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // A page whose cells point outside it is reported as damaged when it is read, rather
    // than read as whatever bytes the pointers meet.
    exec(db, "PRAGMA cell_size_check=ON");
    if (!read_only) {
      // Keep the WAL and shared-memory files when the writer closes, so readers (which may
      // not create files) can always open the store.
      int persist = 1;
      sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
      exec(db, "PRAGMA synchronous=FULL");
    }
    return db;
  }

  // A connection of the pool reading the files at their names now; null with `why` as
  // open_connection says.
  sqlite3* acquire(std::string& why) {
    why.clear();
    if (!read_only && !ready) {
      why = "the store could not be made or opened";
      return nullptr;
    }
    if (!open_folders(&why)) return nullptr;
    const Files now = files_now();
    std::vector<sqlite3*> stale;
    sqlite3* db = nullptr;
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      while (db == nullptr && !pool.empty()) {
        sqlite3* idle = pool.back();
        pool.pop_back();
        if (opened[idle] == now) {
          db = idle;
        } else {
          opened.erase(idle);
          stale.push_back(idle);
        }
      }
    }
    for (sqlite3* old : stale) close_connection(old);
    if (db != nullptr) return db;
    Files files;
    db = open_connection(files, why);
    if (db != nullptr) {
      std::lock_guard<std::mutex> lock(pool_mu);
      opened[db] = files;
    }
    return db;
  }
  sqlite3* acquire() {
    std::string why;
    return acquire(why);
  }
  // For a read: a connection, or null when there is no store yet; throws ReadError when
  // the store cannot be opened.
  sqlite3* reader() {
    std::string why;
    sqlite3* db = acquire(why);
    if (db == nullptr && !why.empty()) fail(why);
    return db;
  }

  Files files_of(sqlite3* db) {
    std::lock_guard<std::mutex> lock(pool_mu);
    return opened[db];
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
    Files files;
    std::string why;
    sqlite3* db = open_connection(files, why);
    if (!db) return false;
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      opened[db] = files;
    }
    bool ok = false;
    // Switching to WAL needs a moment alone with the file; another process creating the
    // same store at the same time makes it busy briefly.
    for (int attempt = 0; attempt < 50 && !ok; ++attempt) {
      Stmt mode(db, "PRAGMA journal_mode=WAL");
      if (mode.step() == SQLITE_ROW && mode.text(0) == "wal") ok = true;
      else usleep(20000);
    }
    ok = ok && exec(db, "BEGIN IMMEDIATE") && exec(db, schema_statements().c_str()) &&
         exec(db, "COMMIT");
    changed();
    if (!ok) {
      exec(db, "ROLLBACK");
      {
        std::lock_guard<std::mutex> lock(pool_mu);
        opened.erase(db);
      }
      close_connection(db);
      return false;
    }
    release(db);
    return true;
  }

  // Removes blob files no committed row names: leftovers of a crash between writing a
  // blob and committing its row, or between deleting a row and its file. Runs inside a
  // write transaction, so no other writer is between those two steps right now.
  // Only with every id read: a file whose row could not be read is no orphan. False when
  // they could not be.
  bool sweep_orphans(sqlite3* db) {
    std::unordered_set<int64_t> ids;
    Stmt q(db, "SELECT id FROM items");
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) ids.insert(q.int64(0));
    if (rc != SQLITE_DONE) return false;
    // A description of its own: the listing's position is not shared with the kept one.
    const int listed = ::openat(blob_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listed >= 0 ? fdopendir(listed) : nullptr;
    if (!dir) {
      if (listed >= 0) ::close(listed);
      return true;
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
    return true;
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
      if (!swept) swept = sweep_orphans(db);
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
      int rc = SQLITE_DONE;
      while (used > static_cast<int64_t>(quota) && (rc = oldest.step()) == SQLITE_ROW) {
        victims.push_back(oldest.int64(0));
        used -= oldest.int64(1);
      }
      // A failure to read the oldest fails the write, never leaves the store over its quota.
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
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
  std::string why;
  sqlite3* db = impl_->acquire(why);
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
  int64_t gone = -1;  // an id whose file was not there
  for (int attempt = 0; attempt < 4; ++attempt) {
    int64_t id = -1;
    int64_t rowSize = -1;
    {
      sqlite3* db = s.reader();
      if (!db) return -1;
      AtExit giveBack([&] { s.release(db); });
      Stmt q(db, "SELECT id, size FROM items WHERE key = ?1", true);
      if (!q.bind(1, key).next()) return -1;
      if (sqlite3_column_type(q.get(), 0) != SQLITE_INTEGER || sqlite3_column_type(q.get(), 1) != SQLITE_INTEGER) {
        fail("the store's index is damaged: the item's row is not one");
      }
      id = q.int64(0);
      rowSize = q.int64(1);
    }
    if (rowSize < 0 || static_cast<uint64_t>(rowSize) > kMaxBlobBytes) {
      fail("the item's row records a size no item has (" + std::to_string(rowSize) + " bytes)");
    }
    const int blobs = s.blobs();
    if (blobs < 0) fail(s.blob_folder_error());
    struct stat st{};
    const int fd = ovrasupport::openSharedFileAt(blobs, std::to_string(id), O_RDONLY, &st);
    if (fd < 0) {
      const int error = errno;
      // A writer may replace or evict the item between the lookup and the open (it removes
      // the file once the row is gone): the lookup is repeated. A file gone while its row
      // stays is lost.
      if (error == ENOENT && id != gone) {
        gone = id;
        continue;
      }
      fail("the item's file " + (error == ENOENT ? std::string("is missing") : ovrasupport::sharedFileError(error)));
    }
    // A blob file never changes once its row is visible: another size is not the item's.
    if (st.st_size != rowSize) {
      ::close(fd);
      fail("the item's file holds " + std::to_string(st.st_size) + " bytes where its row records " +
           std::to_string(rowSize));
    }
    size = static_cast<uint64_t>(rowSize);
    return fd;
  }
  // Written again at every look: no one item to read now.
  return -1;
}

bool RingVault::read_blob(const std::string& key, std::vector<unsigned char>& out) {
  uint64_t size = 0;
  const int fd = open_blob(key, size);
  if (fd < 0) return false;
  std::vector<unsigned char> bytes;
  int error = 0;
  try {
    bytes.resize(static_cast<size_t>(size));
    error = read_exactly(fd, bytes.data(), bytes.size());
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (error != 0) {
    fail(error < 0 ? std::string("the item's file ended before the size its row records")
                   : std::string("the item's file cannot be read: ") + std::strerror(error));
  }
  out.swap(bytes);
  return true;
}

bool RingVault::read_meta(const std::string& key, std::string& out) {
  Impl& s = *impl_;
  sqlite3* db = s.reader();
  if (!db) return false;
  AtExit giveBack([&] { s.release(db); });
  Stmt q(db, "SELECT meta FROM items WHERE key = ?1", true);
  if (!q.bind(1, key).next()) return false;
  if (sqlite3_column_type(q.get(), 0) != SQLITE_TEXT) fail("the store's index is damaged: the item's metadata is not a text");
  out = q.text(0);
  return true;
}

namespace {

// Selection shared by the lists. A prefix matches whole "-" components: the key itself, or
// the keys in the byte range ["<prefix>-", "<prefix>.") (BINARY collation, '.' follows '-').
#define RINGVAULT_LIST_PREFIX " (?3 = '' OR key = ?3 OR (key >= ?3 || '-' AND key < ?3 || '.'))"
#define RINGVAULT_LIST_WHERE " FROM items WHERE time BETWEEN ?1 AND ?2 AND" RINGVAULT_LIST_PREFIX " ORDER BY time, key"

// The same selection of a key, made here.
bool prefixed(std::string_view key, const std::string& prefix) {
  if (prefix.empty() || key == prefix) return true;
  return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 && key[prefix.size()] == '-';
}

// (time, key) after (last_time, last_key) in the list's order (keys compare as bytes, as
// SQLite's BINARY collation does).
bool listed_after(int64_t time, std::string_view key, int64_t last_time, const std::string& last_key) {
  return time > last_time || (time == last_time && key > std::string_view(last_key));
}

// A list read along the time index, each entry checked as it comes. SQLite reads a damaged
// page of the index as whatever its bytes decode to, without a word: entries of another
// kind, out of order, or (an entry that sorts past the range) the range's end. So each
// entry must be a time and a key after the one before, and the list must end at the last
// entry of the range, found again from the index's other end.
class CheckedList {
public:
  CheckedList(sqlite3* db, int64_t start, int64_t end, const std::string& prefix)
      : db_(db), start_(start), end_(end), prefix_(prefix) {}

  // The entry of the row `q` is on (time in column 0, key in 1).
  void take(const Stmt& q, int64_t& time, std::string_view& key) {
    sqlite3_stmt* row = q.get();
    if (sqlite3_column_type(row, 0) != SQLITE_INTEGER || sqlite3_column_type(row, 1) != SQLITE_TEXT) {
      fail("the store's index is damaged: an entry of its time order is not a time and a key");
    }
    time = sqlite3_column_int64(row, 0);
    const void* text = sqlite3_column_blob(row, 1);
    key = std::string_view(static_cast<const char*>(text), text ? static_cast<size_t>(sqlite3_column_bytes(row, 1)) : 0);
    if (any_ && !listed_after(time, key, last_time_, last_key_)) {
      fail("the store's index is damaged: its time order is out of order");
    }
    any_ = true;
    last_time_ = time;
    last_key_.assign(key.data(), key.size());
  }

  // Once the rows have ended: false when the range's last entry is not the list's (a
  // failure), else the list's last entry, if any.
  void finish() {
    Stmt last(db_, "SELECT time, key FROM items WHERE time BETWEEN ?1 AND ?2 AND" RINGVAULT_LIST_PREFIX
                   " ORDER BY time DESC, key DESC LIMIT 1",
              true);
    last.bind(1, start_).bind(2, end_).bind(3, prefix_);
    const bool found = last.next();
    if (found != any_ || (found && (sqlite3_column_type(last.get(), 0) != SQLITE_INTEGER ||
                                    sqlite3_column_type(last.get(), 1) != SQLITE_TEXT || last.int64(0) != last_time_ ||
                                    last.text(1) != last_key_))) {
      fail("the store's index is damaged: its time order ends before its last entry");
    }
  }

  bool any() const { return any_; }
  int64_t last_time() const { return last_time_; }
  const std::string& last_key() const { return last_key_; }

private:
  sqlite3* db_;
  int64_t start_, end_;
  const std::string& prefix_;
  bool any_ = false;
  int64_t last_time_ = 0;
  std::string last_key_;
};

// The time and key of the row `q` is on, which must be of their kinds.
RingVault::KeyEntry checked_entry(const Stmt& q) {
  if (sqlite3_column_type(q.get(), 0) != SQLITE_INTEGER || sqlite3_column_type(q.get(), 1) != SQLITE_TEXT) {
    fail("the store's index is damaged: an item is not a time and a key");
  }
  return RingVault::KeyEntry{q.int64(0), q.text(1)};
}

// The list bounds as index times; false when nothing can match.
bool list_range(uint64_t start_ms, uint64_t end_ms, int64_t& start, int64_t& end) {
  if (start_ms > static_cast<uint64_t>(INT64_MAX) || start_ms > end_ms) return false;
  start = static_cast<int64_t>(start_ms);
  end = end_ms > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(end_ms);
  return true;
}

// The store's counts and the largest id ever given out, read in the caller's transaction.
struct Position {
  int64_t inserted = 0, removed = 0, updated = 0;
  int64_t sequence = -1;
  int64_t schema = 0;
};

// The position, when the store's counting is what this build puts in place: its tables and
// triggers exactly this build's, by their text (a trigger of the same name that counts
// nothing, or another trigger beside them, would let a list miss what a writer did), and
// the counts there. False otherwise. The ids are AUTOINCREMENT, never given twice: an item
// with an id up to the sequence was in the store then, and one written since has a larger
// one (as many as were inserted, unless some were removed again or given an old id).
bool counted_position(sqlite3* db, Position& p) {
  {
    Stmt schema(db, "SELECT type, name, sql FROM sqlite_master WHERE type IN ('table', 'trigger') ORDER BY type, name",
                true);
    for (const SchemaObject& object : kSchema) {
      if (!schema.next()) return false;
      const bool table = std::strcmp(object.type, "table") == 0;
      const std::string text = object.definition == nullptr
                                   ? std::string(kSequenceTable)
                                   : std::string(table ? "CREATE TABLE " : "CREATE TRIGGER ") + object.definition;
      if (schema.text(0) != object.type || schema.text(1) != object.name || schema.text(2) != text) return false;
    }
    if (schema.next()) return false;
  }
  Stmt counted(db,
               "SELECT (SELECT value FROM store_info WHERE name = 'items_inserted'),"
               " (SELECT value FROM store_info WHERE name = 'items_removed'),"
               " (SELECT value FROM store_info WHERE name = 'items_updated'),"
               " (SELECT seq FROM sqlite_sequence WHERE name = 'items'), (SELECT max(id) FROM items),"
               " (SELECT schema_version FROM pragma_schema_version)",
               true);
  if (!counted.next()) return false;
  sqlite3_stmt* q = counted.get();
  for (int column : {0, 1, 2, 5}) {
    if (sqlite3_column_type(q, column) != SQLITE_INTEGER) return false;
  }
  p.inserted = counted.int64(0);
  p.removed = counted.int64(1);
  p.updated = counted.int64(2);
  p.schema = counted.int64(5);
  const bool anyItem = sqlite3_column_type(q, 4) == SQLITE_INTEGER;
  if (sqlite3_column_type(q, 3) != SQLITE_INTEGER) {
    // No id ever given out (else the table would count its ids).
    p.sequence = 0;
    return !anyItem;
  }
  p.sequence = counted.int64(3);
  return p.sequence >= 0 && (!anyItem || counted.int64(4) <= p.sequence);
}

// Items before a list's range are counted up to this many, for the evictions there.
constexpr int64_t kCountedBefore = 4096;

// Items of the prefix before `start` with ids up to `most`: their number, or -1 when there
// are more than kCountedBefore.
int64_t count_before(sqlite3* db, int64_t start, const std::string& prefix, int64_t most) {
  // "+": read along the time index from its start, never by the ids or keys.
  Stmt q(db,
         "SELECT count(*) FROM (SELECT 1 FROM items WHERE time < ?1 AND +id <= ?2 AND"
         " (?3 = '' OR +key = ?3 OR (+key >= ?3 || '-' AND +key < ?3 || '.')) LIMIT ?4)",
         true);
  q.bind(1, start).bind(2, most).bind(3, prefix).bind(4, kCountedBefore + 1);
  if (!q.next()) return -1;
  const int64_t n = q.int64(0);
  return n > kCountedBefore ? -1 : n;
}

// A list kept longer than this without being read whole is read whole at its next change:
// what the counting cannot see (a writer that turned its connection's triggers off, bytes
// of the file changed in place) stays in a list for at most that long.
constexpr int64_t kReadWholeAfterMs = 60000;

}  // namespace

std::vector<RingVault::MetaEntry> RingVault::list_meta(uint64_t start_ms, uint64_t end_ms,
                                                       const std::string& prefix) {
  std::vector<MetaEntry> entries;
  int64_t start = 0;
  int64_t end = 0;
  if (!list_range(start_ms, end_ms, start, end)) return entries;
  Impl& s = *impl_;
  sqlite3* db = s.reader();
  if (!db) return entries;
  AtExit giveBack([&] { s.release(db); });
  // One read transaction: the list's end is checked in the state it was read from.
  if (!exec(db, "BEGIN")) index_failed(db);
  AtExit endRead([&] { exec(db, "COMMIT"); });
  CheckedList list(db, start, end, prefix);
  {
    Stmt q(db, "SELECT time, key, meta" RINGVAULT_LIST_WHERE, true);
    q.bind(1, start).bind(2, end).bind(3, prefix);
    int64_t time = 0;
    std::string_view key;
    while (q.next()) {
      list.take(q, time, key);
      if (sqlite3_column_type(q.get(), 2) != SQLITE_TEXT) fail("the store's index is damaged: an item's metadata is not a text");
      entries.push_back(MetaEntry{time, std::string(key), q.text(2)});
    }
  }
  list.finish();
  return entries;
}

void RingVault::visit_keys(uint64_t start_ms, uint64_t end_ms, const std::string& prefix,
                           const std::function<void(int64_t time, std::string_view key)>& visit) {
  KeysMark unused;
  visit_keys(start_ms, end_ms, prefix, visit, unused);
}

void RingVault::visit_keys(uint64_t start_ms, uint64_t end_ms, const std::string& prefix,
                           const std::function<void(int64_t time, std::string_view key)>& visit, KeysMark& mark) {
  mark = KeysMark{};
  int64_t start = 0;
  int64_t end = 0;
  if (!list_range(start_ms, end_ms, start, end)) return;
  Impl& s = *impl_;
  sqlite3* db = s.reader();
  if (!db) return;
  // Given back however the read ends (the visitor may throw: out of memory); the statement
  // is reset and the read ended first, so the connection stays usable.
  AtExit giveBack([&] { s.release(db); });
  // One read transaction: the list's end is checked, and the mark taken, in the very state
  // the items come from.
  if (!exec(db, "BEGIN")) index_failed(db);
  AtExit endRead([&] { exec(db, "COMMIT"); });
  KeysMark taken;
  taken.start = start_ms;
  taken.end = end_ms;
  taken.prefix = prefix;
  Position position;
  const bool known = counted_position(db, position);
  CheckedList list(db, start, end, prefix);
  {
    // Time and key only: the (time, key) index answers this without touching the rows.
    Stmt q(db, "SELECT time, key" RINGVAULT_LIST_WHERE, true);
    q.bind(1, start).bind(2, end).bind(3, prefix);
    int64_t time = 0;
    std::string_view key;
    while (q.next()) {
      list.take(q, time, key);
      visit(time, key);
    }
  }
  list.finish();
  if (!known) return;
  taken.any = list.any();
  taken.last_time = list.last_time();
  taken.last_key = list.last_key();
  taken.before = count_before(db, start, prefix, INT64_MAX);
  taken.sequence = position.sequence;
  taken.inserted = position.inserted;
  taken.removed = position.removed;
  taken.updated = position.updated;
  taken.schema = position.schema;
  const Impl::Files files = s.files_of(db);
  taken.index_device = files.index_device;
  taken.index_inode = files.index_inode;
  taken.wal_device = files.wal_device;
  taken.wal_inode = files.wal_inode;
  taken.read_ms = steady_ms();
  taken.instance = s.instance;
  mark = std::move(taken);
}

bool RingVault::update_keys(KeysMark& mark, KeptKeys& list) {
  Impl& s = *impl_;
  int64_t start = 0;
  int64_t end = 0;
  if (mark.instance != s.instance || mark.sequence < 0 || !list_range(mark.start, mark.end, start, end) ||
      steady_ms() - mark.read_ms > kReadWholeAfterMs) {
    return false;
  }
  const std::string& prefix = mark.prefix;
  Position now;
  std::vector<KeyEntry> fresh;  // the items written since, of any range or prefix
  bool anyFirst = false;        // the list's first item still there from then
  KeyEntry first;
  int64_t before = -1;          // items before the range still there from then
  bool anyLast = false;         // the list's last item now
  KeyEntry last;
  {
    sqlite3* db = s.reader();
    if (!db) return false;
    AtExit giveBack([&] { s.release(db); });
    if (!exec(db, "BEGIN")) index_failed(db);
    AtExit endRead([&] { exec(db, "COMMIT"); });
    const Impl::Files files = s.files_of(db);
    // The same files, schema and counting as then, nothing changed in place, and no count
    // gone back (an older copy of the store, a WAL cut short).
    if (files.index_device != mark.index_device || files.index_inode != mark.index_inode ||
        files.wal_device != mark.wal_device || files.wal_inode != mark.wal_inode || !counted_position(db, now) ||
        now.schema != mark.schema || now.updated != mark.updated || now.sequence < mark.sequence ||
        now.inserted < mark.inserted || now.removed < mark.removed) {
      return false;
    }
    {
      Stmt q(db, "SELECT time, key FROM items WHERE id > ?1", true);
      q.bind(1, mark.sequence);
      while (q.next()) fresh.push_back(checked_entry(q));
    }
    // Each item inserted since has a new id and is still there.
    if (static_cast<int64_t>(fresh.size()) != now.inserted - mark.inserted) return false;
    if (now.removed > mark.removed) {
      Stmt q(db, "SELECT time, key FROM items WHERE +id <= ?4 AND time BETWEEN ?1 AND ?2 AND" RINGVAULT_LIST_PREFIX
                 " ORDER BY time, key LIMIT 1",
             true);
      q.bind(1, start).bind(2, end).bind(3, prefix).bind(4, mark.sequence);
      if (q.next()) {
        anyFirst = true;
        first = checked_entry(q);
      }
      if (mark.before > 0) before = count_before(db, start, prefix, mark.sequence);
    }
    Stmt q(db, "SELECT time, key FROM items WHERE time BETWEEN ?1 AND ?2 AND" RINGVAULT_LIST_PREFIX
               " ORDER BY time DESC, key DESC LIMIT 1",
           true);
    if (q.bind(1, start).bind(2, end).bind(3, prefix).next()) {
      anyLast = true;
      last = checked_entry(q);
    }
  }

  std::vector<KeyEntry> added;
  int64_t addedBefore = 0;
  for (const KeyEntry& entry : fresh) {
    if (!prefixed(entry.key, prefix)) continue;
    if (entry.time < start) {
      ++addedBefore;
    } else if (entry.time <= end) {
      added.push_back(entry);
    }
  }
  std::sort(added.begin(), added.end(), [](const KeyEntry& a, const KeyEntry& b) {
    return a.time != b.time ? a.time < b.time : a.key < b.key;
  });
  // One written before the list's last item goes in its middle.
  if (!added.empty() && mark.any && !listed_after(added.front().time, added.front().key, mark.last_time, mark.last_key)) {
    return false;
  }
  // Every removal since placed in the list or before its range, by kind: with nothing
  // changed in place, the entries before the first item still there from then are gone;
  // so is the entry of every key written again; and items before the range went as their
  // count fell. Only when these are all the removals the store counted is the rest of the
  // list as it was.
  const int64_t removed = now.removed - mark.removed;
  int64_t placed = 0;
  int64_t beforeNow = mark.before;
  if (removed > 0) {
    int64_t dropped = 0;
    if (anyFirst) {
      if (!list.drop_before(first.time, first.key, dropped)) return false;
    } else {
      dropped = list.drop_all();
    }
    placed += dropped;
    if (placed < removed && mark.before > 0 && before >= 0) {
      if (before > mark.before) return false;
      placed += mark.before - before;
      beforeNow = before;
    }
    for (const KeyEntry& entry : fresh) {
      if (placed >= removed) break;
      if (prefixed(entry.key, prefix) && list.drop_key(entry.key)) ++placed;
    }
    if (placed != removed) return false;
  }
  for (const KeyEntry& entry : added) list.append(entry.time, entry.key);
  mark.sequence = now.sequence;
  mark.inserted = now.inserted;
  mark.removed = now.removed;
  if (beforeNow >= 0) {
    beforeNow += addedBefore;
    if (beforeNow > kCountedBefore) beforeNow = -1;
  }
  mark.before = beforeNow;
  mark.any = anyLast;
  mark.last_time = anyLast ? last.time : 0;
  mark.last_key = anyLast ? last.key : std::string();
  return true;
}

uint64_t RingVault::generation() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.watch_mu);
  // Another index or WAL at their names is a change that no commit of the old ones shows.
  if (s.watch_db != nullptr && s.files_now() != s.watch_files) {
    Impl::close_connection(s.watch_db);
    s.watch_db = nullptr;
    s.watch_version = -1;
  }
  if (s.watch_db == nullptr && (s.read_only || s.ready)) {
    std::string why;
    s.watch_db = s.open_connection(s.watch_files, why);
  }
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
  if (sqlite3* db = s.reader()) {
    AtExit giveBack([&] { s.release(db); });
    {
      Stmt q(db, "SELECT COALESCE(SUM(size), 0), COALESCE(MIN(time), 0) FROM items");
      if (q.next()) {
        used = static_cast<uint64_t>(q.int64(0));
        earliest = q.int64(1);
      }
    }
    if (s.read_only) {
      // A reader reports the quota the store's writer works to.
      Stmt q(db, "SELECT value FROM store_info WHERE name = 'quota_bytes'");
      if (q.next()) quota = static_cast<uint64_t>(q.int64(0));
    }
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

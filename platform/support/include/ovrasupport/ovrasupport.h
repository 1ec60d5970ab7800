// Support library: time, paths, strings, Base64, profiler and host facilities shared by
// every part of the system.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovrasupport {

// ---- time ---------------------------------------------------------------------------
// Wall-clock milliseconds since 1970 (UTC). Follows the test clock while one is set.
int64_t getEpochTimeMs();
// Monotonic reading and the difference of two readings in milliseconds.
void getTimeMonotonic(timeval& out);
double diffclock(timeval end, timeval start);
// Blocks the calling thread about `ms` milliseconds (negative counts as 0). Always real time.
void sleep_ms(int ms);
// Raises the calling thread's scheduling priority; false when the process may not.
bool set_current_thread_high_priority();

// Test clock: while set, getEpochTimeMs() returns its value instead of the wall clock.
void set_test_clock(int64_t epoch_ms);
void advance_test_clock(int64_t delta_ms);
void clear_test_clock();
bool test_clock_active();

// ---- memory -------------------------------------------------------------------------
// Allocator settings for a long-running process that passes frames and images between
// many threads: buffers of 512 KB and more are mapped and unmapped on their own instead
// of staying in per-thread heaps, at most 8 heaps, and a heap's free top is trimmed only
// past 4 MB so small buffers do not fault pages in on every use. Call it before the
// threads start; later calls do nothing.
void boundHeapRetention();
// Hands the free pages inside the heaps back to the system (the middle of a heap too,
// which trimming its top never does). Takes about a millisecond: for an occasional call.
void releaseFreeHeap();

// ---- paths and files ----------------------------------------------------------------
// A write beyond the process's file size limit (RLIMIT_FSIZE) fails with EFBIG, as one
// on a full disk does, instead of ending the program (SIGXFSZ): for a program that checks
// its writes and says which file could not be written. Process-wide; call it in main.
void failWritesBeyondFileSizeLimit();
bool fileExists(const char* path);          // any existing non-directory
bool DirectoryExists(const char* path);
// Creates the folder and its missing parents with `mode`; true when it exists afterwards.
bool makePath(const char* path, unsigned short mode);
// Plain names of the regular files in a folder, sorted by byte order; none when missing.
std::vector<std::string> getFilesInDir(const std::string& folder);
std::string get_directory_from_path(const std::string& path);   // keeps the final separator
std::string get_filename_from_path(const std::string& path);
std::string filenameWithoutExtension(const std::string& filename);

// The running executable's folder, without a trailing separator.
std::string getExeDir();
// Tests point a whole staged install tree anywhere by overriding the executable folder.
void set_exe_dir_override(const std::string& dir);   // empty clears the override
std::string exe_dir_override();                      // the current override, "" when none

// The install-tree folders, all derived from getExeDir() in this one place, below a
// root: <root>/usr/bin (a system install; /bin -> usr/bin resolves there) or <root>/bin
// (the build tree, staged trees). Returned resolved: with getExeDir() "/opt/k/bin",
// Config is "/opt/k/etc/kestrova"; with "/usr/bin" it is "/etc/kestrova".
enum class InstallFolder {
  Config,   // <root>/etc/kestrova
  Share,    // <root>/usr/share/kestrova
  Data,     // <root>/var/lib/kestrova
  Log       // <root>/var/log/kestrova in a system layout (also for the root "/"), else <root>/var/log
};
std::string install_folder(InstallFolder which);

// A program of the install that this process may run: a regular file that no account but
// root (or this process's own) may have written, so that running it runs nothing another
// account put there.
enum class InstalledProgram {
  missing,     // nothing at the name
  untrusted,   // not a regular file, or another account may have written it
  usable,
};
InstalledProgram installedProgram(const std::string& path);

// ---- strings ------------------------------------------------------------------------
bool startsWith(const std::string& text, const std::string& prefix);
bool hasEnding(const std::string& text, const std::string& ending);
bool hasEndingInsensitive(const std::string& text, const std::string& ending);
std::string toString(long long value);
// &, <, >, " and ' as character references, so the text is safe in element content and
// quoted attribute values of both HTML and XML (' as &#39;, which both understand).
std::string markupEscape(const std::string& text);
// The one filter for text from outside (a peer, a file, a device, a request) on its way
// to a log, a terminal or a window: control characters (C0 including tab and line feed,
// DEL, C1 such as U+009B), the Unicode line and paragraph separators, every invisible
// format character (bidirectional marks, embeddings, overrides and isolates such as
// U+202E, zero-width characters, U+FEFF, tag characters) and each byte that is not part
// of well-formed UTF-8 are removed; everything else stays as it was. Removing, not
// escaping, keeps the result as a person sees the text and never longer than it.
std::string withoutControlCharacters(const std::string& text);
// Outside text of several lines made safe to print or show: each line as
// withoutControlCharacters leaves it (a tab a blank first, so words stay apart), the line
// feeds between them kept.
std::string linesWithoutControlCharacters(const std::string& text);

// ---- host -----------------------------------------------------------------------------
std::string get_hostname();
// Hands the open file to the product's service user "kestrova" (through its descriptor:
// nothing a name could be swapped for); false when that user is missing or the process
// may not change the owner.
bool setOwnerKestrova(int fd);
// The process's file mode creation mask, read without changing it (022 when unreadable).
unsigned current_umask();
// Sets the mask every program of the product runs with (007, as its units' UMask=): what
// it writes stays readable and writable for the service account and the other members of
// its group, and closed to everyone else, whatever mask it was started with. Called first
// thing in main, before any thread or file.
void use_group_umask();

// ---- profiler -------------------------------------------------------------------------
// Process-wide named timing scopes. The counters let tests check that scopes balance.
class Profiler {
public:
  static Profiler& Get();
  void ScopeStart(const char* name, std::string detail, int level);
  void ScopeEnd(std::string name);
  // Test hooks.
  int open_scopes(const std::string& name) const;    // started minus ended
  long long started(const std::string& name) const;
  double total_ms(const std::string& name) const;    // time spent in closed scopes
  void reset();

private:
  Profiler() = default;
};

}  // namespace ovrasupport

// ---- Base64 (C linkage style: malloc'd results the caller releases with free) ---------
// Standard alphabet with padding. The returned text is NUL-terminated; *out_length is
// its length without the NUL. Returns NULL on allocation failure.
char* base64_c_encode(const unsigned char* data, size_t length, size_t* out_length);
// Decodes standard Base64 (whitespace ignored). Returns NULL on malformed input.
unsigned char* base64_c_decode(const char* data, size_t length, size_t* out_length);

namespace ovrasupport {
// C++ conveniences over the same coder.
std::string base64_encode(const unsigned char* data, size_t length);
// Appends the encoding to `out` (its capacity reserved by the caller avoids a copy).
void base64_append(std::string& out, const unsigned char* data, size_t length);
// The length of the encoding of `length` bytes.
inline size_t base64_length(size_t length) { return (length + 2) / 3 * 4; }
bool base64_decode(const std::string& text, std::vector<unsigned char>& out);
}  // namespace ovrasupport

// The process-wide logger on spdlog. Lines look like
//   [2025-03-01 14:02:07.312] [ovralink] [warning] [4711] Unable to find ...
// (time, logger name, level, thread id, text). The in-memory capture and the recent
// ring hold the bare texts so readers can match them exactly.
#include "ovralog/ovralog.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <cstring>
#include <exception>
#include <thread>

#include "ovrasupport/terminal_text.h"
#include "shared_file_sink.h"

namespace ovra {

namespace {
constexpr size_t kRecentCapacity = 10000;
const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] [%t] %v";

spdlog::level::level_enum to_spdlog(int level) {
  switch (level) {
    case OVRA_LOG_DEBUG: return spdlog::level::debug;
    case OVRA_LOG_INFO: return spdlog::level::info;
    case OVRA_LOG_WARN: return spdlog::level::warn;
    default: return spdlog::level::err;
  }
}

int clamp_level(int level) { return std::clamp(level, int(OVRA_LOG_DEBUG), int(OVRA_LOG_ERROR)); }

// Whether standard error is the journal's stream (systemd names it in JOURNAL_STREAM as
// "<device>:<inode>"): its lines may then carry their priority.
bool standard_error_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0, inode = 0;
  struct stat st {};
  return stream != nullptr && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
         fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// One line to standard error: "<3>text" for the journal (err, warning, info, debug), else
// "error: text".
void to_standard_error(int level, const std::string& text, bool journal) {
  static const char* const kPriorities[] = {"<7>", "<6>", "<4>", "<3>"};
  static const char* const kNames[] = {"debug: ", "info: ", "warning: ", "error: "};
  std::string line = (journal ? kPriorities[level] : kNames[level]) + ovrasupport::terminal_text(text) + "\n";
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n <= 0) return;   // nowhere to say it: the file still has it
    data += n;
    left -= static_cast<size_t>(n);
  }
}

std::shared_ptr<spdlog::logger> make_console(const std::string& name) {
  auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  return logger;
}
}  // namespace

struct OvraLog::Impl {
  mutable std::mutex mutex;
  std::shared_ptr<spdlog::logger> logger;
  std::string path;   // the log file's, "" without one
  std::function<void(const std::string&)> file_status;
  int level = OVRA_LOG_INFO;
  bool to_file = false;
  int standard_error_level = OVRA_LOG_ERROR + 1;
  bool journal = false;
  bool capture = false;
  std::string capture_text;
  std::deque<std::pair<int, std::string>> recent;
  std::string first_error;
  bool reopen_failed = false;   // said in the status until a reopen succeeds

  void prepare(const std::shared_ptr<spdlog::logger>& l) {
    l->set_pattern(kPattern);
    l->set_level(spdlog::level::trace);  // our own filter decides
    l->flush_on(spdlog::level::trace);   // every line reaches the file at once
  }

  // Trouble with the log file itself, said where a service's journal and status look
  // (called with `mutex` held, from the sink).
  void fileNotice(const std::string& warning, const std::string* status) {
    if (!warning.empty()) to_standard_error(OVRA_LOG_WARN, warning, journal);
    if (file_status && status != nullptr) file_status(*status);
  }

  SharedFileSink* fileSink() const {
    if (!logger) return nullptr;
    for (const spdlog::sink_ptr& sink : logger->sinks()) {
      if (auto* file = dynamic_cast<SharedFileSink*>(sink.get())) return file;
    }
    return nullptr;
  }
};

OvraLog::OvraLog() : impl_(new Impl) {
  impl_->logger = make_console("ovra");
  impl_->prepare(impl_->logger);
}

OvraLog::~OvraLog() = default;

OvraLog& OvraLog::instance() {
  // Never destroyed: threads and static destructors may still log during exit.
  static OvraLog* log = new OvraLog();
  return *log;
}

void OvraLog::setParameters(const std::string& name, bool toFile, std::string path,
                            unsigned long long maxBytes, int files, const std::string& ownFolder) {
  std::shared_ptr<spdlog::logger> logger;
  std::string failure;
  try {
    if (toFile && !path.empty()) {
      // The log folder may be the group's: the file is opened as a shared file.
      Impl* impl = impl_.get();
      spdlog::sink_ptr sink = std::make_shared<SharedFileSink>(
          path, static_cast<size_t>(maxBytes), static_cast<size_t>(std::max(files, 0)),
          [impl](const std::string& warning, const std::string* status) { impl->fileNotice(warning, status); },
          ownFolder);
      logger = std::make_shared<spdlog::logger>(name, sink);
    } else {
      logger = make_console(name);
    }
  } catch (const std::exception& e) {
    failure = "Unable to open log file " + path + ": " + e.what();
    logger = make_console(name);
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->prepare(logger);
    if (impl_->logger) impl_->logger->flush();
    impl_->logger = logger;
    impl_->to_file = toFile && !path.empty() && failure.empty();
    impl_->path = impl_->to_file ? path : std::string();
    impl_->reopen_failed = false;
  }
  if (!failure.empty()) write(OVRA_LOG_ERROR, failure);
}

bool OvraLog::giveFileTo(uid_t uid, gid_t gid) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->logger) return false;
  SharedFileSink* file = impl_->fileSink();
  return file == nullptr || file->giveTo(uid, gid);
}

void OvraLog::dropFile() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (SharedFileSink* file = impl_->fileSink()) file->discard();
  auto logger = std::make_shared<spdlog::logger>(impl_->logger ? impl_->logger->name() : std::string("ovra"),
                                                 std::make_shared<spdlog::sinks::null_sink_mt>());
  impl_->prepare(logger);
  impl_->logger = logger;
  impl_->path.clear();
}

void OvraLog::reopenFile() {
  std::string said;
  bool failed = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    SharedFileSink* file = impl_->fileSink();
    if (file == nullptr) return;
    const std::string why = file->reopen();
    if (why.empty()) {
      said = "Reopened the log file " + impl_->path;
      if (impl_->reopen_failed) {
        impl_->reopen_failed = false;
        const std::string over;
        impl_->fileNotice("The log file " + impl_->path + " is opened anew", &over);
      }
    } else {
      // Its lines go where nobody reads them (a renamed or removed file): said where a
      // service's journal and status look, whatever level reaches standard error.
      said = "The log file " + impl_->path + " cannot be opened anew (" + why +
             "): its lines go on into the file it had open, which may no longer be at that name, until it can "
             "(another hangup signal, or a restart)";
      impl_->reopen_failed = true;
      impl_->fileNotice(said, &said);
      failed = true;
    }
  }
  // Into the log too (the file it goes on writing).
  write(failed ? OVRA_LOG_WARN : OVRA_LOG_INFO, said, !failed);
}

namespace {
int hangupPipe[2] = {-1, -1};

void onHangup(int) {
  const int saved = errno;
  const char wake = 1;
  // A full pipe already holds a wake-up.
  [[maybe_unused]] const ssize_t n = ::write(hangupPipe[1], &wake, 1);
  errno = saved;
}
}  // namespace

void OvraLog::reopenFileAtHangup() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(hangupPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      OvraLogEntry().warn() << "A hangup signal cannot reopen the log: no pipe (" << std::strerror(errno) << ")";
      return;
    }
    std::thread([] {
      for (;;) {
        pollfd wait{hangupPipe[0], POLLIN, 0};
        if (::poll(&wait, 1, -1) < 0 && errno != EINTR) return;
        char drained[64];
        bool woken = false;
        while (::read(hangupPipe[0], drained, sizeof drained) > 0) woken = true;
        if (woken) OvraLog::instance().reopenFile();
      }
    }).detach();
    struct sigaction action {};
    action.sa_handler = onHangup;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGHUP, &action, nullptr);
  });
}

void OvraLog::setFileStatusHook(std::function<void(const std::string& status)> status) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->file_status = std::move(status);
}

void OvraLog::setLogLevel(int level) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->level = clamp_level(level);
}

void OvraLog::setStandardErrorLevel(int level) {
  const bool journal = standard_error_is_journal();
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->standard_error_level = std::max(level, int(OVRA_LOG_DEBUG));
  impl_->journal = journal;
}

int OvraLog::logLevel() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->level;
}

int OvraLog::levelFromName(const std::string& name) {
  std::string n;
  for (char c : name) {
    if (!std::isspace(static_cast<unsigned char>(c))) {
      n += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  if (n == "DEBUG") return OVRA_LOG_DEBUG;
  if (n == "WARN" || n == "WARNING") return OVRA_LOG_WARN;
  if (n == "ERROR") return OVRA_LOG_ERROR;
  return OVRA_LOG_INFO;
}

void OvraLog::setCapture(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->capture = on;
}

bool OvraLog::capture() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->capture;
}

void OvraLog::clearCapture() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->capture_text.clear();
}

std::string OvraLog::captureText() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->capture_text;
}

void OvraLog::write(int level, const std::string& text) { write(level, text, true); }

void OvraLog::write(int level, const std::string& text, bool toStandardError) {
  level = clamp_level(level);
  // One line whatever the text held: outside text cannot forge, hide or reorder lines.
  const std::string line = ovrasupport::terminal_text(text);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->capture) {
    impl_->capture_text += line;
    impl_->capture_text += '\n';
  }
  if (impl_->recent.size() >= kRecentCapacity) impl_->recent.pop_front();
  impl_->recent.emplace_back(level, text);
  if (level == OVRA_LOG_ERROR && impl_->first_error.empty()) impl_->first_error = text;
  if (level >= impl_->level) {
    try {
      impl_->logger->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
    } catch (...) {
      // A full disk must not take the caller down; the line is lost.
    }
  }
  if (toStandardError && impl_->to_file && level >= impl_->standard_error_level) {
    to_standard_error(level, line, impl_->journal);
  }
}

void OvraLog::flush() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  try {
    impl_->logger->flush();
  } catch (...) {
  }
}

std::string OvraLog::firstError() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->first_error;
}

std::vector<std::pair<int, std::string>> OvraLog::recent(size_t n) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const size_t count = std::min(n, impl_->recent.size());
  return std::vector<std::pair<int, std::string>>(impl_->recent.end() - static_cast<long>(count),
                                                  impl_->recent.end());
}

void OvraLog::clearRecent() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->recent.clear();
}

OvraLogEntry::~OvraLogEntry() {
  if (!used_) return;
  try {
    OvraLog::instance().write(level_, text_.str());
  } catch (...) {
    // Destructors must not throw; a line that cannot be built is dropped.
  }
}

std::ostream& OvraLogEntry::debug() {
  level_ = OVRA_LOG_DEBUG;
  used_ = true;
  return text_;
}

std::ostream& OvraLogEntry::info() {
  level_ = OVRA_LOG_INFO;
  used_ = true;
  return text_;
}

std::ostream& OvraLogEntry::warn() {
  level_ = OVRA_LOG_WARN;
  used_ = true;
  return text_;
}

std::ostream& OvraLogEntry::error() {
  level_ = OVRA_LOG_ERROR;
  used_ = true;
  return text_;
}

}  // namespace ovra

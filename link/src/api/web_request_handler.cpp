#include "link/web_request_handler.h"

#include <civetweb.h>
#include <locale.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include "agent/config/daemon_config.h"
#include "door/exchanges.h"
#include "link/store_key.h"
#include "ovralog/ovralog.h"
#include "ovrasupport/jpeg.h"
#include "ovrasupport/jpeg_region.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrasupport/work_stop.h"
#include "picture_work.h"
#include "door/read_again.h"
#include "ringvault/ringvault.h"
#include "ovralog/limited_log.h"
#include "door/work_memory.h"

namespace {

// Every refusal says why in its body.
const char kUnknownPath[] = "Not found: no such path";
const char kFailed[] = "Server error: ";

const char kListDisabled[] =
    "List request is disabled.  To enable, set 'web_server_debug = 1' in the ovrad.conf "
    "configuration file";
const char kMetaDisabled[] =
    "Meta request is disabled.  To enable, set 'web_server_debug = 1' in the ovrad.conf "
    "configuration file";
const char kImageNotFound[] = "Could not find image with given UUID";
const char kInvalidCrop[] = "Invalid X/Y coordinates.  x2 must be > x1 and y2 must be > y1";
const char kInvalidMaxWidth[] = "Invalid max_width.  max_width must be a number greater than 0";
const char kMaxWidthTooSmall[] = "Invalid max_width.  The scaled image would have no rows";
const char kInvalidListRange[] = "Invalid start/end query parameters.  start and end must be epoch milliseconds";

// One white pixel.
const unsigned char kTestGif[43] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF,
    0xFF, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};

std::string indentedLines(std::initializer_list<const char*> lines, const char* indent) {
  std::string out;
  for (const char* line : lines) {
    out += '\n';
    out += indent;
    out += line;
  }
  out += '\n';
  out += indent;
  return out;
}

const std::string& rootNotice() {
  static const std::string page = indentedLines(
      {"<html><body>", "<h1>Kestrova Local Webservice</h1>", "<div>",
       "<p>To enable the diagnostic interface set \"web_server_debug = 1\" in the ovrad.conf "
       "configuration file.</p>",
       "</div>", "</html></body>"},
      "              ");
  return page;
}

const std::string& diagnosticsHead() {
  static const std::string head = indentedLines(
      {"<html><body>", "<h1>Kestrova Local Webservice Diagnostics</h1>", "<div>",
       "<p>To request an image, use /img/[uuid].jpg</p>",
       "<p>To request a crop, use "
       "/crop/[uuid].jpg?x1=[leftedge]&y1=[topedge]&x2=[rightedge]&y2=[bottomedge]</p>",
       "<p>To request metadata for a particular key, use /meta/[uuid]</p>",
       "<p>To list keys in the database (requires diagnostic mode to be enabled) use "
       "/list?start=[epochms_start]&end=[epochms_end]</p>",
       "</div>"},
      "                ");
  return head;
}

// Writes a small reply in a single write, so header and body leave in one go; a large body
// (clips, whole frames) is written from where it is rather than copied once more.
void sendOk(mg_connection* conn, const char* mediaType, const void* body, size_t length) {
  constexpr size_t kCopiedBody = 64 * 1024;
  std::string reply;
  reply.reserve(96 + (length <= kCopiedBody ? length : 0));
  reply += "HTTP/1.1 200 OK\r\nContent-Type: ";
  reply += mediaType;
  reply += "\r\nContent-Length: ";
  reply += std::to_string(length);
  reply += "\r\nConnection: close\r\n\r\n";
  if (length <= kCopiedBody) {
    reply.append(static_cast<const char*>(body), length);
    mg_write(conn, reply.data(), reply.size());
    return;
  }
  if (mg_write(conn, reply.data(), reply.size()) > 0) mg_write(conn, body, length);
}

void sendOk(mg_connection* conn, const char* mediaType, const std::string& body) {
  sendOk(conn, mediaType, body.data(), body.size());
}

// How a stored item's reply went.
enum class Stored {
  Whole,       // sent whole
  ClientGone,  // its client went (a write failed, or the gate said so)
  Unreadable,  // its first piece could not be read: nothing was sent
  CutShort,    // the head and some of it went, the rest could not be read
};

// Sends `size` bytes of a stored item's file as the reply, a piece at a time through a
// buffer the worker keeps: no item is ever held whole (clips may be 256 MiB), and a large
// reply touches no fresh memory. The head goes with the first piece, so a file that cannot
// be read at all sends nothing; one that fails later ends the reply short, which the
// client sees against its length. `error` gets the read's errno (-1: the file ended early).
Stored sendStored(mg_connection* conn, const char* mediaType, int fd, uint64_t size, int& error) {
  constexpr size_t kPiece = 256 * 1024;
  constexpr size_t kHeadRoom = 256;
  thread_local const std::unique_ptr<char[]> buffer(new char[kHeadRoom + kPiece]);
  const int head = std::snprintf(buffer.get(), kHeadRoom,
                                 "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %llu\r\n"
                                 "Connection: close\r\n\r\n",
                                 mediaType, static_cast<unsigned long long>(size));
  if (head <= 0 || static_cast<size_t>(head) >= kHeadRoom) throw std::runtime_error("reply head does not fit");
  size_t held = static_cast<size_t>(head);
  uint64_t left = size;
  bool sent = false;
  for (;;) {
    while (left > 0 && held < kPiece) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kPiece - held));
      const ssize_t got = read(fd, buffer.get() + held, want);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        error = got < 0 ? errno : -1;
        return sent ? Stored::CutShort : Stored::Unreadable;
      }
      held += static_cast<size_t>(got);
      left -= static_cast<uint64_t>(got);
    }
    if (ovrasupport::stopRequested() || mg_write(conn, buffer.get(), held) <= 0) return Stored::ClientGone;
    sent = true;
    if (left == 0) return Stored::Whole;
    held = 0;
  }
}

// A stored file's read error in words.
std::string readError(int error) {
  return error < 0 ? std::string("it ended before the size the store records") : std::strerror(error);
}

// A query variable into a buffer of `size` bytes: its length, -1 when absent, -2 when it
// does not fit (values of up to size - 1 characters fit).
int queryVar(const std::string& query, const char* name, char* buf, size_t size) {
  return mg_get_var(query.data(), query.size(), name, buf, size);
}

// A C integer conversion (leading blanks, sign, digits; anything else gives 0), clamped to
// the int range instead of overflowing.
int cInt(const char* text) {
  const long long v = std::strtoll(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// strtof under the "C" locale whatever the process locale; true when the whole text parsed.
bool parseWholeFloat(const char* text, float& out) {
  static locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  out = strtof_l(text, &end, cLocale);
  return end != text && *end == '\0';
}

bool stripSuffix(std::string& key, const std::string& suffix) {
  if (!ovrasupport::hasEndingInsensitive(key, suffix)) return false;
  key.erase(key.size() - suffix.size());
  return true;
}

// Appends `text` as the inside of a JSON string; runs of plain characters go in one append.
void appendJsonEscaped(std::string& out, std::string_view text) {
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '"' && c != '\\' && c >= 0x20) continue;
    out.append(text.substr(plain, i - plain));
    if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += '\\';
      out += static_cast<char>(c);
    }
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

// One entry of a /list reply.
void appendListEntry(std::string& out, int64_t time, std::string_view key) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, time);
  out += "{\"time\":\"";
  out.append(digits, written.ptr);
  out += "\",\"key\":\"";
  appendJsonEscaped(out, key);
  out += "\"}";
}

// A kept /list reply as the store brings it up to date: entries dropped from its front and
// by key, entries added at its end, written once into the fresh reply. An entry is found by
// its text: within a key every quote is escaped, so `{"time":"` and `"key":"<key>"}` occur
// only where an entry starts and where the entry of that very key ends.
class KeptJsonList : public RingVault::KeptKeys {
public:
  explicit KeptJsonList(const std::string& body) : body_(body), cut_(1), end_(body.size() - 1) {}

  bool drop_before(int64_t time, std::string_view key, int64_t& dropped) override {
    std::string entry;
    appendListEntry(entry, time, key);
    const size_t at = find(entry, cut_);
    if (at == std::string::npos) return false;
    dropped = entries(cut_, at);
    cut_ = at;
    return true;
  }
  int64_t drop_all() override {
    const int64_t dropped = entries(cut_, end_);
    cut_ = end_;
    return dropped;
  }
  bool drop_key(std::string_view key) override {
    std::string tail = "\"key\":\"";
    appendJsonEscaped(tail, key);
    tail += "\"}";
    const size_t at = find(tail, cut_);
    if (at == std::string::npos) return false;
    const size_t start = body_.rfind('{', at);
    if (start == std::string::npos || start < cut_) return false;
    dropped_.emplace_back(start, at + tail.size());
    return true;
  }
  void append(int64_t time, std::string_view key) override {
    if (!added_.empty()) added_ += ',';
    appendListEntry(added_, time, key);
  }

  // The list as edited, into `out` (empty), with room to grow: the next list, a plate
  // longer, is then built in the same memory (kept from this reply) rather than in fresh pages.
  void write(std::string& out) {
    std::sort(dropped_.begin(), dropped_.end());
    const size_t size = end_ - cut_ + added_.size() + 2;
    if (out.capacity() < size) out.reserve(size + size / 8);
    out += '[';
    bool any = false;
    const auto run = [&](size_t from, size_t to) {
      if (from >= to) return;
      if (any) out += ',';
      out.append(body_, from, to - from);
      any = true;
    };
    size_t at = cut_;
    for (const auto& entry : dropped_) {
      run(at, entry.first > at ? entry.first - 1 : at);  // without the comma before it
      at = entry.second < end_ ? entry.second + 1 : entry.second;
    }
    run(at, end_);
    if (!added_.empty()) {
      if (any) out += ',';
      out += added_;
    }
    out += ']';
  }

private:
  // Where `text` starts an entry (or ends one: a key's tail) at or after `from`, before the
  // closing bracket.
  size_t find(const std::string& text, size_t from) const {
    const char* data = body_.data();
    while (from < end_) {
      const void* hit = memmem(data + from, end_ - from, text.data(), text.size());
      if (hit == nullptr) return std::string::npos;
      const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - data);
      if (text[0] != '{' || data[at - 1] == '[' || data[at - 1] == ',') return at;
      from = at + 1;
    }
    return std::string::npos;
  }
  // The entries that start in [from, to).
  int64_t entries(size_t from, size_t to) const {
    static const std::string start = "{\"time\":\"";
    int64_t n = 0;
    for (size_t at = find(start, from); at != std::string::npos && at < to; at = find(start, at + 1)) ++n;
    return n;
  }

  const std::string& body_;
  size_t cut_;        // where the entries kept start
  const size_t end_;  // the closing bracket
  std::vector<std::pair<size_t, size_t>> dropped_;  // entries dropped after cut_: [start, end)
  std::string added_;
};

std::string htmlEscape(const std::string& text) { return ovrasupport::markupEscape(text); }

// A key as one URL path segment: every byte but unreserved characters percent-encoded.
std::string pathSegment(const std::string& key) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The request path percent-decoded here rather than by the server library (which is told
// not to): its C string would end at a decoded NUL, and "/img/<key>%00.jpg" would name <key>.
std::string decodedPath(const char* raw) {
  if (raw == nullptr) return "";
  const size_t length = std::strlen(raw);
  std::string path(length + 1, '\0');
  const int decoded = mg_url_decode(raw, static_cast<int>(length), &path[0], static_cast<int>(path.size()), 0);
  path.resize(decoded > 0 ? static_cast<size_t>(decoded) : 0);
  return path;
}

// Request text for a log line, through the one filter for outside text: a request can
// neither forge log lines nor hide or reorder text with controls.
std::string loggable(const std::string& text) { return ovrasupport::withoutControlCharacters(text); }

// Encodes `image` and sends it as the reply, from where the coder wrote it. Once encoded,
// the picture's buffers are given back to `lease` (a client that reads slowly holds no
// more of the budget than its reply).
void sendJpeg(mg_connection* conn, cv::Mat& image, int quality, WorkMemory::Lease& lease) {
  ovrasupport::FastJpegEncoder encoder;
  const bool sent = encoder.encode(image, quality, [conn, &lease](const unsigned char* jpeg, size_t size) {
    lease.keepOnly(size);
    sendOk(conn, "image/jpeg", jpeg, size);
  });
  if (!sent) throw std::runtime_error("JPEG encoding failed");
}

// The height a picture of `size` gets when scaled to width m (aspect kept, truncated).
int scaledHeight(cv::Size size, int m) {
  return static_cast<int>(static_cast<float>(m) / static_cast<float>(size.width) * static_cast<float>(size.height));
}

// How long a request waits for its share of the memory budget before it is refused.
constexpr int kMemoryWaitMs = 5000;

// The client of the request the calling worker answers (the gate's key for it; "" without
// the gate): its pictures wait for memory in its turn.
thread_local const std::string* tClient = nullptr;
struct ClientScope {
  explicit ClientScope(const std::string& client) { tClient = &client; }
  ~ClientScope() { tClient = nullptr; }
};
const std::string& currentClient() {
  static const std::string none;
  return tClient != nullptr ? *tClient : none;
}

}  // namespace

// Each kind is summed up over the interval once more lines come than it writes as they are.
struct WebRequestHandler::PeerLines {
  ovra::LimitedLog errors{ovra::OVRA_LOG_WARN, "web server error"};
  ovra::LimitedLog unknown{ovra::OVRA_LOG_INFO, "web server unknown request"};
  ovra::LimitedLog invalid{ovra::OVRA_LOG_INFO, "web server request with missing or invalid variables"};
  ovra::LimitedLog missing{ovra::OVRA_LOG_INFO, "web server could not find an item"};
  ovra::LimitedLog notWhole{ovra::OVRA_LOG_INFO, "web server reply not sent whole"};
  ovra::LimitedLog storeFailed{ovra::OVRA_LOG_ERROR, "web server could not read its store"};
  ovra::LimitedLog refused{ovra::OVRA_LOG_WARN, "web server refused a picture (503)"};
  // Requests answered: any client may ask thousands a second, and a line each would push
  // the start-up, error and refusal lines out of the log's rotation in minutes.
  ovra::LimitedLog requests{ovra::OVRA_LOG_DEBUG, "web server request"};
  ovra::LimitedLog crops{ovra::OVRA_LOG_INFO, "web server crop"};
  ovra::LimitedLog served{ovra::OVRA_LOG_INFO, "web server responding"};
};

ListReplies::ListReplies(size_t keptReplies, size_t maxKeptBytes) : keptReplies_(keptReplies), maxKeptBytes_(maxKeptBytes) {}

ListReplies::~ListReplies() {
  // The kept replies end after the lock (declared first, `last` ends last), their memory
  // no longer kept.
  std::deque<std::shared_ptr<Reply>> last;
  std::lock_guard<std::mutex> lock(mutex_);
  closing_ = true;
  last.swap(kept_);
}

std::shared_ptr<const ListReplies::Reply> ListReplies::get(const void* store, uint64_t generation, int64_t from,
                                                           int64_t to, const Build& build) {
  const auto same = [&](const Reply& r) {
    return r.store == store && r.generation == generation && r.from == from && r.to == to;
  };
  // Replies let go of under the lock end after it (the last one's end takes the lock).
  std::vector<std::shared_ptr<Reply>> dropped;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    for (const auto& kept : kept_) {
      if (same(*kept)) return kept;
    }
    if (std::none_of(building_.begin(), building_.end(), [&](const Reply& r) { return same(r); })) break;
    built_.wait(lock);
  }
  Reply key;
  key.store = store;
  key.generation = generation;
  key.from = from;
  key.to = to;
  building_.push_back(key);
  // The reply this one replaces (the same range at an earlier generation, else the oldest
  // once all places are taken) goes now; its memory is written again when no worker is
  // still sending it, so a long list built anew touches no fresh memory.
  auto replaced = std::find_if(kept_.begin(), kept_.end(), [&](const std::shared_ptr<Reply>& r) {
    return r->store == store && r->from == from && r->to == to;
  });
  // Taken out of kept_, the previous reply of the range is this builder's alone to extend.
  std::shared_ptr<const Reply> previous;
  if (replaced != kept_.end()) previous = *replaced;
  if (replaced == kept_.end() && kept_.size() >= keptReplies_) replaced = std::prev(kept_.end());
  if (replaced != kept_.end()) {
    dropped.push_back(std::move(*replaced));
    kept_.erase(replaced);
  }
  // The memory of a reply no worker sends any more is written again (spare_), so that a
  // long list built anew touches no fresh memory (a first touch costs about 20 µs a page).
  std::shared_ptr<Reply> fresh(new Reply(key), [this](Reply* done) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!closing_ && spare_.size() < keptReplies_ && done->body.capacity() <= maxKeptBytes_) {
        done->body.clear();
        spare_.push_back(std::move(done->body));
      }
    }
    delete done;
  });
  if (!spare_.empty()) {
    fresh->body.swap(spare_.back());
    spare_.pop_back();
  }
  lock.unlock();
  const auto done = [&] {
    building_.erase(std::find_if(building_.begin(), building_.end(), [&](const Reply& r) { return same(r); }));
    built_.notify_all();
  };
  try {
    build(*fresh, previous.get());
  } catch (...) {
    lock.lock();
    done();
    lock.unlock();
    throw;
  }
  lock.lock();
  done();
  if (fresh->body.capacity() <= maxKeptBytes_) {
    kept_.push_front(fresh);
    while (kept_.size() > keptReplies_) {
      dropped.push_back(std::move(kept_.back()));
      kept_.pop_back();
    }
  }
  lock.unlock();
  return fresh;
}

WebRequestHandler::WebRequestHandler()
    : gps_(packGps(kGpsUnset, kGpsUnset)),
      ownMemory_(std::make_unique<WorkMemory>(kDefaultMemoryBytes, kDefaultMemoryWaiters)),
      memory_(ownMemory_.get()),
      lists_(std::make_unique<ListReplies>(kKeptListReplies, kMaxKeptListBytes)),
      peerLines_(std::make_unique<PeerLines>()) {}

void WebRequestHandler::setMemory(WorkMemory* memory) { memory_ = memory != nullptr ? memory : ownMemory_.get(); }

WebRequestHandler::~WebRequestHandler() = default;

uint64_t WebRequestHandler::packGps(float latitude, float longitude) {
  uint32_t lat = 0, lon = 0;
  std::memcpy(&lat, &latitude, sizeof lat);
  std::memcpy(&lon, &longitude, sizeof lon);
  return (static_cast<uint64_t>(lat) << 32) | lon;
}

void WebRequestHandler::setStores(RingVault* imageStore, RingVault* videoStore) {
  imageStore_ = imageStore;
  videoStore_ = videoStore;
}

void WebRequestHandler::setConfig(DaemonConfig* config) { config_ = config; }

void WebRequestHandler::resetGps() { gps_.store(packGps(kGpsUnset, kGpsUnset)); }

bool WebRequestHandler::debugOn() const { return config_ != nullptr && config_->web_server_debug; }

std::string WebRequestHandler::gpsJson() const {
  const uint64_t word = gps_.load();
  const uint32_t latBits = static_cast<uint32_t>(word >> 32);
  const uint32_t lonBits = static_cast<uint32_t>(word);
  float latitude = 0, longitude = 0;
  std::memcpy(&latitude, &latBits, sizeof latitude);
  std::memcpy(&longitude, &lonBits, sizeof longitude);
  if (longitude == kGpsUnset) return "{}";
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << "{\"gps_latitude\":" << static_cast<double>(latitude)
      << ", \"gps_longitude\":" << static_cast<double>(longitude) << "}";
  return out.str();
}

WebRequestHandler::StoredItem::~StoredItem() {
  if (fd >= 0) close(fd);
}

WebRequestHandler::Lookup WebRequestHandler::lookUp(mg_connection* conn, const std::string& key, StoredItem& out,
                                                   RingVault* store) {
  if (!isStoreKey(key)) return Lookup::Missing;
  auto open = [&] {
    if (out.fd >= 0) close(out.fd);
    out.fd = store->open_blob(key, out.size);
    return out.fd >= 0;
  };
  const char* attempt = mg_get_header(conn, read_again::kReadAttemptHeader);
  if (attempt == nullptr) {
    bool found = open();
    for (int again = 0; !found && again < 3 && !ovrasupport::stopRequested(); ++again) {
      ovrasupport::sleep_ms(retryPauseMs_.load());
      found = open();
    }
    return found ? Lookup::Found : Lookup::Missing;
  }
  if (open()) return Lookup::Found;
  const int number = std::atoi(attempt);
  return number >= 1 && number < read_again::kReads ? Lookup::ReadAgain : Lookup::Missing;
}

void WebRequestHandler::sendReadAgain(mg_connection* conn) {
  std::string reply = read_again::kReadAgainStatus;
  reply += read_again::kReadAgainAfterHeader;
  reply += std::to_string(retryPauseMs_.load());
  reply += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  mg_write(conn, reply.data(), reply.size());
}

void WebRequestHandler::sendError(mg_connection* conn, int code, const std::string& message) {
  const char* status = "500 Server Error";
  if (code == 404) {
    status = "404 Not Found";
  } else if (code == 400) {
    status = "400 Bad Request";
  } else if (code == 503) {
    status = "503 Service Unavailable";
  } else if (code == 500) {
    status = "500 Internal Server Error";
  } else {
    ovra::OvraLogEntry().warn() << "Unknown HTTP error code " << code;
  }
  std::string reply = "HTTP/1.1 ";
  reply += status;
  reply += "\r\nContent-Type: text/plain\r\nContent-Length: ";
  reply += std::to_string(message.size());
  reply += "\r\nConnection: close\r\n\r\n";
  reply += message;
  mg_write(conn, reply.data(), reply.size());
}

bool WebRequestHandler::handleGet(CivetServer* /*server*/, mg_connection* conn) {
  // Nothing may escape into the server's worker thread.
  try {
    const mg_request_info* info = mg_get_request_info(conn);
    // The gate's number for this exchange: it says when the client has gone.
    const char* number = mg_get_header(conn, exchanges::kExchangeHeader);
    const exchanges::WorkerTurn turn(
        number != nullptr ? exchanges::Registry::instance().find(std::strtoull(number, nullptr, 10)) : nullptr);
    if (!turn.taken()) return true;   // its client left before a worker took it
    const ovrasupport::StopScope stop(turn.stop());
    const ClientScope client(turn.client());
    // The path as the client sent it, decoded: keys are taken as received, dot segments
    // included (they are never file names).
    const std::string path =
        decodedPath(info->local_uri_raw != nullptr ? info->local_uri_raw : info->local_uri);
    peerLines_->requests.note("Web request: " + loggable(path));
    try {
      answer(conn, path, info->query_string);
    } catch (const RingVault::ReadError& e) {
      // Thrown before anything of the reply was sent: the client gets why, never a shorter
      // list or a "not found" for what the store holds.
      peerLines_->storeFailed.note("web server could not read its store for " + loggable(path) + ": " + e.what());
      sendError(conn, 500, std::string("The store could not be read: ") + e.what());
    } catch (const std::exception& e) {
      // The reason, as the log has it, goes to the client too (the texts are the handler's
      // own and the libraries', through the filter for outside text).
      const std::string why = loggable(e.what());
      peerLines_->errors.note("web server error: " + why);
      sendError(conn, 500, kFailed + why);
    }
  } catch (...) {
    try {
      peerLines_->errors.note("web server error: unexpected failure");
      sendError(conn, 500, std::string(kFailed) + "unexpected failure");
    } catch (...) {
    }
  }
  return true;
}

void WebRequestHandler::answer(mg_connection* conn, const std::string& path, const char* query) {
  using ovrasupport::startsWith;
  if (path == "/testovraimg.gif") {
    sendOk(conn, "image/gif", kTestGif, sizeof kTestGif);
  } else if (path == "/") {
    answerRoot(conn);
  } else if (path == "/list") {
    answerList(conn, query, imageStore_);
  } else if (startsWith(path, "/meta/")) {
    answerMeta(conn, path);
  } else if (startsWith(path, "/video/list/")) {
    answerList(conn, query, videoStore_);
  } else if (startsWith(path, "/video/get/")) {
    answerVideo(conn, path);
  } else if (startsWith(path, "/crop/")) {
    answerCrop(conn, path, query);
  } else if (startsWith(path, "/img/")) {
    answerImage(conn, path, query);
  } else if (startsWith(path, "/gps/get")) {
    sendOk(conn, "application/json", gpsJson());
  } else if (startsWith(path, "/gps/set")) {
    answerGpsSet(conn, query);
  } else {
    sendError(conn, 404, kUnknownPath);
    peerLines_->unknown.note("web server unknown request: " + loggable(path));
  }
}

void WebRequestHandler::answerRoot(mg_connection* conn) {
  if (!debugOn()) {
    sendOk(conn, "text/html", rootNotice());
    return;
  }
  std::ostringstream page;
  page.imbue(std::locale::classic());
  page << diagnosticsHead();

  const auto stats = imageStore_->get_stats();
  page << "<div><h3>Image Database Stats:</h3><p> Earliest date epoch: " << std::get<1>(stats)
       << "</p>"
       << "<p>Disk usage (bytes): " << std::get<0>(stats) << " / " << std::get<2>(stats) << "</p>"
       << "</div>";

  const int64_t now = ovrasupport::getEpochTimeMs();
  const uint64_t from = static_cast<uint64_t>(now - 86400000LL);
  const uint64_t to = static_cast<uint64_t>(now);
  const size_t maxRows = 500;

  page << "<div><h3>Plate images in the last 24 hours (max 500)</h3>"
       << "<table><thead><tr><th>Key</th><th>Image</th><th>Meta</th></tr></thead>"
       << "<tbody>";
  // Keys only, and no more than are shown: a day of plates (and their metadata) is not read
  // into memory for 500 rows.
  const auto firstKeys = [&](RingVault* store) {
    std::vector<std::string> keys;
    store->visit_keys(from, to, "", [&](int64_t, std::string_view key) {
      if (keys.size() < maxRows) keys.emplace_back(key);
    });
    return keys;
  };
  const std::vector<std::string> images = firstKeys(imageStore_);
  for (size_t i = 0; i < images.size(); ++i) {
    const std::string text = htmlEscape(images[i]);
    const std::string link = pathSegment(images[i]);
    page << "<tr>"
         << "<td>" << text << "</td>"
         << "<td><a href=\"/img/" << link << "\">Image</a></td>"
         << "<td><a href=\"/meta/" << link << "\">Meta</a></td>"
         << "</tr>";
  }
  page << "</tbody></table>";

  page << "<div><h3>Video clips in the last 24 hours (max 500)</h3>"
       << "<table><thead><tr><th>Key</th><th>Video</th></tr></thead>"
       << "<tbody>";
  const std::vector<std::string> clips = firstKeys(videoStore_);
  for (size_t i = 0; i < clips.size(); ++i) {
    page << "<tr>"
         << "<td>" << htmlEscape(clips[i]) << "</td>"
         << "<td><a href=\"/video/get/" << pathSegment(clips[i]) << "\">Video</a></td>"
         << "</tr>";
  }
  page << "</body></html>";
  sendOk(conn, "text/html", page.str());
}

void WebRequestHandler::answerList(mg_connection* conn, const char* query, RingVault* store) {
  if (!debugOn()) {
    sendError(conn, 404, kListDisabled);
    return;
  }
  if (query == nullptr) {
    sendError(conn, 400, "Missing start/end query parameters");
    peerLines_->invalid.note("List request was missing query parameters: ");
    return;
  }
  const std::string q = query;
  char start[32], end[32];
  if (queryVar(q, "start", start, sizeof start) <= 0 || queryVar(q, "end", end, sizeof end) <= 0) {
    sendError(conn, 404, kInvalidListRange);
    peerLines_->invalid.note("list request was missing variables: ");
    return;
  }
  // Leading digits count (as the C conversion reads them); text without any, or outside the
  // 64-bit range, is the client's error.
  int64_t from = 0, to = 0;
  try {
    from = std::stoll(start, nullptr, 10);
    to = std::stoll(end, nullptr, 10);
  } catch (const std::logic_error&) {
    sendError(conn, 400, kInvalidListRange);
    peerLines_->invalid.note("list request has invalid start/end");
    return;
  }
  // Keys only, written straight into the reply as the index yields them: the list never
  // shows the metadata, and reading it cost most of a long list's time. The reply is shared:
  // while the store's generation has not moved, every worker sends the one kept reply of the
  // range, and requests arriving while it is built wait for it rather than build it again.
  // After a change the kept reply is brought up to date rather than read whole again where
  // the store can tell what changed (RingVault::update_keys): plates added after its last
  // entry, its oldest evicted, keys written again; anything else (an item changed in place
  // or written in its middle, another index file) builds it anew.
  const std::shared_ptr<const ListReplies::Reply> reply = lists_->get(
      store, store->generation(), from, to, [store, from, to](ListReplies::Reply& fresh, const ListReplies::Reply* previous) {
        std::string& body = fresh.body;
        if (previous != nullptr && previous->body.size() >= 2 && previous->body.back() == ']') {
          fresh.mark = previous->mark;
          KeptJsonList kept(previous->body);
          if (store->update_keys(fresh.mark, kept)) {
            kept.write(body);
            return;
          }
        }
        // Read whole. A store that cannot be read whole throws: nothing of it is kept or sent.
        body += '[';
        store->visit_keys(
            static_cast<uint64_t>(from), static_cast<uint64_t>(to), "",
            [&](int64_t time, std::string_view key) {
              if (body.size() > 1) body += ',';
              appendListEntry(body, time, key);
            },
            fresh.mark);
        body += ']';
      });
  sendOk(conn, "application/json", reply->body);
}

void WebRequestHandler::answerMeta(mg_connection* conn, const std::string& path) {
  if (!debugOn()) {
    sendError(conn, 404, kMetaDisabled);
    return;
  }
  const std::string key = path.substr(6);
  std::string meta;
  if (isStoreKey(key) && imageStore_->read_meta(key, meta)) {
    sendOk(conn, "application/json", meta);
    peerLines_->served.note("web server responding with image: " + loggable(key));
  } else {
    sendError(conn, 404, "Could not find metadata with given UUID");
    peerLines_->missing.note("web server could not find metadata: " + loggable(key));
  }
}

void WebRequestHandler::answerVideo(mg_connection* conn, const std::string& path) {
  std::string key = path.substr(11);
  stripSuffix(key, ".mp4");
  StoredItem clip;
  const Lookup found = lookUp(conn, key, clip, videoStore_);
  if (found == Lookup::ReadAgain) {
    sendReadAgain(conn);
  } else if (found == Lookup::Found) {
    sendItem(conn, "video/mp4", clip, "video", key);
  } else {
    sendError(conn, 404, "Could not find video with given UUID");
    peerLines_->missing.note("web server could not find video: " + loggable(key));
  }
}

void WebRequestHandler::answerCrop(mg_connection* conn, const std::string& path, const char* query) {
  if (query == nullptr) {
    sendError(conn, 400, "Crop request missing query parameters");
    peerLines_->invalid.note("Crop request was missing query parameters: ");
    return;
  }
  const std::string q = query;
  char x1Text[16], y1Text[16], x2Text[16], y2Text[16], maxText[16];
  const bool haveAll = queryVar(q, "x1", x1Text, 16) > 0 && queryVar(q, "y1", y1Text, 16) > 0 &&
                       queryVar(q, "x2", x2Text, 16) > 0 && queryVar(q, "y2", y2Text, 16) > 0;
  if (!haveAll) {
    sendError(conn, 400, "Crop request missing x1/y1/x2/y2 variables");
    peerLines_->invalid.note("Crop request was missing variables: ");
    return;
  }
  const bool hasMaxWidth = queryVar(q, "max_width", maxText, 16) > 0;
  // 64-bit from here on, so no clamping or width arithmetic can overflow.
  int64_t x1 = cInt(x1Text), y1 = cInt(y1Text), x2 = cInt(x2Text), y2 = cInt(y2Text);
  if (!(x1 < x2 && y1 < y2)) {
    sendError(conn, 400, kInvalidCrop);
    peerLines_->invalid.note("Crop request uses invalid X/Y vars");
    return;
  }
  // Any width of zero or less would scale the crop ("abc" converts to 0).
  const int maxWidth = hasMaxWidth ? cInt(maxText) : 0;
  if (hasMaxWidth && maxWidth <= 0) {
    sendError(conn, 400, kInvalidMaxWidth);
    return;
  }

  std::string key = path.substr(6);
  stripSuffix(key, ".jpg");
  StoredItem item;
  const Lookup found = lookUp(conn, key, item, imageStore_);
  if (found == Lookup::ReadAgain) {
    sendReadAgain(conn);
    return;
  }
  // Keys of five characters or fewer are not served as crops.
  if (found == Lookup::Missing || key.size() <= 5) {
    sendError(conn, 404, kImageNotFound);
    peerLines_->missing.note("web server could not find image: " + loggable(key));
    return;
  }
  // The crop's work starts.
  peerLines_->crops.note(std::string("Has max width: ") + (hasMaxWidth ? "1" : "0"));
  ovrasupport::JpegRegionDecoder picture;
  if (!openPicture(picture, item)) return;
  const cv::Size size = picture.size();
  const int64_t w = size.width, h = size.height;
  if (x1 < 0 || x1 > w) x1 = 0;
  if (y1 < 0 || y1 > h) y1 = 0;
  if (x2 < 0 || x2 > w) x2 = w;
  if (y2 < 0 || y2 > h) y2 = h;
  const int64_t left = std::min(x1, x2), top = std::min(y1, y2);
  const int64_t width = std::max(x1, x2) - left, height = std::max(y1, y2) - top;
  if (width <= 0 || height <= 0) {
    // Nothing of the image is left inside the requested region.
    sendError(conn, 400, kInvalidCrop);
    peerLines_->invalid.note("Crop request uses invalid X/Y vars");
    return;
  }
  const cv::Rect region(static_cast<int>(left), static_cast<int>(top), static_cast<int>(width),
                        static_cast<int>(height));
  if (hasMaxWidth && maxWidth < region.width && scaledHeight(region.size(), maxWidth) <= 0) {
    sendError(conn, 400, kMaxWidthTooSmall);
    return;
  }
  const cv::Size scaled = hasMaxWidth && maxWidth < region.width
                              ? cv::Size(maxWidth, scaledHeight(region.size(), maxWidth))
                              : cv::Size();
  sendPicture(conn, picture, region, scaled, 90);
}

void WebRequestHandler::answerImage(mg_connection* conn, const std::string& path, const char* query) {
  std::string key = path.substr(5);
  stripSuffix(key, ".jpg");
  char maxText[16];
  const bool hasMaxWidth = query != nullptr && queryVar(query, "max_width", maxText, 16) > 0;
  // Any width of zero or less would scale the image ("abc" converts to 0).
  const int maxWidth = hasMaxWidth ? cInt(maxText) : 0;
  StoredItem item;
  const Lookup found = lookUp(conn, key, item, imageStore_);
  if (found == Lookup::ReadAgain) {
    sendReadAgain(conn);
    return;
  }
  if (found == Lookup::Missing) {
    sendError(conn, 404, kImageNotFound);
    peerLines_->missing.note("web server could not find image: " + loggable(key));
    return;
  }
  if (hasMaxWidth && maxWidth <= 0) {
    sendError(conn, 400, kInvalidMaxWidth);
    return;
  }
  bool sent = false;
  if (hasMaxWidth) {
    ovrasupport::JpegRegionDecoder picture;
    if (!openPicture(picture, item)) return;
    const cv::Size size = picture.size();
    if (maxWidth < size.width && scaledHeight(size, maxWidth) <= 0) {
      sendError(conn, 400, kMaxWidthTooSmall);
      return;
    }
    if (maxWidth < size.width) {
      sendPicture(conn, picture, cv::Rect(cv::Point(), size), cv::Size(maxWidth, scaledHeight(size, maxWidth)), 85);
      sent = true;
    } else if (lseek(item.fd, 0, SEEK_SET) != 0) {
      throw std::runtime_error("stored image cannot be read again");
    }
  }
  if (sent) {
    peerLines_->served.note("web server responding with image: " + loggable(key));
    return;
  }
  sendItem(conn, "image/jpeg", item, "image", key);
}

void WebRequestHandler::sendItem(mg_connection* conn, const char* mediaType, StoredItem& item, const char* what,
                                 const std::string& key) {
  int error = 0;
  switch (sendStored(conn, mediaType, item.fd, item.size, error)) {
    case Stored::Whole:
      peerLines_->served.note(std::string("web server responding with ") + what + ": " + loggable(key));
      break;
    case Stored::ClientGone:
      peerLines_->notWhole.note(std::string("web server did not send ") + what + " " + loggable(key) +
                                " whole: its client has gone");
      break;
    case Stored::Unreadable:
      peerLines_->storeFailed.note(std::string("web server could not read the file of ") + what + " " + loggable(key) +
                                   ": " + readError(error));
      sendError(conn, 500, std::string("The store could not be read: the item's file cannot be read: ") + readError(error));
      break;
    case Stored::CutShort:
      peerLines_->storeFailed.note(std::string("web server could not read the file of ") + what + " " + loggable(key) +
                                   " whole, its reply was cut short: " + readError(error));
      break;
  }
}

bool WebRequestHandler::openPicture(ovrasupport::JpegRegionDecoder& picture, StoredItem& item) {
  // The header the decoding reads is the one the size check is made on.
  if (picture.openFile(item.fd)) return true;
  if (picture.stopped()) {
    peerLines_->notWhole.note("web server stopped decoding a picture: its client has gone");
    return false;
  }
  throw std::runtime_error("stored image cannot be decoded: " + picture.refusal());
}

void WebRequestHandler::sendPicture(mg_connection* conn, ovrasupport::JpegRegionDecoder& picture,
                                    const cv::Rect& region, cv::Size scaled, int quality) {
  // Decoded at the coder's reduced size where that is still at least the size sent; a
  // region sent at its own size is decoded and encoded a strip at a time, so that the
  // largest crops hold their reply and a strip, not their pixels.
  const PictureWork work = pictureWork(picture, region, scaled, true);
  const int reduction = work.reduction;
  const size_t decodedBytes = work.decodedBytes;
  const size_t scaledBytes = work.scaledBytes;
  const size_t needed = work.total;
  WorkMemory::Lease lease(*memory_);
  if (!lease.acquire(needed, kMemoryWaitMs, currentClient())) {
    const bool never = needed > memory_->mostPerRequest();
    const std::string why =
        never ? "the picture needs " + std::to_string((needed + (1u << 20) - 1) >> 20) +
                    " MB to decode, more than web_server_memory_mb allows one picture (" +
                    std::to_string(memory_->mostPerRequest() >> 20) + " of " +
                    std::to_string(memory_->budget() >> 20) + " MB)"
              : "the pictures in work hold all of web_server_memory_mb (" + std::to_string(memory_->budget() >> 20) +
                    " MB) for now; try again later";
    sendError(conn, 503, "Service busy: " + why);
    peerLines_->refused.note("web server refused a picture (503): " + why);
    return;
  }
  unsigned char* decodedPixels = lease.buffer(decodedBytes);
  if (decodedPixels == nullptr) throw std::bad_alloc();
  if (work.inStrips) {
    const bool sent = picture.encodeRegion(region, reduction, decodedPixels, decodedBytes, quality,
                                           [conn, &lease](const unsigned char* jpeg, size_t size) {
                                             lease.keepOnly(size);
                                             sendOk(conn, "image/jpeg", jpeg, size);
                                           });
    if (sent) return;
    if (picture.stopped()) {
      peerLines_->notWhole.note("web server stopped decoding a picture: its client has gone");
      return;
    }
    throw std::runtime_error("stored image does not decode as a JPEG, or its region could not be encoded");
  }
  cv::Mat decoded;
  if (!picture.decodeInto(region, reduction, decodedPixels, decodedBytes, decoded)) {
    if (picture.stopped()) {
      peerLines_->notWhole.note("web server stopped decoding a picture: its client has gone");
      return;
    }
    throw std::runtime_error("stored image does not decode as a JPEG");
  }
  if (scaled.area() > 0) {
    unsigned char* scaledPixels = lease.buffer(scaledBytes);
    if (scaledPixels == nullptr) throw std::bad_alloc();
    cv::Mat smaller(scaled, CV_8UC3, scaledPixels);
    cv::resize(decoded, smaller, scaled, 0, 0, cv::INTER_LINEAR);
    decoded = smaller;
  }
  if (ovrasupport::stopRequested()) {
    peerLines_->notWhole.note("web server stopped a picture before encoding it: its client has gone");
    return;
  }
  sendJpeg(conn, decoded, quality, lease);
}

void WebRequestHandler::answerGpsSet(mg_connection* conn, const char* query) {
  char latText[32], lonText[32];
  if (query == nullptr || queryVar(query, "latitude", latText, sizeof latText) <= 0 ||
      queryVar(query, "longitude", lonText, sizeof lonText) <= 0) {
    sendError(conn, 400, "GPS request missing latitude/longitude variables");
    peerLines_->invalid.note("GPS request was missing variables: ");
    return;
  }
  float latitude = 0, longitude = 0;
  const bool parsed = parseWholeFloat(latText, latitude) && parseWholeFloat(lonText, longitude);
  // Written so that a not-a-number fails every test.
  if (!(parsed && latitude >= -90.0f && latitude <= 90.0f && longitude >= -180.0f &&
        longitude <= 180.0f)) {
    sendError(conn, 400,
              "Invalid Latitude/Longitude coordinates.  Latitude must be between -90 to 90 and "
              "Longitude must be -180 to 180");
    return;
  }
  gps_.store(packGps(latitude, longitude));
  sendOk(conn, "application/json", gpsJson());
}

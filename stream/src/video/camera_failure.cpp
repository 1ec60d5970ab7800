/*
 * Turns a failed camera test into one sentence for a person, and probes a network camera's address
 * with one TCP connection. network_address splits a URL into host, port and whether it carries a
 * user name; it is shared by the probe, by needs_reachability and by failure_reason.
 * failure_reason reads the reach a caller stored in the failure, such as reach_camera's result
 * when needs_reachability was true. Its rules run in a fixed order: refused picture, credentials,
 * not found, other HTTP status, reachability, unusable video, time-outs, then the library's own
 * message.
 */
#include "camera_failure.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <string>

#include <ovrasupport/terminal_text.h>
#include <ovrastream/ovra_video_check.h>

#include "ovrasupport/url_mask.h"

namespace ovra {

namespace {

// Bytes of a quoted library message kept before it is cut and "..." added.
constexpr size_t kMaxQuoted = 200;

struct NetworkAddress {
  std::string host;
  int port = 0;
  bool credentials = false;   // the URL carries a user name
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The host and port of an rtsp, rtsps, http or https URL; false for anything else.
bool network_address(const std::string& url, NetworkAddress* out) {
  // Without "://" the source is a file, a device or a pipeline, so there is nothing to connect to.
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return false;
  const std::string scheme = lower(url.substr(0, sep));
  int port = 0;
  if (scheme == "rtsp" || scheme == "rtspt" || scheme == "rtspu") {
    port = 554;
  } else if (scheme == "rtsps") {
    port = 322;
  } else if (scheme == "http") {
    port = 80;
  } else if (scheme == "https") {
    port = 443;
  } else {
    return false;
  }
  size_t host = sep + 3;
  // The user information runs to the last "@" (a password may hold "/" or "@"); a path
  // holding one is rare in a camera's address.
  const size_t at = url.rfind('@');
  if (at != std::string::npos && at >= host) {
    out->credentials = true;
    host = at + 1;
  }
  size_t end = url.find_first_of("/?#", host);
  if (end == std::string::npos) end = url.size();
  std::string authority = url.substr(host, end - host);
  std::string name = authority;
  std::string port_text;
  // A bracketed literal keeps its colons: "[::1]:8554" gives the name "::1" and the port text
  // "8554".
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    name = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string::npos) {
    name = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (!port_text.empty()) {
    // At most five digits keeps std::stoi in range and from throwing; a port outside 1 to 65535
    // rejects the URL.
    if (port_text.size() > 5) return false;
    for (const char c : port_text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    port = std::stoi(port_text);
    if (port < 1 || port > 65535) return false;
  }
  if (name.empty()) return false;
  out->host = name;
  out->port = port;
  return true;
}

// A reset counts as refused; any other errno, including a time-out, is NoAnswer.
Reachability from_errno(int error) {
  switch (error) {
    case ECONNREFUSED:
    case ECONNRESET:
      return Reachability::Refused;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case EADDRNOTAVAIL:
      return Reachability::Unreachable;
    default:
      return Reachability::NoAnswer;
  }
}

// any is checked first, so a failure without an error never matches on its default domain and
// code.
bool is_resource(const StreamFailure& e, GstResourceError code) {
  return e.any && e.domain == GST_RESOURCE_ERROR && e.code == code;
}

// The source received video it cannot turn into pictures, or no video at all (its streams
// went where nothing took them).
bool no_usable_video(const StreamFailure& e) {
  if (!e.any) return false;
  if (e.domain == GST_CORE_ERROR) return e.code == GST_CORE_ERROR_MISSING_PLUGIN || e.code == GST_CORE_ERROR_NEGOTIATION;
  if (e.domain != GST_STREAM_ERROR) return false;
  // A generic stream failure counts only when the source's output was not linked.
  if (e.code == GST_STREAM_ERROR_FAILED) return e.not_linked;
  switch (e.code) {
    case GST_STREAM_ERROR_NOT_IMPLEMENTED:
    case GST_STREAM_ERROR_TYPE_NOT_FOUND:
    case GST_STREAM_ERROR_WRONG_TYPE:
    case GST_STREAM_ERROR_CODEC_NOT_FOUND:
    case GST_STREAM_ERROR_DECODE:
    case GST_STREAM_ERROR_DEMUX:
    case GST_STREAM_ERROR_FORMAT:
      return true;
    default:
      return false;
  }
}

std::string seconds(float value) {
  // Rounds to the nearest second: 2.5 gives "3 seconds", 1 gives "1 second".
  const int whole = static_cast<int>(std::lround(value));
  return std::to_string(whole) + (whole == 1 ? " second" : " seconds");
}

}  // namespace

Reachability reach_camera(const std::string& url, int timeout_ms) {
  NetworkAddress address;
  if (!network_address(url, &address)) return Reachability::NotNetwork;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(address.port);
  // The lookup is not bounded by timeout_ms; a failed lookup or an empty list gives UnknownHost.
  if (::getaddrinfo(address.host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return Reachability::UnknownHost;
  }
  Reachability result = Reachability::NoAnswer;
  // Only the first address found is tried; the socket is non-blocking so poll can bound the
  // connection.
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    ::freeaddrinfo(found);
    return Reachability::NoAnswer;
  }
  if (::connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
    result = Reachability::Connected;
  } else if (errno != EINPROGRESS) {
    result = from_errno(errno);
  } else {
    pollfd wait{fd, POLLOUT, 0};
    int ready;
    // An interrupted poll starts over with the whole timeout, so the wait can pass timeout_ms.
    do {
      ready = ::poll(&wait, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    // A poll result of 0 is the time-out and leaves NoAnswer; when the socket is writable,
    // SO_ERROR says whether the connection succeeded.
    if (ready > 0) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      result = error == 0 ? Reachability::Connected : from_errno(error);
    }
  }
  ::close(fd);
  ::freeaddrinfo(found);
  return result;
}

bool needs_reachability(const CameraTestFailure& failure) {
  NetworkAddress address;
  if (!network_address(failure.url, &address)) return false;
  const StreamFailure& e = failure.error;
  // Played video, a refused picture or an HTTP status already explain the failure without a probe.
  if (failure.played || e.picture_refused || e.status != 0) return false;
  return !is_resource(e, GST_RESOURCE_ERROR_NOT_AUTHORIZED) && !is_resource(e, GST_RESOURCE_ERROR_NOT_FOUND);
}

std::string failure_reason(const CameraTestFailure& failure) {
  const StreamFailure& e = failure.error;
  NetworkAddress address;
  const bool network = network_address(failure.url, &address);
  // The refused-picture message already names the size and cause.
  if (e.picture_refused) return e.message + ".";
  const unsigned status = e.status;
  // With a user name in the URL the credentials were wrong; without one the camera asks for them.
  if (is_resource(e, GST_RESOURCE_ERROR_NOT_AUTHORIZED) || status == 401 || status == 403 || status == 407) {
    return address.credentials ? "The camera did not accept the user name and password."
                               : kCameraAsksForCredentials;
  }
  if (is_resource(e, GST_RESOURCE_ERROR_NOT_FOUND) || status == 404) {
    return network ? "The camera has no stream at this address." : "The video source does not exist.";
  }
  // Any other status of 400 or more is named: 500 gives "The camera answered with error 500."
  if (status >= 400) return "The camera answered with error " + std::to_string(status) + ".";
  // Connected and NotNetwork fall through to the rules after.
  switch (failure.reach) {
    case Reachability::Refused:
      return "The camera refused the connection.";
    case Reachability::NoAnswer:
      return "The camera did not answer.";
    case Reachability::Unreachable:
      return "The camera's address cannot be reached.";
    case Reachability::UnknownHost:
      return "The camera's host name is not known.";
    default:
      break;
  }
  if (no_usable_video(e)) return "The source sent no video that can be shown.";
  // Played video without a frame takes precedence over a plain time-out.
  if (failure.played) return "Video started, but no picture came within " + seconds(failure.timeout_seconds) + ".";
  if (!e.any && failure.timed_out) {
    return network ? "The camera took the connection but sent no video within " + seconds(failure.timeout_seconds) + "."
                   : "No video came within " + seconds(failure.timeout_seconds) + ".";
  }
  if (e.any) {
    // Passwords are masked and the text made printable before it is quoted.
    std::string quoted = ovrasupport::terminal_text(ovrasupport::mask_url_passwords(e.message));
    if (quoted.size() > kMaxQuoted) {
      // The size exceeds 200 here, so quoted[200] exists; the cut steps back past continuation
      // bytes so it lands at the start of a character.
      size_t cut = kMaxQuoted;
      while (cut > 0 && (static_cast<unsigned char>(quoted[cut]) & 0xC0) == 0x80) --cut;   // whole UTF-8 characters
      quoted = quoted.substr(0, cut) + "...";
    }
    return "The stream library reported: " + quoted;
  }
  // Reached with no error, no time-out and no played video.
  return "The source could not be opened.";
}

}  // namespace ovra

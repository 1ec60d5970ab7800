#include "door/http_reading.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "door/exchanges.h"
#include "door/read_again.h"

namespace door {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The tokens of a comma-separated list, blanks around them left out.
std::vector<std::string_view> tokens(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view token = list.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (!token.empty()) out.push_back(token);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// What both readers check of each field the parser hands over, where it is lenient; the
// first fault found, or "".
class FieldChecks {
public:
  // `input`: the bytes the parser was given, which a value not folded lies in.
  void note(std::string_view input, std::string_view name, std::string_view value) {
    if (!fault_.empty()) return;
    // (Names are tokens, as the parser checked: a refusal may name them; values, outside
    // text, it never repeats.)
    // Folded lines are joined by the parser in a buffer of its own, or (when the first line
    // is empty) give a value that starts past the line's end: either way the value does not
    // lie right after the colon and blanks that follow the name.
    const char* after = name.data() + name.size();
    const bool inInput = value.data() >= input.data() && value.data() + value.size() <= input.data() + input.size() &&
                         after >= input.data() && after < input.data() + input.size() && value.data() >= after;
    if (!inInput) {
      fault_ = "obsolete line folding in " + std::string(name);
      return;
    }
    for (const char* p = after; p < value.data(); ++p) {
      if (p == after ? *p != ':' : *p != ' ' && *p != '\t') {
        fault_ = "obsolete line folding in " + std::string(name);
        return;
      }
    }
    // A tab is whitespace to RFC 9112, but the server behind refuses it in a line (the
    // blanks around a value are left out, not written again): refused here too, so the
    // two agree.
    for (const char c : value) {
      if (c == '\0' || c == '\r' || c == '\n' || c == '\t' || c == '\x7f') {
        fault_ = "a control character in " + std::string(name);
        return;
      }
    }
    if (sameName(name, "content-length")) {
      if (++lengths_ > 1) {
        fault_ = "a repeated Content-Length";
        return;
      }
      if (value.empty() || value.size() > 18 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        fault_ = "an invalid Content-Length";
        return;
      }
    } else if (sameName(name, "transfer-encoding")) {
      ++codings_;
      coding_ = std::string(value);
    } else if (sameName(name, "host")) {
      if (++hosts_ > 1) fault_ = "a repeated Host";
    }
  }
  // After the head: the framing fields together. 0 when they are sound, else the status.
  int framing(std::string& why) {
    if (!fault_.empty()) {
      why = fault_;
      return 400;
    }
    if (codings_ == 0) return 0;
    if (lengths_ > 0) {
      why = "Content-Length with Transfer-Encoding";
      return 400;
    }
    const std::vector<std::string_view> list = tokens(coding_);
    if (codings_ > 1 || list.empty() || !sameName(list.back(), "chunked")) {
      why = "a body whose length cannot be known (chunked not the last transfer coding)";
      return 400;
    }
    if (list.size() > 1) {
      why = "a transfer coding other than chunked";
      return 501;
    }
    return 0;
  }

private:
  std::string fault_;
  int lengths_ = 0, codings_ = 0, hosts_ = 0;
  std::string coding_;
};

// Fields only between a client and the gate, or the gate and the server: never passed on.
bool hopByHop(std::string_view name) {
  for (const char* hop : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "content-length",
                          "te", "trailer", "upgrade", "expect", exchanges::kExchangeHeader,
                          read_again::kReadAttemptHeader}) {
    if (sameName(name, hop)) return true;
  }
  return false;
}

bool knownMethod(std::string_view method) {
  for (const char* known : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    if (method == known) return true;
  }
  return false;
}

std::string parserWhy(const error_code& ec) {
  if (ec == http::error::header_limit) return "a head longer than the server takes";
  if (ec == http::error::body_limit) return "a body longer than the server takes";
  return "a head the parser refused (" + ec.message() + ")";
}

}  // namespace

class RequestReader::Parser : public http::basic_parser<true> {
public:
  Parser(Request& request, const Limits& limits) : request_(request), limits_(limits) {
    // (The parser's own limit applies to the request line and to the fields each on their
    // own when they come in one piece: the head is counted whole by RequestReader::put.)
    header_limit(static_cast<std::uint32_t>(limits.maxHead));
    body_limit(limits.maxBody);
    // The head is read on its own, so that its length is known; then the body eagerly.
    eager(false);
  }
  std::string_view input;
  FieldChecks checks;
  Refusal refusal;   // found in the callbacks
  size_t fields = 0;

private:
  void on_request_impl(http::verb, string_view method, string_view target, int version, error_code& ec) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.version = version;
    if (version != 10 && version != 11) {
      refuse(505, "HTTP version " + std::to_string(version / 10) + "." + std::to_string(version % 10), ec);
    } else if (target.empty() || target.front() != '/') {
      refuse(400, "a target not of the origin form", ec);
    } else if (std::any_of(target.begin(), target.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7e; })) {
      refuse(400, "a target with a byte beyond ASCII", ec);
    } else if (!knownMethod(request_.method)) {
      refuse(501, "an unknown method", ec);
    }
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(http::field, string_view name, string_view value, error_code& ec) override {
    // Fields after a chunked body (trailers) are read and left out: the server is sent the
    // body by its length.
    if (is_header_done()) return;
    const std::string_view n(name.data(), name.size()), v(value.data(), value.size());
    checks.note(input, n, v);
    if (++fields > limits_.maxFields) {
      refuse(431, "more fields than the server takes", ec);
      return;
    }
    if (sameName(n, "expect")) {
      if (sameName(v, "100-continue")) {
        request_.expectsContinue = true;
      } else {
        refuse(417, "an expectation other than 100-continue", ec);
      }
      return;
    }
    if (sameName(n, "content-length") || sameName(n, "transfer-encoding")) request_.bodyFramed = true;
    if (sameName(n, "connection")) {
      for (std::string_view option : tokens(v)) connectionOptions_.emplace_back(option);
    }
    request_.fields.emplace_back(std::string(n), std::string(v));
  }
  void on_header_impl(error_code& ec) override {
    std::string why;
    const int status = checks.framing(why);
    if (status != 0) {
      refuse(status, why, ec);
      return;
    }
    request_.closes = !keep_alive();
    // What only concerns the client's connection stays here, the fields its Connection
    // field names too.
    request_.fields.erase(std::remove_if(request_.fields.begin(), request_.fields.end(),
                                         [this](const std::pair<std::string, std::string>& field) {
                                           if (hopByHop(field.first)) return true;
                                           for (const std::string& option : connectionOptions_) {
                                             if (sameName(field.first, option)) return true;
                                           }
                                           return false;
                                         }),
                          request_.fields.end());
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) request_.body.reserve(static_cast<size_t>(*length));
  }
  std::size_t on_body_impl(string_view body, error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  void refuse(int status, std::string why, error_code& ec) {
    if (refusal.status == 0) refusal = Refusal{status, std::move(why)};
    ec = http::error::bad_value;
  }

  Request& request_;
  const Limits& limits_;
  std::vector<std::string> connectionOptions_;
};

RequestReader::RequestReader(Limits limits) : limits_(limits), parser_(std::make_unique<Parser>(request_, limits_)) {}

RequestReader::~RequestReader() = default;

bool RequestReader::headRead() const { return parser_->is_header_done(); }

RequestReader::Status RequestReader::put(std::string_view bytes, size_t& used) {
  used = 0;
  if (refusal_.status != 0) return Status::Refused;
  if (!started_) {
    // Empty lines before the request line.
    for (;;) {
      if (used + 2 <= bytes.size() && bytes[used] == '\r' && bytes[used + 1] == '\n') {
        used += 2;
      } else if (used < bytes.size() && bytes[used] == '\n') {
        ++used;
      } else {
        break;
      }
    }
    if (used == bytes.size() || (used + 1 == bytes.size() && bytes[used] == '\r')) return Status::More;
    started_ = true;
  }
  const Refusal tooLong{431, parserWhy(http::error::header_limit)};
  while (used < bytes.size() && !parser_->is_done()) {
    const std::string_view rest = bytes.substr(used);
    parser_->input = rest;
    const bool inHead = !parser_->is_header_done();
    error_code ec;
    const size_t read = parser_->put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
    used += read;
    if (inHead) {
      // The whole head counts, request line to blank line, however it came: the parser
      // stops at its end (not eager yet), so what it read is the head's.
      headBytes_ += read;
      const bool whole = !ec && parser_->is_header_done();
      // One still coming is longer than what came of it.
      if ((whole && headBytes_ > limits_.maxHead) ||
          (ec == http::error::need_more && headBytes_ + (rest.size() - read) >= limits_.maxHead)) {
        refusal_ = tooLong;
        return Status::Refused;
      }
      if (whole) parser_->eager(true);
    }
    if (ec == http::error::need_more) break;
    if (ec) {
      refusal_ = parser_->refusal.status != 0 ? parser_->refusal
                 : ec == http::error::header_limit ? tooLong
                 : ec == http::error::body_limit   ? Refusal{413, parserWhy(ec)}
                                                   : Refusal{400, parserWhy(ec)};
      return Status::Refused;
    }
    if (read == 0) break;
  }
  return parser_->is_done() ? Status::Whole : Status::More;
}

std::string writeRequestHead(const Request& request, std::string_view gateFields, bool close) {
  std::string head;
  size_t size = request.method.size() + request.target.size() + gateFields.size() + 64;
  for (const auto& [name, value] : request.fields) size += name.size() + value.size() + 4;
  head.reserve(size);
  head += request.method;
  head += ' ';
  head += request.target;
  head += request.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  if (close) head += "Connection: close\r\n";
  head += gateFields;
  for (const auto& [name, value] : request.fields) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (request.bodyFramed || !request.body.empty()) {
    head += "Content-Length: ";
    head += std::to_string(request.body.size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

class ReplyReader::Parser : public http::basic_parser<false> {
public:
  Parser(Reply& reply, size_t maxHead, bool bodiless) : reply_(reply) {
    header_limit(static_cast<std::uint32_t>(maxHead));
    body_limit(std::numeric_limits<std::uint64_t>::max());   // the gate counts the body itself
    eager(false);
    skip(bodiless);
  }
  std::string_view input;
  FieldChecks checks;
  std::string fault;

private:
  void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int status, string_view reason, int version, error_code& ec) override {
    reply_.status = status;
    reply_.reason.assign(reason.data(), reason.size());
    // The gate asks nothing a 1xx would answer; the server behind speaks HTTP/1.x.
    if (status < 200 || (version != 10 && version != 11)) {
      fault = "a reply the gate did not ask for (" + std::to_string(status) + ")";
      ec = http::error::bad_value;
    }
  }
  void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
    const std::string_view n(name.data(), name.size()), v(value.data(), value.size());
    checks.note(input, n, v);
    if (sameName(n, "connection") || sameName(n, "keep-alive")) return;
    reply_.fields.emplace_back(std::string(n), std::string(v));
  }
  void on_header_impl(error_code& ec) override {
    if (checks.framing(fault) != 0) ec = http::error::bad_value;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}

  Reply& reply_;
};

ReplyReader::ReplyReader(size_t maxHead, bool bodiless)
    : parser_(std::make_unique<Parser>(reply_, maxHead, bodiless)) {}

ReplyReader::~ReplyReader() = default;

ReplyReader::Status ReplyReader::put(std::string_view bytes, size_t& used) {
  used = 0;
  if (refusal_.status != 0) return Status::Refused;
  parser_->input = bytes;
  error_code ec;
  used = parser_->put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  if (ec == http::error::need_more) return Status::More;
  if (ec) {
    refusal_ = Refusal{502, parser_->fault.empty() ? parserWhy(ec) : parser_->fault};
    return Status::Refused;
  }
  if (!parser_->is_header_done()) return Status::More;
  // No body: a reply to HEAD, 204 or 304 (the parser knows), or a length of 0.
  if (parser_->is_done()) {
    reply_.hasLength = true;
    reply_.length = 0;
  } else if (parser_->chunked()) {
    reply_.chunked = true;
  } else if (const auto length = parser_->content_length()) {
    reply_.hasLength = true;
    reply_.length = *length;
  }
  return Status::Whole;
}

void writeReplyHead(const Reply& reply, bool close, std::string& out) {
  out += "HTTP/1.1 ";
  out += std::to_string(reply.status);
  out += ' ';
  out += reply.reason;
  out += "\r\n";
  for (const auto& [name, value] : reply.fields) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
}

}  // namespace door

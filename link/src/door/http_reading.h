// Where the front door reads HTTP: every request head and body from a client and every reply
// head from the server behind is read by one maintained parser (Boost.Beast's basic_parser),
// never by hand. Where that parser is lenient about what RFC 9112 says a server must reject,
// the checks below look at what it parsed (each field's name and value as it hands them
// over, and where in the input it found them), never at the raw bytes a second time:
//  - whitespace between a field name and its colon, a field name or request line it refuses,
//    bare CR and NUL in a value: refused by the parser itself; a tab or DEL inside a value
//    and a target beyond ASCII (the server behind refuses them): refused here;
//  - a Content-Length that is repeated (even with the same value) or not one decimal number,
//    or that comes with Transfer-Encoding: refused here (the parser takes "5, 5", repeated
//    equal fields, and a length after a coding other than chunked);
//  - obsolete line folding: refused here (the parser joins folded lines): a value that does
//    not lie in the input right after its name's colon and blanks was folded;
//  - a Transfer-Encoding other than chunked alone: 400 when chunked is not last, 501 else;
//  - a second Host field, a version other than 1.0 and 1.1, a target not of the origin form
//    ("/..."), a method the API does not know, more fields or a longer head or body than
//    the server behind takes.
// What the server then sees is written by the gate from the parsed request (writeRequestHead):
// one canonical form, the body as a length and exactly the bytes parsed, so the two can never
// read one request two ways.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace door {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A request as the gate's parser read it.
struct Request {
  std::string method;
  std::string target;
  int version = 11;           // 10 or 11
  Fields fields;              // as received, in order, less those only between client and gate
  std::string body;           // whole (chunks joined)
  bool closes = false;        // the client does not keep its connection (Connection: close, HTTP/1.0)
  bool expectsContinue = false;
  bool bodyFramed = false;    // it came with a Content-Length or Transfer-Encoding
};

// A refusal: the status the client is answered with and why (for the log).
struct Refusal {
  int status = 0;   // 0: none
  std::string why;
};

class RequestReader {
public:
  struct Limits {
    size_t maxHead = 16384;
    size_t maxBody = 65536;
    size_t maxFields = 56;
  };
  explicit RequestReader(Limits limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  enum class Status { More, Whole, Refused };
  // Reads what it can of `bytes` (the connection's bytes not yet read, from the start of
  // this request) and says how many it has read in `used`; bytes it has not read are
  // offered again with those that come after them. Empty lines (CRLF or a bare LF) before
  // the request line are read and passed over, as RFC 9112 lets a server do.
  Status put(std::string_view bytes, size_t& used);
  // Whether the head is read whole (its body may still come).
  bool headRead() const;
  // The request once it is whole (or its head once headRead()).
  const Request& request() const { return request_; }
  Request& request() { return request_; }
  const Refusal& refusal() const { return refusal_; }

private:
  class Parser;
  Limits limits_;
  std::unique_ptr<Parser> parser_;
  Request request_;
  Refusal refusal_;
  bool started_ = false;
  size_t headBytes_ = 0;   // of the head read so far (empty lines before it not counted)
};

// The head the server behind is sent for `request`: its request line, `gateFields` (the
// gate's own, each ending with CRLF), the client's fields as "Name: value", and the body's
// length when it has one (never a transfer coding); `close` asks the server to close once
// it has answered.
std::string writeRequestHead(const Request& request, std::string_view gateFields, bool close);

// A reply head from the server behind as the gate's parser read it.
struct Reply {
  int status = 0;
  std::string reason;
  Fields fields;                        // as received, less Connection and Keep-Alive
  bool hasLength = false;
  uint64_t length = 0;                  // the body's, when hasLength
  bool chunked = false;
};

class ReplyReader {
public:
  // `bodiless`: the reply is to a HEAD request (its length is no body).
  explicit ReplyReader(size_t maxHead, bool bodiless = false);
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;
  enum class Status { More, Whole, Refused };
  // As RequestReader::put, up to the end of the head (`used` then ends there).
  Status put(std::string_view bytes, size_t& used);
  const Reply& reply() const { return reply_; }
  const Refusal& refusal() const { return refusal_; }

private:
  class Parser;
  std::unique_ptr<Parser> parser_;
  Reply reply_;
  Refusal refusal_;
};

// The reply head the gate writes for its client: the status line, the server's fields, and
// "Connection: close" when `close`.
void writeReplyHead(const Reply& reply, bool close, std::string& out);

}  // namespace door

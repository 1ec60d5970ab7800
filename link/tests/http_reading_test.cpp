// The front door's reading of HTTP: what it takes, what it refuses with which status, and the
// head it writes for the server behind, whichever way the bytes are split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "door/http_reading.h"

namespace {

using door::ReplyReader;
using door::RequestReader;

struct Read {
  RequestReader::Status status = RequestReader::Status::More;
  int refusal = 0;
  door::Request request;
  std::string left;   // bytes after the request
};

// Reads `bytes` handed over `piece` bytes at a time (0: all at once), as the gate does:
// bytes not read are offered again with the next ones.
Read readRequest(const std::string& bytes, size_t piece = 0) {
  RequestReader reader(RequestReader::Limits{});
  std::string pending;
  Read out;
  size_t at = 0;
  do {
    const size_t take = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - at);
    pending.append(bytes, at, take);
    at += take;
    size_t used = 0;
    out.status = reader.put(pending, used);
    pending.erase(0, used);
  } while (out.status == RequestReader::Status::More && at < bytes.size());
  out.refusal = reader.refusal().status;
  out.request = reader.request();
  out.left = pending + bytes.substr(at);
  return out;
}

// Requests the door refuses, with the status it answers; the same whole or a byte at a time.
TEST(HttpReading, RefusesWhatAServerMustRejectWholeOrInPieces) {
  const struct {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"whitespace before a colon", "GET / HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello", 400},
      {"a tab before a colon", "GET / HTTP/1.1\r\nHost\t: x\r\n\r\n", 400},
      {"repeated Content-Length, same value", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", 400},
      {"Content-Length as a list", "POST / HTTP/1.1\r\nContent-Length: 1, 1\r\n\r\nx", 400},
      {"Content-Length not a number", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\nx", 400},
      {"Content-Length in hex", "POST / HTTP/1.1\r\nContent-Length: 0x1\r\n\r\nx", 400},
      {"Content-Length empty", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400},
      {"Content-Length with chunked", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked with Content-Length", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", 400},
      {"Content-Length after another coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"chunked not last", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
      {"chunked twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"a coding besides chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"obsolete line folding", "GET / HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n", 400},
      {"folding after an empty first line", "POST / HTTP/1.1\r\nContent-Length:\r\n 5\r\n\r\nhello", 400},
      {"a field starting with a blank", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", 400},
      {"bare CR in a value", "GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n", 400},
      {"bare CR ending a line", "GET / HTTP/1.1\rHost: x\r\n\r\n", 400},
      {"a tab inside a value", "GET / HTTP/1.1\r\nX-A: a\tb\r\n\r\n", 400},
      {"DEL in a value", "GET / HTTP/1.1\r\nX-A: a\x7f b\r\n\r\n", 400},
      {"a byte beyond ASCII in the target", "GET /a\x80 HTTP/1.1\r\n\r\n", 400},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 30), 400},
      {"NUL in the target", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), 400},
      {"a space in the target", "GET /a b HTTP/1.1\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", 400},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", 400},
      {"an absolute target", "GET http://x/ HTTP/1.1\r\n\r\n", 400},
      {"an unknown method", "BREW / HTTP/1.1\r\n\r\n", 501},
      {"a lower-case method", "get / HTTP/1.1\r\n\r\n", 501},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"an expectation not known", "GET / HTTP/1.1\r\nExpect: teapot\r\n\r\n", 417},
      {"a field name with a slash", "GET / HTTP/1.1\r\nX/A: 1\r\n\r\n", 400},
      {"an empty field name", "GET / HTTP/1.1\r\n: 1\r\n\r\n", 400},
      {"a bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", 400},
      {"a body over 64 KB", "POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", 413},
      {"a head over 16 KB", "GET / HTTP/1.1\r\nX-A: " + std::string(17000, 'a') + "\r\n\r\n", 431},
      // The head counts whole: a request line and fields each within the limit are not
      // (the parser, given them in one piece, weighed them apart).
      {"a head of 16,385 bytes", [] {
         const std::string line = "GET /" + std::string(8000, 't') + " HTTP/1.1\r\n";
         return line + "X-A: " + std::string(16384 - line.size() - 9 + 1, 'a') + "\r\n\r\n";
       }(), 431},
      {"more fields than the server takes", [] {
         std::string r = "GET / HTTP/1.1\r\n";
         for (int i = 0; i < 60; ++i) r += "X-" + std::to_string(i) + ": 1\r\n";
         return r + "\r\n";
       }(), 431},
  };
  for (const auto& c : cases) {
    for (const size_t piece : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (piece ? ", a byte at a time" : ", whole"));
      const Read read = readRequest(c.bytes, piece);
      EXPECT_EQ(read.status, RequestReader::Status::Refused);
      EXPECT_EQ(read.refusal, c.status);
    }
  }
  // Lines ended by a bare LF: refused once the parser sees a head's end in them; sent in
  // pieces, where it never does, never taken either (the head time-out ends them).
  const std::string bareLf = "GET / HTTP/1.1\nHost: x\n\n";
  EXPECT_EQ(readRequest(bareLf).status, RequestReader::Status::Refused);
  EXPECT_NE(readRequest(bareLf, 1).status, RequestReader::Status::Whole);
  // A head of exactly the limit is taken, whole or in pieces.
  const std::string line = "GET /" + std::string(8000, 't') + " HTTP/1.1\r\n";
  const std::string atLimit = line + "X-A: " + std::string(16384 - line.size() - 9, 'a') + "\r\n\r\n";
  ASSERT_EQ(atLimit.size(), 16384u);
  EXPECT_EQ(readRequest(atLimit).status, RequestReader::Status::Whole);
  EXPECT_EQ(readRequest(atLimit, 1000).status, RequestReader::Status::Whole);
}

// What is taken, and the head the server behind gets for it: one form whatever the spelling,
// the framing fields replaced by the body's length, the client's say over its connection and
// the gate's own fields left out, exactly the body parsed.
TEST(HttpReading, WritesOneFormForTheServerBehind) {
  const struct {
    const char* name;
    std::string bytes;
    std::string head;   // as written with "G: 1\r\n" as the gate's fields, not closing
    std::string body;
    std::string left;
    bool closes;
  } cases[] = {
      {"plain GET", "GET /a?b=c HTTP/1.1\r\nHost: x\r\n\r\n", "GET /a?b=c HTTP/1.1\r\nG: 1\r\nHost: x\r\n\r\n", "", "", false},
      {"blanks around values, case kept", "GET / HTTP/1.1\r\nhOsT:x \r\nX-A: \t1  2\t\r\n\r\n",
       "GET / HTTP/1.1\r\nG: 1\r\nhOsT: x\r\nX-A: 1  2\r\n\r\n", "", "", false},
      {"empty lines before the request", "\r\n\n\r\nGET / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nG: 1\r\n\r\n", "", "", false},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\nG: 1\r\n\r\n", "", "", true},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET / HTTP/1.0\r\nG: 1\r\n\r\n", "", "", false},
      {"Connection: close and the fields it names", "GET / HTTP/1.1\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\nX-End: 2\r\n\r\n",
       "GET / HTTP/1.1\r\nG: 1\r\nX-End: 2\r\n\r\n", "", "", true},
      {"the gate's own fields from a client", "GET / HTTP/1.1\r\nKestrova-Exchange: 7\r\nkestrova-read-attempt: 9\r\n\r\n",
       "GET / HTTP/1.1\r\nG: 1\r\n\r\n", "", "", false},
      {"a body by its length", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       "POST /p HTTP/1.1\r\nG: 1\r\nContent-Length: 5\r\n\r\n", "hello", "", false},
      {"a body on a GET", "GET /g HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET",
       "GET /g HTTP/1.1\r\nG: 1\r\nContent-Length: 3\r\n\r\n", "abc", "GET", false},
      {"a zero length", "POST /z HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "POST /z HTTP/1.1\r\nG: 1\r\nContent-Length: 0\r\n\r\n",
       "", "", false},
      {"chunks joined", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\nNEXT",
       "POST /c HTTP/1.1\r\nG: 1\r\nContent-Length: 5\r\n\r\n", "abcde", "NEXT", false},
      {"Expect: 100-continue", "PUT /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
       "PUT /e HTTP/1.1\r\nG: 1\r\nContent-Length: 2\r\n\r\n", "ok", "", false},
      {"pipelined requests", "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n", "GET /1 HTTP/1.1\r\nG: 1\r\n\r\n", "",
       "GET /2 HTTP/1.1\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    for (const size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Read read = readRequest(c.bytes, piece);
      ASSERT_EQ(read.status, RequestReader::Status::Whole) << read.refusal;
      EXPECT_EQ(door::writeRequestHead(read.request, "G: 1\r\n", false), c.head);
      EXPECT_EQ(read.request.body, c.body);
      EXPECT_EQ(read.left, c.left);
      EXPECT_EQ(read.request.closes, c.closes);
    }
  }
  // Asked to close, the server is told so first.
  const Read plain = readRequest("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(door::writeRequestHead(plain.request, "", true), "GET / HTTP/1.1\r\nConnection: close\r\nHost: x\r\n\r\n");
}

// An Expect: 100-continue is known once the head is read, before its body comes.
TEST(HttpReading, AnExpectationIsKnownWithTheHead) {
  RequestReader reader(RequestReader::Limits{});
  const std::string head = "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  size_t used = 0;
  EXPECT_EQ(reader.put(head, used), RequestReader::Status::More);
  EXPECT_EQ(used, head.size());
  EXPECT_TRUE(reader.headRead());
  EXPECT_TRUE(reader.request().expectsContinue);
  EXPECT_EQ(reader.put("body", used), RequestReader::Status::Whole);
  EXPECT_EQ(reader.request().body, "body");
}

// Reply heads from the server behind: their length, and the head the gate writes for its
// client (the server's say over the connection left out); faulty framing refused.
TEST(HttpReading, ReadsReplyHeads) {
  const struct {
    const char* name;
    std::string bytes;
    bool head;        // a reply to HEAD
    ReplyReader::Status status;
    bool hasLength;
    uint64_t length;
    std::string written;   // with the closing field
  } cases[] = {
      {"a length", "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", false,
       ReplyReader::Status::Whole, true, 3, "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"},
      {"no length", "HTTP/1.1 404 Not Found\r\n\r\n", false, ReplyReader::Status::Whole, false, 0,
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n"},
      {"to HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", true, ReplyReader::Status::Whole, true, 0,
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", false, ReplyReader::Status::Whole, true, 0,
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, ReplyReader::Status::Whole, false, 0,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", false,
       ReplyReader::Status::Refused, false, 0, ""},
      {"a length and chunked", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       ReplyReader::Status::Refused, false, 0, ""},
      {"an interim reply", "HTTP/1.1 100 Continue\r\n\r\n", false, ReplyReader::Status::Refused, false, 0, ""},
      {"not HTTP", "SSH-2.0\r\n\r\n", false, ReplyReader::Status::Refused, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyReader reader(16384, c.head);
    // The head's bytes one at a time, as they may come.
    std::string pending;
    ReplyReader::Status status = ReplyReader::Status::More;
    size_t used = 0;
    for (size_t i = 0; i < c.bytes.size() && status == ReplyReader::Status::More; ++i) {
      pending += c.bytes[i];
      status = reader.put(pending, used);
      pending.erase(0, used);
    }
    ASSERT_EQ(status, c.status) << reader.refusal().why;
    if (status != ReplyReader::Status::Whole) continue;
    EXPECT_EQ(reader.reply().hasLength, c.hasLength);
    EXPECT_EQ(reader.reply().length, c.length);
    std::string written;
    door::writeReplyHead(reader.reply(), true, written);
    EXPECT_EQ(written, c.written);
  }
}

}  // namespace

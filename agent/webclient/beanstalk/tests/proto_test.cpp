// The protocol layer against a scripted peer: exact command bytes, the mapping of reply
// words, replies that arrive in pieces or malformed, tube names, connection failures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agent/webclient/beanstalk/proto.h"
#include "scripted_server.h"

namespace {

using queue_test::ScriptedServer;
using queue_test::Step;

// Connects to the scripted server's loopback port with a 2 s time-out; the callers require a
// handle of at least 0 before going on.
int connectTo(const ScriptedServer& server) {
  return proto_connect("127.0.0.1", static_cast<unsigned>(server.port()), 2.0f);
}

// Each case gets its own server, which reads exactly the command's length before sending the reply
// chunks, so the recorded bytes show both that the command was exact and that nothing followed it.
TEST(Proto, CommandBytesAndReplyWords) {
  using Call = std::function<int64_t(int)>;
  const Call use = [](int h) { return proto_use(h, "ovrad"); };
  const Call ignore = [](int h) { return proto_ignore(h, "ovrad"); };
  const Call put = [](int h) { return proto_put(h, 0, 0, 60, "hello", 5); };
  const Call release = [](int h) { return proto_release(h, 7, 1, 2); };
  // Reserve and stats-tube are wrapped so that whatever they hand back is freed and only the
  // status is compared.
  const Call reserve = [](int h) {
    ProtoJob* job = nullptr;
    const int status = proto_reserve_with_timeout(h, 0, &job);
    proto_free_job(job);
    return status;
  };
  const Call statsTube = [](int h) {
    char* text = nullptr;
    const int status = proto_stats_tube(h, "nope", &text);
    std::free(text);
    return status;
  };
  // Each case holds the reply as chunks sent 30 ms apart and what the call must return: a status
  // or, for put, the job id. A reply of one empty chunk stands for a peer that sends nothing and
  // closes.
  const struct {
    std::string name;
    Call call;
    std::string command;
    std::vector<std::string> reply;
    int64_t status;
  } cases[] = {
      {"use", use, "use ovrad\r\n", {"USING ovrad\r\n"}, PROTO_OK},
      {"use, line in two pieces", use, "use ovrad\r\n", {"USI", "NG ovrad\r\n"}, PROTO_OK},
      {"use, CR and LF apart", use, "use ovrad\r\n", {"USING ovrad\r", "\n"}, PROTO_OK},
      {"use, general error", use, "use ovrad\r\n", {"INTERNAL_ERROR\r\n"}, PROTO_FAIL},
      {"watch", [](int h) { return proto_watch(h, "a-b"); }, "watch a-b\r\n", {"WATCHING 2\r\n"}, PROTO_OK},
      {"ignore", ignore, "ignore ovrad\r\n", {"WATCHING 1\r\n"}, PROTO_OK},
      {"ignore the last tube", ignore, "ignore ovrad\r\n", {"NOT_IGNORED\r\n"}, PROTO_FAIL},
      {"put inserted", put, "put 0 0 60 5\r\nhello\r\n", {"INSERTED 42\r\n"}, 42},
      {"put buried", put, "put 0 0 60 5\r\nhello\r\n", {"BURIED 43\r\n"}, 43},
      {"put large id", put, "put 0 0 60 5\r\nhello\r\n", {"INSERTED 8589934592\r\n"}, 8589934592LL},
      {"put expected CRLF", put, "put 0 0 60 5\r\nhello\r\n", {"EXPECTED_CRLF\r\n"}, PROTO_EXPECTED_CRLF},
      {"put too big", put, "put 0 0 60 5\r\nhello\r\n", {"JOB_TOO_BIG\r\n"}, PROTO_JOB_TOO_BIG},
      {"put draining", put, "put 0 0 60 5\r\nhello\r\n", {"DRAINING\r\n"}, PROTO_DRAINING},
      {"put empty body", [](int h) { return proto_put(h, 4294967295u, 1, 2, "", 0); },
       "put 4294967295 1 2 0\r\n\r\n", {"INSERTED 1\r\n"}, 1},
      {"delete", [](int h) { return proto_delete(h, 7); }, "delete 7\r\n", {"DELETED\r\n"}, PROTO_OK},
      {"delete unknown", [](int h) { return proto_delete(h, 9000000000LL); }, "delete 9000000000\r\n",
       {"NOT_FOUND\r\n"}, PROTO_NOT_FOUND},
      {"release", release, "release 7 1 2\r\n", {"RELEASED\r\n"}, PROTO_OK},
      {"release buried", release, "release 7 1 2\r\n", {"BURIED\r\n"}, PROTO_BURIED},
      {"release unknown", release, "release 7 1 2\r\n", {"NOT_FOUND\r\n"}, PROTO_NOT_FOUND},
      {"bury", [](int h) { return proto_bury(h, 7, 5); }, "bury 7 5\r\n", {"BURIED\r\n"}, PROTO_OK},
      {"touch", [](int h) { return proto_touch(h, 7); }, "touch 7\r\n", {"TOUCHED\r\n"}, PROTO_OK},
      {"kick", [](int h) { return proto_kick(h, 10); }, "kick 10\r\n", {"KICKED 3\r\n"}, PROTO_OK},
      {"reserve timed out", reserve, "reserve-with-timeout 0\r\n", {"TIMED_OUT\r\n"}, PROTO_TIMED_OUT},
      {"reserve deadline", reserve, "reserve-with-timeout 0\r\n", {"DEADLINE_SOON\r\n"}, PROTO_DEADLINE_SOON},
      {"stats of an unknown tube", statsTube, "stats-tube nope\r\n", {"NOT_FOUND\r\n"}, PROTO_FAIL},
      {"peer closes", use, "use ovrad\r\n", {""}, PROTO_FAIL},
  };
  for (const auto& c : cases) {
    // The server waits for exactly as many bytes as the expected command holds; a shorter command
    // delays the reply by the server's 3 s read time-out and then fails the byte comparison.
    Step step{c.command.size(), c.reply};
    // Only the empty reply closes the connection after the step, so the call meets end of stream
    // and must map it to PROTO_FAIL.
    step.close_after = c.reply == std::vector<std::string>{""};
    ScriptedServer server({step});
    const int handle = connectTo(server);
    ASSERT_GE(handle, 0) << c.name;
    EXPECT_EQ(c.call(handle), c.status) << c.name;
    // Disconnecting before finish matters: the server keeps recording until the client closes, and
    // would otherwise sit out its 3 s idle time-out for every case.
    proto_disconnect(handle);
    EXPECT_EQ(server.finish(), c.command) << c.name;
  }
}

// Reserve replies are "RESERVED <id> <bytes>" followed by the body and CR LF; the cases cover
// bodies split across reads, binary bodies, a 100000-byte body and several failing replies, after
// which no job may be handed out.
TEST(Proto, JobAndTextReplies) {
  const std::string big(100000, 'b');
  // Split at 5000 and 75000 bytes, so the 19-byte reply line ends in the first chunk and the body
  // spans all three.
  const std::string bigReply = "RESERVED 5 100000\r\n" + big + "\r\n";
  // "any bytes" puts CR LF and a NUL inside the body to show that the count, not a delimiter, ends
  // it; "body end unchecked" expects the two bytes after the body to be accepted even when they
  // are not CR LF.
  const struct {
    std::string name;
    std::vector<std::string> reply;
    int status;
    int64_t id;
    std::string body;
  } cases[] = {
      {"whole", {"RESERVED 9 5\r\nhello\r\n"}, PROTO_OK, 9, "hello"},
      {"in pieces", {"RESERVED 9 5\r\nhe", "llo\r", "\n"}, PROTO_OK, 9, "hello"},
      {"line in pieces", {"RESER", "VED 9 5\r", "\nhello\r\n"}, PROTO_OK, 9, "hello"},
      {"any bytes", {std::string("RESERVED 3 4\r\n\r\n\0x\r\n", 20)}, PROTO_OK, 3, std::string("\r\n\0x", 4)},
      {"body end unchecked", {"RESERVED 3 3\r\nabcXY"}, PROTO_OK, 3, "abc"},
      {"large body", {bigReply.substr(0, 5000), bigReply.substr(5000, 70000), bigReply.substr(75000)}, PROTO_OK, 5, big},
      {"count beyond the cap", {"RESERVED 1 2000000000\r\n"}, PROTO_FAIL, 0, ""},
      {"body cut short", {"RESERVED 1 10\r\nabc", ""}, PROTO_FAIL, 0, ""},
      {"line never ends", {std::string(600, 'R')}, PROTO_FAIL, 0, ""},
      {"unknown word", {"FOUND 1 1\r\nx\r\n"}, PROTO_FAIL, 0, ""},
  };
  for (const auto& c : cases) {
    // Every case sends only "reserve\r\n", which is 9 bytes.
    Step step{9, c.reply};
    // The server closes after a reply cut short (its last chunk is empty) and after the endless
    // line, so the client meets end of stream instead of waiting for bytes that never come.
    step.close_after = c.reply.back().empty() || c.name == "line never ends";
    ScriptedServer server({step});
    const int handle = connectTo(server);
    ASSERT_GE(handle, 0) << c.name;
    ProtoJob* job = nullptr;
    EXPECT_EQ(proto_reserve(handle, &job), c.status) << c.name;
    // On success the job carries the id and exactly the body's bytes; on any failure the
    // out-pointer stays null.
    if (c.status == PROTO_OK) {
      ASSERT_NE(job, nullptr) << c.name;
      EXPECT_EQ(job->id, c.id) << c.name;
      EXPECT_EQ(std::string(job->data, job->size), c.body) << c.name;
    } else {
      EXPECT_EQ(job, nullptr) << c.name;
    }
    // Freed on both paths, since the failure cases expect null here.
    proto_free_job(job);
    proto_disconnect(handle);
    EXPECT_EQ(server.finish(), "reserve\r\n") << c.name;
  }

  // A job of 0 bytes has no data, and its closing CR LF does not disturb the next reply.
  {
    // "peek-ready\r\n" is 12 bytes and "use x\r\n" is 7; the CR LF after the empty body arrives 30
    // ms later in its own chunk, and the use after it only succeeds if that CR LF was consumed as
    // part of the peek's reply.
    ScriptedServer server({{12, {"FOUND 4 0\r\n", "\r\n"}}, {7, {"USING x\r\n"}}});
    const int handle = connectTo(server);
    ProtoJob* job = nullptr;
    ASSERT_EQ(proto_peek_ready(handle, &job), PROTO_OK);
    EXPECT_EQ(job->id, 4);
    // A zero-byte job has a null data pointer and size 0, not an empty allocation.
    EXPECT_EQ(job->data, nullptr);
    EXPECT_EQ(job->size, 0u);
    proto_free_job(job);
    EXPECT_EQ(proto_use(handle, "x"), PROTO_OK);
    proto_disconnect(handle);
    EXPECT_EQ(server.finish(), "peek-ready\r\nuse x\r\n");
  }

  // Texts: the YAML of an OK reply, the tube name of list-tube-used.
  {
    const std::string yaml = "---\nname: x\ncurrent-jobs-ready: 3\n";
    // The step sizes are the command lengths: "stats-job 12345\r\n" is 17 bytes,
    // "list-tube-used\r\n" 16, "stats\r\n" 7; the OK count is taken from the YAML so the body
    // length always matches.
    ScriptedServer server({{17, {"OK " + std::to_string(yaml.size()) + "\r\n" + yaml + "\r\n"}},
                           {16, {"USING ovrad-alt\r\n"}},
                           {7, {"OK 0\r\n\r\n"}}});
    const int handle = connectTo(server);
    char* text = nullptr;
    ASSERT_EQ(proto_stats_job(handle, 12345, &text), PROTO_OK);
    EXPECT_EQ(std::string(text), yaml);
    std::free(text);
    text = nullptr;
    // list-tube-used hands back the bare tube name from "USING <name>", without the word or the CR
    // LF.
    ASSERT_EQ(proto_list_tube_used(handle, &text), PROTO_OK);
    EXPECT_EQ(std::string(text), "ovrad-alt");
    std::free(text);
    text = nullptr;
    EXPECT_EQ(proto_stats(handle, &text), PROTO_FAIL);   // OK without a body
    // On that failure the text pointer stays null.
    EXPECT_EQ(text, nullptr);
    proto_disconnect(handle);
    EXPECT_EQ(server.finish(), "stats-job 12345\r\nlist-tube-used\r\nstats\r\n");
  }
}

// The accepted names here are made of letters, digits and -+/;.$_() with no leading '-', from 1 up
// to 200 bytes; each rejected name must make use, watch, ignore and stats-tube fail before
// anything is sent.
TEST(Proto, TubeNamesOutsideTheGrammarNeverReachTheServer) {
  const struct {
    std::string name;
    bool valid;
  } names[] = {
      {"ovrad", true},
      {"ovrad-alt", true},
      {"Az09-+/;.$_()", true},
      {std::string(200, 't'), true},
      {"", false},
      {"-leading", false},
      {"two words", false},
      {"x\r\nput 0 0 60 1", false},
      {"tab\there", false},
      {"caf\xc3\xa9", false},
      {std::string(201, 't'), false},
  };
  for (const auto& n : names) {
    EXPECT_EQ(proto_valid_tube_name(n.name.c_str()), n.valid) << n.name;
    if (n.valid) continue;
    // With no steps the server only accepts and records until the client closes, so an empty
    // record proves no byte went out, including for the name that carries CR LF and a second
    // command.
    ScriptedServer server({});
    const int handle = connectTo(server);
    char* text = nullptr;
    EXPECT_EQ(proto_use(handle, n.name.c_str()), PROTO_FAIL) << n.name;
    EXPECT_EQ(proto_watch(handle, n.name.c_str()), PROTO_FAIL) << n.name;
    EXPECT_EQ(proto_ignore(handle, n.name.c_str()), PROTO_FAIL) << n.name;
    EXPECT_EQ(proto_stats_tube(handle, n.name.c_str(), &text), PROTO_FAIL) << n.name;
    proto_disconnect(handle);
    EXPECT_EQ(server.finish(), "") << n.name;
  }
}

// A refused connect reports PROTO_FAIL, while a connect still pending when the time-out ends
// reports PROTO_TIMED_OUT.
TEST(Proto, ConnectFailures) {
  // Nothing listens: refused at once.
  const int closedPort = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }();
  EXPECT_EQ(proto_connect("127.0.0.1", closedPort, 2.0f), PROTO_FAIL);

  // A listener whose queue is full drops new attempts: the wait ends at the time-out.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Backlog 0 keeps the accept queue as short as the system allows, and nothing ever accepts from
  // it.
  ASSERT_EQ(::listen(listener, 0), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking so the four fillers neither wait for acceptance nor block the test once the
    // queue is full.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  ::usleep(100000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(proto_connect("127.0.0.1", ntohs(addr.sin_port), 0.3f), PROTO_TIMED_OUT);
  const auto took = std::chrono::steady_clock::now() - start;
  // The wait must last the 0.3 s time-out, with 10 ms slack for timer rounding, and end well under
  // 2 s.
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  // Below one millisecond nothing that does not complete at once can connect.
  EXPECT_EQ(proto_connect("127.0.0.1", ntohs(addr.sin_port), 0.0005f), PROTO_TIMED_OUT);
  for (int fd : fillers) ::close(fd);
  ::close(listener);

  sockaddr_in resolved{};
  // Resolving a numeric address fills the sockaddr_in in network byte order and returns 0.
  EXPECT_EQ(proto_resolve("127.0.0.1", 11300, &resolved), 0);
  EXPECT_EQ(ntohs(resolved.sin_port), 11300);
  EXPECT_EQ(ntohl(resolved.sin_addr.s_addr), INADDR_LOOPBACK);
}

// A hook that waits for the socket to be ready, as an event loop would.
std::vector<std::pair<int, int>> hookCalls;
// Records each call, then polls the socket for up to 1 s: mode 1 waits to read, any other mode
// waits to write.
void recordHook(int mode, int handle) {
  hookCalls.emplace_back(mode, handle);
  pollfd p{handle, static_cast<short>(mode == 1 ? POLLIN : POLLOUT), 0};
  ::poll(&p, 1, 1000);
}

TEST(Proto, TextsVersionAndPollHook) {
  EXPECT_STREQ(proto_status_text(PROTO_OK), "Success");
  EXPECT_STREQ(proto_status_text(-1), "Operation failed");
  EXPECT_STREQ(proto_status_text(-5), "Timed out");
  EXPECT_STREQ(proto_status_text(3), "Job too big");
  EXPECT_STREQ(proto_status_text(-9), "Not ignored");
  // Codes outside the table, such as -11 and 10, give a null pointer rather than a text.
  EXPECT_EQ(proto_status_text(-11), nullptr);
  EXPECT_EQ(proto_status_text(10), nullptr);
  int major = 0, minor = 0, patch = -1;
  proto_version(&major, &minor, &patch);
  EXPECT_EQ(major * 100 + minor * 10 + patch, 120);
  EXPECT_EQ(proto_socket_startup(), 0);
  EXPECT_EQ(proto_socket_cleanup(), 0);

  // A non-blocking socket with the hook set: receives that would block are repeated.
  ScriptedServer server({{7, {"USI", "NG x\r\n"}, 100}});
  const int handle = connectTo(server);
  ::fcntl(handle, F_SETFL, ::fcntl(handle, F_GETFL) | O_NONBLOCK);
  // The record is global, so it is cleared before the call it observes.
  hookCalls.clear();
  // The server's 100 ms gap between "USI" and "NG x\r\n" makes the non-blocking receive find no
  // data at least once, so the hook is called to wait for reading.
  proto_set_poll_hook(recordHook);
  EXPECT_EQ(proto_use(handle, "x"), PROTO_OK);
  // Reset before the assertions, so an ASSERT that returns early cannot leave the hook installed
  // for later tests.
  proto_reset_poll_hook();
  ASSERT_GE(hookCalls.size(), 2u);
  // The first wait is for writing, mode 2, before the command goes out; every later one is for
  // reading.
  EXPECT_EQ(hookCalls.front(), std::make_pair(2, handle));
  for (size_t i = 1; i < hookCalls.size(); ++i) EXPECT_EQ(hookCalls[i], std::make_pair(1, handle));
  proto_disconnect(handle);
  EXPECT_EQ(server.finish(), "use x\r\n");
}

}  // namespace

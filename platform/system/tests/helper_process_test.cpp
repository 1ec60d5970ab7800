// The helper process as this process's own user: one request, one reply, each bounded in
// size and time; a helper that stalls, sends too much or ends is ended and said so; it
// starts with nothing of this process but its socket (descriptors, environment, folder).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "kestrova_testing/install_tree.h"
#include "ovrasystem/helper_process.h"

namespace {

using ovrasystem::HelperProcess;
using ovrasystem::Message;

std::string probe() { return kestrova_testing::real_exe_dir() + "/ovrasystem_helper_probe"; }

TEST(HelperProcess, AnswersRequestAfterRequest) {
  std::string why;
  auto helper = HelperProcess::start(probe(), nullptr, why);
  ASSERT_TRUE(helper) << why;
  const Message request{"echo", "", std::string("\0\1\2", 3), std::string(3u << 20, 'a')};
  for (int i = 0; i < 3; ++i) {
    Message reply;
    ASSERT_TRUE(helper->exchange(request, reply, 8u << 20, 10000, why)) << why;
    EXPECT_EQ(reply, request);
  }
}

TEST(HelperProcess, StartsWithNothingOfItsParentButItsSocket) {
  std::string why;
  // A descriptor this process holds open without close-on-exec.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  setenv("KESTROVA_SECRET_SETTING", "planted", 1);
  ASSERT_EQ(chdir("/tmp"), 0);
  auto helper = HelperProcess::start(probe(), nullptr, why);
  unsetenv("KESTROVA_SECRET_SETTING");
  ASSERT_TRUE(helper) << why;
  Message reply;
  ASSERT_TRUE(helper->exchange({"fds"}, reply, 4096, 10000, why)) << why;
  std::sort(reply.begin(), reply.end());
  EXPECT_EQ(reply, (Message{"0", "1", "2", "3"}));
  ASSERT_TRUE(helper->exchange({"env"}, reply, 4096, 10000, why)) << why;
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply[0], "PATH=/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(reply[1].rfind("HOME=/", 0), 0u);
  EXPECT_EQ(reply[2], "LANG=C.UTF-8");
  ASSERT_TRUE(helper->exchange({"cwd"}, reply, 4096, 10000, why)) << why;
  EXPECT_EQ(reply, Message{"/"});
  ASSERT_TRUE(helper->exchange({"ids"}, reply, 4096, 10000, why)) << why;
  ASSERT_EQ(reply.size(), 4u);
  EXPECT_EQ(reply[3], "1") << "no privilege to gain through exec";
  close(pair[0]);
  close(pair[1]);
}

TEST(HelperProcess, AHelperThatStallsSendsTooMuchOrEndsIsEnded) {
  const struct {
    const char* what;
    Message request;
    const char* says;
  } cases[] = {
      {"stalls", {"sleep", "20000"}, "no answer in time"},
      {"sends too much", {"big", std::to_string(2u << 20)}, "larger than"},
      {"ends", {"exit"}, "the helper ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    auto helper = HelperProcess::start(probe(), nullptr, why);
    ASSERT_TRUE(helper) << why;
    const pid_t pid = helper->pid();
    const auto started = std::chrono::steady_clock::now();
    Message reply;
    EXPECT_FALSE(helper->exchange(c.request, reply, 1u << 20, 1500, why));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    EXPECT_FALSE(helper->alive());
    EXPECT_NE(kill(pid, 0), 0) << "the helper was ended and reaped";
    EXPECT_FALSE(helper->exchange({"echo"}, reply, 1024, 1000, why));
  }
}

// Only the helper's loop, which read the request's id, can answer it: bytes written into
// the socket by anything else, before or after the reply, end the helper rather than being
// taken for a reply or answering the next request.
TEST(HelperProcess, WhatIsSentOutOfTurnEndsTheHelper) {
  std::string why;
  auto helper = HelperProcess::start(probe(), nullptr, why);
  ASSERT_TRUE(helper) << why;
  Message reply;
  EXPECT_FALSE(helper->exchange({"forge"}, reply, 4096, 10000, why));
  EXPECT_EQ(why, "the helper answered out of turn");
  EXPECT_TRUE(reply.empty());
  EXPECT_FALSE(helper->alive());

  helper = HelperProcess::start(probe(), nullptr, why);
  ASSERT_TRUE(helper) << why;
  // The reply may or may not be followed at once by the forged one; either way no later
  // request is answered by it.
  helper->exchange({"forge-later"}, reply, 4096, 10000, why);
  const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (helper->alive() && std::chrono::steady_clock::now() < ceiling) {
    if (helper->exchange({"echo", "next"}, reply, 4096, 10000, why)) {
      EXPECT_EQ(reply, (Message{"echo", "next"}));
    }
  }
  EXPECT_FALSE(helper->alive());
  EXPECT_TRUE(why == ovrasystem::kRequestNotHandedOver || why == "the helper sent more than its reply" ||
              why == "the helper answered out of turn")
      << why;
}

TEST(HelperProcess, AOneRequestHelperEndsCleanAfterItsReply) {
  const struct {
    const char* what;
    Message request;
    bool clean;
    const char* says;
  } cases[] = {
      {"answers and ends", {"echo", "x"}, true, ""},
      {"writes into its socket before its reply", {"forge"}, false, "out of turn"},
      {"writes after its reply", {"more-after-reply"}, false, "sent more than its reply"},
      // Pieces of a message written a while after the reply, then the end: as much a
      // failure as a whole message.
      {"one byte after its reply", {"bytes-after-reply", "x"}, false, "sent more than its reply"},
      {"part of a header after its reply", {"bytes-after-reply", std::string("\1\0\0", 3)}, false,
       "sent more than its reply"},
      {"an empty message after its reply", {"bytes-after-reply", std::string(4, '\0')}, false,
       "sent more than its reply"},
      {"a header without its field after its reply",
       {"bytes-after-reply", std::string("\1\0\0\0\5\0\0\0", 8)}, false, "sent more than its reply"},
      {"ends with a failure", {"status", "5"}, false, "status 5"},
  };
  ovrasystem::StartOptions options;
  options.arguments = {"--one"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    auto helper = HelperProcess::start(probe(), nullptr, why, 30000, options);
    ASSERT_TRUE(helper) << why;
    const pid_t pid = helper->pid();
    Message reply;
    const bool clean = helper->exchange(c.request, reply, 4096, 10000, why) && helper->finish(10000, why);
    EXPECT_EQ(clean, c.clean) << why;
    if (c.clean) {
      EXPECT_EQ(reply, c.request);
    } else {
      EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
    EXPECT_FALSE(helper->alive());
    EXPECT_NE(kill(pid, 0), 0) << "the helper was ended and reaped";
  }
}

TEST(HelperProcess, AMessageBeyondItsBoundsIsRefused) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const struct {
    const char* what;
    std::vector<uint32_t> header;
    const char* says;
  } cases[] = {
      {"too many fields", {uint32_t(ovrasystem::kMaxMessageFields + 1)}, "too many parts"},
      {"fields larger than allowed", {2, 600, 600}, "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(write(pair[0], c.header.data(), c.header.size() * 4), static_cast<ssize_t>(c.header.size() * 4));
    Message message;
    std::string why;
    EXPECT_FALSE(ovrasystem::readMessage(pair[1], message, 1000, 2000, why));
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    // What is left of that message goes with it.
    char drain[4096];
    while (recv(pair[1], drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
  }
  close(pair[0]);
  close(pair[1]);
}

TEST(HelperProcess, AProgramThatCannotRunIsSaidSo) {
  std::string why;
  EXPECT_FALSE(HelperProcess::start("/nonexistent/helper", nullptr, why));
  EXPECT_NE(why.find("could not be run"), std::string::npos) << why;
}

}  // namespace

// The device query against a scripted device on 127.0.0.1: results, the exact error texts,
// the authentication modes and their single retry, and what it refuses from a device.
#include "onvif/onvifdevicequery.h"

#include "onvif/onvifclient.h"
#include "kestrova_testing/fake_onvif.h"
#include "kestrova_testing/tcp.h"

#include <gtest/gtest.h>

#include <set>

using kestrova_testing::FakeOnvifDevice;
using Op = FakeOnvifDevice::Op;
using Auth = FakeOnvifDevice::Auth;
using Behaviour = FakeOnvifDevice::Behaviour;

namespace {

class OnvifQuery : public ::testing::Test {
protected:
  void SetUp() override { onvif::setClientOptions(onvif::ClientOptions{}); }
  void TearDown() override { onvif::setClientOptions(onvif::ClientOptions{}); }
  void shortTimeout(int ms) {
    onvif::ClientOptions o;
    o.requestTimeoutMs = ms;
    onvif::setClientOptions(o);
  }
  void media2() {
    onvif::ClientOptions o;
    o.media2Path = "/onvif/media2_service";
    onvif::setClientOptions(o);
  }
};

void expectStream(const StreamInfo& s, const std::string& name, const std::string& uri, int w, int h, int enc) {
  EXPECT_EQ(s.name, name);
  EXPECT_EQ(s.uri, uri);
  EXPECT_EQ(s.width, w);
  EXPECT_EQ(s.height, h);
  EXPECT_EQ(s.encoding, enc);
}

}  // namespace

TEST_F(OnvifQuery, ListsMediaProfilesAndKeepsTalkingToTheQueriedHost) {
  FakeOnvifDevice cam;
  OnvifDeviceQuery q("127.0.0.1", cam.port(), "", "");
  ASSERT_TRUE(q.validCamera) << q.errorStr;
  EXPECT_EQ(q.errorStr, "");
  ASSERT_EQ(q.streams.size(), 2u);
  expectStream(q.streams[0], "MainStream", "rtsp://127.0.0.1:8554/main", 1920, 1080, 2);
  expectStream(q.streams[1], "SubStream", "rtsp://127.0.0.1:8554/sub", 640, 360, 0);
  // The answer named its media service on another address: only its path is used.
  const auto reqs = cam.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].op, Op::Capabilities);
  EXPECT_EQ(reqs[0].path, "/onvif/device_service");
  for (size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].path, "/onvif/media_service");
  EXPECT_NE(reqs[2].body.find("RTP-Unicast"), std::string::npos);
  EXPECT_NE(reqs[2].body.find("<Protocol>RTSP</Protocol>"), std::string::npos);
  // Without credentials nothing is sent that looks like one.
  for (const auto& r : reqs) {
    EXPECT_FALSE(r.httpAuthorization);
    EXPECT_EQ(r.nonce, "");
  }
}

TEST_F(OnvifQuery, ErrorTextsNameTheRequestTheReasonAndTheCode) {
  struct Case {
    Op op;
    Behaviour behaviour;
    std::string expected;
  } cases[] = {
      {Op::Capabilities, Behaviour::NotXml, "Error requesting capabilities. Failed to parse response from device (-7)"},
      {Op::Capabilities, Behaviour::EmptyBody, "Error requesting capabilities. No data returned from device (-6)"},
      {Op::Capabilities, Behaviour::Reset, "Error requesting capabilities. Failed to receive data from device (-8)"},
      {Op::Capabilities, Behaviour::Silence, "Error requesting capabilities. Timed out receiving data (-4)"},
      {Op::Profiles, Behaviour::NotXml, "Error requesting profiles. Failed to parse response from device (-7)"},
      {Op::Profiles, Behaviour::Fault, "profiles: Invalid credentials"},
      {Op::StreamUri, Behaviour::Silence, "Error requesting stream URLs. Timed out receiving data (-4)"},
      {Op::StreamUri, Behaviour::EmptyBody, "Error requesting stream URLs. No data returned from device (-6)"},
  };
  shortTimeout(400);
  for (const Case& c : cases) {
    FakeOnvifDevice cam;
    cam.setBehaviour(c.op, c.behaviour);
    OnvifDeviceQuery q("127.0.0.1", cam.port(), "", "");
    EXPECT_EQ(q.errorStr, c.expected);
    EXPECT_FALSE(q.validCamera);
    EXPECT_TRUE(q.streams.empty());
  }
  // Nothing listens: a connection error.
  const int closed = kestrova_testing::free_tcp_port();
  OnvifDeviceQuery q("127.0.0.1", closed, "", "");
  EXPECT_EQ(q.errorStr, "Error requesting capabilities. Connection error (-1)");
}

TEST_F(OnvifQuery, ExternalEntitiesAreNeitherFetchedNorExpanded) {
  for (Op op : {Op::Capabilities, Op::Profiles, Op::StreamUri}) {
    FakeOnvifDevice cam;
    cam.setBehaviour(op, Behaviour::ExternalEntity);
    OnvifDeviceQuery q("127.0.0.1", cam.port(), "", "");
    EXPECT_FALSE(q.validCamera);
    EXPECT_NE(q.errorStr.find("Failed to parse response from device (-7)"), std::string::npos) << q.errorStr;
    EXPECT_EQ(cam.leakFetches(), 0u);
  }
}

TEST_F(OnvifQuery, HostsThatAreNotPlainNamesAreNotLookedUpOrContacted) {
  FakeOnvifDevice cam;
  for (const std::string host : {"", "bad host", "127.0.0.1/x", "127.0.0.1:80", "-x", "a\"b", "x;y"}) {
    OnvifDeviceQuery q(host, cam.port(), "u", "p");
    EXPECT_EQ(q.errorStr, "Could not resolve hostname") << host;
    EXPECT_FALSE(q.validCamera);
  }
  EXPECT_EQ(cam.count(Op::Any), 0u);
  // A name from the hosts file resolves and is queried.
  OnvifDeviceQuery q("localhost", cam.port(), "", "");
  EXPECT_TRUE(q.validCamera) << q.errorStr;
}

TEST_F(OnvifQuery, DigestAnswersTheChallengeWithFullLengthCredentials) {
  const std::string user = "operator-with-a-rather-long-user-name";
  const std::string password = "a-password-well-beyond-thirty-one-characters";
  FakeOnvifDevice cam;
  cam.setCredentials(user, password);
  cam.setAuth(Op::Any, Auth::Digest);
  OnvifDeviceQuery good("127.0.0.1", cam.port(), user, password);
  EXPECT_TRUE(good.validCamera) << good.errorStr;
  EXPECT_EQ(good.streams.size(), 2u);
  for (const auto& r : cam.requests()) EXPECT_EQ(r.nonce, "") << "mode 0 sends no token";

  cam.clearRequests();
  OnvifDeviceQuery bad("127.0.0.1", cam.port(), user, "wrong");
  EXPECT_EQ(bad.errorStr, "capabilities: Invalid credentials");
  EXPECT_FALSE(bad.validCamera);
  // One attempt: the unauthenticated request and curl's answer to the challenge, no retry.
  EXPECT_LE(cam.count(Op::Capabilities), 2u);
  EXPECT_EQ(cam.count(Op::Any), cam.count(Op::Capabilities));
}

TEST_F(OnvifQuery, RefusedHttpAuthOnProfilesIsRetriedOnceWithAFreshTokenPerRequest) {
  FakeOnvifDevice cam;
  cam.setCredentials("admin", "secret");
  cam.setAuth(Op::Capabilities, Auth::Digest);
  cam.setAuth(Op::Profiles, Auth::WsSecurityOr401);
  cam.setAuth(Op::StreamUri, Auth::WsSecurity);
  OnvifDeviceQuery q("127.0.0.1", cam.port(), "admin", "secret");
  ASSERT_TRUE(q.validCamera) << q.errorStr;
  EXPECT_EQ(q.streams.size(), 2u);

  std::vector<FakeOnvifDevice::Request> profiles, uris;
  std::set<std::string> nonces;
  for (const auto& r : cam.requests()) {
    if (r.op == Op::Profiles) profiles.push_back(r);
    if (r.op == Op::StreamUri) uris.push_back(r);
    if (r.op == Op::Capabilities) {
      EXPECT_EQ(r.nonce, "");
    }
    if (!r.nonce.empty()) {
      EXPECT_TRUE(nonces.insert(r.nonce).second) << "nonce reused";
    }
  }
  ASSERT_GE(profiles.size(), 2u);
  EXPECT_FALSE(profiles.front().validToken);
  EXPECT_TRUE(profiles.back().validToken);
  ASSERT_EQ(uris.size(), 2u);
  for (const auto& r : uris) EXPECT_TRUE(r.validToken);
}

TEST_F(OnvifQuery, CredentialsCountOnlyWhenBothAreGiven) {
  struct Case {
    std::string user, password;
  } cases[] = {{"admin", ""}, {"", "secret"}};
  for (const Case& c : cases) {
    FakeOnvifDevice cam;
    cam.setCredentials("admin", "secret");
    cam.setAuth(Op::Profiles, Auth::WsSecurityOr401);
    OnvifDeviceQuery q("127.0.0.1", cam.port(), c.user, c.password);
    EXPECT_EQ(q.errorStr, "profiles: Invalid credentials");
    EXPECT_EQ(cam.count(Op::Profiles), 1u) << "no retry without credentials";
    for (const auto& r : cam.requests()) {
      EXPECT_FALSE(r.httpAuthorization);
      EXPECT_EQ(r.nonce, "");
    }
  }
  // A device that wants a token already on the capabilities request gets no second try.
  FakeOnvifDevice cam;
  cam.setCredentials("admin", "secret");
  cam.setAuth(Op::Capabilities, Auth::WsSecurity);
  OnvifDeviceQuery q("127.0.0.1", cam.port(), "admin", "secret");
  EXPECT_EQ(q.errorStr, "capabilities: Invalid credentials");
  EXPECT_EQ(cam.count(Op::Any), 1u);
}

TEST_F(OnvifQuery, MediaProfilesWithoutEncoderOrWithoutAnyProfile) {
  FakeOnvifDevice cam;
  cam.setProfiles({{"NoEncoder", "p0", "", 0, 0, "rtsp://127.0.0.1/p0", false},
                   {"Mpeg", "p1", "MPEG4", 704, 576, "rtsp://127.0.0.1/p1", false},
                   {"Odd", "p2", "H265", 1280, 720, "rtsp://127.0.0.1/p2", false}});
  OnvifDeviceQuery q("127.0.0.1", cam.port(), "", "");
  ASSERT_EQ(q.streams.size(), 3u);
  expectStream(q.streams[0], "NoEncoder", "rtsp://127.0.0.1/p0", 0, 0, -1);
  expectStream(q.streams[1], "Mpeg", "rtsp://127.0.0.1/p1", 704, 576, 1);
  expectStream(q.streams[2], "Odd", "rtsp://127.0.0.1/p2", 1280, 720, -1);

  FakeOnvifDevice empty;
  empty.setProfiles({});
  OnvifDeviceQuery none("127.0.0.1", empty.port(), "", "");
  EXPECT_FALSE(none.validCamera);
  EXPECT_EQ(none.errorStr, "No video stream profiles defined");
}

TEST_F(OnvifQuery, StreamAddressesThatCouldChangeAPipelineAreDropped) {
  FakeOnvifDevice cam;
  cam.setProfiles({{"Blank", "a", "H264", 1, 1, "rtsp://127.0.0.1/a b", false},
                   {"Quote", "b", "H264", 1, 1, "rtsp://127.0.0.1/\"x\"", false},
                   {"Bang", "c", "H264", 1, 1, "rtsp://127.0.0.1/a ! fakesink", false},
                   {"Pipe", "d", "H264", 1, 1, "rtsp://127.0.0.1/x!y", false},
                   {"File", "e", "H264", 1, 1, "file:///etc/passwd", false},
                   {"Fine", "f", "H264", 1, 1, "rtsp://127.0.0.1:554/Streaming/101?transport=tcp&a=1", false}});
  OnvifDeviceQuery q("127.0.0.1", cam.port(), "", "");
  ASSERT_TRUE(q.validCamera) << q.errorStr;
  ASSERT_EQ(q.streams.size(), 6u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(q.streams[i].uri, "") << q.streams[i].name;
  EXPECT_EQ(q.streams[5].uri, "rtsp://127.0.0.1:554/Streaming/101?transport=tcp&a=1");
}

TEST_F(OnvifQuery, Media2ProfilesWhenTheDeviceRecordNamesTheService) {
  media2();
  FakeOnvifDevice cam;
  cam.setProfiles2({{"Main", "m", "h265", 3840, 2160, "rtsp://127.0.0.1/m", false},
                    {"Jpeg", "j", "JPEG", 640, 480, "rtsp://127.0.0.1/j", false},
                    {"Mpeg", "g", "MPEG4", 352, 288, "rtsp://127.0.0.1/g", false},
                    {"Avc", "a", "H264", 1280, 720, "rtsp://127.0.0.1/a b", false},
                    {"Vp", "v", "VP8", 320, 240, "rtsp://127.0.0.1/v", false}});
  OnvifDeviceQuery q("127.0.0.1", cam.port(), "", "");
  ASSERT_TRUE(q.validCamera) << q.errorStr;
  ASSERT_EQ(q.streams.size(), 5u);
  expectStream(q.streams[0], "Main", "rtsp://127.0.0.1/m", 3840, 2160, 3);
  expectStream(q.streams[1], "Jpeg", "rtsp://127.0.0.1/j", 640, 480, 0);
  expectStream(q.streams[2], "Mpeg", "rtsp://127.0.0.1/g", 352, 288, 1);
  expectStream(q.streams[3], "Avc", "", 1280, 720, 2);
  expectStream(q.streams[4], "Vp", "rtsp://127.0.0.1/v", 320, 240, -1);
  EXPECT_EQ(cam.count(Op::Profiles), 0u);
  for (const auto& r : cam.requests()) {
    if (r.op != Op::Capabilities) {
      EXPECT_EQ(r.path, "/onvif/media2_service");
    }
  }

  // A failed single stream request leaves that profile without address.
  FakeOnvifDevice reset;
  reset.setProfiles2({{"Main", "m", "H264", 1, 1, "rtsp://127.0.0.1/m", false}});
  reset.setBehaviour(Op::StreamUri2, Behaviour::Reset);
  OnvifDeviceQuery r("127.0.0.1", reset.port(), "", "");
  ASSERT_EQ(r.streams.size(), 1u);
  EXPECT_TRUE(r.validCamera);
  EXPECT_EQ(r.streams[0].uri, "");

  // No Media2 profile: invalid, without an error text.
  FakeOnvifDevice empty;
  OnvifDeviceQuery e("127.0.0.1", empty.port(), "", "");
  EXPECT_FALSE(e.validCamera);
  EXPECT_EQ(e.errorStr, "");

  // Refused on the Media2 profiles: the request name is profilesv2, after one retry.
  FakeOnvifDevice refusing;
  refusing.setCredentials("admin", "secret");
  refusing.setAuth(Op::Profiles2, Auth::WsSecurityOr401);
  OnvifDeviceQuery f("127.0.0.1", refusing.port(), "admin", "wrong");
  EXPECT_EQ(f.errorStr, "profilesv2: Invalid credentials");
}

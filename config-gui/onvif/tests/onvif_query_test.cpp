// The device query against a scripted device on 127.0.0.1: results, the exact error texts,
// the authentication modes and their single retry, what it refuses from a device, and the
// bounds a device cannot stretch (time, answer size, number of profiles).
#include "onvif/onvifdevicequery.h"

#include "onvif/onvifclient.h"
#include "kestrova_testing/fake_onvif.h"
#include "kestrova_testing/tcp.h"

#include <gtest/gtest.h>

#include <chrono>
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
  void shortTimeout(int ms, int queryMs = onvif::kQueryTimeoutMs) {
    onvif::ClientOptions o;
    o.requestTimeoutMs = ms;
    o.queryTimeoutMs = queryMs;
    onvif::setClientOptions(o);
  }
};

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::vector<FakeOnvifDevice::Profile> manyProfiles(size_t n, const std::string& encoding = "H264") {
  std::vector<FakeOnvifDevice::Profile> out;
  for (size_t i = 0; i < n; ++i) {
    const std::string t = "p" + std::to_string(i);
    out.push_back({t, t, encoding, 640, 360, "rtsp://127.0.0.1/" + t, false});
  }
  return out;
}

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
  // The answers named the services on another address: only their paths are used. A
  // device whose service list names no Media2 is asked through Media.
  const auto reqs = cam.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].op, Op::Capabilities);
  EXPECT_EQ(reqs[0].path, "/onvif/device_service");
  EXPECT_EQ(reqs[1].op, Op::Services);
  EXPECT_EQ(reqs[1].path, "/onvif/device_service");
  for (size_t i = 2; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].path, "/onvif/media_service");
  EXPECT_EQ(reqs[2].op, Op::Profiles);
  EXPECT_NE(reqs[3].body.find("RTP-Unicast"), std::string::npos);
  EXPECT_NE(reqs[3].body.find("<Protocol>RTSP</Protocol>"), std::string::npos);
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
  for (Op op : {Op::Capabilities, Op::Services, Op::Profiles, Op::StreamUri}) {
    FakeOnvifDevice cam;
    cam.setBehaviour(op, Behaviour::ExternalEntity);
    if (op == Op::Services) {
      // An unreadable service list is no reason to fail: the Media path is taken.
      OnvifDeviceQuery q("127.0.0.1", cam.port(), "", "");
      EXPECT_TRUE(q.validCamera) << q.errorStr;
      EXPECT_EQ(cam.count(Op::Profiles), 1u);
      EXPECT_EQ(cam.leakFetches(), 0u);
      continue;
    }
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
                   {"Csi", "g", "H264", 1, 1, "rtsp://127.0.0.1/a\xc2\x9b" "2Jb", false},
                   {"Fine", "f", "H264", 1, 1, "rtsp://127.0.0.1:554/Streaming/101?transport=tcp&a=1", false}});
  OnvifDeviceQuery q("127.0.0.1", cam.port(), "", "");
  ASSERT_TRUE(q.validCamera) << q.errorStr;
  ASSERT_EQ(q.streams.size(), 7u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(q.streams[i].uri, "") << q.streams[i].name;
  EXPECT_EQ(q.streams[6].uri, "rtsp://127.0.0.1:554/Streaming/101?transport=tcp&a=1");
}

TEST_F(OnvifQuery, Media2ProfilesWhenTheDeviceListsTheService) {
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
  EXPECT_EQ(cam.count(Op::Services), 1u);
  for (const auto& r : cam.requests()) {
    if (r.op != Op::Capabilities && r.op != Op::Services) {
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
  empty.setOffersMedia2(true);
  OnvifDeviceQuery e("127.0.0.1", empty.port(), "", "");
  EXPECT_FALSE(e.validCamera);
  EXPECT_EQ(e.errorStr, "");

  // Refused on the Media2 profiles: the request name is profilesv2, after one retry.
  FakeOnvifDevice refusing;
  refusing.setOffersMedia2(true);
  refusing.setCredentials("admin", "secret");
  refusing.setAuth(Op::Profiles2, Auth::WsSecurityOr401);
  OnvifDeviceQuery f("127.0.0.1", refusing.port(), "admin", "wrong");
  EXPECT_EQ(f.errorStr, "profilesv2: Invalid credentials");
}

// A device that takes its time on every request cannot hold the query longer than its
// overall bound, however many profiles it lists.
TEST_F(OnvifQuery, TheWholeQueryIsBoundedWhileTheDeviceStalls) {
  struct Case {
    const char* what;
    Op op;
    Behaviour behaviour;
    bool media2;
    std::string error;
  } cases[] = {
      {"Media2, no stream address ever comes", Op::StreamUri2, Behaviour::Silence, true, ""},
      {"Media, each stream address after 0.7 s", Op::StreamUri, Behaviour::Delayed, false,
       "Error requesting stream URLs. Timed out receiving data (-4)"},
  };
  shortTimeout(1000, 2500);   // 20 profiles at up to a second each would take 14 to 20 s
  for (const Case& c : cases) {
    FakeOnvifDevice cam;
    if (c.media2) cam.setProfiles2(manyProfiles(20));
    else cam.setProfiles(manyProfiles(20));
    cam.setDelayMs(700);
    cam.setBehaviour(c.op, c.behaviour);
    const auto start = std::chrono::steady_clock::now();
    OnvifDeviceQuery q("127.0.0.1", cam.port(), "", "");
    EXPECT_LT(secondsSince(start), 8.0) << c.what;
    EXPECT_EQ(q.errorStr, c.error) << c.what;
    // Nothing is sent once the bound has passed.
    EXPECT_LE(cam.count(c.op), 5u) << c.what;
    if (c.media2) {
      ASSERT_EQ(q.streams.size(), 20u);
      for (const StreamInfo& s : q.streams) EXPECT_EQ(s.uri, "");
    }
  }
}

TEST_F(OnvifQuery, AnswersAreCutOffAtTheirSizeLimitAndProfilesAtTheirCount) {
  // Big enough to have been read whole before, and to hold several hundred thousand
  // elements; refused while it arrives, announced length or not.
  for (Behaviour b : {Behaviour::Oversized, Behaviour::OversizedNoLength}) {
    FakeOnvifDevice cam;
    cam.setOversizeBytes(8 * 1024 * 1024);
    cam.setBehaviour(Op::Profiles, b);
    OnvifDeviceQuery q("127.0.0.1", cam.port(), "", "");
    EXPECT_EQ(q.errorStr, "Error requesting profiles. Failed to receive data from device (-8)");
    EXPECT_FALSE(q.validCamera);
  }
  // Below the limit an answer is read as usual.
  FakeOnvifDevice fits;
  fits.setOversizeBytes(onvif::kMaxAnswerBytes - 4096);
  fits.setBehaviour(Op::Profiles, Behaviour::OversizedNoLength);
  OnvifDeviceQuery ok("127.0.0.1", fits.port(), "", "");
  EXPECT_TRUE(ok.validCamera) << ok.errorStr;
  EXPECT_EQ(ok.streams.size(), 2u);

  // Profiles beyond the cap are neither listed nor asked for, on either path.
  for (bool media2 : {false, true}) {
    FakeOnvifDevice cam;
    if (media2) cam.setProfiles2(manyProfiles(1000));
    else cam.setProfiles(manyProfiles(1000));
    OnvifDeviceQuery q("127.0.0.1", cam.port(), "", "");
    ASSERT_EQ(q.streams.size(), onvif::kMaxProfiles) << q.errorStr;
    EXPECT_EQ(q.streams.back().name, "p" + std::to_string(onvif::kMaxProfiles - 1));
    EXPECT_EQ(cam.count(media2 ? Op::StreamUri2 : Op::StreamUri), onvif::kMaxProfiles);
  }
}

// Names reach lists and consoles: a name cannot add a line, steer a terminal or display
// reversed, on either path, whether the control comes raw or as a character reference.
TEST_F(OnvifQuery, ProfileNamesLoseControlCharacters) {
  const std::vector<FakeOnvifDevice::Profile> hostile = {
      {"Main&#10;  - stream forged - H264 (1920x1080): rtsp://203.0.113.9/evil", "a", "H264", 1, 1,
       "rtsp://127.0.0.1/a", false},
      {"Csi\xc2\x9b" "31mRed&#x9b;&#13;", "b", "H264", 1, 1, "rtsp://127.0.0.1/b", false},
      {"Caf\xc3\xa9 \xe5\x85\xa5\xe5\x8f\xa3", "c", "H264", 1, 1, "rtsp://127.0.0.1/c", false},
      // Bidirectional controls, which would show the name in another order than it has.
      {"Gate&#x202E;1 ecnartnE\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\xaa", "d", "H264", 1, 1, "rtsp://127.0.0.1/d", false},
  };
  const std::vector<std::string> expected = {"Main  - stream forged - H264 (1920x1080): rtsp://203.0.113.9/evil",
                                             "Csi31mRed", "Caf\xc3\xa9 \xe5\x85\xa5\xe5\x8f\xa3",
                                             "Gate1 ecnartnEx"};
  for (bool media2 : {false, true}) {
    FakeOnvifDevice cam;
    if (media2) cam.setProfiles2(hostile);
    else cam.setProfiles(hostile);
    OnvifDeviceQuery q("127.0.0.1", cam.port(), "", "");
    ASSERT_EQ(q.streams.size(), expected.size()) << q.errorStr;
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(q.streams[i].name, expected[i]) << media2;
  }
}

const char* const kBasicOverHttp =
    ": The device offers only Basic authentication, which would send the password unencrypted over HTTP; it "
    "was not sent. Turn on Digest authentication on the device, or use HTTPS (port 443 or 8443) with a "
    "certificate this computer trusts.";

// Basic would put the password on the wire in clear: over plain HTTP it is never sent, and
// the error says why. Digest (above) and the WS-Security token are unaffected.
TEST_F(OnvifQuery, BasicAuthenticationIsNotAnsweredOverPlainHttp) {
  struct Case {
    Op op;
    std::string request;
  } cases[] = {{Op::Capabilities, "capabilities"}, {Op::Profiles, "profiles"}};
  for (const Case& c : cases) {
    FakeOnvifDevice cam;
    cam.setCredentials("admin", "secret");
    cam.setAuth(c.op, Auth::Basic);
    OnvifDeviceQuery q("127.0.0.1", cam.port(), "admin", "secret");
    EXPECT_FALSE(q.validCamera);
    EXPECT_EQ(q.errorStr, c.request + kBasicOverHttp);
    EXPECT_GE(cam.count(c.op), 1u);
    for (const auto& r : cam.requests()) EXPECT_EQ(r.authorization.find("Basic"), std::string::npos);
  }
  // Without credentials the refusal stays the usual one.
  FakeOnvifDevice cam;
  cam.setAuth(Op::Capabilities, Auth::Basic);
  OnvifDeviceQuery q("127.0.0.1", cam.port(), "", "");
  EXPECT_EQ(q.errorStr, "capabilities: Invalid credentials");
}

// Over HTTPS the password goes as Basic only when the device's certificate verifies, here
// against the test's CA in place of the system's trust store; a certificate no one vouches
// for, or one for another name, gets Digest or nothing. (The device query picks HTTPS by
// port 443 or 8443 alone, so the record is driven directly; the namespace test covers the
// query on those ports.)
TEST_F(OnvifQuery, BasicGoesOnlyOverHttpsWhoseCertificateVerifies) {
  struct Case {
    const char* what;
    Auth auth;
    bool trustTheCa;
    std::string host;
    bool ok;
    int basicWithheld;
    int tlsTrust;
  } cases[] = {
      {"untrusted, Basic only", Auth::Basic, false, "127.0.0.1", false, onvif::kBasicWithheldUnverifiedTls,
       onvif::kTlsUnverified},
      {"trusted, Basic only", Auth::Basic, true, "127.0.0.1", true, 0, onvif::kTlsVerified},
      {"trusted CA, another name", Auth::Basic, true, "localhost", false, onvif::kBasicWithheldUnverifiedTls,
       onvif::kTlsUnverified},
      {"untrusted, Digest", Auth::Digest, false, "127.0.0.1", true, 0, onvif::kTlsUnverified},
  };
  for (const Case& c : cases) {
    FakeOnvifDevice cam;
    cam.setCredentials("admin", "S3cret!pw");
    cam.setAuth(Op::Any, c.auth);
    ASSERT_TRUE(cam.startTls()) << cam.tlsError();
    onvif::ClientOptions o;
    if (c.trustTheCa) o.caFile = cam.tlsCaFile();
    onvif::setClientOptions(o);

    onvif::DeviceRecord record;
    record.host = c.host;
    record.port = cam.tlsPort();
    record.secure = true;
    onvif::onvif_SetAuthInfo(record, "admin", "S3cret!pw");
    const bool ok = onvif::GetCapabilities(record) && onvif::GetProfiles(record);
    EXPECT_EQ(ok, c.ok) << c.what << ": error " << record.lastError;
    EXPECT_EQ(record.basicWithheld, c.basicWithheld) << c.what;
    EXPECT_EQ(record.tlsTrust, c.tlsTrust) << c.what;
    if (c.ok) {
      EXPECT_EQ(record.profiles.size(), 2u) << c.what;
    }
    ASSERT_GE(cam.count(Op::Capabilities), 1u) << c.what << ": the device was asked over HTTPS";
    size_t basic = 0;
    for (const auto& r : cam.requests()) basic += r.authorization.rfind("Basic ", 0) == 0 ? 1 : 0;
    if (c.ok && c.auth == Auth::Basic) {
      EXPECT_GE(basic, 2u) << c.what;
    } else {
      EXPECT_EQ(basic, 0u) << c.what << ": Basic went to an unverified peer";
    }
  }
}

// A device that calls every Digest nonce stale is answered once with the fresh nonce and
// then left: each request makes at most three HTTP requests, and the error says why. A
// device whose first nonce just expired is served by that one retry.
TEST_F(OnvifQuery, AStaleNonceIsRetriedOnceAndNoMore) {
  const std::string stale =
      ": The device called the Digest login stale again after a retry with a fresh nonce; it was not asked again.";
  shortTimeout(3000);   // an endless loop runs into it instead of the 10 s default
  struct Case {
    const char* what;
    Op staleOp;
    std::string error;
  } cases[] = {
      {"on every request", Op::Any, "capabilities" + stale},
      {"on the profiles", Op::Profiles, "profiles" + stale},
  };
  for (const Case& c : cases) {
    FakeOnvifDevice cam;
    cam.setCredentials("admin", "secret");
    cam.setAuth(Op::Any, Auth::Digest);
    cam.setAuth(c.staleOp, Auth::DigestStale);
    OnvifDeviceQuery q("127.0.0.1", cam.port(), "admin", "secret");
    EXPECT_FALSE(q.validCamera);
    EXPECT_EQ(q.errorStr, c.error) << c.what;
    const Op asked = c.staleOp == Op::Any ? Op::Capabilities : c.staleOp;
    EXPECT_EQ(cam.count(asked), 3u) << c.what;
    EXPECT_LE(cam.count(Op::Any), 3u + 2u * 2u) << c.what;
  }

  FakeOnvifDevice expiring;
  expiring.setCredentials("admin", "secret");
  expiring.setAuth(Op::Any, Auth::DigestStaleOnce);
  OnvifDeviceQuery q("127.0.0.1", expiring.port(), "admin", "secret");
  EXPECT_TRUE(q.validCamera) << q.errorStr;
  EXPECT_EQ(q.streams.size(), 2u);
  EXPECT_EQ(expiring.count(Op::Capabilities), 3u);

  // Wrong credentials after a stale nonce stay what they are.
  FakeOnvifDevice refusing;
  refusing.setCredentials("admin", "secret");
  refusing.setAuth(Op::Any, Auth::DigestStaleOnce);
  OnvifDeviceQuery bad("127.0.0.1", refusing.port(), "admin", "wrong");
  EXPECT_EQ(bad.errorStr, "capabilities: Invalid credentials");
  EXPECT_LE(refusing.count(Op::Capabilities), 3u);
}

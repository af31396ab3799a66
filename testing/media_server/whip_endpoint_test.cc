// The media server's WHIP/WHEP endpoint: request parsing, its refusals over
// a real loopback socket, and both exchanges with a raw peer connection (a
// WHEP peer receives a synthetic stream's counter frames; a WHIP peer's
// camera becomes a stream of the server).
#include "testing/media_server/whip_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "media_engine/pc/media_factory.h"
#include "media_engine/pc/pc_observers.h"
#include "media_engine/pc/video_pattern.h"
#include "testing/media_server/json_lines.h"
#include "testing/media_server/media_server.h"

namespace vela::media_server {
namespace {

TEST(HttpParseTest, RequestsAndTheirFaults) {
  const std::string big_body(kMaxWhipBodyBytes + 1, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    HttpParse expected;
  };
  const Case cases[] = {
      {"post with body", "POST /whip/s HTTP/1.1\r\nContent-Type: application/sdp\r\nContent-Length: 3\r\n\r\nv=0",
       HttpParse::kComplete},
      {"delete without body", "DELETE /session/whip-1 HTTP/1.1\r\nHost: x\r\n\r\n", HttpParse::kComplete},
      {"header block not ended", "POST /whip/s HTTP/1.1\r\nContent-Length: 3\r\n", HttpParse::kIncomplete},
      {"body not all there", "POST /whip/s HTTP/1.1\r\nContent-Length: 10\r\n\r\nv=0", HttpParse::kIncomplete},
      {"post without length", "POST /whip/s HTTP/1.1\r\n\r\nv=0", HttpParse::kNoLength},
      {"no version", "POST /whip/s\r\n\r\n", HttpParse::kBad},
      {"path not absolute", "POST whip HTTP/1.1\r\nContent-Length: 0\r\n\r\n", HttpParse::kBad},
      {"header without colon", "DELETE /session/a HTTP/1.1\r\nbroken\r\n\r\n", HttpParse::kBad},
      {"length not a number", "POST /whip/s HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HttpParse::kBad},
      {"body too large",
       "POST /whip/s HTTP/1.1\r\nContent-Length: " + std::to_string(big_body.size()) + "\r\n\r\n" + big_body,
       HttpParse::kTooLarge},
      {"header block too large", "GET / HTTP/1.1\r\nX: " + std::string(kMaxWhipHeaderBytes, 'y'),
       HttpParse::kTooLarge},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    EXPECT_EQ(ParseHttpRequest(c.bytes, &request), c.expected) << c.name;
  }
  HttpRequest request;
  ASSERT_EQ(ParseHttpRequest(cases[0].bytes + "trailing", &request), HttpParse::kComplete);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/whip/s");
  EXPECT_EQ(request.headers["content-type"], "application/sdp");
  EXPECT_EQ(request.body, "v=0");
}

TEST(HttpParseTest, ResponseCarriesItsLengthAndLocation) {
  HttpResponse r;
  r.status = 201;
  r.content_type = "application/sdp";
  r.location = "/session/whip-1";
  r.body = "v=0\r\n";
  EXPECT_EQ(SerializeHttpResponse(r),
            "HTTP/1.1 201 Created\r\nContent-Type: application/sdp\r\nLocation: /session/whip-1\r\n"
            "Content-Length: 5\r\nConnection: close\r\n\r\nv=0\r\n");
}

struct Reply {
  int status = 0;
  std::string location;
  std::string body;
};

// One request's raw bytes to 127.0.0.1:`port`; the reply read to the end.
Reply Raw(uint16_t port, const std::string& bytes) {
  Reply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return reply;
  }
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string text;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (text.rfind("HTTP/1.1 ", 0) != 0) return reply;
  reply.status = std::atoi(text.c_str() + 9);
  const size_t at = text.find("\r\nLocation: ");
  if (at != std::string::npos) reply.location = text.substr(at + 12, text.find("\r\n", at + 12) - at - 12);
  const size_t body = text.find("\r\n\r\n");
  if (body != std::string::npos) reply.body = text.substr(body + 4);
  return reply;
}

Reply Request(uint16_t port, const std::string& method, const std::string& path, const std::string& body,
              const std::string& type = "application/sdp") {
  std::string bytes = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!type.empty()) bytes += "Content-Type: " + type + "\r\n";
  bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return Raw(port, bytes);
}

// A raw peer connection on loopback that makes an offer with every
// candidate in it, as a WHIP/WHEP client does.
class Client : public webrtc::PeerConnectionObserver, public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  bool Start() {
    factory_ = vela::media::MediaFactory::Create();
    if (!factory_) return false;
    webrtc::PeerConnectionInterface::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
    auto pc = factory_->pc_factory()->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(this));
    if (!pc.ok()) return false;
    pc_ = pc.MoveValue();
    return true;
  }
  ~Client() override {
    if (camera_) camera_->Stop();
    if (pc_) pc_->Close();
    pc_ = nullptr;
  }

  void Receive() {
    webrtc::RtpTransceiverInit init;
    init.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
    pc_->AddTransceiver(cricket::MEDIA_TYPE_AUDIO, init);
    pc_->AddTransceiver(cricket::MEDIA_TYPE_VIDEO, init);
  }
  void Send() {
    camera_ = vela::media::SyntheticVideoSource::Create(320, 240, 15);
    camera_->Start();
    webrtc::RtpTransceiverInit init;
    init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
    init.stream_ids = {"camera"};
    pc_->AddTransceiver(factory_->pc_factory()->CreateVideoTrack("camera", camera_.get()), init);
  }

  std::string Offer() {
    std::promise<std::string> made;
    auto future = made.get_future();
    pc_->CreateOffer(rtc::make_ref_counted<vela::media::SdpCreated>(
                         [this, &made](std::unique_ptr<webrtc::SessionDescriptionInterface> offer) {
                           pc_->SetLocalDescription(std::move(offer),
                                                    rtc::make_ref_counted<vela::media::LocalSdpSet>(
                                                        [&made](const webrtc::RTCError& e) {
                                                          made.set_value(e.ok() ? "set" : "");
                                                        }));
                         },
                         [&made](const webrtc::RTCError&) { made.set_value(""); })
                         .get(),
                     webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready || future.get().empty()) return "";
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return gathered_; })) return "";
    std::string sdp;
    factory_->signaling_thread()->BlockingCall([&] { pc_->local_description()->ToString(&sdp); });
    return sdp;
  }
  bool Answer(const std::string& sdp) {
    auto answer = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp);
    if (!answer) return false;
    std::promise<bool> set;
    auto future = set.get_future();
    pc_->SetRemoteDescription(std::move(answer), rtc::make_ref_counted<vela::media::RemoteSdpSet>(
                                                     [&set](const webrtc::RTCError& e) { set.set_value(e.ok()); }));
    return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready && future.get();
  }
  // True once `n` frames carrying a readable counter arrived.
  bool WaitReadableFrames(int n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return readable_ >= n; });
  }

  void OnFrame(const webrtc::VideoFrame& frame) override {
    const bool readable = vela::media::SyntheticVideoSource::DecodeCounter(frame).has_value();
    std::lock_guard<std::mutex> lock(mutex_);
    readable_ += readable ? 1 : 0;
    changed_.notify_all();
  }
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
    auto track = transceiver->receiver()->track();
    if (track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) {
      static_cast<webrtc::VideoTrackInterface*>(track.get())->AddOrUpdateSink(this, rtc::VideoSinkWants());
    }
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    if (state != webrtc::PeerConnectionInterface::kIceGatheringComplete) return;
    std::lock_guard<std::mutex> lock(mutex_);
    gathered_ = true;
    changed_.notify_all();
  }
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}

 private:
  std::unique_ptr<vela::media::MediaFactory> factory_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  rtc::scoped_refptr<vela::media::SyntheticVideoSource> camera_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool gathered_ = false;
  int readable_ = 0;
};

class WhipEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MediaServerOptions options;
    options.whip_port = 0;
    std::string error;
    server_ = MediaServer::Create(options, [this](const Json::Value& v) { OnLine(v); }, &error);
    ASSERT_TRUE(server_) << error;
    port_ = server_->whip_port();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override { server_.reset(); }

  // The reply list of one request to the server.
  Json::Value Call(Json::Value request) {
    const int rid = ++rid_;
    request["rid"] = rid;
    server_->Handle(request);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return replies_.count(rid) > 0; });
    return replies_.count(rid) ? replies_[rid] : Json::Value();
  }
  static Json::Value Op(const std::string& op, const std::string& key, const std::string& value) {
    Json::Value v(Json::objectValue);
    v["op"] = op;
    v[key] = value;
    return v;
  }

  std::unique_ptr<MediaServer> server_;
  uint16_t port_ = 0;

 private:
  void OnLine(const Json::Value& v) {
    if (!v.isMember("rid") || !v["rid"].isInt()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[v["rid"].asInt()] = v["reply"];
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, Json::Value> replies_;
  int rid_ = 0;
};

TEST_F(WhipEndpointTest, RefusesWhatItCannotServe) {
  const std::string no_media = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    std::string type;
    int status;
  };
  const Case cases[] = {
      {"POST", "/whip/s", "v=0 is no description", "application/sdp", 400},
      {"POST", "/whip/s", no_media, "application/sdp", 400},
      {"POST", "/whip/s", no_media, "text/plain", 415},
      {"POST", "/whip/s?audio=a", no_media, "application/sdp", 400},
      {"POST", "/whip/s?video=a", no_media, "application/sdp", 400},
      {"GET", "/whip/s", "", "", 405},
      {"DELETE", "/whip/s", "", "", 405},
      {"POST", "/session/whip-1", "", "", 405},
      {"DELETE", "/session/whip-1", "", "", 404},
      {"POST", "/elsewhere/s", no_media, "application/sdp", 404},
      {"POST", "/whip/", no_media, "application/sdp", 404},
      {"POST", "/whip/a/b", no_media, "application/sdp", 404},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Request(port_, c.method, c.path, c.body, c.type).status, c.status) << c.method << " " << c.path;
  }
  EXPECT_EQ(Raw(port_, "POST /whip/s HTTP/1.1\r\n\r\n").status, 411);
  EXPECT_EQ(Raw(port_, "nonsense\r\n\r\n").status, 400);
  EXPECT_EQ(Call(Op("external-stream", "stream", "s"))[0].asString(), "error");
}

TEST_F(WhipEndpointTest, WhepPeerReceivesASyntheticStream) {
  Json::Value synthetic = Op("synthetic", "stream", "syn");
  synthetic["width"] = 320;
  synthetic["height"] = 240;
  ASSERT_EQ(Call(synthetic)[0].asString(), "ok");
  Client client;
  ASSERT_TRUE(client.Start());
  client.Receive();
  const std::string offer = client.Offer();
  ASSERT_FALSE(offer.empty());
  EXPECT_EQ(Request(port_, "POST", "/whep/no-such-stream", offer).status, 404);
  EXPECT_EQ(Request(port_, "POST", "/whep/syn?audio=no-such-stream", offer).status, 404);
  const Reply answer = Request(port_, "POST", "/whep/syn", offer);
  ASSERT_EQ(answer.status, 201) << answer.body;
  EXPECT_EQ(answer.location, "/session/whep-1");
  ASSERT_TRUE(client.Answer(answer.body));
  EXPECT_TRUE(client.WaitReadableFrames(10, 20000));
  EXPECT_EQ(Request(port_, "DELETE", answer.location, "", "").status, 200);
  EXPECT_EQ(Request(port_, "DELETE", answer.location, "", "").status, 404);
}

TEST_F(WhipEndpointTest, WhipPeerBecomesAStreamOfTheServer) {
  Client client;
  ASSERT_TRUE(client.Start());
  client.Send();
  const std::string offer = client.Offer();
  ASSERT_FALSE(offer.empty());
  const Reply answer = Request(port_, "POST", "/whip/pub", offer);
  ASSERT_EQ(answer.status, 201) << answer.body;
  ASSERT_TRUE(client.Answer(answer.body));
  // One publisher per stream id.
  EXPECT_EQ(Request(port_, "POST", "/whip/pub", offer).status, 409);
  EXPECT_EQ(Call(Op("external-stream", "stream", "pub"))[0].asString(), "ok");
  const std::string session = answer.location.substr(std::string("/session/").size());
  int readable = 0;
  for (int i = 0; i < 200 && readable < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Json::Value stats = Call(Op("stats", "session", session));
    readable = stats[1]["video_in"]["readable"].asInt();
  }
  EXPECT_GE(readable, 10);
  // Its stream goes with its session.
  EXPECT_EQ(Request(port_, "DELETE", answer.location, "", "").status, 200);
  EXPECT_EQ(Call(Op("external-stream", "stream", "pub"))[0].asString(), "error");
}

}  // namespace
}  // namespace vela::media_server

// The media server's WHIP/WHEP endpoint: request parsing, its refusals over
// a real loopback socket, and both exchanges with a raw peer connection (a
// WHEP peer receives a synthetic stream's counter frames; a WHIP peer's
// camera becomes a stream of the server; a WHEP peer of a WHIP peer's stream
// gets the publisher's own encoded frames where the server forwards and the
// codecs match, frames encoded anew otherwise); our Reed-Solomon FEC taken
// by the server's answerers both ways.
#include "testing/media_server/whip_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/video/recordable_encoded_frame.h"
#include "api/video_codecs/video_codec.h"
#include "media_engine/fec/fec_registry.h"
#include "media_engine/fec/fec_sdp.h"
#include "media_engine/pc/media_factory.h"
#include "media_engine/pc/pc_observers.h"
#include "media_engine/pc/sent_key_frame.h"
#include "media_engine/pc/video_pattern.h"
#include "testing/common/loopback_util.h"
#include "testing/common/pass_through_frame_transformer.h"
#include "testing/media_server/forward_frames.h"
#include "testing/media_server/json_lines.h"
#include "testing/media_server/media_server.h"
#include "testing/media_server/onepc_test_client.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::media_server {
namespace {

// Each row checks only the verdict. The fields are checked after the loop on the first row, which
// therefore has to stay a complete POST with a type and a body.
TEST(HttpParseTest, RequestsAndTheirFaults) {
  // One byte over the limit, 262145 bytes. The row that uses it declares and delivers all of them,
  // so the request is whole and is refused for its size alone.
  const std::string big_body(kMaxWhipBodyBytes + 1, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    HttpParse expected;
  };
  // The last row has no blank line to end its header block, yet expects kTooLarge and not
  // kIncomplete: a parser that waited for the end first would go on buffering a header that never
  // stops.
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
  // A fresh request for each row keeps fields filled by one parse from leaking into the next.
  for (const Case& c : cases) {
    HttpRequest request;
    EXPECT_EQ(ParseHttpRequest(c.bytes, &request), c.expected) << c.name;
  }
  HttpRequest request;
  // Content-Length ends the body, not the end of the buffer: of "v=0trailing" the declared 3 bytes
  // are taken and the other 8 left alone, as the body check below shows.
  ASSERT_EQ(ParseHttpRequest(cases[0].bytes + "trailing", &request), HttpParse::kComplete);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/whip/s");
  // The row spells the header "Content-Type"; looking it up in lower case pins the folding of
  // names that callers rely on.
  EXPECT_EQ(request.headers["content-type"], "application/sdp");
  EXPECT_EQ(request.body, "v=0");
}

TEST(HttpParseTest, ResponseCarriesItsLengthAndLocation) {
  HttpResponse r;
  r.status = 201;
  r.content_type = "application/sdp";
  r.location = "/session/whip-1";
  r.body = "v=0\r\n";
  // The whole text is compared, so the order of the headers is pinned too. The length is 5 because
  // "v=0\r\n" counts its line end.
  EXPECT_EQ(SerializeHttpResponse(r),
            "HTTP/1.1 201 Created\r\nContent-Type: application/sdp\r\nLocation: /session/whip-1\r\n"
            "Content-Length: 5\r\nConnection: close\r\n\r\nv=0\r\n");
}

// What the tests read of a response. Status 0 means that no HTTP reply came back (no connection,
// or text that does not start like one), which no expected status in these tests equals; Exchange
// adds -1 for an answer that would not apply.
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
  // Reads until the peer closes, with no look at Content-Length. That works because the endpoint
  // closes the connection after its one response; a server that kept it open would leave this loop
  // blocked.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (text.rfind("HTTP/1.1 ", 0) != 0) return reply;
  // The prefix "HTTP/1.1 " is 9 characters long and atoi stops at the first non-digit, so
  // "HTTP/1.1 201 Created" gives 201.
  reply.status = std::atoi(text.c_str() + 9);
  const size_t at = text.find("\r\nLocation: ");
  // 12 is the length of "\r\nLocation: ". The leading line end in the pattern makes it match a
  // whole header name, and the value runs up to the next line end, giving "/session/whip-1" for
  // example.
  if (at != std::string::npos) reply.location = text.substr(at + 12, text.find("\r\n", at + 12) - at - 12);
  // The first blank line ends the headers. The SDP after it has line ends of its own, so the rest
  // is taken as it is, without further splitting.
  const size_t body = text.find("\r\n\r\n");
  if (body != std::string::npos) reply.body = text.substr(body + 4);
  return reply;
}

// A Content-Length goes out even for an empty body, so a GET or DELETE carries a 0 and a bodiless
// POST is judged by its path and method, not refused with 411. An empty `type` leaves the
// Content-Type header out. Requests that must lack a length go through Raw.
Reply Request(uint16_t port, const std::string& method, const std::string& path, const std::string& body,
              const std::string& type = "application/sdp") {
  std::string bytes = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!type.empty()) bytes += "Content-Type: " + type + "\r\n";
  bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return Raw(port, bytes);
}

// A fingerprint of an encoded frame that survives RTP: an H.264 frame's NAL
// units without their start codes (a depacketizer writes them anew), any
// other codec's bytes as they are.
uint64_t FrameHash(const uint8_t* data, size_t size, bool h264) {
  uint64_t hash = 1469598103934665603ull;
  // Xor before multiply makes the result depend on the order of the bytes, not just on which ones
  // occur. The arithmetic is unsigned, so overflow wraps and is well defined.
  auto mix = [&hash](uint8_t b) { hash = (hash ^ b) * 1099511628211ull; };
  if (!h264) {
    for (size_t i = 0; i < size; ++i) mix(data[i]);
    return hash;
  }
  size_t i = 0;
  while (i < size) {
    // The length test comes first in each condition, so the last bytes of a frame are not read
    // past. The two forms exclude each other at one position, since the third byte is 1 in the
    // short one and 0 in the long one.
    const bool start3 = i + 3 <= size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1;
    const bool start4 = i + 4 <= size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1;
    if (start3 || start4) {
      i += start4 ? 4 : 3;
      // Both forms of start code leave the same mark: 00 00 01 65 and 00 00 00 01 65 are each
      // hashed as A5 65. Without the mark, two frames whose bytes are split differently into NAL
      // units would hash alike; without the four-byte test, the extra zero would be hashed as
      // payload.
      mix(0xA5);  // a NAL unit begins
      continue;
    }
    mix(data[i++]);
  }
  return hash;
}

// The fingerprints of the encoded frames a sender packetizes (its frame
// transformer passes every frame on unchanged).
class SentFrames {
 public:
  // The callback holds a bare `this`, so the object has to outlive the sender that runs the
  // transformer. Client sees to that by closing and releasing its peer connection in its
  // destructor's body, before its members go.
  explicit SentFrames(bool h264)
      : transformer_(rtc::make_ref_counted<vela::testing::PassThroughFrameTransformer>(
            [this, h264](const webrtc::TransformableFrameInterface& frame) {
              const auto data = frame.GetData();
              // Frames arrive from the sender's side while the test thread asks Has() and count(),
              // hence the lock here and in both readers.
              std::lock_guard<std::mutex> lock(mutex_);
              hashes_.insert(FrameHash(data.data(), data.size(), h264));
            })) {}
  rtc::scoped_refptr<webrtc::FrameTransformerInterface> transformer() const { return transformer_; }
  bool Has(uint64_t hash) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hashes_.count(hash) > 0;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts distinct fingerprints: two frames with identical bytes are one entry, so this may be
    // lower than the number of frames sent.
    return hashes_.size();
  }

 private:
  // Declared before the transformer, and so built before it and destroyed after it: the
  // transformer's callback uses both the mutex and the set.
  mutable std::mutex mutex_;
  std::set<uint64_t> hashes_;
  const rtc::scoped_refptr<webrtc::FrameTransformerInterface> transformer_;
};

// The fingerprints of the encoded frames a receiver decodes, in order.
class ReceivedFrames : public rtc::VideoSinkInterface<webrtc::RecordableEncodedFrame> {
 public:
  void OnFrame(const webrtc::RecordableEncodedFrame& frame) override {
    const auto buffer = frame.encoded_buffer();
    // A frame without its encoded bytes leaves no fingerprint and does not touch the codec, so it
    // does not count towards WaitDecodedAndFingerprinted either.
    if (!buffer) return;
    // The codec is read from each frame here, whereas SentFrames is told once. Both sides must
    // choose the same way of hashing, or an identical H.264 frame would not be found among those
    // sent.
    const uint64_t hash = FrameHash(buffer->data(), buffer->size(), frame.codec() == webrtc::kVideoCodecH264);
    std::lock_guard<std::mutex> lock(mutex_);
    hashes_.push_back(hash);
    codec_ = frame.codec();
  }
  // Returns a copy, so that the caller can go through it while more frames come in.
  std::vector<uint64_t> hashes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hashes_;
  }
  webrtc::VideoCodecType codec() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return codec_;
  }

 private:
  mutable std::mutex mutex_;
  // A vector, unlike the sender's set: repeated frames are kept, and its size is the number of
  // frames fingerprinted.
  std::vector<uint64_t> hashes_;
  webrtc::VideoCodecType codec_ = webrtc::kVideoCodecGeneric;
};

// A raw peer connection on loopback that makes an offer with every
// candidate in it, as a WHIP/WHEP client does.
class Client : public webrtc::PeerConnectionObserver, public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  // Comes before the other calls, which use the factory and the peer connection without checking
  // them. On false the client is unusable, and the tests stop there.
  bool Start(const vela::media::MediaFactoryConfig& factory_config = {}) {
    factory_ = vela::media::MediaFactory::Create(factory_config);
    if (!factory_) return false;
    webrtc::PeerConnectionInterface::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
    // The connection keeps a plain pointer to this client as its observer, so its callbacks must
    // have ended before the client's members are destroyed; the destructor closes it for that
    // reason.
    auto pc = factory_->pc_factory()->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(this));
    if (!pc.ok()) return false;
    pc_ = pc.MoveValue();
    return true;
  }
  // The order matters: the camera stops feeding frames, closing the connection ends its work, and
  // only then is the encoded sink taken off. All of it happens in the body, while the mutex, the
  // condition variable and both frame records that callbacks use still exist.
  ~Client() override {
    if (camera_) camera_->Stop();
    if (pc_) pc_->Close();
    // The source holds a bare pointer to received_, so it is detached before that member goes.
    // encoded_source_ is null in a client that was announced no video track, such as a publisher.
    if (encoded_source_) encoded_source_->RemoveEncodedSink(&received_);
    pc_ = nullptr;
  }

  // `codec` ("" : any) the only video codec offered.
  void Receive(const std::string& codec = "") {
    // Offers to receive both audio and video; call it after Start and before Offer, since the
    // transceivers shape the offer.
    webrtc::RtpTransceiverInit init;
    init.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
    pc_->AddTransceiver(cricket::MEDIA_TYPE_AUDIO, init);
    auto video = pc_->AddTransceiver(cricket::MEDIA_TYPE_VIDEO, init);
    if (!codec.empty() && video.ok()) Prefer(video.value(), codec, /*send=*/false);
  }
  // With `codec`, the only one offered, and its encoded frames fingerprinted.
  void Send(const std::string& codec = "", int width = 320, int height = 240, int fps = 15) {
    // The picture carries a counter that DecodeCounter reads back at the receiving end; that is
    // how the tests tell an intact picture from a damaged one.
    camera_ = vela::media::SyntheticVideoSource::Create(width, height, fps);
    camera_->Start();
    webrtc::RtpTransceiverInit init;
    init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
    init.stream_ids = {"camera"};
    auto video = pc_->AddTransceiver(factory_->pc_factory()->CreateVideoTrack("camera", camera_.get()), init);
    // With no codec named, the factory's own list is offered and nothing is fingerprinted: sent()
    // then returns null.
    if (codec.empty() || !video.ok()) return;
    Prefer(video.value(), codec, /*send=*/true);
    sent_ = std::make_unique<SentFrames>(codec == "H264");
    // Sits between the encoder and the packetizer, so it sees whole encoded frames. Set before any
    // offer is made, it sees them from the first one on, and a frame is recorded before a packet
    // of it leaves.
    video.value()->sender()->SetEncoderToPacketizerFrameTransformer(sent_->transformer());
  }
  // The factory's microphone (its tone) as an audio track too.
  void SendMicrophone() {
    webrtc::RtpTransceiverInit init;
    init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
    // The same stream id as the camera's, so the offer announces the two tracks as parts of one
    // stream.
    init.stream_ids = {"camera"};
    auto source = factory_->pc_factory()->CreateAudioSource(cricket::AudioOptions());
    pc_->AddTransceiver(factory_->pc_factory()->CreateAudioTrack("mic", source.get()), init);
  }
  const SentFrames* sent() const { return sent_.get(); }
  webrtc::PeerConnectionInterface* pc() const { return pc_.get(); }
  rtc::Thread* worker() const { return factory_->worker_thread(); }
  // Decoded frames, and of them those whose counter reads.
  std::pair<int, int> Frames() {
    // Both counters are read under one lock, so the pair belongs together: readable_ does not
    // exceed decoded_ in what is returned.
    std::lock_guard<std::mutex> lock(mutex_);
    return {decoded_, readable_};
  }
  const ReceivedFrames& received() const { return received_; }

  // Runs in three steps: create the offer, set it as the local description, which starts the
  // gathering, and wait until that is complete. The text is read only then, so that the candidates
  // are in it. An empty string stands for a failure or a timeout at any step.
  std::string Offer() {
    std::promise<std::string> made;
    auto future = made.get_future();
    pc_->CreateOffer(rtc::make_ref_counted<vela::media::SdpCreated>(
                         [this, &made](std::unique_ptr<webrtc::SessionDescriptionInterface> offer) {
                           pc_->SetLocalDescription(std::move(offer),
                                                    rtc::make_ref_counted<vela::media::LocalSdpSet>(
                                                        [&made](const webrtc::RTCError& e) {
                                                          // "set" merely marks success for the emptiness check
                                                          // below; it is not the SDP, which has no candidates
                                                          // yet at this point. The promise is fulfilled once,
                                                          // either here or in the creation's failure callback.
                                                          made.set_value(e.ok() ? "set" : "");
                                                        }));
                         },
                         [&made](const webrtc::RTCError&) { made.set_value(""); })
                         .get(),
                     webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    // get() is reached only when the future is ready, as the timeout test short-circuits before
    // it; otherwise it would block beyond the 10 seconds.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready || future.get().empty()) return "";
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before waiting, so a gathering that finished already is not missed.
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return gathered_; })) return "";
    std::string sdp;
    // The description belongs to the peer connection and can be replaced on its signaling thread,
    // so it is turned into text there and only the string leaves.
    factory_->signaling_thread()->BlockingCall([&] { pc_->local_description()->ToString(&sdp); });
    return sdp;
  }
  // Returns false for an answer that does not parse, one that the connection rejects and one that
  // is not applied within 10 seconds; it blocks the caller until then.
  bool Answer(const std::string& sdp) {
    auto answer = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp);
    if (!answer) return false;
    std::promise<bool> set;
    auto future = set.get_future();
    pc_->SetRemoteDescription(std::move(answer), rtc::make_ref_counted<vela::media::RemoteSdpSet>(
                                                     [&set](const webrtc::RTCError& e) { set.set_value(e.ok()); }));
    return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready && future.get();
  }
  // True once `n` frames carrying a readable counter were decoded and `n`
  // encoded frames fingerprinted.
  bool WaitDecodedAndFingerprinted(int n, int timeout_ms) {
    const auto by = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < by) {
      // received_ has a mutex of its own and does not signal changed_, so the second condition can
      // only be polled. The wait for decoded frames is cut into slices of 100 ms so that both are
      // looked at again until the time is up.
      if (WaitReadableFrames(n, 100) && received_.hashes().size() >= static_cast<size_t>(n)) return true;
    }
    return false;
  }
  // True once `n` frames carrying a readable counter arrived.
  bool WaitReadableFrames(int n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count runs from the client's start, not from this call: asking again for the same `n`
    // returns at once.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return readable_ >= n; });
  }

  void OnFrame(const webrtc::VideoFrame& frame) override {
    // Reading the counter out of the pixels is done before the lock is taken, so that waiters and
    // Frames() are not held up by it.
    const bool readable = vela::media::SyntheticVideoSource::DecodeCounter(frame).has_value();
    std::lock_guard<std::mutex> lock(mutex_);
    ++decoded_;
    readable_ += readable ? 1 : 0;
    changed_.notify_all();
  }
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
    auto track = transceiver->receiver()->track();
    if (track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) {
      auto* video = static_cast<webrtc::VideoTrackInterface*>(track.get());
      // One track feeds two sinks: this one gets the decoded pictures, received_ the encoded
      // frames behind them. The source is kept so that the destructor can take the second sink off
      // again.
      video->AddOrUpdateSink(this, rtc::VideoSinkWants());
      encoded_source_ = video->GetSource();
      encoded_source_->AddEncodedSink(&received_);
    }
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    if (state != webrtc::PeerConnectionInterface::kIceGatheringComplete) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Stays set once gathering is complete, which lets Offer() find it whether it begins to wait
    // before or after this call.
    gathered_ = true;
    changed_.notify_all();
  }
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}

 private:
  void Prefer(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver, const std::string& codec, bool send) {
    // Sending and receiving capabilities are listed separately by the factory, and preferences
    // have to come from the side the transceiver uses.
    const webrtc::RtpCapabilities caps =
        send ? factory_->pc_factory()->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO)
             : factory_->pc_factory()->GetRtpReceiverCapabilities(cricket::MEDIA_TYPE_VIDEO);
    // Filtered in the factory's order. Matching is by name, so for "H264" each profile the factory
    // lists is kept, and rtx stays so that retransmission is still negotiated.
    std::vector<webrtc::RtpCodecCapability> wanted;
    for (const auto& c : caps.codecs) {
      // FlexFEC-03 stays where the factory has it (our codes stand on it).
      if (c.name == codec || c.name == "rtx" || c.name == "flexfec-03") wanted.push_back(c);
    }
    // A fatal assertion leaves only this function. The caller goes on to the next statement,
    // although the test is marked as failed.
    ASSERT_TRUE(transceiver->SetCodecPreferences(wanted).ok()) << codec;
  }

  // Declared first and therefore destroyed last: the connection, the camera and the encoded source
  // were made with this factory and its threads.
  std::unique_ptr<vela::media::MediaFactory> factory_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  rtc::scoped_refptr<vela::media::SyntheticVideoSource> camera_;
  std::unique_ptr<SentFrames> sent_;
  ReceivedFrames received_;
  rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> encoded_source_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool gathered_ = false;
  int decoded_ = 0;
  int readable_ = 0;
};

// Drives a real server in two ways: HTTP requests to its port, as a foreign peer would send them,
// and JSON operations through Call, as its host does. Every test starts with a server that does
// not forward; those that need another kind call Restart.
class WhipEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override { Restart(false); }
  // A server of its own, forwarding or not.
  void Restart(bool forward) {
    MediaServerOptions options;
    options.forward = forward;
    Restart(options);
  }
  void Restart(MediaServerOptions options) {
    // The old server goes before the new one is made, so that the two do not overlap, neither on a
    // fixed UDP port nor in their calls to OnLine.
    server_.reset();
    // Set whatever the caller's options say: 0 picks a free port, and the tests use the one read
    // back into port_.
    options.whip_port = 0;
    std::string error;
    server_ = MediaServer::Create(options, [this](const Json::Value& v) { OnLine(v); }, &error);
    // Fatal assertions end only this helper. A caller that must not go on without a server wraps
    // the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(server_) << error;
    port_ = server_->whip_port();
    ASSERT_GT(port_, 0);
  }
  // Needed because server_ is declared before the mutex, the condition variable and the replies,
  // and would be destroyed after them, while its output callback still uses all three.
  void TearDown() override { server_.reset(); }

  // The reply list of one request to the server.
  Json::Value Call(Json::Value request) {
    // The number ties a reply to its request, as the server's output also carries lines that
    // answer nothing. It grows with each call, so a late reply to an earlier request is not taken
    // for this one.
    const int rid = ++rid_;
    request["rid"] = rid;
    server_->Handle(request);
    // Locked only after Handle returns: OnLine takes the same mutex, and a reply delivered from
    // within Handle would otherwise deadlock. A reply that came early is found by the predicate.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return replies_.count(rid) > 0; });
    // After 5 seconds without a reply this is a null value. Reading elements of it gives null or
    // "" again, so a test fails on its expectation of "ok" or a figure. In a reply, element 0 is
    // the verdict and element 1 the details.
    return replies_.count(rid) ? replies_[rid] : Json::Value();
  }
  static Json::Value Op(const std::string& op, const std::string& key, const std::string& value) {
    Json::Value v(Json::objectValue);
    v["op"] = op;
    v[key] = value;
    return v;
  }

  // `client`'s offer POSTed to `path`, its answer applied on a 201 (-1: the
  // answer did not apply; 0: no offer).
  Reply Exchange(Client& client, const std::string& path) {
    const std::string offer = client.Offer();
    if (offer.empty()) return Reply{};
    Reply reply = Request(port_, "POST", path, offer);
    // -1 keeps an answer that the client rejects apart from a refusal by the server, whose own
    // status is returned unchanged.
    if (reply.status == 201 && !client.Answer(reply.body)) reply.status = -1;
    return reply;
  }

  std::unique_ptr<MediaServer> server_;
  uint16_t port_ = 0;

 private:
  void OnLine(const Json::Value& v) {
    // Lines without an integer "rid" are not replies to Call and are dropped.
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
  // A well-formed session description without a single m= line: it parses, so its 400 is for the
  // lack of media, whereas the first row's 400 is for text that does not parse.
  const std::string no_media = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    std::string type;
    int status;
  };
  // The rows also show what is decided first: a wrong type or an unknown path is refused as such
  // although the same body would earn a 400. A stream name is one path segment, neither empty nor
  // containing a slash, and a known path with the wrong method gives 405, not 404.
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
  // Sent raw because Request adds a Content-Length and a well-formed request line, which are just
  // what these two must lack.
  EXPECT_EQ(Raw(port_, "POST /whip/s HTTP/1.1\r\n\r\n").status, 411);
  EXPECT_EQ(Raw(port_, "nonsense\r\n\r\n").status, 400);
  // None of the refused publications left a stream "s" behind.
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
  // One offer serves for several requests: a refusal does not touch the client, whose connection
  // changes only when an answer is applied.
  EXPECT_EQ(Request(port_, "POST", "/whep/no-such-stream", offer).status, 404);
  EXPECT_EQ(Request(port_, "POST", "/whep/syn?audio=no-such-stream", offer).status, 404);
  const Reply answer = Request(port_, "POST", "/whep/syn", offer);
  ASSERT_EQ(answer.status, 201) << answer.body;
  // The first session's number, although two requests were refused before it: they used up none.
  EXPECT_EQ(answer.location, "/session/whep-1");
  ASSERT_TRUE(client.Answer(answer.body));
  EXPECT_TRUE(client.WaitReadableFrames(10, 20000));
  EXPECT_EQ(Request(port_, "DELETE", answer.location, "", "").status, 200);
  // The first DELETE removed the session, so its id is now unknown.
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
  // Cuts "/session/whip-1" down to "whip-1", the id that the "stats" operation takes.
  const std::string session = answer.location.substr(std::string("/session/").size());
  int readable = 0;
  // Up to 200 rounds of 100 ms, so about 20 seconds, ending early at 10 frames. The figure is the
  // server's own reading of the counter, so it shows that the publisher's pictures arrive there
  // intact and not merely that packets do.
  for (int i = 0; i < 200 && readable < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Json::Value stats = Call(Op("stats", "session", session));
    readable = stats[1]["video_in"]["readable"].asInt();
  }
  EXPECT_GE(readable, 10);
  // Its stream goes with its session.
  EXPECT_EQ(Request(port_, "DELETE", answer.location, "", "").status, 200);
  // The same operation succeeded above, so the error comes from the stream's removal with its
  // session.
  EXPECT_EQ(Call(Op("external-stream", "stream", "pub"))[0].asString(), "error");
}

// A server that decodes publications' audio as it arrives (the latency
// bench's): a WHIP peer's microphone reaches its stream's hub through its
// receiver's tap, the Opus payload type taken from the offer (a Unified Plan
// receiver knows no codec yet when its track is announced).
TEST_F(WhipEndpointTest, WhipPeersAudioReachesItsStreamDecodedOnArrival) {
  MediaServerOptions options;
  options.audio_on_arrival = true;
  ASSERT_NO_FATAL_FAILURE(Restart(options));
  // The microphone plays this tone, and the server's measured frequency is compared with it, so
  // that silence or noise cannot pass for the publisher's audio.
  constexpr int kToneHz = 520;
  vela::media::MediaFactoryConfig microphone;
  microphone.tone_hz = kToneHz;
  Client client;
  ASSERT_TRUE(client.Start(microphone));
  client.Send();
  client.SendMicrophone();
  const Reply answer = Exchange(client, "/whip/pub");
  ASSERT_EQ(answer.status, 201) << answer.body;
  const std::string session = answer.location.substr(std::string("/session/").size());
  Json::Value audio;
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    audio = Call(Op("stats", "session", session))[1]["audio_in"];
    // Both conditions must hold, since the measured frequency may still be settling after the
    // first blocks. The expectations after the loop repeat them separately, so that a timeout
    // tells which one was missed.
    if (audio["blocks"].asInt() >= 150 && std::abs(audio["frequency_hz"].asDouble() - kToneHz) <= 20) break;
  }
  EXPECT_GE(audio["blocks"].asInt(), 150) << JsonLine(audio);
  EXPECT_NEAR(audio["frequency_hz"].asDouble(), kToneHz, 20) << JsonLine(audio);
  Json::Value jitter(Json::objectValue);
  jitter["op"] = "audio-jitter";
  // The figures of a stream are a list; exactly one entry is expected, as "pub" has one
  // microphone.
  const Json::Value figures = Call(jitter)[1]["streams"]["pub"];
  ASSERT_EQ(figures.size(), 1u) << JsonLine(figures);
  EXPECT_GE(figures[0]["decoded_on_arrival"].asInt(), 75) << JsonLine(figures);
}

// A WHEP peer of a WHIP peer's stream, which it joins a while after the
// publisher started (its first keyframe must be asked of the publisher):
// where the server forwards and both use one codec, every encoded frame it
// decodes is one the publisher sent; else none is.
TEST_F(WhipEndpointTest, WhepPeerGetsThePublishersOwnFramesWhereCodecsMatch) {
  struct Case {
    const char* name;
    bool forward;
    const char* sent;
    const char* asked;
    bool publishers_frames;
  };
  // The third row tells the two conditions apart: the server forwards, but the codecs differ, so
  // the frames still have to be encoded anew.
  const Case cases[] = {
      {"VP8 forwarded", true, "VP8", "VP8", true},
      {"H.264 forwarded", true, "H264", "H264", true},
      {"codecs differ: encoded anew", true, "VP8", "H264", false},
      {"not forwarding: encoded anew", false, "VP8", "VP8", false},
  };
  constexpr int kFrames = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so that the name "cam" is free again and the counters start at
    // zero.
    Restart(c.forward);
    Client publisher;
    ASSERT_TRUE(publisher.Start());
    publisher.Send(c.sent);
    const Reply published = Exchange(publisher, "/whip/cam");
    ASSERT_EQ(published.status, 201) << published.body;
    // Lets the publisher's opening keyframe go by. The subscriber then joins in the midst of delta
    // frames, which it cannot decode, and the request for a keyframe that is expected below
    // becomes necessary.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    Client subscriber;
    ASSERT_TRUE(subscriber.Start());
    subscriber.Receive(c.asked);
    const Reply answer = Exchange(subscriber, "/whep/cam");
    ASSERT_EQ(answer.status, 201) << answer.body;
    // Waits for both kinds of evidence, since the comparison below would hold trivially for an
    // empty list of fingerprints.
    ASSERT_TRUE(subscriber.WaitDecodedAndFingerprinted(kFrames, 20000));
    EXPECT_EQ(subscriber.received().codec(), webrtc::PayloadStringToCodecType(c.asked));

    const std::vector<uint64_t> got = subscriber.received().hashes();
    size_t publishers = 0;
    // The publisher records a frame before packetizing it, so whatever has arrived here by way of
    // forwarding is already in its set.
    for (uint64_t hash : got) publishers += publisher.sent()->Has(hash) ? 1 : 0;
    // All or nothing: with 23 frames received, 23 must match when forwarded and 0 when encoded
    // anew. One frame from the wrong source fails the row.
    EXPECT_EQ(publishers, c.publishers_frames ? got.size() : 0u)
        << got.size() << " frames received, " << publisher.sent()->count() << " sent";

    const std::string whep = answer.location.substr(std::string("/session/").size());
    const std::string whip = published.location.substr(std::string("/session/").size());
    const Json::Value out = Call(Op("stats", "session", whep))[1];
    const Json::Value in = Call(Op("stats", "session", whip))[1];
    if (c.publishers_frames) {
      EXPECT_GE(out["video_forwarded"].asInt64(), kFrames) << out;
      EXPECT_EQ(out["video_reencoded"].asInt64(), 0) << out;
      EXPECT_GE(out["video_key_requests"].asInt64(), 1) << out;
      EXPECT_GE(in["video_forwarded"].asInt64(), kFrames) << in;
    } else {
      EXPECT_EQ(out["video_forwarded"].asInt64(), 0) << out;
    }
    // The WHEP session reads its publication's tap: the publisher's own
    // frames taken and paired while the server forwards, none otherwise.
    if (c.forward) {
      EXPECT_GE(out["video_tapped"].asInt64(), kFrames) << out;
      EXPECT_GE(out["video_paired"].asInt64(), kFrames) << out;
    } else {
      EXPECT_EQ(out["video_tapped"].asInt64(), 0) << out;
    }
    EXPECT_EQ(in["video_codec_in"].asString(), c.forward ? c.sent : "") << in;
    // The publication's own counters still read the decoded frames.
    EXPECT_GE(in["video_in"]["readable"].asInt(), kFrames) << in;
  }
}

// A forwarding server sends a one-connection downlink in the first of its
// own codecs (H.264, then VP8) that the downlink's offer names, whatever
// order the offer gives them and whatever streams the downlink carries, in
// whatever order they come: two clients that offer the same codecs are sent
// alike, and a downlink's codec stays while streams are added and removed.
// A publication in that codec is forwarded to it, one in another codec is
// encoded anew.
TEST_F(WhipEndpointTest, ADownlinkIsSentInTheServersCodecWhicheverStreamsItCarries) {
  struct Case {
    const char* name;
    // The order of the offer is varied because it must not matter: the result checked below is
    // H.264 in every row, even in the one whose only publication is VP8.
    bool offer_h264_first;  // else the factory's order, VP8 first
    // The publications subscribed, one renegotiation each, by whether they
    // send H.264 (else VP8); the first of them is then unsubscribed while
    // the others stay.
    std::vector<bool> h264;
  };
  const Case cases[] = {
      {"VP8 first in its offer; the H.264 publication, then the VP8 one", false, {true, false}},
      {"VP8 first in its offer; the VP8 publication, then the H.264 one", false, {false, true}},
      {"VP8 first in its offer; the VP8 publication alone", false, {false}},
      {"H.264 first in its offer; the VP8 publication, then the H.264 one", true, {false, true}},
  };
  constexpr int kFrames = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart(true);
    auto factory = vela::media::MediaFactory::Create();
    ASSERT_TRUE(factory);
    auto downlink = std::make_unique<test::PlanBClient>(factory.get(), false);
    ASSERT_TRUE(downlink->ok());
    std::string downlink_offer = downlink->Offer();
    ASSERT_FALSE(downlink_offer.empty());
    auto parsed = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, downlink_offer);
    ASSERT_TRUE(parsed);
    const std::vector<std::string> offered = VideoCodecsOf(parsed->description());
    ASSERT_GE(offered.size(), 2u);
    // Guards the rows that rely on VP8 coming first. If the factory's order changed, they would
    // pass without showing that the server overrides the offer's order.
    ASSERT_EQ(offered.front(), "VP8") << downlink_offer;
    ASSERT_NE(std::find(offered.begin(), offered.end(), "H264"), offered.end()) << downlink_offer;
    if (c.offer_h264_first) {
      // Reorders the parsed copy and writes it back to text, so that the server sees H.264 first.
      // The client's own description is left as it was.
      PreferVideoCodec(parsed->description(), "H264");
      ASSERT_TRUE(parsed->ToString(&downlink_offer));
    }

    // The publishers, their media flowing before anything is subscribed.
    std::vector<std::unique_ptr<Client>> publishers;
    std::vector<std::string> streams, whips;
    for (size_t i = 0; i < c.h264.size(); ++i) {
      publishers.push_back(std::make_unique<Client>());
      Client& publisher = *publishers.back();
      ASSERT_TRUE(publisher.Start());
      publisher.Send(c.h264[i] ? "H264" : "VP8");
      streams.push_back("cam-" + std::to_string(i));
      const Reply published = Exchange(publisher, "/whip/" + streams.back());
      ASSERT_EQ(published.status, 201) << published.body;
      whips.push_back(published.location.substr(std::string("/session/").size()));
      // Encoded frames must have been taken from the publication before anything is subscribed, so
      // that each subscription joins a running stream.
      ASSERT_TRUE(test::Eventually(
          [&] { return Call(Op("stats", "session", whips.back()))[1]["video_tapped"].asInt64() > 0; }, 20000));
    }

    Json::Value create(Json::objectValue);
    create["op"] = "create-peer-connection";
    create["connectionId"] = "c-down";
    create["direction"] = "out";
    create["sdpOffer"] = downlink_offer;
    const Json::Value created = Call(create);
    ASSERT_EQ(created[0], "ok") << JsonLine(created);
    ASSERT_TRUE(downlink->ApplyAnswer(created[1]["sdpAnswer"].asString()));
    std::vector<cricket::StreamParams> received;
    std::vector<std::string> sessions;
    for (size_t i = 0; i < streams.size(); ++i) {
      // Each stream takes two consecutive SSRCs, media and retransmission: 2147483901 and
      // 2147483902 for the first, 2147483903 and 2147483904 for the second. A step of 1 would make
      // them collide. The values exceed the signed 32-bit range, hence the unsigned literal.
      const uint32_t ssrc = 2147483901u + 2 * static_cast<uint32_t>(i);
      const SsrcLayer wanted{ssrc, ssrc + 1, 0};
      Json::Value subscribe(Json::objectValue);
      subscribe["op"] = "batch-subscribe";
      subscribe["connectionId"] = "c-down";
      Json::Value v(Json::objectValue);
      v["from"] = streams[i];
      v["trackId"] = "camera";
      v["subSsrcGroup"]["ssrc"] = static_cast<Json::UInt64>(wanted.ssrc);
      v["subSsrcGroup"]["rtxSsrc"] = static_cast<Json::UInt64>(wanted.rtx);
      subscribe["media"]["video"].append(v);
      const Json::Value subscribed = Call(subscribe);
      ASSERT_EQ(subscribed[0], "ok") << JsonLine(subscribed);
      sessions.push_back(subscribed[1]["detailStatus"][0]["id"].asString());
      // Receive is given the complete list each time, so the earlier streams stay in it when one
      // is added.
      received.push_back(LayerParams("rx-" + streams[i], streams[i], wanted, false));
      ASSERT_TRUE(downlink->Receive({}, received));
    }

    // Every publication from `from` on reaches the downlink in H.264: the
    // publisher's own frames where it sends H.264, else frames encoded anew.
    Json::Value sent_in(Json::arrayValue);
    sent_in.append("H264");
    // Run twice, with `from` skipping a stream that is no longer subscribed.
    auto sent_in_h264 = [&](size_t from) {
      for (size_t i = from; i < streams.size(); ++i) {
        SCOPED_TRACE(streams[i]);
        // The count so far is the baseline: the receiver's counter is cumulative, so the second
        // run needs 20 new pictures and cannot pass on those of the first.
        const int readable = downlink->video("rx-" + streams[i])->figures().readable;
        Json::Value in;
        EXPECT_TRUE(test::Eventually(
            [&] {
              in = Call(Op("stats", "session", whips[i]))[1];
              const int64_t moved = in["video_forwarded"].asInt64() + in["video_reencoded"].asInt64();
              return downlink->video("rx-" + streams[i])->figures().readable >= readable + kFrames &&
                     moved >= kFrames;
            },
            20000))
            << in;
        // Compares the whole list with ["H264"], so a publication sent in a second codec as well
        // would fail.
        EXPECT_EQ(in["video_sent_codecs"], sent_in) << in;
        if (c.h264[i]) {
          EXPECT_GE(in["video_forwarded"].asInt64(), kFrames) << in;
        } else {
          EXPECT_EQ(in["video_forwarded"].asInt64(), 0) << in;
        }
      }
      const Json::Value connection = Call(Op("stats", "connection", "c-down"))[1];
      EXPECT_EQ(connection["video_codec"].asString(), "H264") << connection;
      // Zero over all the subscriptions, and on the second run over the removal too: the codec was
      // settled once and not changed as streams came and went.
      EXPECT_EQ(connection["video_codec_changes"].asInt(), 0) << connection;
    };
    sent_in_h264(0);

    // The first subscription goes; the others keep coming in H.264.
    if (streams.size() > 1) {
      Json::Value removal(Json::objectValue);
      removal["op"] = "batch-unsubscribe";
      removal["connectionId"] = "c-down";
      removal["video"].append(sessions.front());
      const Json::Value unsubscribed = Call(removal);
      ASSERT_EQ(unsubscribed[0], "ok") << JsonLine(unsubscribed);
      // Mirrors the removal on the receiving side. Only the subscription has ended; the publisher
      // behind it keeps sending.
      received.erase(received.begin());
      ASSERT_TRUE(downlink->Receive({}, received));
      sent_in_h264(1);
    }
    // The publishers are declared after the downlink and would be destroyed first; this ends the
    // downlink while they are still there.
    downlink.reset();
  }
}


// Our Reed-Solomon FEC through the server (our_fec): a WHIP publisher offers
// "reed-solomon-fec" beside flexfec-03 and the server's answerer takes it,
// so its receiver rebuilds what a relay drops of the publisher's uplink (one
// in ten video packets at random and every retransmission); a WHEP
// subscriber offering it too gets the stream with the server's own RsFEC
// stream. Each decodes the counter pattern undamaged.
TEST_F(WhipEndpointTest, OurFecRebuildsAPublishersUplinkLosses) {
  // Picked in advance because the two ends need each other's port: the relay has to know where the
  // server listens, and the server has to announce the relay's port to its peers.
  const uint16_t server_port = vela::testing::FreeUdpPort();
  auto relay = vela::testing::UdpRelay::Start(false, server_port, 11);
  ASSERT_TRUE(relay);
  struct Uplink {
    // Written by the test thread while the relay's thread reads them. The SSRCs are 0 until the
    // negotiation yields them, and the filter drops nothing until `lossy` is set.
    std::atomic<uint32_t> media{0}, rtx{0}, fec{0};
    std::atomic<bool> lossy{false};
    std::atomic<uint64_t> dropped{0}, fec_seen{0};
    std::mt19937 random{107};  // the relay's thread only
  };
  auto uplink = std::make_shared<Uplink>();
  // The lambda holds its own share of the state, so the relay can go on calling it while the test
  // is being torn down.
  relay->SetFilter([uplink](vela::testing::UdpRelay::Direction d, uint64_t, const uint8_t* p, size_t n) {
    // Lets through what is not RTP: a packet shorter than the 12-byte header, one whose top two
    // bits are not version 2 (STUN and DTLS start with smaller bytes, so the shift gives 0), and
    // RTCP, whose packet types fill 200 to 207 in the second byte.
    if (d != vela::testing::UdpRelay::kToServer || n < 12 || (p[0] >> 6) != 2 || (p[1] >= 200 && p[1] <= 207))
      return vela::testing::UdpRelay::kPass;
    // The SSRC is in bytes 8 to 11, most significant first. SRTP leaves the header unencrypted, so
    // the relay can read it without keys.
    const uint32_t ssrc = (uint32_t{p[8]} << 24) | (uint32_t{p[9]} << 16) | (uint32_t{p[10]} << 8) | p[11];
    if (ssrc == uplink->fec.load()) ++uplink->fec_seen;
    if (!uplink->lossy.load()) return vela::testing::UdpRelay::kPass;
    // Every retransmission is dropped while the loss lasts; otherwise the server could get the
    // missing packets back that way and the test would say nothing about the FEC.
    if (ssrc == uplink->rtx.load()) return vela::testing::UdpRelay::kDrop;
    // One value in ten, so about 10 % of the media packets. The generator has a fixed seed, and
    // the FEC packets themselves pass.
    if (ssrc == uplink->media.load() && std::uniform_int_distribution<int>(0, 9)(uplink->random) == 0) {
      ++uplink->dropped;
      return vela::testing::UdpRelay::kDrop;
    }
    return vela::testing::UdpRelay::kPass;
  });
  MediaServerOptions options;
  options.udp_port = server_port;
  // Peers are told the relay's port, so the subscriber's traffic runs through it as well. The
  // filter picks packets by the publisher's SSRCs, so that leg loses nothing.
  options.announce_port = relay->port();
  options.our_fec = true;
  ASSERT_NO_FATAL_FAILURE(Restart(options));

  // The publisher keeps its registered protection (the release's FEC
  // controller leaves it): the level of 10 % loss, a group per frame.
  vela::media::MediaFactoryConfig publisher_config;
  // The codes are negotiated on top of flexfec-03, so the engine has to offer that for there to be
  // anything to extend.
  publisher_config.flexfec = true;
  publisher_config.release_fec_controller = true;
  fec::FecStreamEntry protection;
  protection.delta.fec_level = protection.key.fec_level = 4 + 21 * 2;
  protection.delta.max_fec_frames = protection.key.max_fec_frames = 1;
  Client publisher;
  ASSERT_TRUE(publisher.Start(publisher_config));
  publisher.Send("VP8", 640, 360, 30);
  const std::string engine_offer = publisher.Offer();
  ASSERT_FALSE(engine_offer.empty());
  // Two versions of the offer exist from here on. The engine set its own as the local description;
  // the server gets this one with the extra code. The answer is translated back in turn, since the
  // engine must only be shown an answer to what it offered itself.
  const std::string wire_offer = fec::OfferOurFec(engine_offer, {fec::FecCode::kRsfec});
  ASSERT_NE(wire_offer.find("reed-solomon-fec/90000"), std::string::npos);
  const Reply published = Request(port_, "POST", "/whip/pub", wire_offer);
  ASSERT_EQ(published.status, 201) << published.body;
  std::vector<fec::FecSdpSection> accepted;
  const std::string engine_answer = fec::EngineViewOfAnswer(published.body, engine_offer, &accepted);
  ASSERT_EQ(accepted.size(), 1u) << "the server took our code:\n" << published.body;
  EXPECT_EQ(accepted[0].code, fec::FecCode::kRsfec);
  const void* transport = vela::media::ConnectionSendTransport(publisher.pc());
  ASSERT_TRUE(transport);
  // Registered before the answer is applied, so that the code is in place when media begins to
  // flow. The result is the number of sections registered: one, for the single video section.
  ASSERT_EQ(fec::RegisterNegotiatedFec(accepted, engine_offer, published.body, transport, nullptr, protection), 1);
  ASSERT_TRUE(publisher.Answer(engine_answer));
  const auto groups = fec::FecFrGroups(engine_offer, accepted[0].mid);
  ASSERT_EQ(groups.size(), 1u);
  std::smatch rtx;
  // The FID group pairs a media SSRC with its retransmission SSRC; the second of them is the one
  // the filter needs.
  ASSERT_TRUE(std::regex_search(engine_offer, rtx, std::regex("a=ssrc-group:FID (\\d+) (\\d+)")));
  // From here the filter can tell the three streams apart. Packets may already be flowing, but
  // they all still pass.
  uplink->media = groups[0].first;
  uplink->fec = groups[0].second;
  uplink->rtx = static_cast<uint32_t>(std::stoul(rtx[2]));
  const std::string session = published.location.substr(std::string("/session/").size());
  auto in = [&] { return Call(Op("stats", "session", session))[1]; };

  Client subscriber;
  ASSERT_TRUE(subscriber.Start(publisher_config));
  subscriber.Receive("VP8");
  const std::string sub_engine_offer = subscriber.Offer();
  ASSERT_FALSE(sub_engine_offer.empty());
  const Reply subscribed =
      Request(port_, "POST", "/whep/pub", fec::OfferOurFec(sub_engine_offer, {fec::FecCode::kRsfec}));
  ASSERT_EQ(subscribed.status, 201) << subscribed.body;
  std::vector<fec::FecSdpSection> sub_accepted;
  const std::string sub_engine_answer = fec::EngineViewOfAnswer(subscribed.body, sub_engine_offer, &sub_accepted);
  ASSERT_EQ(sub_accepted.size(), 1u) << subscribed.body;
  // The receiving counterpart of the registration above: no send transport, but the worker thread
  // of the client's factory, by which the entry is cleared at the end.
  ASSERT_EQ(fec::RegisterNegotiatedFec(sub_accepted, sub_engine_offer, subscribed.body, nullptr, subscriber.worker(),
                                       protection),
            1);
  ASSERT_TRUE(subscriber.Answer(sub_engine_answer));
  // The subscriber must be running before the loss begins, so that the frames counted later come
  // from a steady stream and not from its start.
  ASSERT_TRUE(subscriber.WaitReadableFrames(15, 20000));
  const std::string sub_session = subscribed.location.substr(std::string("/session/").size());
  EXPECT_EQ(Call(Op("stats", "session", sub_session))[1]["our_fec"]["generators"].asInt(), 1)
      << "the server sends the subscriber our FEC";

  constexpr int kLossSeconds = 10;
  // All figures are taken as differences between two readings, as the counters already include
  // what came before the loss.
  const Json::Value before = in();
  ASSERT_EQ(before["our_fec"]["receivers"].asInt(), 1) << before;
  const auto [sub_frames_before, sub_readable_before] = subscriber.Frames();
  uplink->lossy = true;
  std::this_thread::sleep_for(std::chrono::seconds(kLossSeconds));
  uplink->lossy = false;
  // Gives the last packets time to be rebuilt, decoded and sent on before the second reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Json::Value after = in();
  const auto [sub_frames, sub_readable] = subscriber.Frames();

  const Json::Value& fec_in = after["our_fec"];
  const int64_t recovered = fec_in["recovered"].asInt64() - before["our_fec"]["recovered"].asInt64();
  const int frames = after["video_in"]["frames"].asInt() - before["video_in"]["frames"].asInt();
  const int readable = after["video_in"]["readable"].asInt() - before["video_in"]["readable"].asInt();
  std::printf("uplink: %llu of the video dropped, %lld rebuilt, %llu RsFEC packets; server %d frames (%d readable), "
              "subscriber %d (%d readable)\n",
              static_cast<unsigned long long>(uplink->dropped.load()), static_cast<long long>(recovered),
              static_cast<unsigned long long>(uplink->fec_seen.load()), frames, readable,
              sub_frames - sub_frames_before, sub_readable - sub_readable_before);
  // A minimum number of losses, so that the share rebuilt means something.
  ASSERT_GT(uplink->dropped.load(), 20u);
  EXPECT_GT(uplink->fec_seen.load(), 0u);
  // At least 80 % rebuilt, in whole numbers: with 50 dropped, 40 recovered gives 400 against 400
  // and passes, 39 does not.
  EXPECT_GE(recovered * 10, static_cast<int64_t>(uplink->dropped.load()) * 8)
      << uplink->dropped.load() << " dropped, " << after;
  EXPECT_EQ(fec_in["refused"].asInt64(), 0) << after;
  // 10 seconds at 30 frames a second are 300 frames; 8 tenths of that, 240, must have been decoded
  // despite the loss.
  EXPECT_GE(frames, kLossSeconds * 30 * 8 / 10) << "the server's picture froze";
  // Every frame decoded in the interval has to show its counter: a packet rebuilt with wrong bytes
  // would yield a frame that is counted but cannot be read.
  EXPECT_EQ(readable, frames) << "a rebuilt packet damaged the server's picture";
  // The floor here is reckoned from 15 frames a second, half the publisher's rate: 10 * 15 * 7 /
  // 10 = 105 frames.
  EXPECT_GE(sub_frames - sub_frames_before, kLossSeconds * 15 * 7 / 10);
  EXPECT_EQ(sub_readable - sub_readable_before, sub_frames - sub_frames_before) << "the subscriber's picture";

  // The subscriber's session ends first, while the publication it is fed from still exists.
  EXPECT_EQ(Request(port_, "DELETE", subscribed.location, "", "").status, 200);
  EXPECT_EQ(Request(port_, "DELETE", published.location, "", "").status, 200);
  // The registry is reached through a global accessor and its entries are found by these two
  // pointers, so they are cleared while both clients are still alive and the pointers mean
  // something.
  fec::FecRegistry::Get().ClearSend(transport);
  fec::FecRegistry::Get().ClearReceive(subscriber.worker());
}

}  // namespace
}  // namespace vela::media_server

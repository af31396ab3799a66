// The user track registry of two engines in one call: alice and bob in peer
// processes of the call stage, bob with a private listener registered and
// alice without one.
#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/e2e/engine_onepc_stage.h"

#include "api/video/i420_buffer.h"
#include "include/vela/rtc_engine_private.h"
#include "libyuv/convert.h"
#include "libyuv/planar_functions.h"
#include "libyuv/video_common.h"
#include "media_engine/pc/video_pattern.h"
#include "sdk/conference/client/conference_client_rmcc_e2e_test_util.h"
#include "sdk/base/streams/stream.h"
#include "src/engine/engine_impl.h"
#include "src/private/recording_private_listener.h"
#include "src/private/rtc_private_interface_impl.h"
#include "src/video/engine_video_track_manager.h"
#include "src/video/track_capture_info.h"

namespace vela::onepc_e2e {
namespace {

// "1": the peer registers a private listener before it joins.
constexpr char kPrivateListenerEnv[] = "VELA_PRIV_E2E_LISTENER";
// "1": the remote-control calls of the peer's conference clients gather
// once, so that a side describes itself without a relay candidate.
constexpr char kGatherOnceEnv[] = "VELA_PRIV_E2E_GATHER_ONCE";

// An NV12 sink: its frame count, the counter the camera's pattern carries
// (read back through I420) and the layout of the latest frame.
class Nv12Sink : public vela::rtc::priv::VideoSink {
 public:
  void OnFrame(const vela::rtc::priv::PrivateVideoFrame* f) override {
    auto i420 = webrtc::I420Buffer::Create(f->width, f->height);
    libyuv::NV12ToI420(f->data + f->plane_offset[0], f->plane_stride[0], f->data + f->plane_offset[1],
                       f->plane_stride[1], i420->MutableDataY(), i420->StrideY(), i420->MutableDataU(),
                       i420->StrideU(), i420->MutableDataV(), i420->StrideV(), f->width, f->height);
    const std::optional<int> counter = vela::media::SyntheticVideoSource::DecodeCounter(*i420);
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    if (counter) ++decoded_;
    layout_ = std::to_string(f->format) + "/" + std::to_string(f->plane_count) + "/" + std::to_string(f->width) +
              "x" + std::to_string(f->height) + "/" + std::to_string(f->plane_stride[1]);
  }
  int32_t GetVideoFormatPreference() override { return vela::rtc::priv::kPrivatePixelNV12; }
  // "<frames> <frames whose counter read back> <format/planes/WxH/uv stride>"
  std::string Read() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::to_string(frames_) + " " + std::to_string(decoded_) + " " + (layout_.empty() ? "-" : layout_);
  }

 private:
  std::mutex mutex_;
  int frames_ = 0;
  int decoded_ = 0;
  std::string layout_;
};

// Records the snapshots' layouts and whether an I420 one carries the
// camera's counter, beside every call's text.
class PeerListener : public vela::rtc::priv::testing::RecordingPrivateListener {
 public:
  // Each layout is read back into I420, where the camera's counter must
  // still be readable.
  void OnSnapshotResult(int32_t request_id, const vela::rtc::priv::PrivateVideoFrame* f) override {
    namespace priv = vela::rtc::priv;
    auto i420 = webrtc::I420Buffer::Create(f->width, f->height);
    const uint8_t* p0 = f->data + f->plane_offset[0];
    int result = -1;
    switch (f->format) {
      case priv::kPrivatePixelI420:
        result = libyuv::I420Copy(p0, f->plane_stride[0], f->data + f->plane_offset[1], f->plane_stride[1],
                                  f->data + f->plane_offset[2], f->plane_stride[2], i420->MutableDataY(),
                                  i420->StrideY(), i420->MutableDataU(), i420->StrideU(), i420->MutableDataV(),
                                  i420->StrideV(), f->width, f->height);
        break;
      case priv::kPrivatePixelNV12:
      case priv::kPrivatePixelNV21:
        result = (f->format == priv::kPrivatePixelNV12 ? libyuv::NV12ToI420 : libyuv::NV21ToI420)(
            p0, f->plane_stride[0], f->data + f->plane_offset[1], f->plane_stride[1], i420->MutableDataY(),
            i420->StrideY(), i420->MutableDataU(), i420->StrideU(), i420->MutableDataV(), i420->StrideV(), f->width,
            f->height);
        break;
      default: {
        const uint32_t fourcc = f->format == priv::kPrivatePixelBGRA   ? libyuv::FOURCC_BGRA
                                : f->format == priv::kPrivatePixelARGB ? libyuv::FOURCC_ARGB
                                : f->format == priv::kPrivatePixelRGBA ? libyuv::FOURCC_RGBA
                                                                       : libyuv::FOURCC_ABGR;
        result = libyuv::ConvertToI420(p0, static_cast<size_t>(f->plane_stride[0]) * f->height, i420->MutableDataY(),
                                       i420->StrideY(), i420->MutableDataU(), i420->StrideU(), i420->MutableDataV(),
                                       i420->StrideV(), 0, 0, f->width, f->height, f->width, f->height,
                                       libyuv::kRotate0, fourcc);
      }
    }
    const std::string counter =
        result == 0 && vela::media::SyntheticVideoSource::DecodeCounter(*i420) ? "counter" : "nocounter";
    std::lock_guard<std::mutex> lock(mutex_);
    snapshots_.push_back("Snapshot(" + std::to_string(request_id) + "," + std::to_string(f->format) + "," +
                         std::to_string(f->plane_count) + "," + counter + ")");
  }
  std::vector<std::string> snapshots() {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshots_;
  }
  // The text a remote-control request's success carried, by request id.
  void OnInviteRemoteControlSuccess(int32_t request_id, const char* text) override {
    Keep(request_id, text);
    RecordingPrivateListener::OnInviteRemoteControlSuccess(request_id, text);
  }
  void OnAcceptRemoteControlSuccess(int32_t request_id, const char* text) override {
    Keep(request_id, text);
    RecordingPrivateListener::OnAcceptRemoteControlSuccess(request_id, text);
  }
  std::string TextOf(int32_t request_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = texts_.find(request_id);
    return it == texts_.end() ? std::string() : it->second;
  }

 private:
  void Keep(int32_t request_id, const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_[request_id] = text ? text : "";
  }
  std::mutex mutex_;
  std::vector<std::string> snapshots_;
  std::map<int32_t, std::string> texts_;
};

// Bytes as lower-case hex and back: the peer's reply lines carry any text.
std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The stage's peer with commands that read its private interface's
// registry (the peer's engine is in its own process, so the object is
// reached directly).
class PrivatePeer : public Peer {
 public:
  PrivatePeer() {
    if (!ok()) return;
    priv_ = VRTC_GetRtcPrivateInterface(engine());
    if (priv_ && Env(kPrivateListenerEnv) == "1") priv_->SetPrivateEventListener(&listener_);
    if (Env(kGatherOnceEnv) == "1") gather_once_ = std::make_unique<zuv::conference::rmcc_e2e::GatherOnceTap>();
  }
  ~PrivatePeer() {
    stop_.store(true);
    if (pusher_.joinable()) pusher_.join();
    if (priv_) {
      priv_->RemoveRemoteVideoTrackSink(sink_uid_.c_str(), sink_track_, &nv12_);
      priv_->SetPrivateEventListener(nullptr);
    }
  }

  std::string Handle(std::istringstream& in, const std::string& command) {
    if (command == "priv-entries") return Entries(ReadUid(in));
    if (command == "priv-ssrc") return Ssrc(ReadUid(in));
    if (command == "priv-remote-users") return std::to_string(registry().remote_user_count());
    // The preview holds the local camera stream across a leave.
    if (command == "preview") return std::to_string(engine()->StartPreview());
    if (command == "priv-heard") return Heard();
    // Only the events of one name: a remote-control text's lines would cut
    // the whole record short.
    if (command == "priv-heard-of") {
      std::string name, out;
      in >> name;
      for (const std::string& t : listener_.texts()) {
        if (t.rfind(name + "(", 0) == 0) out += t + " | ";
      }
      return out;
    }
    int32_t track = 0, code = 0, request = 0;
    if (command == "priv-participants") {
      const std::string uid = ReadUid(in);
      in >> request;
      const char* ids[] = {uid.c_str()};
      return std::to_string(priv_->GetParticipantsAndStreams(ids, 1, request));
    }
    if (command == "priv-sub") {
      const std::string uid = ReadUid(in);
      in >> track >> code;
      const vela::rtc::priv::VideoTrackSubscribeOptions options{0, code, 0, 0};
      return std::to_string(priv_->SubscribeVideoTrack(uid.c_str(), track, &options));
    }
    if (command == "priv-nv12") {
      sink_uid_ = ReadUid(in);
      in >> sink_track_;
      return std::to_string(priv_->AddRemoteVideoTrackSink(sink_uid_.c_str(), sink_track_, &nv12_));
    }
    if (command == "priv-nv12-read") return nv12_.Read();
    if (command == "priv-res") {
      const std::string uid = ReadUid(in);
      in >> track;
      uint64_t res = 0;
      if (priv_->GetVideoTrackResolution(uid.c_str(), track, &res) != 0) return "-1";
      return std::to_string(vela::rtc::priv::ResolutionWidth(res)) + "x" +
             std::to_string(vela::rtc::priv::ResolutionHeight(res));
    }
    if (command == "priv-snap") {
      const std::string uid = ReadUid(in);
      in >> track >> code >> request;
      return std::to_string(priv_->SnapshotVideoTrack(uid.c_str(), track, {code, false}, request));
    }
    if (command == "priv-mute") {  // "priv-mute <uid> <track> <1 audio | 2 video> <0|1>"
      const std::string uid = ReadUid(in);
      int kind = 0, on = 0;
      in >> track >> kind >> on;
      return std::to_string(kind == 1 ? priv_->MuteRemoteAudioTrack(uid.c_str(), track, on != 0)
                                      : priv_->MuteRemoteVideoTrack(uid.c_str(), track, on != 0));
    }
    if (command == "priv-volume") {  // "priv-volume <uid> <track> <gain>"
      const std::string uid = ReadUid(in);
      float gain = -1;
      in >> track >> gain;
      return std::to_string(priv_->SetRemoteAudioTrackVolume(uid.c_str(), track, gain));
    }
    if (command == "priv-invite") {
      const std::string uid = ReadUid(in);
      in >> request;
      return std::to_string(priv_->InviteRemoteControl(request, uid.c_str()));
    }
    // Remote control relayed by the test as an integrator does: the texts
    // travel hex-coded.
    if (command == "priv-config") {  // "priv-config <json without spaces>"
      std::string json;
      in >> json;
      priv_->SetPrivateConfig(json.c_str());
      return "0";
    }
    if (command == "priv-text") {
      in >> request;
      return "h" + ToHex(listener_.TextOf(request));
    }
    if (command == "priv-accept") {  // "priv-accept <uid> <request id> <hex offer>"
      const std::string uid = ReadUid(in);
      std::string hex;
      in >> request >> hex;
      return std::to_string(priv_->AcceptRemoteControl(request, uid.c_str(), FromHex(hex).c_str()));
    }
    if (command == "priv-invite-response") {  // "<uid> <response> <hex answer>"
      const std::string uid = ReadUid(in);
      int response = 0;
      std::string hex;
      in >> response >> hex;
      return std::to_string(priv_->HandleInviteRemoteControlResponse(uid.c_str(), response, FromHex(hex).c_str()));
    }
    if (command == "priv-track") return MakeTrack();
    if (command == "priv-publish") {
      int on = 0;
      in >> track >> on;
      if (on == 0) return std::to_string(priv_->UnPublishVideoTrack(track));
      const vela::rtc::priv::VideoTrackPublishOptions options{120000, 0, false, false};
      return std::to_string(priv_->PublishVideoTrack(track, &options));
    }
    if (command == "priv-attribute") {  // "priv-attribute <track> <name> <value>"
      std::string name, value;
      in >> track >> name >> value;
      priv_->AddLocalVideoTrackAttribute(track, name.c_str(), value.c_str());
      return "0";
    }
    if (command == "priv-stream-attributes") {  // "<name>=<value>,..." of a user's video track
      const std::string uid = ReadUid(in);
      in >> track;
      std::string out;
      priv_->GetVideoTrackAttributes(
          uid.c_str(), track,
          [](void* data, const char* name, const char* value) {
            *static_cast<std::string*>(data) += std::string(name) + "=" + value + ",";
            return true;
          },
          &out);
      return out.empty() ? "-" : out;
    }
    return Peer::Handle(in, command);
  }

 private:
  // "-" names the local user (the empty id).
  static std::string ReadUid(std::istringstream& in) {
    std::string uid;
    in >> uid;
    return uid == "-" ? std::string() : uid;
  }
  vela::rtc::priv::UserTrackRegistry& registry() {
    return static_cast<vela::rtc::priv::RtcPrivateInterfaceImpl*>(priv_)->registry();
  }
  // "none", or "<participant id>|<display name>|<entries>" and per entry
  // " <audio id>/<video id>/<w>x<h>/<sinks>/<stream id>[+<audio stream id>]"
  // ("-" without a stream).
  std::string Entries(const std::string& uid) {
    vela::rtc::priv::UserTrackRecord record;
    if (!registry().SnapshotUser(uid, &record)) return "none";
    std::string out = record.participant_id + "|" + record.display_name + "|" + std::to_string(record.entries.size());
    for (const auto& e : record.entries) {
      out += " " + std::to_string(e.audio_track_id) + "/" + std::to_string(e.video_track_id) + "/" +
             std::to_string(vela::rtc::priv::ResolutionWidth(e.video_resolution)) + "x" +
             std::to_string(vela::rtc::priv::ResolutionHeight(e.video_resolution)) + "/" +
             std::to_string(e.video_sinks.size()) + "/" + (e.stream ? e.stream->Id() : std::string("-")) +
             (e.audio_stream ? "+" + e.audio_stream->Id() : std::string());
    }
    return out;
  }
  // "<audio ssrc of the user's first entry> <participant id found by it>",
  // or "none".
  std::string Ssrc(const std::string& uid) {
    vela::rtc::priv::UserTrackRecord record;
    if (!registry().SnapshotUser(uid, &record) || record.entries.empty()) return "none";
    const auto& entry = record.entries[0];
    auto* remote = dynamic_cast<zuv::base::RemoteStream*>((entry.audio_stream ? entry.audio_stream : entry.stream).get());
    if (!remote || remote->AudioSsrcs().empty()) return "none";
    const uint32_t ssrc = remote->AudioSsrcs()[0];
    return std::to_string(ssrc) + " " + registry().FindParticipantIdBySsrc(ssrc);
  }

  std::string Heard() {
    std::string out;
    for (const std::string& t : listener_.texts()) out += t + " | ";
    for (const std::string& t : listener_.snapshots()) out += t + " | ";
    return out;
  }
  vela::rtc::RtcEngineVideoTrackManagerImpl* manager() {
    auto* engine = static_cast<vela::rtc::priv::RtcPrivateInterfaceImpl*>(priv_)->engine();
    auto video = engine ? engine->video_features() : nullptr;
    manager_ = video ? video->VideoTrackManager() : nullptr;
    return manager_.get();
  }
  // An external-source track (the manager's first, 100) fed with the
  // counter pattern at 15 fps; "<track id>".
  std::string MakeTrack() {
    vela::rtc::RtcEngineVideoTrackManagerImpl* tracks = manager();
    if (!tracks) return "-1";
    const int32_t id =
        tracks->CreateVideoTrack(vela::rtc::kTrackTypeCamera, vela::rtc::ExternalCaptureInfo(), "pushed");
    if (id < 0) return std::to_string(id);
    tracks->EnableVideoTrackExternalSource(id, true);
    pusher_ = std::thread([this, id] {
      auto buffer = webrtc::I420Buffer::Create(320, 180);
      std::vector<uint8_t> bytes(320 * 180 * 3 / 2);
      for (int n = 0; !stop_.load(); ++n) {
        vela::media::SyntheticVideoSource::DrawCounter(n, *buffer);
        libyuv::I420Copy(buffer->DataY(), buffer->StrideY(), buffer->DataU(), buffer->StrideU(), buffer->DataV(),
                         buffer->StrideV(), bytes.data(), 320, bytes.data() + 320 * 180, 160,
                         bytes.data() + 320 * 180 * 5 / 4, 160, 320, 180);
        vela::rtc::RtcEngineVideoFrame frame;
        frame.width = 320;
        frame.height = 180;
        frame.count = 3;
        frame.offset[1] = 320 * 180;
        frame.offset[2] = 320 * 180 * 5 / 4;
        frame.stride[0] = 320;
        frame.stride[1] = frame.stride[2] = 160;
        frame.data = bytes.data();
        frame.dataSize = static_cast<int64_t>(bytes.size());
        frame.timestamp = n * 66;
        manager_->PushExternalVideoFrame(id, &frame);
        std::this_thread::sleep_for(std::chrono::milliseconds(66));
      }
    });
    return std::to_string(id);
  }

  vela::rtc::priv::RtcPrivateInterface* priv_ = nullptr;
  PeerListener listener_;
  Nv12Sink nv12_;
  std::string sink_uid_;
  int32_t sink_track_ = 0;
  std::shared_ptr<vela::rtc::RtcEngineVideoTrackManagerImpl> manager_;
  std::atomic<bool> stop_{false};
  std::thread pusher_;
  std::unique_ptr<zuv::conference::rmcc_e2e::GatherOnceTap> gather_once_;
};

class PrivateCallTest : public OnePcCallTest {};

// One parsed entry of "priv-entries".
struct EntryText {
  std::string audio, video, size, sinks, stream;
};
std::vector<EntryText> ParseEntries(const std::string& text) {
  std::vector<EntryText> out;
  std::istringstream in(text.substr(text.rfind('|') + 1));
  std::string count, item;
  in >> count;
  while (in >> item) {
    EntryText e;
    std::istringstream parts(item);
    std::getline(parts, e.audio, '/');
    std::getline(parts, e.video, '/');
    std::getline(parts, e.size, '/');
    std::getline(parts, e.sinks, '/');
    std::getline(parts, e.stream);
    out.push_back(e);
  }
  return out;
}

// bob's registry holds alice with her participant id and nick, and her
// microphone (audio track 1) and camera (video track 1) as one entry, though
// the engines publish them as two conference streams, at the size bob
// subscribed, found by the audio SSRC; alice's entry of bob's camera keeps
// 640x480, as she has no private listener. alice leaving removes her record; bob leaving (his preview holding the
// camera's stream) forgets every remote user and his own identity and keeps
// his local camera entry.
TEST_F(PrivateCallTest, RegistryFollowsTheCall) {
  ASSERT_TRUE(StartPeer(alice_, kDefaultPathExtras));
  ASSERT_TRUE(StartPeer(bob_, kDefaultPathExtras, false, {std::string(kPrivateListenerEnv) + "=1"}));
  ASSERT_TRUE(Join(bob_));
  ASSERT_TRUE(Join(alice_));
  ASSERT_TRUE(SubscribesWithSink(bob_, alice_));
  ASSERT_TRUE(SubscribesWithSink(alice_, bob_));

  std::string entries;
  ASSERT_TRUE(Eventually(
      [&] {
        entries = bob_.process->Call("priv-entries alice", 5000);
        return entries.find(" 1/1/640x360/0/") != std::string::npos;
      },
      10000, 100))
      << entries;
  std::istringstream fields(entries);
  std::string participant, nick;
  std::getline(fields, participant, '|');
  std::getline(fields, nick, '|');
  EXPECT_FALSE(participant.empty()) << entries;
  EXPECT_EQ(nick, "alice") << entries;
  const std::vector<EntryText> parsed = ParseEntries(entries);
  ASSERT_EQ(parsed.size(), 1u) << entries;
  // Both conference streams are kept: the camera's and, after "+", the
  // microphone's.
  const size_t plus = parsed[0].stream.find('+');
  ASSERT_NE(plus, std::string::npos) << entries;
  EXPECT_NE(parsed[0].stream.substr(0, plus), parsed[0].stream.substr(plus + 1)) << entries;

  const std::string ssrc = bob_.process->Call("priv-ssrc alice", 5000);
  ASSERT_NE(ssrc, "none");
  EXPECT_EQ(ssrc.substr(ssrc.find(' ') + 1), participant) << ssrc;

  const std::string of_bob = alice_.process->Call("priv-entries bob", 5000);
  EXPECT_NE(of_bob.find(" 1/1/640x480/0/"), std::string::npos) << of_bob;

  const std::string bob_local = bob_.process->Call("priv-entries -", 5000);
  EXPECT_NE(bob_local.find("|ME|"), std::string::npos) << bob_local;
  EXPECT_NE(bob_local.find(" -1/1/"), std::string::npos) << bob_local;  // the camera track
  for (const EntryText& e : ParseEntries(bob_local)) EXPECT_NE(e.stream, "-") << "a local entry without its stream";

  ASSERT_EQ(alice_.process->Call("leave", 5000), "0");
  EXPECT_TRUE(Eventually([&] { return bob_.process->Call("priv-entries alice", 5000) == "none"; }, 10000, 100));

  ASSERT_EQ(bob_.process->Call("preview", 5000), "0");
  ASSERT_EQ(bob_.process->Call("leave", 5000), "0");
  ASSERT_GE(bob_.events.WaitFor("leave:", 20000), 0) << bob_.events.All();
  EXPECT_EQ(bob_.process->Call("priv-remote-users", 5000), "0");
  const std::string after = bob_.process->Call("priv-entries -", 5000);
  EXPECT_EQ(after.rfind("||", 0), 0u) << after;  // no local identity
  EXPECT_NE(after.find(" -1/1/"), std::string::npos) << after;
}

// Tracks by id between two engines, both with a private listener: alice's
// pushed track 100 carries the "client_track_id" she added and one publish
// result, bob's registry lists it with its stream and her camera's
// attributes, and an unpublish takes the name off; bob's camera subscribe
// by id gives one result, his NV12 sink on her camera reads her counter
// pattern, the resolution is the layer chosen, snapshots of every code end
// in one result of that layout (an unknown code in the failure), remote
// mutes are taken and a participant query and an invite each report with
// their request ids.
TEST_F(PrivateCallTest, TracksByIdBetweenTwoEngines) {
  ASSERT_TRUE(StartPeer(alice_, kDefaultPathExtras, false, {std::string(kPrivateListenerEnv) + "=1"}));
  ASSERT_TRUE(StartPeer(bob_, kDefaultPathExtras, false, {std::string(kPrivateListenerEnv) + "=1"}));
  ASSERT_TRUE(Join(bob_));
  ASSERT_TRUE(Join(alice_));
  ASSERT_TRUE(SubscribesWithSink(bob_, alice_));

  // alice's pushed track with its name, published by id.
  ASSERT_EQ(alice_.process->Call("priv-track", 5000), "100");
  ASSERT_EQ(alice_.process->Call("priv-attribute 100 client_track_id 100", 5000), "0");
  // The track unit names its own streams' track id too; a name only the
  // store holds shows the merge.
  ASSERT_EQ(alice_.process->Call("priv-attribute 100 label_by_id blue", 5000), "0");
  ASSERT_EQ(alice_.process->Call("priv-publish 100 1", 5000), "0");
  std::string heard;
  ASSERT_TRUE(Eventually(
      [&] {
        heard = alice_.process->Call("priv-heard", 5000);
        return heard.find("OnVideoTrackPublishResult(100,0,OK)") != std::string::npos;
      },
      20000, 100))
      << heard;
  std::string entries;
  ASSERT_TRUE(Eventually(
      [&] {
        entries = bob_.process->Call("priv-entries alice", 5000);
        return entries.find("/100/") != std::string::npos;
      },
      20000, 100))
      << entries;
  const std::string attributes = bob_.process->Call("priv-stream-attributes alice 100", 5000);
  EXPECT_NE(attributes.find("client_track_id=100,"), std::string::npos) << attributes;
  EXPECT_NE(attributes.find("label_by_id=blue,"), std::string::npos) << attributes;
  ASSERT_EQ(alice_.process->Call("priv-publish 100 0", 5000), "0");
  ASSERT_TRUE(Eventually(
      [&] {
        heard = alice_.process->Call("priv-heard", 5000);
        return heard.find("OnVideoTrackUnPublishResult(100,0,OK)") != std::string::npos;
      },
      20000, 100))
      << heard;
  EXPECT_EQ(heard.find("OnVideoTrackPublishResult(100,0,OK)"), heard.rfind("OnVideoTrackPublishResult(100,0,OK)"))
      << "two publish results: " << heard;
  // The unpublish took the stored names off her stream and out of the
  // store, so the republished stream carries none of them.
  EXPECT_EQ(alice_.process->Call("priv-stream-attributes - 100", 5000).find("label_by_id="), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return bob_.process->Call("priv-entries alice", 5000).find("/100/") == std::string::npos; },
                         20000, 100))
      << bob_.process->Call("priv-entries alice", 5000);
  ASSERT_EQ(alice_.process->Call("priv-publish 100 1", 5000), "0");
  ASSERT_TRUE(Eventually(
      [&] {
        heard = alice_.process->Call("priv-heard", 5000);
        return heard.find("OnVideoTrackPublishResult(100,0,OK)") != heard.rfind("OnVideoTrackPublishResult(100,0,OK)");
      },
      20000, 100))
      << heard;
  EXPECT_EQ(alice_.process->Call("priv-stream-attributes - 100", 5000).find("label_by_id="), std::string::npos);
  std::string republished;
  ASSERT_TRUE(Eventually(
      [&] {
        republished = bob_.process->Call("priv-stream-attributes alice 100", 5000);
        return republished.find("client_track_id=100,") != std::string::npos;
      },
      20000, 100))
      << republished;
  EXPECT_EQ(republished.find("label_by_id="), std::string::npos) << republished;

  // bob's camera subscribe by id: already subscribed, so one 6001 and no
  // other camera result after it.
  const auto camera_results = [&] {
    const std::string text = bob_.process->Call("priv-heard", 5000);
    size_t n = 0;
    for (size_t at = text.find("OnVideoTrackSubscribeResult(alice,1,"); at != std::string::npos;
         at = text.find("OnVideoTrackSubscribeResult(alice,1,", at + 1))
      ++n;
    return n;
  };
  const size_t results_before = camera_results();
  ASSERT_EQ(bob_.process->Call("priv-sub alice 1 2", 5000), "0");
  ASSERT_TRUE(Eventually(
      [&] {
        heard = bob_.process->Call("priv-heard", 5000);
        return heard.find("OnVideoTrackSubscribeResult(alice,1,6001,This Stream is already subscribed.)") !=
               std::string::npos;
      },
      20000, 100))
      << heard;
  EXPECT_EQ(bob_.process->Call("priv-sub - 1 2", 5000), "-1");
  EXPECT_EQ(bob_.process->Call("priv-sub alice 1 5", 5000), "-1");

  EXPECT_EQ(camera_results(), results_before + 1) << bob_.process->Call("priv-heard", 5000);

  // His NV12 sink reads her camera's counter pattern.
  ASSERT_EQ(bob_.process->Call("priv-nv12 alice 1", 5000), "0");
  std::string nv12;
  ASSERT_TRUE(Eventually(
      [&] {
        nv12 = bob_.process->Call("priv-nv12-read", 5000);
        std::istringstream f(nv12);
        int frames = 0, decoded = 0;
        f >> frames >> decoded;
        return decoded >= 5;
      },
      20000, 100))
      << nv12;
  const std::string resolution = bob_.process->Call("priv-res alice 1", 5000);
  EXPECT_NE(nv12.find(" 2/2/" + resolution + "/"), std::string::npos) << nv12 << " vs " << resolution;

  // Snapshots: one result of each code's layout, each read back with her
  // counter; code 9 the failure.
  const int planes[] = {0, 3, 2, 2, 1, 1, 1, 1};
  for (int code = 1; code <= 7; ++code) {
    ASSERT_EQ(bob_.process->Call("priv-snap alice 1 " + std::to_string(code) + " " + std::to_string(700 + code), 5000),
              "0");
  }
  ASSERT_EQ(bob_.process->Call("priv-snap alice 1 9 709", 5000), "0");
  ASSERT_TRUE(Eventually(
      [&] {
        heard = bob_.process->Call("priv-heard", 5000);
        return heard.find("(709,") != std::string::npos && heard.find("Snapshot(707,") != std::string::npos;
      },
      20000, 100))
      << heard;
  for (int code = 1; code <= 7; ++code) {
    SCOPED_TRACE(code);
    const std::string want = "Snapshot(" + std::to_string(700 + code) + "," + std::to_string(code) + "," +
                             std::to_string(planes[code]) + ",counter)";
    EXPECT_NE(heard.find(want), std::string::npos) << heard;
    EXPECT_EQ(heard.find("(" + std::to_string(700 + code) + ","), heard.rfind("(" + std::to_string(700 + code) + ","))
        << "more than one result: " << heard;
  }
  EXPECT_NE(heard.find("OnSnapshotFailure(709,-1,invalid pixel format)"), std::string::npos) << heard;

  // Remote mutes of her camera's subscription are taken.
  EXPECT_EQ(bob_.process->Call("priv-mute alice 1 2 1", 5000), "0");
  EXPECT_EQ(bob_.process->Call("priv-mute alice 1 2 0", 5000), "0");
  EXPECT_EQ(bob_.process->Call("priv-mute - 1 2 1", 5000), "-1");

  // A participant query and an invite report with their request ids.
  ASSERT_EQ(bob_.process->Call("priv-participants alice 31", 5000), "0");
  ASSERT_EQ(bob_.process->Call("priv-invite alice 32", 5000), "0");
  EXPECT_EQ(bob_.process->Call("priv-invite nobody 33", 5000), "-1");
  ASSERT_TRUE(Eventually(
      [&] {
        heard = bob_.process->Call("priv-heard", 5000);
        return heard.find("OnGetParticipantsAndStreams(31,") != std::string::npos &&
               (heard.find("OnInviteRemoteControlSuccess(32,") != std::string::npos ||
                heard.find("OnInviteRemoteControlFailure(32,") != std::string::npos);
      },
      20000, 100))
      << heard;
  EXPECT_EQ(heard.find("(33,"), std::string::npos) << heard;
}

// On the multi-connection path, where each subscription is a connection
// of its own, mutes of alice's camera by id reach the conference server as
// subscription controls; gains outside 0-1 and the local user are refused
// before anything is asked.
TEST_F(PrivateCallTest, RemoteMutesByIdReachTheServerOnTheMultiConnectionPath) {
  ASSERT_TRUE(StartPeer(alice_, kMultiPcExtras));
  ASSERT_TRUE(StartPeer(bob_, kMultiPcExtras, false, {std::string(kPrivateListenerEnv) + "=1"}));
  ASSERT_TRUE(Join(bob_));
  ASSERT_TRUE(Join(alice_));
  ASSERT_TRUE(SubscribesWithSink(bob_, alice_));

  const int controls = fixture().CountRequestsOf("subscription-control", "bob");
  ASSERT_EQ(bob_.process->Call("priv-mute alice 1 2 1", 5000), "0");
  ASSERT_EQ(bob_.process->Call("priv-mute alice 1 2 0", 5000), "0");
  EXPECT_TRUE(Eventually([&] { return fixture().CountRequestsOf("subscription-control", "bob") >= controls + 2; },
                         10000, 100))
      << fixture().CountRequestsOf("subscription-control", "bob") - controls;
  EXPECT_EQ(bob_.process->Call("priv-mute - 1 2 1", 5000), "-1");
  EXPECT_EQ(bob_.process->Call("priv-mute alice 7 2 1", 5000), "-1");
  EXPECT_EQ(bob_.process->Call("priv-volume alice 1 1.5", 5000), "-1");
  EXPECT_EQ(bob_.process->Call("priv-volume alice 1 -1", 5000), "-1");
  EXPECT_EQ(bob_.process->Call("priv-volume - 1 0.5", 5000), "-1");
  const int after = fixture().CountRequestsOf("subscription-control", "bob");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fixture().CountRequestsOf("subscription-control", "bob"), after) << "a refused request was sent";
}

// The subscription-control requests of `user` for `operation` ("pause",
// "play") of `kind` ("audio", "video").
int CountControls(zuv::signal::test::ConferenceFixture& fixture, const std::string& user, const std::string& operation,
                  const std::string& kind) {
  std::vector<std::string> sids;
  return fixture.lines.Count([&](const zuv::signal::test::ConferenceFixture::Doc& d) {
    using zuv::signal::test::ConferenceFixture;
    if (ConferenceFixture::Is(d, "joined") && sio::test::Str(d, "user") == user) sids.push_back(sio::test::Str(d, "sid"));
    if (!ConferenceFixture::Is(d, "request") || sio::test::Str(d, "name") != "subscription-control" ||
        std::find(sids.begin(), sids.end(), sio::test::Str(d, "sid")) == sids.end() || !d.HasMember("data") ||
        !d["data"].IsObject())
      return false;
    return sio::test::Str(d["data"], "operation") == operation && sio::test::Str(d["data"], "data") == kind;
  });
}

// On the multi-connection path, where no mixing server offers the channel's
// common mix, bob subscribes alice's own microphone stream: its result
// reaches his private listener, his playout carries her tone, a gain of 0
// on her audio track silences it and 1 brings it back, and mutes of her
// audio and camera by id reach the conference server as pauses and plays
// of the kind named. Once a common mix is announced, her own audio
// subscription ends (its unsubscribe result heard, the server asked) and
// the mix plays without her tone: a user's gain then finds no subscription
// of hers. When the mix ends, her own audio comes back.
TEST_F(PrivateCallTest, RemoteAudioOfEachUserOnTheMultiConnectionPath) {
  ASSERT_TRUE(StartPeer(alice_, kMultiPcExtras));
  ASSERT_TRUE(StartPeer(bob_, kMultiPcExtras, false, {std::string(kPrivateListenerEnv) + "=1"}));
  ASSERT_TRUE(Join(bob_));
  ASSERT_TRUE(Join(alice_));
  ASSERT_TRUE(SubscribesWithSink(bob_, alice_));

  std::string heard;
  ASSERT_TRUE(Eventually(
      [&] {
        heard = bob_.process->Call("priv-heard-of OnAudioTrackSubscribeResult", 5000);
        return !heard.empty();
      },
      20000, 100));
  EXPECT_EQ(heard, "OnAudioTrackSubscribeResult(alice,0,OK) | ");
  std::string last;
  ASSERT_TRUE(PlaysTones(bob_, {kAlice.tone_hz}, {}, &last)) << last;

  // Gain 0: silence, not only her tone gone; gain 1: the tone again.
  ASSERT_EQ(bob_.process->Call("priv-volume alice 1 0", 5000), "0");
  std::vector<double> levels;
  ASSERT_TRUE(Eventually(
      [&] {
        levels = Tones(bob_, {kAlice.tone_hz});
        return levels.size() == 2 && levels[0] < kToneCeiling && levels[1] < kToneCeiling;
      },
      20000, 100))
      << (levels.size() == 2 ? std::to_string(levels[0]) + " rms " + std::to_string(levels[1]) : "no reading");
  RecordProperty("gain_0_tone_and_rms", std::to_string(levels[0]) + " " + std::to_string(levels[1]));
  ASSERT_EQ(bob_.process->Call("priv-volume alice 1 1", 5000), "0");
  ASSERT_TRUE(PlaysTones(bob_, {kAlice.tone_hz}, {}, &last)) << last;
  RecordProperty("gain_1_reading", last);

  // Mutes by id, each reaching the server as the kind named.
  struct MuteCase {
    int kind;
    const char* kind_text;
  };
  for (const MuteCase c : {MuteCase{1, "audio"}, MuteCase{2, "video"}}) {
    SCOPED_TRACE(c.kind_text);
    const int paused = CountControls(fixture(), "bob", "pause", c.kind_text);
    const int played = CountControls(fixture(), "bob", "play", c.kind_text);
    const std::string track = c.kind == 1 ? " 1 1 " : " 1 2 ";
    ASSERT_EQ(bob_.process->Call("priv-mute alice" + track + "1", 5000), "0");
    EXPECT_TRUE(Eventually([&] { return CountControls(fixture(), "bob", "pause", c.kind_text) == paused + 1; },
                           10000, 100));
    ASSERT_EQ(bob_.process->Call("priv-mute alice" + track + "0", 5000), "0");
    EXPECT_TRUE(Eventually([&] { return CountControls(fixture(), "bob", "play", c.kind_text) == played + 1; },
                           10000, 100));
  }
  ASSERT_TRUE(PlaysTones(bob_, {kAlice.tone_hz}, {}, &last)) << "after the audio unmute: " << last;
  EXPECT_EQ(bob_.process->Call("priv-mute - 1 1 1", 5000), "-1");
  EXPECT_EQ(bob_.process->Call("priv-volume alice 7 0.5", 5000), "-1");

  // A common mix (a tone of the media server's own) takes over: her own
  // audio ends, so the mix's tone plays without hers.
  constexpr int kMixHz = 1500;
  zuv::signal::test::ConferenceFixture::SyntheticStream mix;
  mix.channel = vela::publish_e2e::kChannel;
  mix.id = kConferenceMix;
  mix.owner = "mcu";
  mix.tone_hz = kMixHz;
  mix.video = false;
  mix.source = "mixed";
  mix.type = "mixed";
  ASSERT_TRUE(fixture().AddSynthetic(mix));
  ASSERT_TRUE(Eventually(
      [&] {
        heard = bob_.process->Call("priv-heard-of OnAudioTrackUnSubscribeResult", 5000);
        return !heard.empty();
      },
      20000, 100));
  EXPECT_EQ(heard, "OnAudioTrackUnSubscribeResult(alice,0,OK) | ");
  ASSERT_GE(bob_.events.WaitFor("audio::2->3", 20000), 0) << bob_.events.All();
  EXPECT_GE(fixture().CountRequestsOf("unsubscribe", "bob"), 1);
  EXPECT_TRUE(PlaysTones(bob_, {kMixHz}, {kAlice.tone_hz}, &last)) << last;
  EXPECT_EQ(bob_.process->Call("priv-volume alice 1 0", 5000), "-1");

  // The mix ends: her own audio is subscribed again and heard alone.
  ASSERT_TRUE(fixture().RemoveStream(kConferenceMix));
  ASSERT_TRUE(Eventually(
      [&] {
        heard = bob_.process->Call("priv-heard-of OnAudioTrackSubscribeResult", 5000);
        return heard == "OnAudioTrackSubscribeResult(alice,0,OK) | OnAudioTrackSubscribeResult(alice,0,OK) | ";
      },
      20000, 100))
      << heard;
  EXPECT_TRUE(PlaysTones(bob_, {kAlice.tone_hz}, {kMixHz}, &last)) << last;
  EXPECT_EQ(bob_.process->Call("priv-volume alice 1 0.5", 5000), "0");
}

// Remote control between the two engines ("enable_mouse_cursor_sender" on,
// remote control enabled by each one's private configuration), the offer
// and the answer relayed between the listeners as an integrator does: bob's
// invite of alice reports its offer with its request id, alice's accept of
// that offer her answer with hers, and bob hands the answer back as his
// invite's response.
TEST_F(PrivateCallTest, RemoteControlOfferAndAnswerTravelThroughTheListeners) {
  static constexpr char kExtras[] =
      R"({"switches":{"enable_mouse_cursor_sender":true},"arcrtcConfig":{"netDetEnable":false}})";
  const std::vector<std::string> env = {std::string(kPrivateListenerEnv) + "=1", std::string(kGatherOnceEnv) + "=1"};
  ASSERT_TRUE(StartPeer(alice_, kExtras, false, env));
  ASSERT_TRUE(StartPeer(bob_, kExtras, false, env));
  for (Engine* e : {&alice_, &bob_})
    ASSERT_EQ(e->process->Call(R"(priv-config {"rmccConfig":{"enable":true}})", 5000), "0");
  // alice's participant id is 40 characters long: every step below finds
  // her by the whole id (a shortened one addresses nobody).
  const std::string alice_pid = "pid-" + std::string(36, 'a');
  ASSERT_EQ(alice_pid.size(), 40u);
  ASSERT_TRUE(fixture().AssignParticipantId(alice_.user.name, alice_pid));
  ASSERT_TRUE(Join(bob_));
  ASSERT_TRUE(Join(alice_));
  ASSERT_TRUE(Eventually([&] { return bob_.process->Call("priv-entries alice", 5000) != "none"; }, 20000, 100));
  EXPECT_EQ(bob_.process->Call("priv-entries alice", 5000).rfind(alice_pid + "|", 0), 0u);
  ASSERT_TRUE(Eventually([&] { return alice_.process->Call("priv-entries bob", 5000) != "none"; }, 20000, 100));

  std::string heard;
  ASSERT_EQ(bob_.process->Call("priv-invite alice 41", 5000), "0");
  ASSERT_TRUE(Eventually(
      [&] {
        heard = bob_.process->Call("priv-heard", 5000);
        return heard.find("RemoteControl") != std::string::npos && heard.find("(41,") != std::string::npos;
      },
      20000, 100))
      << heard;
  ASSERT_NE(heard.find("OnInviteRemoteControlSuccess(41,"), std::string::npos) << heard;
  const std::string offer = bob_.process->Call("priv-text 41", 5000).substr(1);
  ASSERT_FALSE(offer.empty());

  ASSERT_EQ(alice_.process->Call("priv-accept bob 42 " + offer, 5000), "0");
  ASSERT_TRUE(Eventually(
      [&] {
        heard = alice_.process->Call("priv-heard", 5000);
        return heard.find("(42,") != std::string::npos;
      },
      20000, 100))
      << heard;
  ASSERT_NE(heard.find("OnAcceptRemoteControlSuccess(42,"), std::string::npos) << heard;
  const std::string answer = alice_.process->Call("priv-text 42", 5000).substr(1);

  EXPECT_NE(FromHex(offer).find("v=0"), std::string::npos) << FromHex(offer).substr(0, 80);
  EXPECT_NE(FromHex(answer).find("v=0"), std::string::npos) << FromHex(answer).substr(0, 80);
  EXPECT_EQ(bob_.process->Call("priv-invite-response alice 0 " + answer, 5000), "0");
  EXPECT_EQ(bob_.process->Call("priv-invite-response nobody 0 " + answer, 5000), "-1");
  // The confirmed answer starts the session: bob's listener hears it once,
  // with user ids (his own registry entry names him), alice as the peer.
  ASSERT_TRUE(Eventually(
      [&] {
        heard = bob_.process->Call("priv-heard-of OnRemoteControlStarted", 5000);
        return !heard.empty();
      },
      20000, 100));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(bob_.process->Call("priv-heard-of OnRemoteControlStarted", 5000), "OnRemoteControlStarted(bob,alice) | ");
  // alice's accept started nothing: her manager does not name her the
  // cursor sharer.
  EXPECT_EQ(alice_.process->Call("priv-heard-of OnRemoteControlStarted", 5000), "");
}

}  // namespace
}  // namespace vela::onepc_e2e

int main(int argc, char** argv) {
  if (getenv(vela::onepc_e2e::kPeerUserEnv)) return vela::onepc_e2e::ServePeer<vela::onepc_e2e::PrivatePeer>();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The user track registry of two engines in one call: alice and bob in peer
// processes of the call stage, bob with a private listener registered and
// alice without one.
#include <sstream>
#include <string>
#include <vector>

#include "testing/e2e/engine_onepc_stage.h"

#include "include/vela/rtc_engine_private.h"
#include "sdk/base/streams/stream.h"
#include "src/private/rtc_private_interface_impl.h"

namespace vela::onepc_e2e {
namespace {

// "1": the peer registers a private listener before it joins.
constexpr char kPrivateListenerEnv[] = "VELA_PRIV_E2E_LISTENER";

class QuietPrivateListener : public vela::rtc::priv::RtcPrivateEventListener {};

// The stage's peer with commands that read its private interface's
// registry (the peer's engine is in its own process, so the object is
// reached directly).
class PrivatePeer : public Peer {
 public:
  PrivatePeer() {
    if (!ok()) return;
    priv_ = VRTC_GetRtcPrivateInterface(engine());
    if (priv_ && Env(kPrivateListenerEnv) == "1") priv_->SetPrivateEventListener(&listener_);
  }
  ~PrivatePeer() {
    if (priv_) priv_->SetPrivateEventListener(nullptr);
  }

  std::string Handle(std::istringstream& in, const std::string& command) {
    if (command == "priv-entries") return Entries(ReadUid(in));
    if (command == "priv-ssrc") return Ssrc(ReadUid(in));
    if (command == "priv-remote-users") return std::to_string(registry().remote_user_count());
    // The preview holds the local camera stream across a leave.
    if (command == "preview") return std::to_string(engine()->StartPreview());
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

  vela::rtc::priv::RtcPrivateInterface* priv_ = nullptr;
  QuietPrivateListener listener_;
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

}  // namespace
}  // namespace vela::onepc_e2e

int main(int argc, char** argv) {
  if (getenv(vela::onepc_e2e::kPeerUserEnv)) return vela::onepc_e2e::ServePeer<vela::onepc_e2e::PrivatePeer>();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

/*
 * Exercises UserTrackRegistry, which maps users to their streams, track ids, session ids,
 * resolutions and video sinks, against real stream objects. The checks go through the public calls
 * and through SnapshotUser, which fills a record the test can inspect. The fixture brackets each
 * test with SdkThread::Init and Uninit. One test runs a table of small rules, each row on a fresh
 * registry; the others cover joining a microphone and a camera stream in one entry, the entry
 * limit per remote user, and concurrent writers and readers.
 */
#include "src/private/user_track_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/stream_impl.h"
#include "src/private/video_sink_proxy.h"

namespace vela::rtc::priv {
namespace {

using zuv::base::RemoteStreamImpl;

// Returns the base type that AddTrack receives. No source info is announced here, so tests that
// depend on microphone and camera streams being told apart use MakeSourcedStream.
std::shared_ptr<zuv::base::Stream> MakeStream(const std::string& id) {
  return RemoteStreamImpl::Create(id, "owner-" + id, {}, {}, 0, 0, nullptr, nullptr);
}

// A remote stream announcing its audio and video sources (5: none).
std::shared_ptr<RemoteStreamImpl> MakeSourcedStream(const std::string& id, int32_t audio, int32_t video) {
  // The owner is derived from the id, so id "mic" gives owner "owner-mic" and two streams with
  // different ids also differ in owner.
  auto stream = RemoteStreamImpl::Create(id, "owner-" + id, {}, {}, 0, 0, nullptr, nullptr);
  stream->SetAudioSourceInfo(audio);
  stream->SetVideoSourceInfo(video);
  return stream;
}

// Keeps no state and ignores frames: the tests use a sink only for its address, which is what a
// proxy's sink() is compared with.
class CountingSink : public VideoSink {
 public:
  void OnFrame(const PrivateVideoFrame*) override {}
  // I420 is the preference for which VideoSinkProxy passes I420 planes on in place instead of
  // converting them.
  int32_t GetVideoFormatPreference() override { return kPrivatePixelI420; }
};

class UserTrackRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { zuv::base::SdkThread::Init(); }
  // The registry goes first because its entries hold streams and sink proxies; these are released
  // while the SDK thread is still up. Swapping the two calls would release them after Uninit.
  void TearDown() override {
    registry_.reset();
    zuv::base::SdkThread::Uninit();
  }

  // Copies the user's current record for inspection. The check is EXPECT and not ASSERT because
  // ASSERT can only be used in functions returning void; for an unknown user the failure is
  // recorded with the uid and a default record comes back.
  UserTrackRecord Record(const std::string& uid) {
    UserTrackRecord r;
    EXPECT_TRUE(registry_->SnapshotUser(uid, &r)) << uid;
    return r;
  }

  // Built with the fixture object, which gtest creates for each test before SetUp runs. Tests that
  // need several clean states assign a new registry over it.
  std::unique_ptr<UserTrackRegistry> registry_ = std::make_unique<UserTrackRegistry>();
};

// One row per edge of the registry's rules; each row builds its own state
// over real stream objects and checks what the rule says.
struct EdgeCase {
  const char* name;
  // The rows are void lambdas, so a failing ASSERT inside one returns from that row alone and the
  // rows after it still run.
  std::function<void(UserTrackRegistry& r, UserTrackRegistryTest& t)> run;
};

TEST_F(UserTrackRegistryTest, EdgeTable) {
  // The two streams are shared by all rows through reference captures. A row that changes a stream
  // itself, and not just the registry, has to undo that before it returns.
  auto a = MakeStream("stream-a");
  auto b = MakeStream("stream-b");
  ASSERT_TRUE(a && b);
  CountingSink sink;
  const std::vector<EdgeCase> cases = {
      {"audio then video of one stream land in one entry",
       [&](UserTrackRegistry& r, UserTrackRegistryTest&) {
         // The last two arguments are the track id and its kind, 1 for audio and 2 for video: this
         // call gives audio_track_id 1 and the next one video_track_id 3. Both name the same
         // stream, hence one entry.
         r.AddTrack("bob", a, 1, 1);
         r.AddTrack("bob", a, 3, 2);
         UserTrackRecord rec;
         ASSERT_TRUE(r.SnapshotUser("bob", &rec));
         ASSERT_EQ(rec.entries.size(), 1u);
         EXPECT_EQ(rec.entries[0].audio_track_id, 1);
         EXPECT_EQ(rec.entries[0].video_track_id, 3);
         EXPECT_EQ(rec.participant_id, "");  // created by AddTrack
       }},
      {"clearing video keeps the audio entry, clearing audio then erases it",
       [&](UserTrackRegistry& r, UserTrackRegistryTest&) {
         r.AddTrack("bob", a, 1, 1);
         r.AddTrack("bob", a, 3, 2);
         r.AddTrack("bob", b, 4, 2);
         // Video id 3 becomes -1, the value for no track, but the entry stays because audio 1
         // still uses it. Clearing audio 1 further down leaves nothing in it, so the entry goes
         // and only the one for stream b remains.
         r.ClearTrackId("bob", 3, 2);
         UserTrackRecord rec;
         ASSERT_TRUE(r.SnapshotUser("bob", &rec));
         ASSERT_EQ(rec.entries.size(), 2u);
         EXPECT_EQ(rec.entries[0].audio_track_id, 1);
         EXPECT_EQ(rec.entries[0].video_track_id, -1);
         r.ClearTrackId("bob", 1, 1);
         ASSERT_TRUE(r.SnapshotUser("bob", &rec));
         ASSERT_EQ(rec.entries.size(), 1u);
         EXPECT_EQ(rec.entries[0].stream, b);  // order of the others kept
       }},
      {"empty id and local id select the same record",
       [&](UserTrackRegistry& r, UserTrackRegistryTest&) {
         r.SetLocalUser("me", "p-me", "ME");
         r.AddTrack("", a, 100, 2);
         // Written under "me" but added under "", and the resolution below is written under ""
         // again: mixing the two spellings shows that both reach one record for writes as well as
         // reads.
         r.SetTrackSessionId("me", 100, 2, "pub-1");
         r.SetTrackResolution("", 100, PackResolution(1280, 720));
         // The getters take bare character buffers without a length, so the caller must supply the
         // full size: 32 for session and participant ids, 128 for names and 64 for stream ids.
         char session[32];
         char participant[32];
         char name[128];
         // The getters taking a C string also accept null for the local user. The cast gives the
         // list one element type.
         for (const char* id : {"", "me", static_cast<const char*>(nullptr)}) {
           SCOPED_TRACE(id ? id : "null");
           ASSERT_EQ(r.GetTrackSessionId(id, 100, 2, session), 0);
           EXPECT_STREQ(session, "pub-1");
           uint64_t res = 0;
           ASSERT_EQ(r.GetTrackResolution(id, 100, &res), 0);
           EXPECT_EQ(res, PackResolution(1280, 720));
           ASSERT_EQ(r.GetUserInfo(id, participant, name), 0);
           EXPECT_STREQ(participant, "p-me");
           EXPECT_STREQ(name, "ME");
         }
         // The local user is left out of the remote count, yet the participant lookup below does
         // find it.
         EXPECT_EQ(r.remote_user_count(), 0u);
         EXPECT_EQ(r.FindUserIdByParticipantId("p-me"), "me");
       }},
      {"SetUserInfo creates, RemoveUser of an unknown user does nothing",
       [&](UserTrackRegistry& r, UserTrackRegistryTest&) {
         r.SetUserInfo("carol", "p-carol", "Carol");
         // Removing an unknown user must leave the others alone, which the successful lookup of
         // carol below confirms.
         r.RemoveUser("nobody");
         char participant[32];
         char name[128];
         ASSERT_EQ(r.GetUserInfo("carol", participant, name), 0);
         EXPECT_STREQ(participant, "p-carol");
         EXPECT_STREQ(name, "Carol");
         EXPECT_EQ(r.GetUserInfo("nobody", participant, name), -1);
         r.SetUserInfo("carol", "p-carol2", "C2");  // replaces
         ASSERT_EQ(r.GetParticipantId("carol", participant), 0);
         EXPECT_STREQ(participant, "p-carol2");
         r.RemoveUser("carol");
         EXPECT_EQ(r.GetParticipantId("carol", participant), -1);
       }},
      {"Clear keeps local entries and forgets the local id",
       [&](UserTrackRegistry& r, UserTrackRegistryTest&) {
         r.SetLocalUser("me", "p-me", "ME");
         r.AddTrack("me", a, 100, 2);
         r.AddTrack("dave", b, 1, 1);
         // Drops the remote user dave together with the local id and participant id, while the
         // local entry for stream-a stays reachable under the empty id.
         r.Clear();
         EXPECT_EQ(r.remote_user_count(), 0u);
         EXPECT_EQ(r.local_user_id(), "");
         char out[64];
         EXPECT_EQ(r.GetTrackStreamId("", 100, 2, out), 0);
         EXPECT_STREQ(out, "stream-a");
         EXPECT_EQ(r.GetTrackStreamId("me", 100, 2, out), -1);  // "me" is now a remote key
         EXPECT_EQ(r.FindUserIdByParticipantId("p-me"), "");
         // Setting the id again joins "me" to the entry that outlived Clear, so the track is found
         // by name without a second AddTrack.
         r.SetLocalUser("me", "p-me", "ME");
         EXPECT_EQ(r.GetTrackStreamId("me", 100, 2, out), 0);
       }},
      {"texts are cut to the caller buffers",
       [&](UserTrackRegistry& r, UserTrackRegistryTest&) {
         // Each text is longer than its buffer, and one byte is kept for the terminator: 40
         // characters become 31 in a 32-byte buffer, 200 become 127, 70 become 63 and 50 become
         // 31.
         const std::string long_pid(40, 'p');
         const std::string long_name(200, 'n');
         r.SetUserInfo("erin", long_pid, long_name);
         auto long_stream = MakeStream(std::string(70, 's'));
         r.AddTrack("erin", long_stream, 1, 1);
         r.SetTrackSessionId("erin", 1, 1, std::string(50, 'x'));
         char pid[32];
         char name[128];
         char stream_id[64];
         char session[32];
         // Fills the buffer with non-zero bytes so that the terminator has to come from the
         // getter. Without this, a zero that happened to be at index 31 could hide a missing one.
         memset(pid, 0x7f, sizeof pid);
         ASSERT_EQ(r.GetParticipantId("erin", pid), 0);
         EXPECT_EQ(std::string(pid), long_pid.substr(0, 31));
         ASSERT_EQ(r.GetUserInfo("erin", pid, name), 0);
         EXPECT_EQ(std::string(name), long_name.substr(0, 127));
         ASSERT_EQ(r.GetTrackStreamId("erin", 1, 1, stream_id), 0);
         EXPECT_EQ(std::string(stream_id), std::string(63, 's'));
         ASSERT_EQ(r.GetTrackSessionId("erin", 1, 1, session), 0);
         EXPECT_EQ(std::string(session), std::string(31, 'x'));
       }},
      {"FindTrackStream and remote sinks never see the local user",
       [&](UserTrackRegistry& r, UserTrackRegistryTest&) {
         r.SetLocalUser("me", "p-me", "ME");
         r.AddTrack("me", a, 1, 2);
         // The track exists, as the line above adds it, so null here comes from the user being
         // local and not from a failed match.
         EXPECT_EQ(r.FindTrackStream("me", 1, 2), nullptr);
         EXPECT_EQ(r.FindTrackStream("", 1, 2), nullptr);
         EXPECT_EQ(r.AddRemoteVideoSink("me", 1, &sink), -1);
         EXPECT_EQ(r.AddRemoteVideoSink(nullptr, 1, &sink), -1);
         r.AddTrack("frank", b, 1, 2);
         EXPECT_EQ(r.FindTrackStream("frank", 1, 2), b);
         // Track ids are matched together with their kind: frank has video track 1, so asking for
         // audio track 1 finds nothing.
         EXPECT_EQ(r.FindTrackStream("frank", 1, 1), nullptr);
       }},
      {"the same sink twice keeps one proxy; removing an unknown sink answers 0",
       [&](UserTrackRegistry& r, UserTrackRegistryTest&) {
         r.AddTrack("gina", a, 2, 2);
         EXPECT_EQ(r.AddRemoteVideoSink("gina", 2, &sink), 0);
         // The repeated call also reports success; only the snapshot below shows that no second
         // proxy was added.
         EXPECT_EQ(r.AddRemoteVideoSink("gina", 2, &sink), 0);
         // Adding needs an existing track and answers -1 for track 9, unlike removal, which
         // answers 0 even for an unknown user.
         EXPECT_EQ(r.AddRemoteVideoSink("gina", 9, &sink), -1);
         UserTrackRecord rec;
         ASSERT_TRUE(r.SnapshotUser("gina", &rec));
         ASSERT_EQ(rec.entries[0].video_sinks.size(), 1u);
         EXPECT_EQ(rec.entries[0].video_sinks[0]->sink(), &sink);
         // Lets go of the snapshot, so that it cannot keep the proxy alive past the removal below.
         // A proxy detaches from its stream in its destructor.
         rec = {};
         CountingSink other;
         EXPECT_EQ(r.RemoveRemoteVideoSink("gina", 2, &other), 0);
         EXPECT_EQ(r.RemoveRemoteVideoSink("nobody", 2, &sink), 0);
         EXPECT_EQ(r.RemoveRemoteVideoSink("gina", 2, &sink), 0);
         ASSERT_TRUE(r.SnapshotUser("gina", &rec));
         EXPECT_TRUE(rec.entries[0].video_sinks.empty());
       }},
      {"a new entry reports 640 by 480 until a resolution is set",
       [&](UserTrackRegistry& r, UserTrackRegistryTest&) {
         r.AddTrack("hank", a, 1, 2);
         uint64_t res = 0;
         ASSERT_EQ(r.GetTrackResolution("hank", 1, &res), 0);
         EXPECT_EQ(ResolutionWidth(res), 640);
         EXPECT_EQ(ResolutionHeight(res), 480);
         r.SetTrackResolution("hank", 1, PackResolution(640, 360));
         ASSERT_EQ(r.GetTrackResolution("hank", 1, &res), 0);
         EXPECT_EQ(res, PackResolution(640, 360));
         // Only track 1 was added. An unknown track is reported as -1 and does not get the 640 by
         // 480 default of a real entry.
         EXPECT_EQ(r.GetTrackResolution("hank", 2, &res), -1);
         EXPECT_EQ(r.GetTrackResolution("nobody", 1, &res), -1);
       }},
      {"stream-keyed operations match by stream id, ignoring entries without one",
       [&](UserTrackRegistry& r, UserTrackRegistryTest&) {
         r.AddTrack("", nullptr, 101, 2);  // a local track registered without its stream
         r.AddTrack("", a, 100, 2);
         // The entry without a stream comes first, so the search has to step over a null stream
         // before it reaches stream-a.
         r.SetVideoSessionIdByStreamId("", "stream-a", "sub-1");
         char out[64];
         EXPECT_EQ(r.GetTrackStreamId("", 101, 2, out), -1);
         ASSERT_EQ(r.GetTrackSessionId("", 100, 2, out), 0);
         EXPECT_STREQ(out, "sub-1");
         // Removes the entry for stream-a only. Track 101 has no stream id to match and stays.
         r.RemoveTrackByStreamId("", "stream-a");
         UserTrackRecord rec;
         ASSERT_TRUE(r.SnapshotUser("", &rec));
         ASSERT_EQ(rec.entries.size(), 1u);
         EXPECT_EQ(rec.entries[0].video_track_id, 101);
       }},
      {"participant lookups follow byte-wise key order",
       [&](UserTrackRegistry& r, UserTrackRegistryTest&) {
         r.SetUserInfo("zed", "p-shared", "Z");
         r.SetUserInfo("Zed", "p-shared", "z");  // 'Z' sorts before 'z'
         // "Zed" was added second and still wins, so the answer depends on the keys and not on the
         // order of insertion.
         EXPECT_EQ(r.FindUserIdByParticipantId("p-shared"), "Zed");
         EXPECT_EQ(r.FindUserIdByParticipantId("p-none"), "");
       }},
      {"the SSRC of a remote stream names its participant",
       [&](UserTrackRegistry& r, UserTrackRegistryTest&) {
         // SetSsrcs is called on the concrete remote type, while MakeStream returned the base
         // pointer.
         auto remote = std::dynamic_pointer_cast<RemoteStreamImpl>(a);
         remote->SetSsrcs({1111}, {2222});
         r.SetLocalUser("me", "p-me", "ME");
         r.AddTrack("", b, 100, 2);
         r.SetUserInfo("ivy", "p-ivy", "Ivy");
         // Only the audio track is registered, yet the video SSRC 2222 is expected to resolve too:
         // the lookup goes by the SSRCs of the entry's stream, not by which track ids are set.
         r.AddTrack("ivy", a, 1, 1);
         EXPECT_EQ(r.FindParticipantIdBySsrc(1111), "p-ivy");
         EXPECT_EQ(r.FindParticipantIdBySsrc(2222), "p-ivy");
         EXPECT_EQ(r.FindParticipantIdBySsrc(3333), "");
         // Stream a outlives this row, so its SSRCs are cleared for the rows that follow.
         remote->SetSsrcs({}, {});
       }},
      {"an unknown user or track changes nothing",
       [&](UserTrackRegistry& r, UserTrackRegistryTest&) {
         // These four calls must not create a user, in contrast to AddTrack and SetUserInfo, which
         // do; the remote count of 0 below checks that.
         r.SetTrackSessionId("nobody", 1, 1, "s");
         r.SetTrackResolution("nobody", 1, PackResolution(1, 1));
         r.ClearTrackId("nobody", 1, 1);
         r.RemoveTrackByStreamId("nobody", "stream-a");
         EXPECT_EQ(r.remote_user_count(), 0u);
         char out[64];
         EXPECT_EQ(r.GetTrackSessionId("nobody", 1, 1, out), -1);
         EXPECT_EQ(r.GetTrackStreamId("", 7, 2, out), -1);
       }},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing the registry destroys the previous row's state, so rows can reuse names such as
    // "bob" and do not depend on their order.
    registry_ = std::make_unique<UserTrackRegistry>();
    c.run(*registry_, *this);
  }
}

// A remote user's microphone stream (audio only) and camera stream (video
// only) make one entry, audio 1 and video 1, in either order of arrival; each
// kind's lookups reach its own stream, both streams' SSRCs name the user,
// and the end of either stream leaves the other kind in the entry. Streams
// carrying both kinds, screen shares and custom tracks keep entries of their
// own.
TEST_F(UserTrackRegistryTest, MicrophoneStreamFoldsIntoTheCameraEntry) {
  struct Order {
    const char* name;
    bool microphone_first;
    bool end_microphone;  // else the camera stream ends
  };
  // Covers both orders of arrival combined with both orders of ending, since the entry is started
  // by a different stream in each order and must end up the same.
  for (const Order& order : {Order{"microphone first, its end", true, true},
                             Order{"microphone first, camera's end", true, false},
                             Order{"camera first, its end", false, false},
                             Order{"camera first, microphone's end", false, true}}) {
    SCOPED_TRACE(order.name);
    registry_ = std::make_unique<UserTrackRegistry>();
    auto mic = MakeSourcedStream("mic", 1, 5);
    auto cam = MakeSourcedStream("cam", 5, 1);
    mic->SetSsrcs({1111}, {});
    cam->SetSsrcs({}, {2222});
    registry_->SetUserInfo("alice", "p-alice", "alice");
    if (order.microphone_first) {
      registry_->AddTrack("alice", mic, 1, 1);
      registry_->AddTrack("alice", cam, 1, 2);
    } else {
      registry_->AddTrack("alice", cam, 1, 2);
      registry_->AddTrack("alice", mic, 1, 1);
    }
    UserTrackRecord rec = Record("alice");
    ASSERT_EQ(rec.entries.size(), 1u);
    EXPECT_EQ(rec.entries[0].audio_track_id, 1);
    EXPECT_EQ(rec.entries[0].video_track_id, 1);
    // Drops the snapshot's references to the streams before the registry is used further.
    rec = {};
    EXPECT_EQ(registry_->FindTrackStream("alice", 1, 1), mic);
    EXPECT_EQ(registry_->FindTrackStream("alice", 1, 2), cam);
    char out[64];
    ASSERT_EQ(registry_->GetTrackStreamId("alice", 1, 1, out), 0);
    EXPECT_STREQ(out, "mic");
    ASSERT_EQ(registry_->GetTrackStreamId("alice", 1, 2, out), 0);
    EXPECT_STREQ(out, "cam");
    EXPECT_EQ(registry_->FindParticipantIdBySsrc(1111), "p-alice");
    EXPECT_EQ(registry_->FindParticipantIdBySsrc(2222), "p-alice");
    // Addressed by the camera's stream id. It must reach the shared entry also when the microphone
    // stream arrived first and started that entry.
    registry_->SetVideoSessionIdByStreamId("alice", "cam", "sub-cam");
    ASSERT_EQ(registry_->GetTrackSessionId("alice", 1, 2, out), 0);
    EXPECT_STREQ(out, "sub-cam");

    registry_->RemoveTrackByStreamId("alice", order.end_microphone ? "mic" : "cam");
    rec = Record("alice");
    ASSERT_EQ(rec.entries.size(), 1u);
    // The kind whose stream ended goes back to -1 and the other keeps id 1. With the microphone
    // ended, the entry holds audio -1 and video 1.
    EXPECT_EQ(rec.entries[0].audio_track_id, order.end_microphone ? -1 : 1);
    EXPECT_EQ(rec.entries[0].video_track_id, order.end_microphone ? 1 : -1);
    // Whichever stream is left is found in the stream field, with audio_stream null, regardless of
    // which one came first.
    EXPECT_EQ(rec.entries[0].stream, order.end_microphone ? std::shared_ptr<zuv::base::Stream>(cam)
                                                          : std::shared_ptr<zuv::base::Stream>(mic));
    EXPECT_EQ(rec.entries[0].audio_stream, nullptr);
    // The session id belongs to the video track: it survives the end of the microphone and is
    // emptied with the camera.
    EXPECT_EQ(rec.entries[0].video_session_id, order.end_microphone ? "sub-cam" : "");
    rec = {};
    EXPECT_EQ(registry_->FindParticipantIdBySsrc(order.end_microphone ? 1111 : 2222), "");
    // The stream that is left ends too: the entry goes.
    registry_->RemoveTrackByStreamId("alice", order.end_microphone ? "cam" : "mic");
    // Record also checks that the user is still known, so losing the last entry does not remove
    // the user; that takes RemoveUser or Clear.
    EXPECT_TRUE(Record("alice").entries.empty());
  }

  // What does not fold: a camera stream carrying audio, a screen share, a
  // custom track and a second microphone once the camera has its audio.
  registry_ = std::make_unique<UserTrackRegistry>();
  auto cam_with_audio = MakeSourcedStream("cam-av", 1, 1);
  auto mic = MakeSourcedStream("mic", 1, 5);
  auto screen = MakeSourcedStream("screen", 5, 2);
  // Announces the same sources as the plain camera stream above, none for audio and 1 for video.
  // What sets it apart is its track id, 100 instead of 1.
  auto custom = MakeSourcedStream("custom", 5, 1);
  auto mic2 = MakeSourcedStream("mic2", 1, 5);
  registry_->AddTrack("bob", cam_with_audio, 1, 1);
  registry_->AddTrack("bob", cam_with_audio, 1, 2);
  registry_->AddTrack("bob", mic, 1, 1);
  registry_->AddTrack("bob", screen, 2, 2);
  registry_->AddTrack("bob", custom, 100, 2);
  registry_->AddTrack("bob", mic2, 1, 1);
  const UserTrackRecord rec = Record("bob");
  // Five entries for six AddTrack calls, because the two calls for cam-av name one stream. The
  // others are mic, screen, custom and mic2.
  ASSERT_EQ(rec.entries.size(), 5u);
  for (const TrackEntry& e : rec.entries) EXPECT_EQ(e.audio_stream, nullptr) << e.stream->Id();
  // The local user's entries never fold.
  registry_->AddTrack("", MakeSourcedStream("local-cam", 5, 1), 1, 2);
  // The same pair of sources and track ids that shares one entry for a remote user gives two here.
  registry_->AddTrack("", MakeSourcedStream("local-mic", 1, 5), 1, 1);
  EXPECT_EQ(Record("").entries.size(), 2u);
}

// A remote user keeps at most 64 streams; the 65th is not registered, and a
// track of a stream already there still lands.
TEST_F(UserTrackRegistryTest, EntriesPerRemoteUserAreCapped) {
  std::vector<std::shared_ptr<zuv::base::Stream>> streams;
  // The loop includes the limit itself, giving one stream more than fits: s0 to s64 for a limit of
  // 64.
  for (size_t i = 0; i <= kMaxTrackEntriesPerUser; ++i) streams.push_back(MakeStream("s" + std::to_string(i)));
  for (size_t i = 0; i <= kMaxTrackEntriesPerUser; ++i)
    registry_->AddTrack("bob", streams[i], static_cast<int32_t>(i + 1), 2);
  EXPECT_EQ(Record("bob").entries.size(), kMaxTrackEntriesPerUser);
  char out[64];
  // Track ids are the index plus one, so the refused stream s64 would have had video track 65.
  EXPECT_EQ(registry_->GetTrackStreamId("bob", static_cast<int32_t>(kMaxTrackEntriesPerUser + 1), 2, out), -1);
  // At the limit, a second track for s0 needs no new entry: audio 1 joins the video 1 that is
  // already in entry 0.
  registry_->AddTrack("bob", streams[0], 1, 1);
  EXPECT_EQ(Record("bob").entries[0].audio_track_id, 1);
  // Other users are counted on their own.
  registry_->AddTrack("carol", streams[kMaxTrackEntriesPerUser], 1, 2);
  EXPECT_EQ(Record("carol").entries.size(), 1u);
}

// Engine threads feed users, tracks and sinks while application threads
// read; run under ThreadSanitizer for the locking, and checked for the
// final state everywhere.
TEST_F(UserTrackRegistryTest, FeedersAndReadersRunTogether) {
  constexpr int kUsers = 8;
  constexpr int kRounds = 200;
  std::vector<std::shared_ptr<zuv::base::Stream>> streams;
  for (int i = 0; i < kUsers; ++i) streams.push_back(MakeStream("cs" + std::to_string(i)));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> feeders;
  for (int u = 0; u < kUsers; ++u) {
    // The user index is captured by value because the loop variable changes while the threads run.
    // Each feeder writes only its own user and stream, which keeps the final state predictable.
    feeders.emplace_back([&, u] {
      const std::string uid = "user" + std::to_string(u);
      // Lives on the feeder's stack, so every round takes it out of the registry again and no
      // proxy is left pointing at it when the thread ends.
      CountingSink sink;
      for (int round = 0; round < kRounds; ++round) {
        registry_->SetUserInfo(uid, "p" + std::to_string(u), "nick");
        registry_->AddTrack(uid, streams[u], 1, 1);
        registry_->AddTrack(uid, streams[u], 1, 2);
        registry_->SetVideoSessionIdByStreamId(uid, streams[u]->Id(), "sub");
        registry_->SetTrackResolution(uid, 1, PackResolution(640, 360));
        registry_->AddRemoteVideoSink(uid.c_str(), 1, &sink);
        registry_->RemoveRemoteVideoSink(uid.c_str(), 1, &sink);
        // Removing the user makes the next round build it from nothing while readers look it up.
        // The last round skips this (round 199: 200 < 200 is false), leaving one full record per
        // user for the checks at the end.
        if (round + 1 < kRounds) registry_->RemoveUser(uid);
      }
    });
  }
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      char pid[32];
      char name[128];
      char out[64];
      uint64_t res;
      while (!stop.load()) {
        for (int u = 0; u < kUsers; ++u) {
          const std::string uid = "user" + std::to_string(u);
          // Results are ignored on purpose: a user may be absent or half filled at any moment, so
          // while the feeders run only the access itself is exercised.
          registry_->GetUserInfo(uid.c_str(), pid, name);
          registry_->GetTrackStreamId(uid.c_str(), 1, 2, out);
          registry_->GetTrackResolution(uid.c_str(), 1, &res);
          registry_->FindTrackStream(uid, 1, 1);
          registry_->FindParticipantIdBySsrc(7);
          registry_->FindUserIdByParticipantId("p3");
        }
        reads.fetch_add(1);
      }
    });
  }
  // The feeders are joined before stop is set, so that the readers keep going for as long as
  // anything is written. Setting it earlier would end the overlap this test is for.
  for (auto& f : feeders) f.join();
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_GT(reads.load(), 0);
  ASSERT_EQ(registry_->remote_user_count(), static_cast<size_t>(kUsers));
  for (int u = 0; u < kUsers; ++u) {
    // The state after each feeder's last round: both tracks on one entry, the session id and
    // resolution set, and the sink added and taken out again.
    const UserTrackRecord rec = Record("user" + std::to_string(u));
    ASSERT_EQ(rec.entries.size(), 1u);
    EXPECT_EQ(rec.entries[0].audio_track_id, 1);
    EXPECT_EQ(rec.entries[0].video_track_id, 1);
    EXPECT_EQ(rec.entries[0].video_session_id, "sub");
    EXPECT_EQ(rec.entries[0].video_resolution, PackResolution(640, 360));
    EXPECT_TRUE(rec.entries[0].video_sinks.empty());
  }
}

}  // namespace
}  // namespace vela::rtc::priv

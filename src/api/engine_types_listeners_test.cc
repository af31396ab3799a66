// Listener interfaces as an application compiles and links against them: the
// order of their virtual functions, the default bodies, and the video-track
// listener's bodies exported by the shared library.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <type_traits>
#include <vector>

#include "vela/rtc_engine_listeners.h"

namespace vela::rtc {
namespace {

// Position of a virtual function in its class's table of virtual functions
// (Itanium C++ ABI: a pointer to a virtual member holds 1 + the byte offset).
template <typename MemberPointer>
long Slot(MemberPointer member) {
  // The Itanium form is two words, the function part and an adjustment of `this`. With a member
  // pointer of another size the build stops here instead of misreading the bytes.
  static_assert(sizeof(member) == 2 * sizeof(uintptr_t), "Itanium member pointer");
  uintptr_t raw[2];
  // Copying the bytes reads the representation without breaking the aliasing rules. Only the first
  // word is used below; the adjustment in raw[1] plays no part in the slot.
  memcpy(raw, &member, sizeof(raw));
  // In the generic form of the ABI a non-virtual member stores its function address, which is
  // even, so a clear low bit means there is no slot. The -1 matches none of the expected numbers,
  // so a function that stops being virtual fails its case.
  if ((raw[0] & 1) == 0) return -1;  // not virtual
  // With 8-byte pointers a stored 17 gives (17 - 1) / 8 = slot 2.
  return static_cast<long>((raw[0] - 1) / sizeof(void*));
}

// One expected position. The slot is computed while the list is built and compared later in
// ExpectSlots, with the name kept for the failure message.
struct SlotCase {
  const char* name;
  long slot;
  long expected;
};

// Takes the method name both as text and as a member pointer. The method must not be overloaded,
// because Slot deduces its type from the pointer and could not choose between overloads.
#define VELA_SLOT(Class, method, expected) \
  SlotCase { #method, Slot(&Class::method), expected }

// Uses EXPECT rather than ASSERT, so one run reports each shifted function. A function inserted in
// the middle shows up as a run of names that are all off by one.
void ExpectSlots(const std::vector<SlotCase>& cases) {
  for (const SlotCase& c : cases) EXPECT_EQ(c.slot, c.expected) << c.name;
}

// Slots 0 and 1 belong to the virtual destructor, which has two entries in this ABI, so the
// callbacks run from 2 to 64 without a gap. An application compiled against this order calls and
// overrides by position: moving a callback would make the library reach a different function in an
// old binary.
TEST(ListenerInterfaceTest, EngineEventListenerSlotOrder) {
  using L = RtcEngineEventListener;
  ExpectSlots({
      VELA_SLOT(L, OnJoinChannelResult, 2),
      VELA_SLOT(L, OnLeaveChannelResult, 3),
      VELA_SLOT(L, OnChannelRemainingTimeNotify, 4),
      VELA_SLOT(L, OnRemoteUserOnLineNotify, 5),
      VELA_SLOT(L, OnRemoteUserOffLineNotify, 6),
      VELA_SLOT(L, OnBye, 7),
      VELA_SLOT(L, OnConnectionStatusChanged, 8),
      VELA_SLOT(L, OnNetworkQualityChanged, 9),
      VELA_SLOT(L, OnStatisticsLog, 10),
      VELA_SLOT(L, OnOccurWarning, 11),
      VELA_SLOT(L, OnOccurError, 12),
      VELA_SLOT(L, OnOccurErrorDetail, 13),
      VELA_SLOT(L, OnStatisticsLevelLog, 14),
      VELA_SLOT(L, OnQualityReport, 15),
      VELA_SLOT(L, OnLocalAudioStats, 16),
      VELA_SLOT(L, OnLocalVideoStats, 17),
      VELA_SLOT(L, OnRemoteAudioStats, 18),
      VELA_SLOT(L, OnRemoteVideoStats, 19),
      VELA_SLOT(L, OnStats, 20),
      VELA_SLOT(L, OnAudioPublishStateChanged, 21),
      VELA_SLOT(L, OnVideoPublishStateChanged, 22),
      VELA_SLOT(L, OnScreenSharePublishStateChanged, 23),
      VELA_SLOT(L, OnRemoteTrackAvailableNotify, 24),
      VELA_SLOT(L, OnUserAudioMuted, 25),
      VELA_SLOT(L, OnUserVideoMuted, 26),
      VELA_SLOT(L, OnUserVideoEnabled, 27),
      VELA_SLOT(L, OnUserWillResignActive, 28),
      VELA_SLOT(L, OnUserWillBecomeActive, 29),
      VELA_SLOT(L, OnFirstRemoteVideoFrameDrawn, 30),
      VELA_SLOT(L, OnFirstLocalVideoFrameDrawn, 31),
      VELA_SLOT(L, OnFirstVideoPacketSend, 32),
      VELA_SLOT(L, OnFirstVideoPacketReceived, 33),
      VELA_SLOT(L, OnFirstVideoFrameReceived, 34),
      VELA_SLOT(L, OnFirstAudioPacketSend, 35),
      VELA_SLOT(L, OnFirstAudioPacketReceived, 36),
      VELA_SLOT(L, OnRenderRemoteVideoSizeChanged, 37),
      VELA_SLOT(L, OnRenderLocalVideoSizeChanged, 38),
      VELA_SLOT(L, OnAudioSubscribeStateChanged, 39),
      VELA_SLOT(L, OnVideoSubscribeStateChanged, 40),
      VELA_SLOT(L, OnScreenShareSubscribeStateChanged, 41),
      VELA_SLOT(L, OnSubscribeStreamTypeChanged, 42),
      VELA_SLOT(L, OnRecordingDeviceAudioLevel, 43),
      VELA_SLOT(L, OnPlayoutDeviceAudioLevel, 44),
      VELA_SLOT(L, OnAudioPlayoutEnded, 45),
      VELA_SLOT(L, OnAudioVolumeIndication, 46),
      VELA_SLOT(L, OnAudioDeviceStateChanged, 47),
      VELA_SLOT(L, OnVideoDeviceStateChanged, 48),
      VELA_SLOT(L, OnUserAudioInterruptedBegin, 49),
      VELA_SLOT(L, OnUserAudioInterruptedEnded, 50),
      VELA_SLOT(L, OnApiCalledExecuted, 51),
      VELA_SLOT(L, OnSnapshotComplete, 52),
      VELA_SLOT(L, OnMediaExtensionMsgReceived, 53),
      VELA_SLOT(L, OnAudioMixingStateChanged, 54),
      VELA_SLOT(L, OnListAllAudioGroups, 55),
      VELA_SLOT(L, OnAudioGroupJoinResult, 56),
      VELA_SLOT(L, OnAudioGroupLeaveResult, 57),
      VELA_SLOT(L, OnAudioGroupDismissResult, 58),
      VELA_SLOT(L, OnAudioGroupMixResult, 59),
      VELA_SLOT(L, OnAudioGroupMemberUpdate, 60),
      VELA_SLOT(L, OnAudioGroupHallMembers, 61),
      VELA_SLOT(L, OnAudioGroupListUpdate, 62),
      VELA_SLOT(L, OnGroupNameChanged, 63),
      VELA_SLOT(L, OnSetGroupNameResult, 64),
  });
}

// In the video-track listener the callbacks start at 0, and the jump from slot 2 to slot 10 leaves
// seven entries for the destructor pair and the five ReservedEvent functions. Those seven are not
// listed, but a change in their number moves OnSnapshotComplete and fails its case.
TEST(ListenerInterfaceTest, OtherInterfacesSlotOrder) {
  using R = RtmEventListener;
  using V = RtcEngineVideoTrackEventListener;
  using X = RtcEngineEventListenerExt;
  using A = RtcEngineAudioFrameObserver;
  using F = RtcEngineVideoFrameObserver;
  ExpectSlots({
      VELA_SLOT(R, OnRtmServerStateChanged, 2),
      VELA_SLOT(R, OnJoinSessionResult, 3),
      VELA_SLOT(R, OnLeaveSessionResult, 4),
      VELA_SLOT(R, OnCloseSessionResult, 5),
      VELA_SLOT(R, OnRemovedFromSession, 6),
      VELA_SLOT(R, OnSessionCreate, 7),
      VELA_SLOT(R, OnSessionClose, 8),
      VELA_SLOT(R, OnSessionRemoteUserJoin, 9),
      VELA_SLOT(R, OnSessionRemoteUserLeave, 10),
      VELA_SLOT(R, OnSessionPropertySettingResult, 11),
      VELA_SLOT(R, OnSessionPropertyUpdate, 12),
      VELA_SLOT(R, OnMessage, 13),
      // No destructor entries come first in the video-track listener.
      VELA_SLOT(V, OnLocalVideoTrackPublishStateChanged, 0),
      VELA_SLOT(V, OnLocalVideoTrackFirstFrameDrawn, 1),
      VELA_SLOT(V, OnLocalVideoTrackFirstPacketSend, 2),
      VELA_SLOT(V, OnSnapshotComplete, 10),
      VELA_SLOT(X, OnRemoteUserAudioSubscribeStateChanged, 2),
      VELA_SLOT(A, OnRemoteUserAudioFrame, 2),
      VELA_SLOT(A, OnPlaybackAudioFrame, 3),
      VELA_SLOT(A, OnCapturedAudioFrame, 4),
      VELA_SLOT(A, OnProcessCapturedAudioFrame, 5),
      VELA_SLOT(A, OnPublishAudioFrame, 6),
      VELA_SLOT(F, GetVideoFormatPreference, 2),
      VELA_SLOT(F, OnCaptureVideoFrame, 3),
      VELA_SLOT(F, OnRemoteVideoFrame, 4),
      VELA_SLOT(F, OnPreEncodeVideoFrame, 5),
  });
}

// Parameter types that the interface fixes beyond the order.
static_assert(std::is_same_v<decltype(&RtcEngineEventListener::OnLeaveChannelResult),
                             void (RtcEngineEventListener::*)(int, RtcEngineStats)>,
              "statistics by value");
// A slot number says nothing about parameters. Changing by value to by reference would keep the
// slot and still break the call between an old application and a new library, so the full
// signature is pinned here.
static_assert(std::is_same_v<decltype(&RtcEngineVideoFrameObserver::OnRemoteVideoFrame),
                             bool (RtcEngineVideoFrameObserver::*)(String, RtcEngineVideoTrack, RtcEngineVideoFrame&)>,
              "user id as a String taken by value");
static_assert(std::is_same_v<decltype(&RtcEngineAudioFrameObserver::OnCapturedAudioFrame),
                             void (RtcEngineAudioFrameObserver::*)(RtcEngineAudioFrame&)>,
              "frames changeable in place");
// is_abstract_v holds as soon as one function is pure virtual, so neither observer can be
// instantiated without a derived class.
static_assert(std::is_abstract_v<RtcEngineAudioFrameObserver> && std::is_abstract_v<RtcEngineVideoFrameObserver>,
              "no default bodies for the frame observers");

// Overrides a single callback and leaves the rest to the inherited bodies. The arguments are
// joined into one text, so a single comparison checks their values and their order.
class JoinOnlyListener : public RtcEngineEventListener {
 public:
  // `override` makes the build fail if the base signature changes. Both texts must be non-null,
  // since they are appended to a std::string.
  void OnJoinChannelResult(int result, const char* channel, const char* userId, int elapsed) override {
    calls.push_back(std::to_string(result) + "/" + channel + "/" + userId + "/" + std::to_string(elapsed));
  }
  std::vector<std::string> calls;
};

TEST(ListenerInterfaceTest, OverridingOneCallbackLeavesTheOthersEmpty) {
  // The calls go through a base pointer, as the library would make them, so they are dispatched
  // through the table of virtual functions.
  JoinOnlyListener listener;
  RtcEngineEventListener* base = &listener;
  base->OnBye(RtcEngineOnByeKickedByServer);
  base->OnOccurError(0x1020204, "join timeout");
  base->OnStatisticsLog(String("stats"));
  base->OnListAllAudioGroups(StringArray());
  // A null array with a count of zero must be accepted by the default body.
  base->OnAudioVolumeIndication(nullptr, 0);
  base->OnJoinChannelResult(0, "room", "alice", 120);
  base->OnSetGroupNameResult(0, String(""), String("g"), String("n"));
  // ASSERT stops the test before calls[0] is read from an empty vector. The size of 1 also shows
  // that none of the other calls reached the override.
  ASSERT_EQ(listener.calls.size(), 1u);
  EXPECT_EQ(listener.calls[0], "0/room/alice/120");

  // Creating these two objects directly also shows that neither class has a pure virtual function
  // left.
  RtmEventListener rtm;
  rtm.OnMessage(String("s"), String("u"), true, RtmData());
  RtcEngineEventListenerExt ext;
  ext.OnRemoteUserAudioSubscribeStateChanged("u", 3);
}

// Keeps the text of the latest snapshot call. The std::string member gives the derived class
// something to release, which matters for the delete through the base pointer below.
class SnapshotListener : public RtcEngineVideoTrackEventListener {
 public:
  void OnSnapshotComplete(const char* userId, int trackId, const char* filePath, int width, int height,
                          bool success) override {
    // A null filePath is replaced by "(null)", because appending a null pointer to a std::string
    // is undefined; userId has no such replacement and must be non-null. The parentheses are
    // needed since + binds tighter than the conditional operator.
    last = std::string(userId) + "/" + std::to_string(trackId) + "/" + (filePath ? filePath : "(null)") + "/" +
           std::to_string(width) + "x" + std::to_string(height) + "/" + (success ? "ok" : "failed");
  }
  std::string last;
};

TEST(ListenerInterfaceTest, VideoTrackListenerDefaultsComeFromTheLibrary) {
  // The base's table of virtual functions and its bodies are defined only in
  // libVelaRTC.so: building these objects links against its exports.
  RtcEngineVideoTrackEventListener plain;
  RtcEngineVideoTrackEventListener* base = &plain;
  base->OnLocalVideoTrackPublishStateChanged(5, RtcEnginePublishStateIdle, RtcEnginePublishStatePublished, 10, "c");
  base->OnLocalVideoTrackFirstFrameDrawn(5, 640, 360, 30);
  base->OnLocalVideoTrackFirstPacketSend(5, 12);
  base->OnSnapshotComplete("u", 5, "/tmp/x.jpg", 640, 360, true);

  SnapshotListener snapshot;
  base = &snapshot;
  base->OnLocalVideoTrackFirstPacketSend(6, 1);  // default body
  base->OnSnapshotComplete("bob", 6, nullptr, 0, 0, false);
  // The text holds the snapshot call alone: the packet callback before it ran the default body,
  // which does not write to `last`.
  EXPECT_EQ(snapshot.last, "bob/6/(null)/0x0/failed");

  auto* heap = new SnapshotListener;
  // Deleting through the base must also run the derived destructor, which frees `last`. With a
  // non-virtual destructor this line would be undefined behaviour.
  delete static_cast<RtcEngineVideoTrackEventListener*>(heap);  // virtual destructor
}

}  // namespace
}  // namespace vela::rtc

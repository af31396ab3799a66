// The binary order of the private interface's operations as integrators
// see them (Itanium C++ ABI vtable slots), against the published order of
// each interface; destructors stand where the order puts them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "include/vela/rtc_engine_private.h"
#include "src/api/engine_wrapper_sub_manager_test_support.h"

namespace vela::rtc::priv {
namespace {

using vela::rtc::testing::SlotOf;

// Checks that each virtual operation sits at the vtable slot that already built callers use, since
// such a caller picks an operation by position and not by name. Tables written by hand give the
// order; SlotOf reads the real slot from a member pointer, and ExpectOrder compares it with the
// row's index. Probe types derived from each interface add one more virtual function, whose slot
// tells how many the interface takes up, destructors included. Together these catch an operation
// that was moved, inserted, removed or added at the end.
struct Slot {
  const char* name;
  // Counted from 0 at the first virtual function, so it can be compared directly with an index
  // into a table.
  int slot;
};
// The name and the slot come from the same token, so a failure message cannot name another
// operation than the one measured. The address is taken without a cast, so an overloaded operation
// would be ambiguous here and need a row written out by hand.
#define VELA_SLOT(cls, op) Slot{#op, SlotOf(&cls::op)}

// The index of a row is its expected slot, so the tables carry no numbers and their row order is
// the whole expectation. Sorting or grouping the rows would change what is checked.
void ExpectOrder(const std::vector<Slot>& slots) {
  // EXPECT lets the loop go on after a mismatch. If an operation were inserted in the interface
  // before slot 3, row 3 would report slot 4 and the later rows would each be off by one as well,
  // so the first name reported marks the place of the change. The cast avoids comparing a signed
  // with an unsigned number.
  for (size_t i = 0; i < slots.size(); ++i)
    EXPECT_EQ(slots[i].slot, static_cast<int>(i)) << slots[i].name << " is operation " << i;
}

// A virtual function declared after all of an interface's own: its slot is
// the interface's slot count.
struct InterfaceProbe : RtcPrivateInterface {
  // The name must not match an operation of the base with the same signature: it would then
  // override that one and report its slot instead of a new one. No probe object is ever created
  // here, as taking the member's address is enough, so the function can stay pure.
  virtual void AfterLast() = 0;
};
// The listener has no virtual destructor, so this probe's own destructor takes no slot and the new
// function comes directly after the last callback.
struct ListenerProbe : RtcPrivateEventListener {
  // Has a body, unlike the other probes' functions, which makes no difference to its slot.
  virtual void AfterLast() {}
};
// Deriving from a single polymorphic base extends that base's vtable in place, so the base's slots
// keep their numbers and the new function takes the next free one. The probe's implicit destructor
// overrides the inherited one and adds no slot.
struct SinkProbe : VideoSink {
  virtual void AfterLast() = 0;
};
// The end is measured at 4 below: two destructor slots and two operations.
struct HolderProbe : FrameDataHolder {
  virtual void AfterLast() = 0;
};
// Also used for an end slot, here 5: three operations and then the destructor pair.
struct SourceProbe : ExternalAudioSourceHandle {
  virtual void AfterLast() = 0;
};
// Gives the size of an interface of which the table below names three operations, so that a change
// in the number of the others still shows.
struct ScreenProbe : ScreenSourceControl {
  virtual void AfterLast() = 0;
};

// The order is a contract with programs built earlier: one that calls slot 21 for
// SetVideoTrackEnabled would run another operation if anything before it came or went. A new
// operation placed ahead of the destructor also moves the destructor pair, which callers that
// delete through this interface depend on.
TEST(PrivateInterfaceAbiTest, InterfaceOperationsStandInTheirOrderWithTheDestructorPairLast) {
  // The first row stands for slot 0 and the last, RunOnDispatcherThread, for slot 167. The
  // reserved operations hold their places like any other: ReservedTrackOperation is row 20, and
  // without it SetVideoTrackEnabled would slip from 21 to 20.
  const std::vector<Slot> slots = {
      VELA_SLOT(RtcPrivateInterface, SetPrivateEventListener),
      VELA_SLOT(RtcPrivateInterface, GetUserParticipantId),
      VELA_SLOT(RtcPrivateInterface, GetRemoteAudioTrackStreamId),
      VELA_SLOT(RtcPrivateInterface, GetAudioTrackSessionId),
      VELA_SLOT(RtcPrivateInterface, GetVideoTrackStreamId),
      VELA_SLOT(RtcPrivateInterface, GetVideoTrackSessionId),
      VELA_SLOT(RtcPrivateInterface, GetUserParticipantInfo),
      VELA_SLOT(RtcPrivateInterface, SetRoleInfo),
      VELA_SLOT(RtcPrivateInterface, GetParticipantsAndStreams),
      VELA_SLOT(RtcPrivateInterface, NotifyParticipantsLeft),
      VELA_SLOT(RtcPrivateInterface, UpdateGraySwitchConfig),
      VELA_SLOT(RtcPrivateInterface, SetConferenceClientParams),
      VELA_SLOT(RtcPrivateInterface, SetPrivateConfig),
      VELA_SLOT(RtcPrivateInterface, ClearRenderContent),
      VELA_SLOT(RtcPrivateInterface, SetWatermark),
      VELA_SLOT(RtcPrivateInterface, PublishLocalAudioStreamWithOptions),
      VELA_SLOT(RtcPrivateInterface, UnpublishLocalAudioStream),
      VELA_SLOT(RtcPrivateInterface, PublishVideoTrack),
      VELA_SLOT(RtcPrivateInterface, UnPublishVideoTrack),
      VELA_SLOT(RtcPrivateInterface, SetVideoRuntimeMaxBitrate),
      VELA_SLOT(RtcPrivateInterface, ReservedTrackOperation),
      VELA_SLOT(RtcPrivateInterface, SetVideoTrackEnabled),
      VELA_SLOT(RtcPrivateInterface, PauseVideoTrackCapture),
      VELA_SLOT(RtcPrivateInterface, ResumeVideoTrackCapture),
      VELA_SLOT(RtcPrivateInterface, SetVideoTrackCamera),
      VELA_SLOT(RtcPrivateInterface, SetVideoTrackScreen),
      VELA_SLOT(RtcPrivateInterface, StartPreview),
      VELA_SLOT(RtcPrivateInterface, StopPreview),
      VELA_SLOT(RtcPrivateInterface, StartCapture),
      VELA_SLOT(RtcPrivateInterface, StopCapture),
      VELA_SLOT(RtcPrivateInterface, IsCapturing),
      VELA_SLOT(RtcPrivateInterface, AddLocalAudioTrackAttribute),
      VELA_SLOT(RtcPrivateInterface, RemoveLocalAudioTrackAttribute),
      VELA_SLOT(RtcPrivateInterface, AddLocalVideoTrackAttribute),
      VELA_SLOT(RtcPrivateInterface, RemoveLocalVideoTrackAttribute),
      VELA_SLOT(RtcPrivateInterface, GetRemoteAudioTrackAttributes),
      VELA_SLOT(RtcPrivateInterface, GetVideoTrackAttributes),
      VELA_SLOT(RtcPrivateInterface, SubscribeVideoTrack),
      VELA_SLOT(RtcPrivateInterface, UnSubscribeVideoTrack),
      VELA_SLOT(RtcPrivateInterface, SubscribeMcuStreamAudio),
      VELA_SLOT(RtcPrivateInterface, UnSubscribeMcuStream),
      VELA_SLOT(RtcPrivateInterface, SubscribeMcuStreamVideo),
      VELA_SLOT(RtcPrivateInterface, StopMcuStream),
      VELA_SLOT(RtcPrivateInterface, UpdateMcuStreamSubscription),
      VELA_SLOT(RtcPrivateInterface, MuteRemoteAudioTrack),
      VELA_SLOT(RtcPrivateInterface, MuteRemoteVideoTrack),
      VELA_SLOT(RtcPrivateInterface, SetMcuStreamViewConfig),
      VELA_SLOT(RtcPrivateInterface, AddLocalVideoTrackSink),
      VELA_SLOT(RtcPrivateInterface, RemoveLocalVideoTrackSink),
      VELA_SLOT(RtcPrivateInterface, AddRemoteVideoTrackSink),
      VELA_SLOT(RtcPrivateInterface, RemoveRemoteVideoTrackSink),
      VELA_SLOT(RtcPrivateInterface, AddMcuStreamSink),
      VELA_SLOT(RtcPrivateInterface, RemoveMcuStreamSink),
      VELA_SLOT(RtcPrivateInterface, SnapshotVideoTrack),
      VELA_SLOT(RtcPrivateInterface, SnapshotMcuStream),
      VELA_SLOT(RtcPrivateInterface, SetRemoteAudioTrackVolume),
      VELA_SLOT(RtcPrivateInterface, ReservedStreamOperation),
      VELA_SLOT(RtcPrivateInterface, GetVideoTrackResolution),
      VELA_SLOT(RtcPrivateInterface, ADM_GetCurrentPlayoutDevice),
      VELA_SLOT(RtcPrivateInterface, ADM_SetCurrentPlayoutDevice),
      VELA_SLOT(RtcPrivateInterface, ADM_GetCurSpeakerLevel),
      VELA_SLOT(RtcPrivateInterface, ADM_SetDefaultPlayoutDevice),
      VELA_SLOT(RtcPrivateInterface, ADM_GetDefaultPlayoutDevice),
      VELA_SLOT(RtcPrivateInterface, ADM_IsDefaultPlayoutDevice),
      VELA_SLOT(RtcPrivateInterface, ADM_ResetPlayoutDevice),
      VELA_SLOT(RtcPrivateInterface, ADM_SpeakerVolumeIsAvailable),
      VELA_SLOT(RtcPrivateInterface, ADM_SpeakerMuteIsAvailable),
      VELA_SLOT(RtcPrivateInterface, ADM_GetCurrentRecordingDevice),
      VELA_SLOT(RtcPrivateInterface, ADM_SetCurrentRecordingDevice),
      VELA_SLOT(RtcPrivateInterface, ADM_GetCurMicLevel),
      VELA_SLOT(RtcPrivateInterface, ADM_SetDefaultRecordingDevice),
      VELA_SLOT(RtcPrivateInterface, ADM_GetDefaultRecordingDevice),
      VELA_SLOT(RtcPrivateInterface, ADM_IsDefaultRecordingDevice),
      VELA_SLOT(RtcPrivateInterface, ADM_ResetRecordingDevice),
      VELA_SLOT(RtcPrivateInterface, ADM_MicrophoneVolumeIsAvailable),
      VELA_SLOT(RtcPrivateInterface, ADM_MicrophoneMuteIsAvailable),
      VELA_SLOT(RtcPrivateInterface, ADM_SetPlayoutDevicePan),
      VELA_SLOT(RtcPrivateInterface, ADM_StartPlayingAudioFile),
      VELA_SLOT(RtcPrivateInterface, ADM_StopPlayingAudioFile),
      VELA_SLOT(RtcPrivateInterface, ADM_PlayTone),
      VELA_SLOT(RtcPrivateInterface, ADM_SetSystemRecordingDeviceVolume),
      VELA_SLOT(RtcPrivateInterface, ADM_GetSystemRecordingDeviceVolume),
      VELA_SLOT(RtcPrivateInterface, ADM_SetSystemPlayoutDeviceVolume),
      VELA_SLOT(RtcPrivateInterface, ADM_GetSystemPlayoutDeviceVolume),
      VELA_SLOT(RtcPrivateInterface, ADM_LoopbackDeviceVolumeIsAvailable),
      VELA_SLOT(RtcPrivateInterface, ADM_GetSystemLoopbackDeviceVolume),
      VELA_SLOT(RtcPrivateInterface, ADM_SetSystemLoopbackDeviceVolume),
      VELA_SLOT(RtcPrivateInterface, ADM_SetLoopbackDataScale),
      VELA_SLOT(RtcPrivateInterface, ADM_SetLoopbackDeviceMute),
      VELA_SLOT(RtcPrivateInterface, ADM_LoopbackDeviceMute),
      VELA_SLOT(RtcPrivateInterface, ADM_AlterAudioLayer),
      VELA_SLOT(RtcPrivateInterface, ADM_ActiveAudioLayer),
      VELA_SLOT(RtcPrivateInterface, ADM_RecordingPermission),
      VELA_SLOT(RtcPrivateInterface, ADM_StereoPlayoutIsAvailable),
      VELA_SLOT(RtcPrivateInterface, ADM_SetStereoPlayout),
      VELA_SLOT(RtcPrivateInterface, ADM_StereoPlayout),
      VELA_SLOT(RtcPrivateInterface, ADM_StereoRecordingIsAvailable),
      VELA_SLOT(RtcPrivateInterface, ADM_SetStereoRecording),
      VELA_SLOT(RtcPrivateInterface, ADM_StereoRecording),
      VELA_SLOT(RtcPrivateInterface, ADM_PlayoutDelay),
      VELA_SLOT(RtcPrivateInterface, ADM_BuiltInAECIsAvailable),
      VELA_SLOT(RtcPrivateInterface, ADM_BuiltInAGCIsAvailable),
      VELA_SLOT(RtcPrivateInterface, ADM_BuiltInNSIsAvailable),
      VELA_SLOT(RtcPrivateInterface, ADM_EnableBuiltInAEC),
      VELA_SLOT(RtcPrivateInterface, ADM_EnableBuiltInAGC),
      VELA_SLOT(RtcPrivateInterface, ADM_EnableBuiltInNS),
      VELA_SLOT(RtcPrivateInterface, ADM_EnableHardwareAec),
      VELA_SLOT(RtcPrivateInterface, ADM_SetBuiltInAudioProcessingConfig),
      VELA_SLOT(RtcPrivateInterface, ADM_StartRecording),
      VELA_SLOT(RtcPrivateInterface, ADM_StopRecording),
      VELA_SLOT(RtcPrivateInterface, ADM_Recording),
      VELA_SLOT(RtcPrivateInterface, ADM_StartPlayout),
      VELA_SLOT(RtcPrivateInterface, ADM_StopPlayout),
      VELA_SLOT(RtcPrivateInterface, ADM_Playing),
      VELA_SLOT(RtcPrivateInterface, ADM_CreateExternalAudioSource),
      VELA_SLOT(RtcPrivateInterface, ADM_AddExternalAudioSource),
      VELA_SLOT(RtcPrivateInterface, ADM_RemoveExternalAudioSource),
      VELA_SLOT(RtcPrivateInterface, ADM_AddExternalAudioRenderSource),
      VELA_SLOT(RtcPrivateInterface, ADM_RemoveExternalAudioRenderSource),
      VELA_SLOT(RtcPrivateInterface, ADM_StartExternalSourceAudioCapture),
      VELA_SLOT(RtcPrivateInterface, ADM_StopExternalSourceAudioCapture),
      VELA_SLOT(RtcPrivateInterface, ADM_StartRecordingDeviceTest),
      VELA_SLOT(RtcPrivateInterface, ADM_StopRecordingDeviceTest),
      VELA_SLOT(RtcPrivateInterface, EnumerateVideoDevices),
      VELA_SLOT(RtcPrivateInterface, UpdateAudioProcessingConfig),
      VELA_SLOT(RtcPrivateInterface, SetAudioProcessingParameter),
      VELA_SLOT(RtcPrivateInterface, SetAudioProcessingParameterPresent),
      VELA_SLOT(RtcPrivateInterface, EnableLighting),
      VELA_SLOT(RtcPrivateInterface, EnableNoiseSuppression),
      VELA_SLOT(RtcPrivateInterface, EnableAutoGainControl),
      VELA_SLOT(RtcPrivateInterface, EnableEchoCancellation),
      VELA_SLOT(RtcPrivateInterface, EnableHowling),
      VELA_SLOT(RtcPrivateInterface, EnableEhanceNoiseSuppression),
      VELA_SLOT(RtcPrivateInterface, EnableMusicMode),
      VELA_SLOT(RtcPrivateInterface, EnableMusicDetection),
      VELA_SLOT(RtcPrivateInterface, EnableVadReport),
      VELA_SLOT(RtcPrivateInterface, EnableRenderIntelligibility),
      VELA_SLOT(RtcPrivateInterface, EnableAudioOption9),
      VELA_SLOT(RtcPrivateInterface, EnableAudioOption10),
      VELA_SLOT(RtcPrivateInterface, EnableMicVolAdjust),
      VELA_SLOT(RtcPrivateInterface, EnableBeamforming),
      VELA_SLOT(RtcPrivateInterface, QueryAudioProcessingState),
      VELA_SLOT(RtcPrivateInterface, EnableBeautyFace),
      VELA_SLOT(RtcPrivateInterface, EnableVideoEnhance),
      VELA_SLOT(RtcPrivateInterface, SetVideoDenoise),
      VELA_SLOT(RtcPrivateInterface, EnableVideoAutoFraming),
      VELA_SLOT(RtcPrivateInterface, EnableVirtualBackground),
      VELA_SLOT(RtcPrivateInterface, GetVideoProcessPerformance),
      VELA_SLOT(RtcPrivateInterface, InviteRemoteControl),
      VELA_SLOT(RtcPrivateInterface, RequestRemoteControl),
      VELA_SLOT(RtcPrivateInterface, AcceptRemoteControl),
      VELA_SLOT(RtcPrivateInterface, RejectRemoteControl),
      VELA_SLOT(RtcPrivateInterface, CancelRemoteControl),
      VELA_SLOT(RtcPrivateInterface, HandleInviteRemoteControlResponse),
      VELA_SLOT(RtcPrivateInterface, HandleRequestRemoteControlResponse),
      VELA_SLOT(RtcPrivateInterface, HandleRemoteControlCandidate),
      VELA_SLOT(RtcPrivateInterface, UpdateRemoteControllerView),
      VELA_SLOT(RtcPrivateInterface, ElevateRemoteControlPrivilege),
      VELA_SLOT(RtcPrivateInterface, HandleChannelBroadcastMessage),
      VELA_SLOT(RtcPrivateInterface, ReservedRemoteControlRequest),
      VELA_SLOT(RtcPrivateInterface, ReservedRemoteControlCall),
      VELA_SLOT(RtcPrivateInterface, QueryUtilityValue),
      VELA_SLOT(RtcPrivateInterface, QueryUtilityState),
      VELA_SLOT(RtcPrivateInterface, SetUtilityValue),
      VELA_SLOT(RtcPrivateInterface, GetHardwareInfo),
      VELA_SLOT(RtcPrivateInterface, GetPerformanceInfos),
      VELA_SLOT(RtcPrivateInterface, GetScreenSourceControl),
      VELA_SLOT(RtcPrivateInterface, RunOnDispatcherThread),
  };
  // Guards the table itself. A row lost from the end would leave the remaining rows matching, and
  // the comparison by index alone would not notice. ASSERT stops here, since with a wrong count
  // the comparisons below would mostly report noise.
  ASSERT_EQ(slots.size(), 168u);
  // Covers the order of the listed operations; it cannot see a virtual function added after them,
  // which is what the probe's slot is for. One more operation at the end would leave these rows
  // correct but give 171 there instead of 170.
  ExpectOrder(slots);
  // Slots 168 and 169: the complete and the deleting destructor.
  EXPECT_EQ(SlotOf(&InterfaceProbe::AfterLast), 170);
}

// Here the callbacks are called by the engine and implemented by the integrator, so the order
// matters the other way round: the library calls a slot in a vtable that the integrator's compiler
// laid out. A shifted slot would run a different callback with arguments meant for another.
TEST(PrivateInterfaceAbiTest, ListenerOperationsStandInTheirOrderWithoutDestructor) {
  // OnMcuStreamAdded is row 0 and OnMouseCursorStopped row 58. OnReservedEvent keeps row 39,
  // between the audio and the video device callbacks; taking it out would move
  // OnVideoDeviceStateChanged from 40 to 39, and each later callback with it.
  const std::vector<Slot> slots = {
      VELA_SLOT(RtcPrivateEventListener, OnMcuStreamAdded),
      VELA_SLOT(RtcPrivateEventListener, OnMcuStreamRemoved),
      VELA_SLOT(RtcPrivateEventListener, OnGetParticipantsAndStreams),
      VELA_SLOT(RtcPrivateEventListener, OnAudioTrackPublishResult),
      VELA_SLOT(RtcPrivateEventListener, OnAudioTrackUnPublishResult),
      VELA_SLOT(RtcPrivateEventListener, OnVideoTrackPublishResult),
      VELA_SLOT(RtcPrivateEventListener, OnVideoTrackUnPublishResult),
      VELA_SLOT(RtcPrivateEventListener, OnAudioTrackSubscribeResult),
      VELA_SLOT(RtcPrivateEventListener, OnAudioTrackUnSubscribeResult),
      VELA_SLOT(RtcPrivateEventListener, OnVideoTrackSubscribeResult),
      VELA_SLOT(RtcPrivateEventListener, OnVideoTrackUnSubscribeResult),
      VELA_SLOT(RtcPrivateEventListener, OnMcuStreamSubscribeResult),
      VELA_SLOT(RtcPrivateEventListener, OnMcuStreamUnSubscribeResult),
      VELA_SLOT(RtcPrivateEventListener, OnSnapshotResult),
      VELA_SLOT(RtcPrivateEventListener, OnSnapshotFailure),
      VELA_SLOT(RtcPrivateEventListener, OnMcuStreamAudioMuted),
      VELA_SLOT(RtcPrivateEventListener, OnMcuStreamVideoMuted),
      VELA_SLOT(RtcPrivateEventListener, OnMcuFirstAudioPacketReceived),
      VELA_SLOT(RtcPrivateEventListener, OnMcuFirstVideoPacketReceived),
      VELA_SLOT(RtcPrivateEventListener, OnMcuFirstRtpVideoFrameReceived),
      VELA_SLOT(RtcPrivateEventListener, OnMcuFirstVideoFrameRendered),
      VELA_SLOT(RtcPrivateEventListener, OnMcuRenderBlockChanged),
      VELA_SLOT(RtcPrivateEventListener, OnActiveAudioInputUsers),
      VELA_SLOT(RtcPrivateEventListener, OnActiveAudioInputStreams),
      VELA_SLOT(RtcPrivateEventListener, OnVadSpeakerParticipant),
      VELA_SLOT(RtcPrivateEventListener, OnVadSpeakerSsrc),
      VELA_SLOT(RtcPrivateEventListener, OnLocalVideoRenderBlockChanged),
      VELA_SLOT(RtcPrivateEventListener, OnRemoteVideoRenderBlockChanged),
      VELA_SLOT(RtcPrivateEventListener, OnMvxEvent),
      VELA_SLOT(RtcPrivateEventListener, OnLeaveChannelWrongState),
      VELA_SLOT(RtcPrivateEventListener, OnAudioDefaultDeviceChanged),
      VELA_SLOT(RtcPrivateEventListener, OnAudioDeviceException),
      VELA_SLOT(RtcPrivateEventListener, OnAudioMicMute),
      VELA_SLOT(RtcPrivateEventListener, OnAudioMicVol),
      VELA_SLOT(RtcPrivateEventListener, OnAudioSpeakerMute),
      VELA_SLOT(RtcPrivateEventListener, OnAudioSpeakerVol),
      VELA_SLOT(RtcPrivateEventListener, OnAudioLoopbackMute),
      VELA_SLOT(RtcPrivateEventListener, OnAudioLoopbackVol),
      VELA_SLOT(RtcPrivateEventListener, OnAudioPlayEnded),
      VELA_SLOT(RtcPrivateEventListener, OnReservedEvent),
      VELA_SLOT(RtcPrivateEventListener, OnVideoDeviceStateChanged),
      VELA_SLOT(RtcPrivateEventListener, OnVideoDeviceException),
      VELA_SLOT(RtcPrivateEventListener, OnVideoDeviceEventTracking),
      VELA_SLOT(RtcPrivateEventListener, OnInviteRemoteControlSuccess),
      VELA_SLOT(RtcPrivateEventListener, OnInviteRemoteControlFailure),
      VELA_SLOT(RtcPrivateEventListener, OnRequestRemoteControlSuccess),
      VELA_SLOT(RtcPrivateEventListener, OnRequestRemoteControlFailure),
      VELA_SLOT(RtcPrivateEventListener, OnAcceptRemoteControlSuccess),
      VELA_SLOT(RtcPrivateEventListener, OnAcceptRemoteControlFailure),
      VELA_SLOT(RtcPrivateEventListener, OnRemoteControlStarted),
      VELA_SLOT(RtcPrivateEventListener, OnRemoteControlStopped),
      VELA_SLOT(RtcPrivateEventListener, OnRemoteControlLocalCandidateUpdated),
      VELA_SLOT(RtcPrivateEventListener, OnElevateRemoteControlPrivilegeSuccess),
      VELA_SLOT(RtcPrivateEventListener, OnElevateRemoteControlPrivilegeFailure),
      VELA_SLOT(RtcPrivateEventListener, OnChannelBroadcastMessage),
      VELA_SLOT(RtcPrivateEventListener, OnReservedRemoteControlSuccess),
      VELA_SLOT(RtcPrivateEventListener, OnReservedRemoteControlFailure),
      VELA_SLOT(RtcPrivateEventListener, OnMouseCursorStarted),
      VELA_SLOT(RtcPrivateEventListener, OnMouseCursorStopped),
  };
  // Keeps the number of rows in step with the end slot checked below: the 59 rows fill slots 0 to
  // 58.
  ASSERT_EQ(slots.size(), 59u);
  // The same comparison by index as for the interface, so a callback put in the middle is reported
  // from that row on.
  ExpectOrder(slots);
  // Equal to the number of rows, which shows that no destructor takes a slot. Declaring a virtual
  // one after the last callback would give 61, as it takes two.
  EXPECT_EQ(SlotOf(&ListenerProbe::AfterLast), 59);
}

// These smaller interfaces differ in where the destructor is declared, and the ABI puts its two
// slots at that place. Expected slots are therefore written out per row instead of taken from the
// index: OnFrame is the first operation of VideoSink and yet stands at slot 2.
TEST(PrivateInterfaceAbiTest, SinkHolderSourceAndScreenControlOrders) {
  struct Row {
    const char* name;
    int slot;
    // Counts destructor slots too, so it is not the operation's position among the named ones.
    int expected;
  };
  // For an interface, the "end" row is its total. FrameDataHolder has the pair at 0 and 1,
  // operations at 2 and 3, and ends at 4; ExternalAudioSourceHandle has operations at 0 to 2, the
  // pair at 3 and 4, and ends at 5. ScreenSourceControl is pinned at slots 3, 4 and 7 and by its
  // total of 21, while its other slots have no row of their own.
  const Row rows[] = {
      // Destructor pair first.
      {"VideoSink::OnFrame", SlotOf(&VideoSink::OnFrame), 2},
      {"VideoSink::GetVideoFormatPreference", SlotOf(&VideoSink::GetVideoFormatPreference), 3},
      {"VideoSink end", SlotOf(&SinkProbe::AfterLast), 4},
      {"FrameDataHolder::AddRef", SlotOf(&FrameDataHolder::AddRef), 2},
      {"FrameDataHolder::Release", SlotOf(&FrameDataHolder::Release), 3},
      {"FrameDataHolder end", SlotOf(&HolderProbe::AfterLast), 4},
      // Destructor pair last.
      {"ExternalAudioSourceHandle::PushAudioFrame", SlotOf(&ExternalAudioSourceHandle::PushAudioFrame), 0},
      {"ExternalAudioSourceHandle::WouldOverflow", SlotOf(&ExternalAudioSourceHandle::WouldOverflow), 1},
      {"ExternalAudioSourceHandle::Release", SlotOf(&ExternalAudioSourceHandle::Release), 2},
      {"ExternalAudioSourceHandle end", SlotOf(&SourceProbe::AfterLast), 5},
      {"ScreenSourceControl::SetFirstFlag", SlotOf(&ScreenSourceControl::SetFirstFlag), 3},
      {"ScreenSourceControl::SetSecondFlag", SlotOf(&ScreenSourceControl::SetSecondFlag), 4},
      {"ScreenSourceControl::SetScreenSource", SlotOf(&ScreenSourceControl::SetScreenSource), 7},
      {"ScreenSourceControl end", SlotOf(&ScreenProbe::AfterLast), 21},
  };
  // EXPECT keeps going, so one run shows the rows that moved in all four interfaces. A wrong "end"
  // with the operations of that interface still in place points to something added or removed
  // behind them.
  for (const Row& row : rows) EXPECT_EQ(row.slot, row.expected) << row.name;
}

}  // namespace
}  // namespace vela::rtc::priv

// Out-of-line default bodies of the video-track listener: applications link
// against these.
#include "include/vela/rtc_engine_listeners.h"

namespace vela::rtc {

// The bodies do nothing, so an application overrides just the events it wants and the rest fall
// through to here.
void RtcEngineVideoTrackEventListener::OnLocalVideoTrackPublishStateChanged(int, RtcEnginePublishState,
                                                                            RtcEnginePublishState, int,
                                                                            const char*) {}
void RtcEngineVideoTrackEventListener::OnLocalVideoTrackFirstFrameDrawn(int, int, int, int) {}
void RtcEngineVideoTrackEventListener::OnLocalVideoTrackFirstPacketSend(int, int) {}
// The listener test expects OnSnapshotComplete at slot 10: three callbacks, the two entries of the
// virtual destructor and five reserved functions fill slots 0 to 9.
RtcEngineVideoTrackEventListener::~RtcEngineVideoTrackEventListener() = default;
// The reserved bodies hold their slots; dropping one would move OnSnapshotComplete for
// applications that are already built.
void RtcEngineVideoTrackEventListener::ReservedEvent5() {}
void RtcEngineVideoTrackEventListener::ReservedEvent6() {}
void RtcEngineVideoTrackEventListener::ReservedEvent7() {}
void RtcEngineVideoTrackEventListener::ReservedEvent8() {}
void RtcEngineVideoTrackEventListener::ReservedEvent9() {}
void RtcEngineVideoTrackEventListener::OnSnapshotComplete(const char*, int, const char*, int, int, bool) {}

}  // namespace vela::rtc

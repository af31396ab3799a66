// Operations whose engine objects the private interface does not reach yet:
// the mixed streams' quality update, sinks and snapshots. Each answers its
// refusal value (-1) and changes nothing.
#include "src/private/rtc_private_interface_impl.h"

namespace vela::rtc::priv {

int32_t RtcPrivateInterfaceImpl::UpdateMcuStreamSubscription(const char*, const McuSubscribeQuality*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::AddMcuStreamSink(const char*, VideoSink*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::RemoveMcuStreamSink(const char*, VideoSink*) {
  return -1;
}

int32_t RtcPrivateInterfaceImpl::SnapshotMcuStream(const char*, SnapshotFormat, int32_t) {
  return -1;
}

}  // namespace vela::rtc::priv

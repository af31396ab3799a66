#include "sdk/base/media_helpers/capturer_sink_broadcaster.h"

#include <algorithm>
#include <limits>

namespace zuv::base {

void CapturerSinkBroadcaster::AddOrUpdateSink(CaptureFrameSink* sink, const SinkSetting& setting) {
  for (SinkEntry& entry : sinks_) {
    if (entry.sink == sink) {
      entry.setting = setting;
      return;
    }
  }
  sinks_.push_back(SinkEntry{sink, setting});
}

void CapturerSinkBroadcaster::RemoveSink(CaptureFrameSink* sink) {
  sinks_.erase(std::remove_if(sinks_.begin(), sinks_.end(),
                              [sink](const SinkEntry& entry) { return entry.sink == sink; }),
               sinks_.end());
}

void CapturerSinkBroadcaster::BroadcasterAddOrUpdateSink(WebrtcSink* sink,
                                                         const rtc::VideoSinkWants& wants) {
  // The media engine checks for a null sink by aborting.
  if (sink == nullptr) return;
  rtc::VideoSourceBase::AddOrUpdateSink(sink, wants);
}

void CapturerSinkBroadcaster::BroadcasterRemoveSink(WebrtcSink* sink) {
  if (sink == nullptr) return;
  rtc::VideoSourceBase::RemoveSink(sink);
}

void CapturerSinkBroadcaster::AddSinkAdapter(CaptureSinkAdapter* adapter) {
  if (std::find(adapters_.begin(), adapters_.end(), adapter) == adapters_.end())
    adapters_.push_back(adapter);
}

void CapturerSinkBroadcaster::RemoveSinkAdapter(CaptureSinkAdapter* adapter) {
  auto it = std::find(adapters_.begin(), adapters_.end(), adapter);
  if (it != adapters_.end()) adapters_.erase(it);
}

CaptureSinkAdapter* CapturerSinkBroadcaster::FindSinkAdapter(const CaptureFrameSink* sink) const {
  for (CaptureSinkAdapter* adapter : adapters_) {
    if (adapter != nullptr && adapter->sink() == sink) return adapter;
  }
  return nullptr;
}

int32_t CapturerSinkBroadcaster::MinRequestedFrameRate() const {
  int32_t result = std::numeric_limits<int32_t>::max();
  for (const SinkEntry& entry : sinks_) {
    if (entry.sink == nullptr) continue;
    const int32_t wanted = entry.sink->GetMaxFramerate();
    if (wanted > 0 && wanted < result) result = wanted;
  }
  return result;
}

CapturerSinkBroadcaster::SinkWantsList CollectSinkWants(
    const CapturerSinkBroadcaster& broadcaster) {
  CapturerSinkBroadcaster::SinkWantsList pairs;
  for (const auto& pair : broadcaster.sink_pairs()) pairs.emplace_back(pair.sink, pair.wants);
  return pairs;
}

}  // namespace zuv::base

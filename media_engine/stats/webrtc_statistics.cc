#include "media_engine/stats/webrtc_statistics.h"

#include <algorithm>
#include <cstring>

#include "media_engine/stats/stats_source.h"

namespace vela::media {

namespace {

bool Is(const std::string& module, const char* name) { return module == name; }

}  // namespace

const std::array<const char*, WebrtcStatistics::kModuleCount>& WebrtcStatistics::ModuleNames() {
  static const std::array<const char*, kModuleCount> names = {
      "audio_device_buffer", "network",           "peerconnection",
      "connection",          "video_send_stream", "video_recv_stream",
      "video_quality",       "audio_send_stream", "audio_recv_stream",
      "audio_neteq",         "bwe",               "audio_processing",
      "audio_processing_shared", "audio_mos",     "audio_end_to_end",
      "audio_device_info",   "screen_capture",    "video_capture",
      "render",              "gpu_encoder_info",  "system_info",
      "video_codec_state",   "recv_transport_seq", "audio_speaker_capturer_module"};
  return names;
}

// Which walking operations serve a module beyond CollectStats and
// NotifySources, which serve all of them.
bool WebrtcStatistics::Serves(const std::string& module, Served served) {
  switch (served) {
    case kReport:  // StartSources
      return !Is(module, "audio_mos") && !Is(module, "audio_end_to_end") &&
             !Is(module, "audio_speaker_capturer_module");
    case kQuery:  // SetSourcesValue, TickSources
      return !Is(module, "audio_mos") && !Is(module, "audio_speaker_capturer_module");
    case kInfo:  // UpdateModuleSources
      for (const char* name : {"network", "audio_send_stream", "audio_recv_stream", "video_send_stream",
                               "video_recv_stream", "audio_processing", "audio_processing_shared",
                               "recv_transport_seq"}) {
        if (Is(module, name)) return true;
      }
      return false;
    case kLevel:  // QueryVolume
      return Is(module, "audio_send_stream") || Is(module, "audio_recv_stream");
    default:
      return true;
  }
}

WebrtcStatistics::WebrtcStatistics() = default;
WebrtcStatistics::~WebrtcStatistics() = default;

const WebrtcStatistics::Slot* WebrtcStatistics::FindSlot(const std::string& module) const {
  const auto& names = ModuleNames();
  for (size_t i = 0; i < kModuleCount; ++i) {
    if (module == names[i]) return &slots_[i];
  }
  return nullptr;
}

WebrtcStatistics::Slot* WebrtcStatistics::FindSlot(const std::string& module, Served served) {
  if (!Serves(module, served)) return nullptr;
  return const_cast<Slot*>(static_cast<const WebrtcStatistics*>(this)->FindSlot(module));
}

void WebrtcStatistics::RegisterStatsSource(const std::string& module, const std::string& id,
                                           StatsSource* source) {
  Slot* slot = FindSlot(module, kAll);
  if (!slot || !source) return;
  std::lock_guard<std::recursive_mutex> lock(slot->lock);
  for (const Entry& e : slot->entries) {
    if (e.id == id && e.source == source) return;
  }
  slot->entries.push_back(Entry{id, source});
}

void WebrtcStatistics::DeregisterStatsSource(const std::string& module, const std::string& id,
                                             StatsSource* source) {
  Slot* slot = FindSlot(module, kAll);
  if (!slot) return;
  std::lock_guard<std::recursive_mutex> lock(slot->lock);
  auto it = std::find_if(slot->entries.begin(), slot->entries.end(),
                         [&](const Entry& e) { return e.id == id && e.source == source; });
  if (it != slot->entries.end()) slot->entries.erase(it);
}

size_t WebrtcStatistics::SourceCount(const std::string& module) const {
  const Slot* slot = FindSlot(module);
  if (!slot) return 0;
  std::lock_guard<std::recursive_mutex> lock(slot->lock);
  return slot->entries.size();
}

template <class Hook>
void WebrtcStatistics::Walk(const std::string& module, Served served, const std::string& id, bool all_ids,
                            Hook&& hook) {
  Slot* slot = FindSlot(module, served);
  if (!slot) return;
  std::lock_guard<std::recursive_mutex> lock(slot->lock);
  for (const Entry& e : slot->entries) {
    if (all_ids || e.id == id) hook(*e.source);
  }
}

void WebrtcStatistics::SetEventObserver(StatsEventObserver* observer) {
  std::unique_lock<std::shared_mutex> lock(observer_lock_);
  observer_ = observer;
}

void WebrtcStatistics::ReportEvent(const StatsItem& item) {
  std::shared_lock<std::shared_mutex> lock(observer_lock_);
  if (observer_) observer_->OnMvxEvent(item);
}

void WebrtcStatistics::CollectStats(StatsEventList* out, const std::string& module, const std::string& id) {
  Walk(module, kAll, id, false, [out](StatsSource& s) { s.CollectStats(out); });
}

void WebrtcStatistics::TickSources(const std::string& module, const std::string& id) {
  Walk(module, kQuery, id, false, [](StatsSource& s) { s.Tick(); });
}

void WebrtcStatistics::StartSources(const std::string& module, const std::string& id) {
  Walk(module, kReport, id, false, [](StatsSource& s) { s.Report(); });
}

void WebrtcStatistics::NotifySources(const std::string& module, const std::string& id) {
  Walk(module, kAll, id, false, [](StatsSource& s) { s.NotifyObserver(); });
}

void WebrtcStatistics::UpdateSourceState(const std::string& id, const std::string& state) {
  for (const char* module : {"video_quality", "video_recv_stream"}) {
    Walk(module, kAll, id, false, [&state](StatsSource& s) { s.SetStatus(state); });
  }
}

void WebrtcStatistics::UpdateModuleSources(const std::string& module, const std::string& id, StatsAttr* attr) {
  if (!attr) return;
  Walk(module, kInfo, id, attr->key.empty(), [attr](StatsSource& s) { s.QueryInfo(attr); });
}

void WebrtcStatistics::QueryVolume(const std::string& module, const std::string& id, StatsAttr* attr) {
  if (!attr) return;
  Walk(module, kLevel, id, attr->key.empty(), [attr](StatsSource& s) { s.QueryAudioLevel(attr); });
}

void WebrtcStatistics::SetSourcesValue(StatsAttr* record, const std::string& module, const std::string& id) {
  if (!record) return;
  Walk(module, kQuery, id, false, [record](StatsSource& s) { s.QueryAttr(record); });
}

void WebrtcStatistics::CountDroppedFrame(int32_t kind) {
  if (kind != 0 && kind != 1) return;
  std::lock_guard<std::mutex> lock(exchange_lock_);
  ++dropped_[kind];
}

uint32_t WebrtcStatistics::TakeDroppedFrames(int32_t kind) {
  if (kind != 0 && kind != 1) return 0;
  std::lock_guard<std::mutex> lock(exchange_lock_);
  const uint32_t count = dropped_[kind];
  dropped_[kind] = 0;
  return count;
}

void WebrtcStatistics::AddVideoProcessTime(int32_t ms) {
  std::lock_guard<std::mutex> lock(exchange_lock_);
  processing_.sum += ms;
  ++processing_.count;
}

int32_t WebrtcStatistics::TakeProcessingTime() {
  std::lock_guard<std::mutex> lock(exchange_lock_);
  const int32_t average = processing_.Average();
  processing_ = Samples();
  return average;
}

void WebrtcStatistics::AddVideoProcessTaskTime(const std::string& task_name, int32_t ms) {
  if (ms <= 0 || task_name.empty()) return;
  std::lock_guard<std::mutex> lock(exchange_lock_);
  Samples& s = stages_[task_name];
  s.sum += ms;
  ++s.count;
}

std::string WebrtcStatistics::TakeStageProcessingTimes() {
  std::lock_guard<std::mutex> lock(exchange_lock_);
  std::string text;
  for (const auto& [name, samples] : stages_) {
    text += name;
    text += ':';
    text += std::to_string(samples.Average());
    text += ';';
  }
  stages_.clear();
  return text;
}

void WebrtcStatistics::SetRtt(int32_t kind, int32_t ms) {
  if (kind == 0) rtt_.store(ms, std::memory_order_relaxed);
}

int32_t WebrtcStatistics::GetRtt(int32_t kind) const {
  return kind == 0 ? rtt_.load(std::memory_order_relaxed) : 0;
}

}  // namespace vela::media

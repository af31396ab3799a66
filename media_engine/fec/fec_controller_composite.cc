#include "media_engine/fec/fec_controller_composite.h"

#include <algorithm>
#include <atomic>
#include <map>

#include "media_engine/fec/fec_registry.h"
#include "media_engine/hooks/engine_hooks.h"

namespace vela::fec {

namespace {

// The live controllers: a hook's controller pointer is used only when it is
// one of them.
std::mutex& LiveLock() {
  static auto* const lock = new std::mutex();
  return *lock;
}

// By the address the sender knows them under, their FecController's.
std::map<const void*, CompositeFecController*>& Live() {
  static auto* const live = new std::map<const void*, CompositeFecController*>();
  return *live;
}

// Under LiveLock: a controller in the set cannot go meanwhile (it leaves it
// under the same lock first).
void StreamsHook(void* controller, const void* transport, const uint32_t* ssrcs, int count) {
  if (!ssrcs || count < 0) return;
  std::lock_guard<std::mutex> lock(LiveLock());
  auto it = Live().find(controller);
  if (it != Live().end()) it->second->SetStreams(transport, std::vector<uint32_t>(ssrcs, ssrcs + count));
}

void BandwidthHook(void* controller, int64_t bps) {
  std::lock_guard<std::mutex> lock(LiveLock());
  auto it = Live().find(controller);
  if (it != Live().end()) it->second->SetBandwidth(bps);
}

std::atomic<int> g_held_release_rate{-1};
std::atomic<int> g_held_ours_cap{-1};

FecControllerRs::Config OursConfig(webrtc::Clock* clock) {
  FecControllerRs::Config config;
  config.clock = clock;
  return config;
}

// Filled while the library loads, before any engine thread can read them.
[[maybe_unused]] const bool kControllerHooksSet = [] {
  vela_video_fec_controller_streams = &StreamsHook;
  vela_video_fec_bandwidth = &BandwidthHook;
  return true;
}();

}  // namespace

CompositeFecController::CompositeFecController(webrtc::Clock* clock) : release_(clock), ours_(OursConfig(clock)) {
  ours_.SetProtectionCallback(this);
  std::lock_guard<std::mutex> lock(LiveLock());
  Live()[static_cast<const webrtc::FecController*>(this)] = this;
}

CompositeFecController::~CompositeFecController() {
  std::lock_guard<std::mutex> lock(LiveLock());
  Live().erase(static_cast<const webrtc::FecController*>(this));
}

void CompositeFecController::SetStreams(const void* transport, const std::vector<uint32_t>& ssrcs) {
  std::vector<uint32_t> rsfec;
  for (uint32_t ssrc : ssrcs) {
    FecStreamEntry entry;
    if (FecRegistry::Get().SendEntry(transport, ssrc, &entry) && entry.code == FecCode::kRsfec) rsfec.push_back(ssrc);
  }
  bool fec, nack;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    transport_ = transport;
    rsfec_ssrcs_ = std::move(rsfec);
    fec = enable_fec_;
    nack = enable_nack_;
  }
  SetProtectionMethod(fec, nack);
}

void CompositeFecController::SetBandwidth(int64_t bps) {
  std::lock_guard<std::mutex> lock(mutex_);
  bandwidth_bps_ = bps;
}

size_t CompositeFecController::rsfec_streams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rsfec_ssrcs_.size();
}

void CompositeFecController::HoldReleaseFecRate(int rate) { g_held_release_rate.store(std::min(rate, 255)); }

void CompositeFecController::HoldOursOverheadCap(int percent) { g_held_ours_cap.store(percent); }

void CompositeFecController::SetProtectionCallback(webrtc::VCMProtectionCallback* callback) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = callback;
  }
  release_.SetProtectionCallback(callback ? &release_callback_ : nullptr);
}

int CompositeFecController::ReleaseCallback::ProtectionRequest(const webrtc::FecProtectionParams* delta,
                                                               const webrtc::FecProtectionParams* key,
                                                               uint32_t* sent_video_bps, uint32_t* sent_nack_bps,
                                                               uint32_t* sent_fec_bps) {
  webrtc::VCMProtectionCallback* callback;
  {
    std::lock_guard<std::mutex> lock(owner_->mutex_);
    callback = owner_->callback_;
  }
  if (!callback) return 0;
  const int held = g_held_release_rate.load();
  if (held < 0 || !delta || !key) {
    return callback->ProtectionRequest(delta, key, sent_video_bps, sent_nack_bps, sent_fec_bps);
  }
  webrtc::FecProtectionParams held_delta = *delta, held_key = *key;
  held_delta.fec_rate = held_key.fec_rate = held;
  return callback->ProtectionRequest(&held_delta, &held_key, sent_video_bps, sent_nack_bps, sent_fec_bps);
}

void CompositeFecController::SetProtectionMethod(bool enable_fec, bool enable_nack) {
  bool rsfec;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    enable_fec_ = enable_fec;
    enable_nack_ = enable_nack;
    rsfec = !rsfec_ssrcs_.empty();
  }
  release_.SetProtectionMethod(enable_fec && !rsfec, enable_nack);
  ours_.SetProtectionMethod(rsfec, enable_nack, rsfec);
}

void CompositeFecController::SetEncodingData(size_t width, size_t height, size_t num_temporal_layers,
                                             size_t max_payload_size) {
  release_.SetEncodingData(width, height, num_temporal_layers, max_payload_size);
  ours_.SetEncodingData(width, height, num_temporal_layers, max_payload_size);
}

uint32_t CompositeFecController::UpdateFecRates(uint32_t estimated_bitrate_bps, int actual_framerate,
                                                uint8_t fraction_lost, std::vector<bool> loss_mask_vector,
                                                int64_t round_trip_time_ms) {
  int64_t bandwidth;
  bool rsfec;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bandwidth = bandwidth_bps_ > 0 ? bandwidth_bps_ : estimated_bitrate_bps;
    rsfec = !rsfec_ssrcs_.empty();
  }
  if (!rsfec) {
    return release_.UpdateFecRates(estimated_bitrate_bps, actual_framerate, fraction_lost,
                                   std::move(loss_mask_vector), round_trip_time_ms);
  }
  ours_.HoldOverheadCap(g_held_ours_cap.load());
  return ours_.UpdateFecRates(estimated_bitrate_bps, static_cast<uint32_t>(std::min<int64_t>(bandwidth, UINT32_MAX)),
                              actual_framerate, fraction_lost, loss_mask_vector, round_trip_time_ms);
}

void CompositeFecController::UpdateWithEncodedData(size_t encoded_image_length,
                                                   webrtc::VideoFrameType encoded_image_frametype) {
  release_.UpdateWithEncodedData(encoded_image_length, encoded_image_frametype);
}

bool CompositeFecController::UseLossVectorMask() { return release_.UseLossVectorMask(); }

int CompositeFecController::ProtectionRequest(int stream_index, const RsfecProtectionParams& delta,
                                              const RsfecProtectionParams& key, uint32_t* sent_video_bps,
                                              uint32_t* sent_nack_bps, uint32_t* sent_fec_bps) {
  webrtc::VCMProtectionCallback* callback;
  const void* transport;
  std::vector<uint32_t> ssrcs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = callback_;
    transport = transport_;
    ssrcs = rsfec_ssrcs_;
  }
  for (uint32_t ssrc : ssrcs) FecRegistry::Get().SetProtection(transport, ssrc, delta, key);
  // The rates the sender's streams sent; the release's parameters it takes
  // ask for none of its own FEC.
  *sent_video_bps = *sent_nack_bps = *sent_fec_bps = 0;
  if (!callback) return 0;
  const webrtc::FecProtectionParams none{0, 1, webrtc::kFecMaskRandom};
  return callback->ProtectionRequest(&none, &none, sent_video_bps, sent_nack_bps, sent_fec_bps);
}

std::unique_ptr<webrtc::FecController> CompositeFecControllerFactory::CreateFecController() {
  return std::make_unique<CompositeFecController>(webrtc::Clock::GetRealTimeClock());
}

}  // namespace vela::fec

/*
 * Splits a video sender's rate among its Reed-Solomon simulcast layers, or leaves the decisions to
 * the release's controller when there are none. Hooks find a controller by address in the live set
 * and store its streams and bandwidth. UpdateFecRates turns the estimate into weights and runs
 * each layer's FecControllerRs on its share; those controllers call back into ProtectionRequest,
 * which writes to the registry and scales the sent rates by the same weights. mutex_ is held just
 * long enough to copy shared state, because the calls made afterwards can come back here and lock
 * it again.
 */
#include "media_engine/fec/fec_controller_composite.h"

#include <algorithm>
#include <atomic>
#include <map>

#include "media_engine/fec/fec_registry.h"
#include "media_engine/fec/rsfec_sender.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/rtc_base/log.h"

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
  // A zero count with a non-null array does go through: it empties the layer list, and the
  // controller falls back to the release's.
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
std::atomic<int> g_held_ours_loss{-1};

// The floor of a layer's minimum.
constexpr uint32_t kMinLayerBitrateBps = 30000;

// Filled while the library loads, before any engine thread can read them.
[[maybe_unused]] const bool kControllerHooksSet = [] {
  vela_video_fec_controller_streams = &StreamsHook;
  vela_video_fec_bandwidth = &BandwidthHook;
  return true;
}();

}  // namespace

CompositeFecController::CompositeFecController(webrtc::Clock* clock) : clock_(clock), release_(clock) {
  std::lock_guard<std::mutex> lock(LiveLock());
  // The key is the FecController base pointer, the address a hook passes. With two base classes
  // the addresses can differ, so constructor and destructor must cast to the same base.
  Live()[static_cast<const webrtc::FecController*>(this)] = this;
}

CompositeFecController::~CompositeFecController() {
  // Waits for a hook that is in the middle of a call on this controller, and removes the entry
  // while all members still exist; a later hook finds nothing.
  std::lock_guard<std::mutex> lock(LiveLock());
  Live().erase(static_cast<const webrtc::FecController*>(this));
}

// Weights {100, 300} give stream 1 a share of 300 / 400 = 0.75. All-zero weights, the state after
// SetStreams until a ranged update, give equal shares, 0.5 each for two; an index past the end
// gives 0.
double CompositeFecController::ShareOf(const std::vector<double>& weights, size_t i) {
  double sum = 0;
  for (double w : weights) sum += w;
  if (i >= weights.size()) return 0;
  return sum > 0 ? weights[i] / sum : 1.0 / static_cast<double>(weights.size());
}

// Builds the new layers without the lock, swaps them in under it, then replays the saved method
// and encoding settings, which the fresh controllers have not had yet. The loss history and NACK
// ratio of the previous controllers are not carried over.
void CompositeFecController::SetStreams(const void* transport, const std::vector<uint32_t>& ssrcs) {
  std::vector<Layer> layers;
  for (uint32_t ssrc : ssrcs) {
    FecStreamEntry entry;
    if (!FecRegistry::Get().SendEntry(transport, ssrc, &entry) || entry.code != FecCode::kRsfec) continue;
    Layer layer;
    layer.ssrc = ssrc;
    // An entry minimum of 0 and maximum of 20000 give the range 30000 to 30000. With no maximum
    // both stay 0, which marks the layer as without a range.
    if (entry.max_bitrate_bps > 0) {
      layer.min_bps = std::max(entry.min_bitrate_bps, kMinLayerBitrateBps);
      layer.max_bps = std::max(entry.max_bitrate_bps, layer.min_bps);
    }
    FecControllerRs::Config config;
    config.clock = clock_;
    // The index counts accepted streams, not SSRCs: if the second of three SSRCs has no RsFEC
    // entry, the third gets index 1, its place in layers_, which ProtectionRequest looks up.
    config.stream_index = static_cast<int>(layers.size());
    layer.controller = std::make_shared<FecControllerRs>(config);
    layer.controller->SetProtectionCallback(this);
    layer.controller->SetBitrateRange(layer.min_bps, layer.max_bps);
    layers.push_back(std::move(layer));
  }
  bool fec, nack;
  size_t width, height, temporal, payload;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    transport_ = transport;
    layers_ = layers;
    weights_.assign(layers_.size(), 0);
    fec = enable_fec_;
    nack = enable_nack_;
    width = width_;
    height = height_;
    temporal = temporal_layers_;
    payload = max_payload_size_;
  }
  SetProtectionMethod(fec, nack);
  if (width > 0) SetEncodingData(width, height, temporal, payload);
}

void CompositeFecController::SetBandwidth(int64_t bps) {
  std::lock_guard<std::mutex> lock(mutex_);
  bandwidth_bps_ = bps;
}

size_t CompositeFecController::rsfec_streams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return layers_.size();
}

void CompositeFecController::HoldReleaseFecRate(int rate) { g_held_release_rate.store(std::min(rate, 255)); }

void CompositeFecController::HoldOursOverheadCap(int percent) {
  g_held_ours_cap.store(percent);
  RsfecSender::HoldFecShare(percent);
}

void CompositeFecController::HoldOursLoss(int fraction_lost) { g_held_ours_loss.store(std::min(fraction_lost, 255)); }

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
  std::vector<Layer> layers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    enable_fec_ = enable_fec;
    enable_nack_ = enable_nack;
    layers = layers_;
  }
  // One RsFEC layer is enough to turn the release's own FEC off. The layers' controllers get FEC
  // on whatever enable_fec says, so enable_nack alone picks between their two RsFEC types.
  const bool rsfec = !layers.empty();
  release_.SetProtectionMethod(enable_fec && !rsfec, enable_nack);
  for (const Layer& l : layers) l.controller->SetProtectionMethod(true, enable_nack, true);
}

void CompositeFecController::SetEncodingData(size_t width, size_t height, size_t num_temporal_layers,
                                             size_t max_payload_size) {
  std::vector<Layer> layers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    width_ = width;
    height_ = height;
    temporal_layers_ = num_temporal_layers;
    max_payload_size_ = max_payload_size;
    layers = layers_;
  }
  // The release is kept up to date even while layers exist, since a later SetStreams without RsFEC
  // streams hands the updates back to it.
  release_.SetEncodingData(width, height, num_temporal_layers, max_payload_size);
  for (size_t i = 0; i < layers.size(); ++i) {
    layers[i].controller->SetEncodingData(width, height, num_temporal_layers, max_payload_size);
    VELA_LOG(INFO) << "rsfec controller set encodings, index:" << i << ", width:" << width << ", height:" << height
                   << ", num_temporal_layers:" << num_temporal_layers << ", max_packet_size:" << max_payload_size
                   << ", min_bitrate_bps:" << layers[i].min_bps << ", max_bitrate_bps:" << layers[i].max_bps
                   << ", controller:" << static_cast<const void*>(layers[i].controller.get());
  }
}

uint32_t CompositeFecController::UpdateFecRates(uint32_t estimated_bitrate_bps, int actual_framerate,
                                                uint8_t fraction_lost, std::vector<bool> loss_mask_vector,
                                                int64_t round_trip_time_ms) {
  int64_t bandwidth;
  // Copies share the controllers by shared_ptr, so a SetStreams during this update cannot destroy
  // one in use.
  std::vector<Layer> layers;
  std::vector<double> weights;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bandwidth = bandwidth_bps_ > 0 ? bandwidth_bps_ : estimated_bitrate_bps;
    layers = layers_;
    weights = weights_;
  }
  if (layers.empty()) {
    return release_.UpdateFecRates(estimated_bitrate_bps, actual_framerate, fraction_lost,
                                   std::move(loss_mask_vector), round_trip_time_ms);
  }
  // The layers' shares as a simulcast allocation gives the rate out: each
  // layer from the lowest its minimum while the rate lasts (the layers above
  // the first that does not fit get nothing), then each up to its maximum.
  // Without ranges, equal shares.
  bool ranged = false;
  for (const Layer& l : layers) ranged |= l.max_bps > 0;
  // At 1,000,000 with ranges 100,000 to 300,000 and 300,000 to 900,000, the minima leave 600,000;
  // layer 0 takes 200,000 more and layer 1 the last 400,000, so the weights are 300,000 and
  // 700,000. Rate beyond all maxima is not dropped: ShareOf divides by the sum handed out, so the
  // shares still add up to 1.
  if (ranged) {
    std::vector<double> given(layers.size(), 0);
    double left = estimated_bitrate_bps;
    size_t fitting = 0;
    for (; fitting < layers.size() && left >= layers[fitting].min_bps; ++fitting) {
      given[fitting] = layers[fitting].min_bps;
      left -= layers[fitting].min_bps;
    }
    for (size_t i = 0; i < fitting; ++i) {
      // A layer without a maximum takes all that is left, so the layers above it stay at their
      // minima.
      const double room = layers[i].max_bps > 0 ? layers[i].max_bps - given[i] : left;
      const double add = std::min(room, left);
      given[i] += add;
      left -= add;
    }
    // A rate under the lowest minimum goes to the lowest layer.
    if (fitting == 0) given[0] = estimated_bitrate_bps;
    weights = given;
    // Stored before the loop below, because each layer's update calls ProtectionRequest, which
    // reads weights_ for its share. The guard ends with this block, so that call can lock.
    std::lock_guard<std::mutex> lock(mutex_);
    weights_ = given;
  }
  // Each layer's controller on its share; the encoder gets their sum.
  uint64_t media = 0;
  const int held_cap = g_held_ours_cap.load();
  const int held_loss = g_held_ours_loss.load();
  for (size_t i = 0; i < layers.size(); ++i) {
    layers[i].controller->HoldOverheadCap(held_cap);
    layers[i].controller->HoldLoss(held_loss);
    const double share = ShareOf(weights, i);
    const auto a = static_cast<uint32_t>(estimated_bitrate_bps * share);
    // The bandwidth has 64 bits; it is capped as a double because converting one beyond the
    // uint32_t range is undefined.
    const auto b = static_cast<uint32_t>(std::min<double>(static_cast<double>(bandwidth) * share, UINT32_MAX));
    media += layers[i].controller->UpdateFecRates(a, b, actual_framerate, fraction_lost, loss_mask_vector,
                                                  round_trip_time_ms);
  }
  // A layer under its minimum asks for that minimum, so the sum may pass
  // the sender's rate, which the sender refuses: the encoder gets at most it.
  return static_cast<uint32_t>(std::min<uint64_t>(media, estimated_bitrate_bps));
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
  uint32_t ssrc = 0;
  double share = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = callback_;
    transport = transport_;
    // SetStreams may have shortened the layers since the update began. An index past the end
    // leaves ssrc and share at 0, so nothing is written to the registry and the rates come out as
    // 0.
    if (stream_index >= 0 && static_cast<size_t>(stream_index) < layers_.size()) {
      ssrc = layers_[stream_index].ssrc;
      share = ShareOf(weights_, static_cast<size_t>(stream_index));
    }
  }
  if (ssrc != 0) FecRegistry::Get().SetProtection(transport, ssrc, delta, key);
  // The rates the sender's streams sent, this stream's share of them; the
  // release's parameters it takes ask for none of its own FEC.
  *sent_video_bps = *sent_nack_bps = *sent_fec_bps = 0;
  if (!callback) return 0;
  const webrtc::FecProtectionParams none{0, 1, webrtc::kFecMaskRandom};
  const int result = callback->ProtectionRequest(&none, &none, sent_video_bps, sent_nack_bps, sent_fec_bps);
  // The callback reports the whole sender: 1,000,000 bps of video at a share of 0.3 becomes
  // 300,000 for this layer.
  for (uint32_t* rate : {sent_video_bps, sent_nack_bps, sent_fec_bps}) *rate = static_cast<uint32_t>(*rate * share);
  return result;
}

std::unique_ptr<webrtc::FecController> CompositeFecControllerFactory::CreateFecController() {
  // Construction already puts the controller in the live set, and destroying the returned pointer
  // takes it out.
  return std::make_unique<CompositeFecController>(webrtc::Clock::GetRealTimeClock());
}

}  // namespace vela::fec

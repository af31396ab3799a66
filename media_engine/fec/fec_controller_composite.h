// The engine's FEC controller when our Reed-Solomon FEC may send: one per
// RTP video sender (the release makes it through the factory's
// fec_controller_factory). Without RsFEC streams it is the release's
// FecControllerDefault, call for call. When the sender's streams include
// RsFEC streams of the registry (fec_registry.h), a FecControllerRs per
// RsFEC stream (simulcast layer) decides that stream's values at each
// bitrate update, within the layer's encoding range from its registry entry
// (the larger of its minimum and 30 kbps, and of its maximum and that), on
// a share of the sender's rate and bandwidth as a simulcast allocation
// gives it out (each layer from the lowest its minimum while the rate
// lasts, then each up to its maximum; equal shares without ranges); the
// values go to the registry,
// which gives them to the stream's live generator; the release's callback
// still reports the rates sent, shared out the same way. The sender tells it its streams and, at each bitrate
// update, its share of the estimate through engine hooks (patch 0039:
// vela_video_fec_controller_streams, vela_video_fec_bandwidth); a hook naming
// a controller that is not one of these does nothing.
//
// Threads: any; the release's controller and ours lock their own state, the
// streams and bandwidth take a short lock.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <vector>

#include "api/fec_controller.h"
#include "media_engine/fec/fec_controller_rs.h"
#include "modules/video_coding/fec_controller_default.h"
#include "system_wrappers/include/clock.h"

namespace vela::fec {

class CompositeFecController : public webrtc::FecController, private RsfecProtectionCallback {
 public:
  explicit CompositeFecController(webrtc::Clock* clock);
  ~CompositeFecController() override;

  // The sender's call (its send transport controller) and media SSRCs; the
  // RsFEC streams among them are ours from now on.
  void SetStreams(const void* transport, const std::vector<uint32_t>& ssrcs);
  // The sender's share of the bandwidth estimate (bps).
  void SetBandwidth(int64_t bps);
  // RsFEC streams it drives.
  size_t rsfec_streams() const;

  // Tests: while `rate` is 0..255, each protection request of the release's
  // controller (a sender without RsFEC streams) asks for that FEC rate for
  // delta and key frames alike, its other values kept: the release's FEC
  // held at an overhead. Below 0: its own rates (the default). Every
  // controller of the process, from its next request on.
  static void HoldReleaseFecRate(int rate);
  // Tests: while `percent` is 0 or more, our controller's method keeps each
  // group's RsFEC packets within `percent` of its media packets (the cap it
  // takes from the bandwidth, lowered to this), as it keeps them within that
  // cap; and each RsFEC sender keeps the groups it closes within it (frames
  // smaller than the target the method sized its groups for make smaller
  // groups, which the level would give more). Below 0: the bandwidth's cap
  // alone (the default). Every controller and sender of the process, from
  // its next update or group on.
  static void HoldOursOverheadCap(int percent);
  // Tests: while `fraction_lost` is 0..255, our controller's method takes
  // this loss (of 255) in place of the filtered one: held high beside a held
  // cap, a frame's count of its level stays over the cap, so the method
  // spans groups over frames up to its frame limit before it lowers the
  // level to fit. Below 0: the filtered loss (the default). Every
  // controller of the process, from its next update on.
  static void HoldOursLoss(int fraction_lost);

  void SetProtectionCallback(webrtc::VCMProtectionCallback* callback) override;
  void SetProtectionMethod(bool enable_fec, bool enable_nack) override;
  void SetEncodingData(size_t width, size_t height, size_t num_temporal_layers, size_t max_payload_size) override;
  uint32_t UpdateFecRates(uint32_t estimated_bitrate_bps, int actual_framerate, uint8_t fraction_lost,
                          std::vector<bool> loss_mask_vector, int64_t round_trip_time_ms) override;
  void UpdateWithEncodedData(size_t encoded_image_length, webrtc::VideoFrameType encoded_image_frametype) override;
  bool UseLossVectorMask() override;

 private:
  int ProtectionRequest(int stream_index, const RsfecProtectionParams& delta, const RsfecProtectionParams& key,
                        uint32_t* sent_video_bps, uint32_t* sent_nack_bps, uint32_t* sent_fec_bps) override;

  // Hands the release's requests on, at the held rate when one is held.
  class ReleaseCallback : public webrtc::VCMProtectionCallback {
   public:
    explicit ReleaseCallback(CompositeFecController* owner) : owner_(owner) {}
    int ProtectionRequest(const webrtc::FecProtectionParams* delta, const webrtc::FecProtectionParams* key,
                          uint32_t* sent_video_bps, uint32_t* sent_nack_bps, uint32_t* sent_fec_bps) override;

   private:
    CompositeFecController* const owner_;
  };

  // One of ours per RsFEC stream, in the order of the sender's SSRCs.
  struct Layer {
    uint32_t ssrc = 0;
    uint32_t min_bps = 0, max_bps = 0;
    std::shared_ptr<FecControllerRs> controller;
  };
  // The share of stream `i` of `layers`, 0..1.
  static double ShareOf(const std::vector<double>& weights, size_t i);

  webrtc::Clock* const clock_;
  ReleaseCallback release_callback_{this};
  webrtc::FecControllerDefault release_;

  mutable std::mutex mutex_;
  webrtc::VCMProtectionCallback* callback_ = nullptr;
  const void* transport_ = nullptr;
  std::vector<Layer> layers_;
  std::vector<double> weights_;  // each layer's allocation of the last update, for the shares
  bool enable_fec_ = false, enable_nack_ = false;
  size_t width_ = 0, height_ = 0, temporal_layers_ = 1, max_payload_size_ = 0;
  int64_t bandwidth_bps_ = 0;
};

// Makes a CompositeFecController per sender.
class CompositeFecControllerFactory : public webrtc::FecControllerFactoryInterface {
 public:
  std::unique_ptr<webrtc::FecController> CreateFecController() override;
};

}  // namespace vela::fec

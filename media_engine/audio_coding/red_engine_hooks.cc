/*
 * Connects the engine's C-style hooks to the RED classes, passing objects as void pointers. On the
 * receiving side, a per-channel control sees each packet handed in and may produce a report and a
 * request to send back. On the sending side, incoming feedback goes through the process-wide
 * router into a slot, which the encoder built here reads. The hooks do nothing until they are
 * installed, and a null from either creating hook means that our RED is not used there.
 */
#include "media_engine/audio_coding/red_engine_hooks.h"

#include <string.h>

#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/thread_mvx_config.h"
#include "media_engine/audio_coding/audio_fec_encoder.h"
#include "media_engine/audio_coding/red_receive_control.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/rtc_base/log.h"

namespace vela::media {

namespace {

struct ReceiveRed {
  ReceiveRed(std::shared_ptr<MvxConfig> config, const AudioTransportConfig& section, uint32_t ssrc)
      : control(std::move(config), section), remote_ssrc(ssrc) {}
  RedReceiveControl control;
  const uint32_t remote_ssrc;
};

void* CreateReceive(uint32_t remote_ssrc) {
  std::shared_ptr<MvxConfig> config = ThreadMvxConfig();
  const AudioTransportConfig section = config->GetAudioTransportConfig();
  if (!section.red || section.send_side_bwe) return nullptr;
  return new ReceiveRed(std::move(config), section, remote_ssrc);
}

void DestroyReceive(void* red) { delete static_cast<ReceiveRed*>(red); }

// Writes up to two packets of 16 bytes to `out`, which must have room for 32, and returns how
// many. A negative `fraction_lost` means no statistics and leaves that reading unset.
int OnReceivedPacket(void* red, uint16_t sequence_number, int is_red, int64_t now_ms, int64_t rtt_ms,
                     int fraction_lost, uint8_t* out) {
  auto* r = static_cast<ReceiveRed*>(red);
  const RedFeedbackToSend send =
      r->control.OnPacket(r->remote_ssrc, sequence_number, is_red != 0, now_ms, [&] {
        RedChannelReadings readings;
        readings.rtt_ms = rtt_ms;
        if (fraction_lost >= 0) readings.fraction_lost = static_cast<uint8_t>(fraction_lost);
        return readings;
      });
  int count = 0;
  for (const std::optional<RedFeedbackPacket>* p : {&send.report, &send.request}) {
    if (!*p) continue;
    // Packets are laid end to end without gaps: a request without a report starts at byte 0, one
    // after a report at byte 16.
    memcpy(out + kRedFeedbackSize * count++, (*p)->data(), kRedFeedbackSize);
  }
  return count;
}

int OnFeedback(const uint8_t* packet, size_t size, int ours) {
  const rtc::ArrayView<const uint8_t> bytes(packet, size);
  if (ours && ProcessRedRequestRouter().OnFeedback(bytes)) return 1;
  // Another module's request, or a receiver's report (of no use here), is
  // no unknown packet either.
  return IsRedRequestPacket(bytes) || IsRedReportPacket(bytes) ? 1 : 0;
}

// A null return comes before the speech encoder is taken, so the caller still owns it; otherwise
// the new encoder does.
void* MakeEncoder(uint32_t ssrc, int red_payload_type, void* speech_encoder) {
  const AudioTransportConfig section = ThreadMvxConfig()->GetAudioTransportConfig();
  if (!section.red) return nullptr;
  auto slot = std::make_shared<RedRequestSlot>();
  // The router keeps just a weak reference; the strong one moves into the config further down,
  // after the other uses of `slot`.
  ProcessRedRequestRouter().Add(ssrc, slot, section.max_ana_bitrate);
  RedAudioEncoder::Config config;
  config.payload_type = red_payload_type;
  config.speech_encoder.reset(static_cast<webrtc::AudioEncoder*>(speech_encoder));
  // Under send-side estimation no receiver asks: the FEC controller on the
  // speech encoder sets the depth, at the default distance.
  if (auto* fec = dynamic_cast<AudioFecEncoder*>(config.speech_encoder.get()); fec && section.send_side_bwe)
    fec->AttachRed(slot, config.default_request.offset);
  config.requests = std::move(slot);
  VELA_LOG(INFO) << "audio red encoder for ssrc " << ssrc << ", payload type " << red_payload_type;
  // Converted to the base pointer before it becomes void*, so that a cast back to
  // webrtc::AudioEncoder* gets the right address.
  webrtc::AudioEncoder* encoder = new RedAudioEncoder(std::move(config));
  return encoder;
}

}  // namespace

void InstallRedHooks() {
  // A static's initializer runs once, even with several threads calling, so the hooks are assigned
  // a single time.
  static const bool installed = [] {
    vela_red_receive_create = &CreateReceive;
    vela_red_receive_destroy = &DestroyReceive;
    vela_red_receive_packet = &OnReceivedPacket;
    vela_red_feedback = &OnFeedback;
    vela_audio_make_red_encoder = &MakeEncoder;
    return true;
  }();
  (void)installed;
}

RedRequestRouter& ProcessRedRequestRouter() {
  // Never destroyed: RTCP may arrive while the process exits.
  static RedRequestRouter* const router = new RedRequestRouter();
  return *router;
}

}  // namespace vela::media

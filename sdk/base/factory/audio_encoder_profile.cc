/*
 * An audio capture profile is turned into opus format parameters before the wrapped factory sees
 * them. CurrentAudioSendProfile gathers the profile, ApplyAudioSendProfile edits a copy of the
 * format, and the factory's Rewrite joins the two by supplying the wrapped factory's default
 * bitrate. Query and make calls both go through Rewrite; the query also narrows the reported
 * bitrate range, and the make call reuses that range when it wraps the encoder for FEC.
 */
#include "sdk/base/factory/audio_encoder_profile.h"

#include <algorithm>
#include <string>
#include <utility>

#include "absl/strings/match.h"
#include "api/make_ref_counted.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_coding/audio_fec_encoder.h"
#include "rtc_base/string_to_number.h"
#include "sdk/base/runtime/shared_constants.h"

namespace zuv::base {
namespace {

constexpr char kStereo[] = "stereo";
constexpr char kMaxPlaybackRate[] = "maxplaybackrate";
constexpr char kMaxAverageBitrate[] = "maxaveragebitrate";

bool IsOpus(const webrtc::SdpAudioFormat& format) {
  return absl::EqualsIgnoreCase(format.name, "opus");
}

// Empty both for a missing parameter and for text that isn't an int, so callers treat the two
// alike.
absl::optional<int> IntParameter(const webrtc::SdpAudioFormat& format, const char* name) {
  const auto it = format.parameters.find(name);
  if (it == format.parameters.end()) return absl::nullopt;
  return rtc::StringToNumber<int>(it->second);
}

}  // namespace

AudioSendProfile CurrentAudioSendProfile(const vela::media::MvxConfig& config) {
  AudioSendProfile profile;
  const AudioCaptureFormat format = GetAudioCaptureFormat();
  // An inapplicable capture format leaves channels and rate at 0, which later means no change to
  // those parameters.
  if (format.IsApplicable()) {
    profile.channels = format.channels;
    profile.sample_rate_hz = format.sample_rate;
  }
  const vela::media::ArcRTCAudioConfig audio = config.GetArcRTCAudioConfig();
  if (audio.enableAudioCodecSetting && audio.audio_max_encode_bitrate_bps > 0)
    profile.max_bitrate_bps = audio.audio_max_encode_bitrate_bps;
  return profile;
}

webrtc::SdpAudioFormat ApplyAudioSendProfile(
    const webrtc::SdpAudioFormat& format,
    const AudioSendProfile& profile,
    const std::function<absl::optional<int>(const webrtc::SdpAudioFormat&)>& default_bitrate_bps) {
  if (!IsOpus(format)) return format;
  // Stereo and playback rate are written before the bitrate is looked at, because the default
  // bitrate is asked for this changed format and may depend on them.
  webrtc::SdpAudioFormat out = format;
  if (profile.channels > 0) out.parameters[kStereo] = profile.channels >= 2 ? "1" : "0";
  if (profile.sample_rate_hz > 0) {
    // A missing or unusable rate means the codec's full band.
    const absl::optional<int> rate = IntParameter(out, kMaxPlaybackRate);
    // The rate is only ever lowered, with 8000 as the floor. A 16000 profile turns 48000 into
    // 16000 but leaves 12000 alone; a 4000 profile writes 8000.
    if (!rate || *rate < 8000 || profile.sample_rate_hz < *rate)
      out.parameters[kMaxPlaybackRate] = std::to_string(std::max(profile.sample_rate_hz, 8000));
  }
  if (profile.max_bitrate_bps > 0) {
    absl::optional<int> bitrate = IntParameter(out, kMaxAverageBitrate);
    if (!bitrate || *bitrate <= 0) {
      // The codec's own choice for this format decides whether a cap is due.
      out.parameters.erase(kMaxAverageBitrate);
      // The unusable value is erased first so that it can't affect the answer. If the default is
      // within the maximum, the parameter stays absent: with a default of 64000, a maximum of
      // 80000 writes nothing and one of 40000 writes 40000.
      bitrate = default_bitrate_bps ? default_bitrate_bps(out) : absl::nullopt;
    }
    // An unknown bitrate is capped too, since nothing shows that it would stay under the maximum.
    if (!bitrate || *bitrate > profile.max_bitrate_bps)
      out.parameters[kMaxAverageBitrate] = std::to_string(profile.max_bitrate_bps);
  }
  return out;
}

rtc::scoped_refptr<ProfileAudioEncoderFactory> ProfileAudioEncoderFactory::Create(
    rtc::scoped_refptr<webrtc::AudioEncoderFactory> base,
    ProfileSource profile, std::shared_ptr<vela::media::MvxConfig> config) {
  // Refusing a null base here is what lets the other methods use base_ unchecked.
  if (!base) return nullptr;
  return rtc::make_ref_counted<ProfileAudioEncoderFactory>(std::move(base), std::move(profile), std::move(config));
}

ProfileAudioEncoderFactory::ProfileAudioEncoderFactory(rtc::scoped_refptr<webrtc::AudioEncoderFactory> base,
                                                       ProfileSource profile,
                                                       std::shared_ptr<vela::media::MvxConfig> config)
    : base_(std::move(base)), profile_(std::move(profile)), config_(std::move(config)) {}

webrtc::SdpAudioFormat ProfileAudioEncoderFactory::Rewrite(const webrtc::SdpAudioFormat& format,
                                                           const AudioSendProfile& profile) {
  return ApplyAudioSendProfile(format, profile,
                               [this](const webrtc::SdpAudioFormat& f) -> absl::optional<int> {
                                 // This must ask base_ and not this class's own QueryAudioEncoder,
                                 // which would call Rewrite again and, with no bitrate in the
                                 // format, never end.
                                 const auto info = base_->QueryAudioEncoder(f);
                                 if (!info) return absl::nullopt;
                                 return info->default_bitrate_bps;
                               });
}

std::vector<webrtc::AudioCodecSpec> ProfileAudioEncoderFactory::GetSupportedEncoders() {
  // The list is passed on as it is; the profile acts only on a format that is queried or made.
  return base_->GetSupportedEncoders();
}

absl::optional<webrtc::AudioCodecInfo> ProfileAudioEncoderFactory::QueryAudioEncoder(
    const webrtc::SdpAudioFormat& format) {
  // An empty profile source gives an all-zero profile, which changes nothing.
  const AudioSendProfile profile = profile_ ? profile_() : AudioSendProfile{};
  absl::optional<webrtc::AudioCodecInfo> info = base_->QueryAudioEncoder(Rewrite(format, profile));
  // A codec with a single fixed bitrate has no range to narrow and is left as reported.
  if (info && IsOpus(format) && profile.max_bitrate_bps > 0 && info->min_bitrate_bps < info->max_bitrate_bps) {
    // The engine never asks a codec for more than its highest bitrate.
    info->max_bitrate_bps = std::max(info->min_bitrate_bps, std::min(info->max_bitrate_bps, profile.max_bitrate_bps));
    info->default_bitrate_bps = std::clamp(info->default_bitrate_bps, info->min_bitrate_bps, info->max_bitrate_bps);
  }
  return info;
}

std::unique_ptr<webrtc::AudioEncoder> ProfileAudioEncoderFactory::MakeAudioEncoder(
    int payload_type,
    const webrtc::SdpAudioFormat& format,
    absl::optional<webrtc::AudioCodecPairId> codec_pair_id) {
  const AudioSendProfile profile = profile_ ? profile_() : AudioSendProfile{};
  const webrtc::SdpAudioFormat rewritten = Rewrite(format, profile);
  std::unique_ptr<webrtc::AudioEncoder> encoder = base_->MakeAudioEncoder(payload_type, rewritten, codec_pair_id);
  // The null check comes first, so the FEC wrapper is never built around a missing encoder.
  if (!encoder || !config_ || !IsOpus(format) || !config_->GetAudioTransportConfig().send_side_bwe) return encoder;
  vela::media::AudioFecEncoder::Config fec;
  fec.speech_encoder = std::move(encoder);
  fec.config = config_;
  const auto inband = rewritten.parameters.find("useinbandfec");
  // Taken from the format the encoder was made with; a missing parameter or a value other than "1"
  // means off.
  fec.inband_fec = inband != rewritten.parameters.end() && inband->second == "1";
  // The class's own query is used here, so the FEC range already has the profile's maximum
  // applied. Without an answer the Config keeps its initial bitrates.
  if (const auto info = QueryAudioEncoder(format)) {
    fec.min_bitrate_bps = info->min_bitrate_bps;
    fec.max_bitrate_bps = info->max_bitrate_bps;
  }
  return std::make_unique<vela::media::AudioFecEncoder>(std::move(fec));
}

}  // namespace zuv::base

// The audio profile at the sending opus encoder. The engine's profile call
// stores a capture format (channels, sample rate) and a maximum encode
// bitrate; the release's engine has no send-format fields in its audio
// options, so nothing it builds would read them. ProfileAudioEncoderFactory
// wraps the engine's audio encoder factory and rewrites an opus format before
// the wrapped factory sees it:
//   - "stereo" follows the profile's channels (1: mono, 2 or more: stereo),
//     whatever the remote description asked for;
//   - "maxplaybackrate" is lowered to the profile's sample rate (a 16 kHz
//     profile encodes wideband);
//   - "maxaveragebitrate" is lowered to the profile's maximum, also when the
//     codec's own default would lie above it; QueryAudioEncoder reports that
//     maximum as the codec's highest bitrate, so the engine's send-bitrate
//     choice (remote "b=AS", sender parameters) never goes above it.
// Other codecs, and a profile that sets nothing, pass through unchanged.
//
// When the profile is read: every QueryAudioEncoder and MakeAudioEncoder call
// reads it afresh. The engine makes a track's encoder when the negotiation
// that starts sending it completes, so a profile change reaches the tracks
// published afterwards; an encoder already made keeps its format.
//
// Results: Create gives null without a wrapped factory; the query and make
// calls answer what the wrapped factory answers for the rewritten format.
//
// Threads: the engine calls the factory on its worker thread; the profile
// source must be callable there (CurrentAudioSendProfile is, from any thread).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "absl/types/optional.h"
#include "api/audio_codecs/audio_encoder_factory.h"
#include "api/audio_codecs/audio_format.h"
#include "api/scoped_refptr.h"

namespace vela::media {
class MvxConfig;
}

namespace zuv::base {

// What the profile asks of the opus encoder; 0 leaves a field to the
// negotiated format.
struct AudioSendProfile {
  int channels = 0;
  int sample_rate_hz = 0;
  int max_bitrate_bps = 0;

  bool operator==(const AudioSendProfile&) const = default;
};

// The profile of the process's audio capture format and of `config`'s
// maximum encode bitrate (only while its codec-setting switch is on, the
// switch under which the audio engine stores that maximum).
AudioSendProfile CurrentAudioSendProfile(const vela::media::MvxConfig& config);

// `format` with `profile` applied, for an opus format (any other is returned
// as it is). `default_bitrate_bps` is the wrapped factory's bitrate for the
// rewritten format without a "maxaveragebitrate"; it is consulted only when
// the format has no usable one of its own.
webrtc::SdpAudioFormat ApplyAudioSendProfile(const webrtc::SdpAudioFormat& format,
                                             const AudioSendProfile& profile,
                                             const std::function<absl::optional<int>(const webrtc::SdpAudioFormat&)>&
                                                 default_bitrate_bps);

class ProfileAudioEncoderFactory : public webrtc::AudioEncoderFactory {
 public:
  using ProfileSource = std::function<AudioSendProfile()>;

  // `base` makes the encoders; `profile` is read at every query and make.
  // With `config`'s "audioTransportConfig" "sendSideBwe" on when an opus
  // encoder is made, the encoder is wrapped in the audio FEC controller
  // (media_engine/audio_coding/audio_fec_encoder.h) within the format's
  // bitrate range; null `config`: never.
  static rtc::scoped_refptr<ProfileAudioEncoderFactory> Create(
      rtc::scoped_refptr<webrtc::AudioEncoderFactory> base,
      ProfileSource profile, std::shared_ptr<vela::media::MvxConfig> config = nullptr);

  std::vector<webrtc::AudioCodecSpec> GetSupportedEncoders() override;
  absl::optional<webrtc::AudioCodecInfo> QueryAudioEncoder(const webrtc::SdpAudioFormat& format) override;
  std::unique_ptr<webrtc::AudioEncoder> MakeAudioEncoder(
      int payload_type,
      const webrtc::SdpAudioFormat& format,
      absl::optional<webrtc::AudioCodecPairId> codec_pair_id) override;

 protected:
  ProfileAudioEncoderFactory(rtc::scoped_refptr<webrtc::AudioEncoderFactory> base, ProfileSource profile,
                             std::shared_ptr<vela::media::MvxConfig> config);

 private:
  webrtc::SdpAudioFormat Rewrite(const webrtc::SdpAudioFormat& format, const AudioSendProfile& profile);

  const rtc::scoped_refptr<webrtc::AudioEncoderFactory> base_;
  const ProfileSource profile_;
  const std::shared_ptr<vela::media::MvxConfig> config_;
};

}  // namespace zuv::base

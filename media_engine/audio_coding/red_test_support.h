// Test support: a speech encoder whose packets say which they are. Packet i
// (counted from 0) holds `size(i)` bytes, byte j being (7 i + j) & 0xFF,
// stamped with the timestamp of its first 10-ms frame; 48 kHz mono. And the
// field trial that gives the release's RED encoder N copies.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <utility>

#include "api/audio_codecs/audio_encoder.h"
#include "api/field_trials_view.h"
#include "rtc_base/buffer.h"

namespace vela::testing {

// These fakes make RED encoding predictable in tests. The encoder counts 10-ms frames in
// EncodeImpl and, when a packet is full, appends bytes that Payload derives from the packet's
// index, so a test can rebuild the expected content by calling Payload itself. The trial class
// answers a single field trial key with the number of copies it was built with.
inline constexpr int kScriptedPayloadType = 111;

class ScriptedSpeechEncoder final : public webrtc::AudioEncoder {
 public:
  ScriptedSpeechEncoder(int frames_per_packet, std::function<size_t(int)> size)
      : frames_(frames_per_packet), size_(std::move(size)) {}

  // Payload(2, 3) is 14, 15, 16. Values wrap at 256, so packets whose indexes differ by 256 share
  // their leading bytes.
  static rtc::Buffer Payload(int index, size_t bytes) {
    rtc::Buffer b(bytes);
    for (size_t j = 0; j < bytes; ++j) b[j] = static_cast<uint8_t>((7 * index + j) & 0xFF);
    return b;
  }

  int SampleRateHz() const override { return 48000; }
  size_t NumChannels() const override { return 1; }
  size_t Num10MsFramesInNextPacket() const override { return frames_; }
  size_t Max10MsFramesInAPacket() const override { return frames_; }
  int GetTargetBitrate() const override { return target_bps; }
  // Drops a partly filled packet but keeps the packet count, so indexes go on rising across a
  // reset.
  void Reset() override { pending_ = 0; }
  absl::optional<std::pair<webrtc::TimeDelta, webrtc::TimeDelta>> GetFrameLengthRange() const override {
    return std::make_pair(webrtc::TimeDelta::Millis(10 * frames_), webrtc::TimeDelta::Millis(10 * frames_));
  }
  // The target is only stored and reported; packet sizes still come from size_.
  void OnReceivedUplinkBandwidth(int target_audio_bitrate_bps, absl::optional<int64_t>) override {
    target_bps = target_audio_bitrate_bps;
  }
  void OnReceivedUplinkAllocation(webrtc::BitrateAllocationUpdate update) override {
    target_bps = static_cast<int>(update.target_bitrate.bps());
  }

  int target_bps = 32000;
  int packets = 0;

 protected:
  EncodedInfo EncodeImpl(uint32_t rtp_timestamp, rtc::ArrayView<const int16_t>, rtc::Buffer* encoded) override {
    // Only the first frame of a packet sets its timestamp. With two frames per packet, the first
    // call returns an info with no bytes and the second emits the packet under the first call's
    // timestamp.
    if (pending_++ == 0) first_timestamp_ = rtp_timestamp;
    EncodedInfo info;
    if (pending_ < frames_) return info;
    pending_ = 0;
    const int index = packets++;
    const rtc::Buffer payload = Payload(index, size_(index));
    // Appending leaves bytes already in the caller's buffer in place, so encoded_bytes counts this
    // payload alone.
    encoded->AppendData(payload);
    info.encoded_bytes = payload.size();
    info.encoded_timestamp = first_timestamp_;
    info.payload_type = kScriptedPayloadType;
    info.encoder_type = CodecType::kOther;
    return info;
  }

 private:
  const int frames_;
  const std::function<size_t(int)> size_;
  int pending_ = 0;
  uint32_t first_timestamp_ = 0;
};

class ReleaseRedTrial : public webrtc::FieldTrialsView {
 public:
  // ReleaseRedTrial(2) answers "Enabled-2".
  explicit ReleaseRedTrial(int copies) : value_("Enabled-" + std::to_string(copies)) {}
  std::string Lookup(absl::string_view key) const override {
    return key == "WebRTC-Audio-Red-For-Opus" ? value_ : std::string();
  }

 private:
  std::string value_;
};

}  // namespace vela::testing

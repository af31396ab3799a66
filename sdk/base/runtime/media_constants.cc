/*
 * Looks up codec names, dummy stream names and sample rates in the header's constant tables, and
 * holds the one mutable signalling record. The lookups report a miss through UNKNOWN, nullopt or
 * an empty view. The record is reached through two public calls that check the thread first and
 * then share a single static object.
 */
#include "sdk/base/runtime/media_constants.h"

#include <algorithm>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::base {
namespace {

// Built with the defaults on the first call and never moved, so both public calls work on the same
// object. The reference is writable, hence the unnamed namespace: outside callers have to pass the
// thread check.
P2pSignalingConfig& CurrentP2pSignalingConfig() {
  static P2pSignalingConfig config;
  return config;
}

}  // namespace

// Created at load and never released, so that no exit-time destructor can
// run while another thread still holds them.
std::mutex& g_pcFactoryMutex = *new std::mutex;
std::mutex& g_capturerRegistryMutex = *new std::mutex;

// The match is exact and case-sensitive: "opus" gives OPUS, while "OPUS" or "opus " misses and
// gives UNKNOWN.
StreamAudioCodec AudioCodecFromName(std::string_view name) {
  auto it = kAudioCodecByName.find(name);
  return it == kAudioCodecByName.end() ? StreamAudioCodec::UNKNOWN : it->second;
}

StreamVideoCodec VideoCodecFromName(std::string_view name) {
  auto it = kVideoCodecByName.find(name);
  return it == kVideoCodecByName.end() ? StreamVideoCodec::UNKNOWN : it->second;
}

std::optional<std::string_view> AudioCodecSdpName(StreamAudioCodec codec) {
  auto it = kAudioCodecSdpNames.find(codec);
  if (it == kAudioCodecSdpNames.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> VideoCodecSdpName(StreamVideoCodec codec) {
  auto it = kVideoCodecSdpNames.find(codec);
  if (it == kVideoCodecSdpNames.end()) return std::nullopt;
  return it->second;
}

std::string_view DummyCodecName(StreamVideoCodec codec) {
  switch (codec) {
    case StreamVideoCodec::H264:
      return kDummyCodecH264;
    case StreamVideoCodec::AV1:
      return kDummyCodecAv1;
    default:
      return {};
  }
}

std::string_view DummyLevelName(int32_t width, int32_t height) {
  // Widened before multiplying, since 65536 x 65536 is 4294967296 and does not fit in 32 bits.
  const int64_t pixels = static_cast<int64_t>(width) * height;
  if (pixels <= 76800) return kDummyLevelLd;
  if (pixels <= 307200) return kDummyLevelSd;
  if (pixels <= 921600) return kDummyLevelHd;
  return kDummyLevelFhd;
}

bool IsSupportedSampleRate(int32_t sample_rate) {
  return std::find(kSupportedSampleRates.begin(), kSupportedSampleRates.end(), sample_rate) !=
         kSupportedSampleRates.end();
}

std::string P2pSignalingConfig::ToString() const {
  const std::pair<const char*, int32_t> fields[] = {
      {"timer_1", timer_1}, {"timer_2", timer_2}, {"timer_a", timer_a},
      {"timer_b", timer_b}, {"timer_d", timer_d}, {"timer_e", timer_e},
      {"timer_f", timer_f}, {"timer_g", timer_g}, {"timer_h", timer_h},
      {"timer_i", timer_i}, {"timer_j", timer_j}, {"timer_k", timer_k},
      {"timer_m", timer_m}, {"timer_n", timer_n}, {"hangup_msg_ttl", hangup_msg_ttl},
  };
  std::string text = "{";
  for (const auto& [name, value] : fields) {
    // Only the opening brace is there before the first field, so size 1 means no separator yet.
    if (text.size() > 1) text += ", ";
    text += name;
    text += ':';
    text += std::to_string(value);
  }
  text += '}';
  return text;
}

// The record has no lock: it is confined to the SDK thread. The checks read
// "base::sdk_thread::IsCurrent()" when they fail.
const P2pSignalingConfig& GetP2pSignalingConfig() {
  RTC_CHECK(base::sdk_thread::IsCurrent());
  return CurrentP2pSignalingConfig();
}

void UpdateP2pSignalingConfig(const P2pSignalingConfig& config) {
  RTC_CHECK(base::sdk_thread::IsCurrent());
  // The level is tested first so that the text is not built when info logging is off.
  if (rtc::LogCheckLevel(rtc::LS_INFO)) {
    VELA_LOG(INFO) << "UpdateP2pSignalingConfig, " << config.ToString();
  }
  // Assigns into the existing object, which is why references handed out earlier stay valid and
  // read the new values.
  CurrentP2pSignalingConfig() = config;
}

}  // namespace zuv::base

// Process-wide media and call tables of the SDK: codec numbers and names,
// dummy video stream names, accepted audio sample rates, the identity matrix
// of the OpenGL code, the peer-to-peer signalling timers and the locks that
// serialise process-wide creations.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zuv::base {

enum class StreamAudioCodec : int32_t {
  PCMU = 1,
  PCMA = 2,
  OPUS = 3,
  G722 = 4,
  ISAC = 5,
  ILBC = 6,
  AAC = 7,
  AC3 = 8,
  ASAO = 9,
  UNKNOWN = 10,
};

enum class StreamVideoCodec : int32_t {
  VP8 = 1,
  VP9 = 2,
  H264 = 3,
  H265 = 4,
  AV1 = 5,
  UNKNOWN = 6,
};

// Lower-case codec names of stream descriptions to codec numbers.
inline const std::map<std::string_view, StreamAudioCodec, std::less<>> kAudioCodecByName = {
    {"opus", StreamAudioCodec::OPUS}, {"isac", StreamAudioCodec::ISAC},
    {"g722", StreamAudioCodec::G722}, {"pcmu", StreamAudioCodec::PCMU},
    {"pcma", StreamAudioCodec::PCMA}, {"ilbc", StreamAudioCodec::ILBC},
    {"aac", StreamAudioCodec::AAC},   {"ac3", StreamAudioCodec::AC3},
    {"asao", StreamAudioCodec::ASAO}, {"unknown", StreamAudioCodec::UNKNOWN},
};
inline const std::map<std::string_view, StreamVideoCodec, std::less<>> kVideoCodecByName = {
    {"vp8", StreamVideoCodec::VP8},   {"vp9", StreamVideoCodec::VP9},
    {"h264", StreamVideoCodec::H264}, {"h265", StreamVideoCodec::H265},
    {"av1", StreamVideoCodec::AV1},
};

// Lookups by name; a name that is not a key yields UNKNOWN.
StreamAudioCodec AudioCodecFromName(std::string_view name);
StreamVideoCodec VideoCodecFromName(std::string_view name);

// Codec numbers to the upper-case names used in SDP. AAC, AC3 and ASAO have none.
inline const std::unordered_map<StreamAudioCodec, std::string_view> kAudioCodecSdpNames = {
    {StreamAudioCodec::PCMU, "PCMU"}, {StreamAudioCodec::PCMA, "PCMA"},
    {StreamAudioCodec::OPUS, "OPUS"}, {StreamAudioCodec::G722, "G722"},
    {StreamAudioCodec::ISAC, "ISAC"}, {StreamAudioCodec::ILBC, "ILBC"},
};
inline const std::unordered_map<StreamVideoCodec, std::string_view> kVideoCodecSdpNames = {
    {StreamVideoCodec::VP8, "VP8"},   {StreamVideoCodec::VP9, "VP9"},
    {StreamVideoCodec::H264, "H264"}, {StreamVideoCodec::H265, "H265"},
    {StreamVideoCodec::AV1, "AV1"},
};

std::optional<std::string_view> AudioCodecSdpName(StreamAudioCodec codec);
std::optional<std::string_view> VideoCodecSdpName(StreamVideoCodec codec);

// Names of the dummy video stream's codecs and picture size classes.
inline constexpr std::string_view kDummyCodecH264 = "h264";
inline constexpr std::string_view kDummyCodecAv1 = "av1";
inline constexpr std::string_view kDummyLevelLd = "ld";
inline constexpr std::string_view kDummyLevelSd = "sd";
inline constexpr std::string_view kDummyLevelHd = "hd";
inline constexpr std::string_view kDummyLevelFhd = "fhd";

// "h264" for H264, "av1" for AV1, empty for any other codec.
std::string_view DummyCodecName(StreamVideoCodec codec);
// Size class by pixel count, bounds inclusive: up to 76800 "ld", up to
// 307200 "sd", up to 921600 "hd", above "fhd".
std::string_view DummyLevelName(int32_t width, int32_t height);

// Sample rates (Hz) the audio data observer accepts, in this order.
inline constexpr std::array<int32_t, 7> kSupportedSampleRates = {48000, 44100, 16000, 96000,
                                                                 32000, 8000,  192000};
bool IsSupportedSampleRate(int32_t sample_rate);

// 4 x 4 identity matrix the OpenGL code initialises its matrices from.
inline constexpr std::array<float, 16> kIdentityMatrix4 = {
    1.0f, 0.0f, 0.0f, 0.0f,  //
    0.0f, 1.0f, 0.0f, 0.0f,  //
    0.0f, 0.0f, 1.0f, 0.0f,  //
    0.0f, 0.0f, 0.0f, 1.0f,  //
};

// Transaction and dialog timers (ms) of the peer-to-peer call signalling.
struct P2pSignalingConfig {
  int32_t timer_1 = 2000;
  int32_t timer_2 = 8000;
  int32_t timer_a = 2000;
  int32_t timer_b = 6000;
  int32_t timer_d = 48000;
  int32_t timer_e = 2000;
  int32_t timer_f = 48000;
  int32_t timer_g = 2000;
  int32_t timer_h = 48000;
  int32_t timer_i = 8000;
  int32_t timer_j = 48000;
  int32_t timer_k = 8000;
  int32_t timer_m = 48000;
  int32_t timer_n = 144000;
  int32_t hangup_msg_ttl = 20000;
  std::vector<std::string> disabled_retransmit_methods;

  // "{timer_1:2000, timer_2:8000, ..., hangup_msg_ttl:20000}"; the list is not printed.
  std::string ToString() const;
};

// The process-wide record, live (a later update shows through the
// reference). Both calls belong to the SDK thread: a call from any other
// thread stops the process ("base::sdk_thread::IsCurrent()").
const P2pSignalingConfig& GetP2pSignalingConfig();
// Replaces the whole record, the list too, and logs
// "UpdateP2pSignalingConfig, " with it.
void UpdateP2pSignalingConfig(const P2pSignalingConfig& config);

// Held while a peer-connection dependency factory and its peer connection
// factory are created, so that two such creations never overlap.
extern std::mutex& g_pcFactoryMutex;
// Guards the video capturer's process-wide registry of capturer entries.
extern std::mutex& g_capturerRegistryMutex;

}  // namespace zuv::base

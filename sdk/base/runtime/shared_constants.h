// Shared vocabularies of the conference SDK: the short texts that the
// conference, signalling, link-client, data-sync and engine code put into
// messages and compare against. Every comparison against these texts is an
// exact, case-sensitive comparison of the whole text.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "media_engine/rtc_base/log.h"

namespace zuv::base {

// Resolution level names, indexed by level (0 is the smallest).
inline constexpr std::string_view kResolutionName90P = "90P";
inline constexpr std::string_view kResolutionName180P = "180P";
inline constexpr std::string_view kResolutionName360P = "360P";
inline constexpr std::string_view kResolutionName720P = "720P";
inline constexpr std::string_view kResolutionName1080P = "1080P";
inline constexpr std::array<std::string_view, 5> kResolutionNames = {
    kResolutionName90P, kResolutionName180P, kResolutionName360P,
    kResolutionName720P, kResolutionName1080P};

// The name of a resolution level; no name for a level outside 0..4.
std::optional<std::string_view> ResolutionNameForLevel(int level);

// Keys of the audio processing configuration's key-value settings.
inline constexpr std::string_view kSettingKeyNsEnable = "nsEnable";
inline constexpr std::string_view kSettingKeyVadNsEnable = "vadNsEnable";
inline constexpr std::string_view kSettingKeyModelPath = "modelPath";
// Keys of the video processing configuration's key-value settings.
inline constexpr std::string_view kSettingKeyVbEnable = "vbEnable";
inline constexpr std::string_view kSettingKeyLibPath = "libPath";
// Key under which the audio engine configuration writes its maximum encode bit rate.
inline constexpr std::string_view kSettingKeyMaxAnaBitrate = "maxAnaBitrate";

// States a signalling transport reports to its owner.
inline constexpr std::string_view kTransportStatusDisconnect = "disconnect";
inline constexpr std::string_view kTransportStatusReconnecting = "reconnecting";

// Reasons the signalling client gives when the server connection ends.
inline constexpr std::string_view kDisconnectReasonSelfLeave = "self_leave";
inline constexpr std::string_view kDisconnectReasonOnDrop = "on_drop";
inline constexpr std::string_view kDisconnectReasonUserReplace = "user_replace";
inline constexpr std::string_view kDisconnectReasonSignalDisconnected = "signal_disconnected";
inline constexpr std::string_view kDisconnectReasonSignalReconnectTimeout = "signal_reconnect_timeout";
inline constexpr std::string_view kDisconnectReasonSignalReloginError = "signal_relogin_error";
inline constexpr std::string_view kDisconnectReasonSignalRejoinMvx = "signal_rejoin_mvx";
inline constexpr std::string_view kDisconnectReasonReauthError = "reauth_error";

// The code the conference client reports to its observers for a disconnect
// reason: self_leave 2, on_drop 1, user_replace 4, signal_disconnected 3,
// any other text 0.
int32_t DisconnectCodeForReason(std::string_view reason);

// Login request kinds.
inline constexpr std::string_view kLoginTypeLogin = "login";
inline constexpr std::string_view kLoginTypeRelogin = "relogin";
inline constexpr std::string_view kLoginTypeRejoinLogin = "rejoin-login";
inline constexpr std::string_view kLoginTypeRejoinMvx = "rejoin-mvx";
inline constexpr std::string_view kLoginTypeReauthError = "reauth-error";

// Put before a signalling host name to form its address.
inline constexpr std::string_view kHttpSchemePrefix = "http://";

// Batch request names of the one-peer-connection signalling.
inline constexpr std::string_view kBatchMessageCreatePeerConnection = "create-peer-connection";
inline constexpr std::string_view kBatchMessageClosePeerConnection = "close-peer-connection";
inline constexpr std::string_view kBatchMessagePublish = "batch-publish";
inline constexpr std::string_view kBatchMessageUnpublish = "batch-unpublish";
inline constexpr std::string_view kBatchMessageSubscribe = "batch-subscribe";
inline constexpr std::string_view kBatchMessageUnsubscribe = "batch-unsubscribe";
inline constexpr std::string_view kBatchMessageCollate = "collate";

// View name of a live-mixed stream.
inline constexpr std::string_view kMcuLiveView = "mcu_live";

// Non-user ends of a data-sync session message.
inline constexpr std::string_view kSessionPeerTopServer = "TopServer";
inline constexpr std::string_view kSessionPeerServer = "Server";
inline constexpr std::string_view kSessionPeerUnknown = "Unknown";

// Media engine log severities (numbered 0 sensitive .. 5 none).
using MediaLogSeverity = vela::base::LogSeverity;

// SDK log level (1..6) to the media engine's logging configuration text and
// to its severity. A level outside 1..6 has no entry. Inline variables are
// initialised before any later static object of a file that includes this
// header, so they are usable during static initialisation.
inline const std::map<int32_t, std::string_view> kLogLevelNames = {
    {1, "debug sensitive"}, {2, "debug verbose"}, {3, "debug info"},
    {4, "debug warning"},   {5, "debug error"},   {6, "debug none"},
};
inline const std::map<int32_t, MediaLogSeverity> kLogLevelToSeverity = {
    {1, MediaLogSeverity::kSensitive}, {2, MediaLogSeverity::kVerbose},
    {3, MediaLogSeverity::kInfo},      {4, MediaLogSeverity::kWarning},
    {5, MediaLogSeverity::kError},     {6, MediaLogSeverity::kNone},
};

// The process-wide audio capture format, written by the engine's audio
// profile call and read by the peer-connection dependency factory (the
// options of each new local audio source), by its opus encoder wrapper
// whenever an encoder is made (audio_encoder_profile.h: a profile change
// reaches the tracks published afterwards) and by the channel's local
// descriptions (the opus stereo marks).
struct AudioCaptureFormat {
  int32_t sample_rate = 48000;
  int32_t channels = 1;

  // Whether the dependency factory applies this format to local audio.
  bool IsApplicable() const { return sample_rate > 0 && channels > 0; }
};

// Both fields travel together, so a reader never sees a half-written format.
AudioCaptureFormat GetAudioCaptureFormat();
void SetAudioCaptureFormat(AudioCaptureFormat format);

}  // namespace zuv::base

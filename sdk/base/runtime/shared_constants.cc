/*
 * Answers lookups from fixed tables of resolution names and disconnect codes, and keeps the
 * process-wide audio capture format in one atomic value shared by its getter and setter.
 */
#include "sdk/base/runtime/shared_constants.h"

namespace zuv::base {
namespace {

struct DisconnectCode {
  std::string_view reason;
  int32_t code;
};

// An unlisted text also yields 0, so the entries with 0 name known reasons without changing the
// result.
constexpr DisconnectCode kDisconnectCodes[] = {
    {kDisconnectReasonSelfLeave, 2},
    {kDisconnectReasonOnDrop, 1},
    {kDisconnectReasonUserReplace, 4},
    {kDisconnectReasonSignalDisconnected, 3},
    {kDisconnectReasonSignalReconnectTimeout, 0},
    {kDisconnectReasonSignalReloginError, 0},
    {kDisconnectReasonSignalRejoinMvx, 0},
    {kDisconnectReasonReauthError, 0},
};

// One 64-bit word, so the pair is read and written as a whole without a lock.
std::atomic<AudioCaptureFormat> g_audio_capture_format{AudioCaptureFormat{}};
static_assert(std::atomic<AudioCaptureFormat>::is_always_lock_free);

}  // namespace

std::optional<std::string_view> ResolutionNameForLevel(int level) {
  // The range is tested while the level is still signed; cast first, -1 would become a huge index.
  if (level < 0 || level >= static_cast<int>(kResolutionNames.size())) return std::nullopt;
  return kResolutionNames[static_cast<size_t>(level)];
}

int32_t DisconnectCodeForReason(std::string_view reason) {
  for (const auto& entry : kDisconnectCodes) {
    if (entry.reason == reason) return entry.code;
  }
  return 0;
}

AudioCaptureFormat GetAudioCaptureFormat() {
  // Pairs with the release store in the setter.
  return g_audio_capture_format.load(std::memory_order_acquire);
}

void SetAudioCaptureFormat(AudioCaptureFormat format) {
  g_audio_capture_format.store(format, std::memory_order_release);
}

}  // namespace zuv::base

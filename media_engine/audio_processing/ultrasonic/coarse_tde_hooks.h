// Fills the media engine's vela_coarse_tde_ functions (media_engine/hooks)
// with CoarseTde, through which the derived AEC3's block processors make and
// feed their ultrasonic coarse delay estimators. Idempotent; any thread.
#pragma once

namespace vela::media {

void InstallCoarseTdeHooks();

}  // namespace vela::media

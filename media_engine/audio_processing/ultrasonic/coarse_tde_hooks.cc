/*
 * Exposes CoarseTde through plain function pointers, with the estimator passed around as an opaque
 * void*. Create allocates it and the caller owns it until Destroy; the remaining adapters cast the
 * pointer back and forward the call, so they need a live one.
 */
#include "media_engine/audio_processing/ultrasonic/coarse_tde_hooks.h"

#include "media_engine/audio_processing/ultrasonic/coarse_tde.h"
#include "media_engine/hooks/engine_hooks.h"

namespace vela::media {
namespace {

CoarseTde* Tde(void* tde) { return static_cast<CoarseTde*>(tde); }

// The int selects the constructor that takes milliseconds, so no configuration is read.
void* Create(int window_ms) { return new CoarseTde(window_ms); }

void Destroy(void* tde) { delete Tde(tde); }
void Reset(void* tde) { Tde(tde)->Reset(); }
int IsDone(void* tde) { return Tde(tde)->IsDone(); }
int GetDelay(void* tde, const float* render, const float* capture) { return Tde(tde)->GetDelay(render, capture); }

}  // namespace

void InstallCoarseTdeHooks() {
  // Initialisation of a local static runs once, and concurrent callers wait until all five
  // pointers are set.
  static const bool installed = [] {
    vela_coarse_tde_create = &Create;
    vela_coarse_tde_destroy = &Destroy;
    vela_coarse_tde_reset = &Reset;
    vela_coarse_tde_is_done = &IsDone;
    vela_coarse_tde_get_delay = &GetDelay;
    return true;
  }();
  (void)installed;
}

}  // namespace vela::media

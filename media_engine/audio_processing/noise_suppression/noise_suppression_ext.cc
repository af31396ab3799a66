#include "media_engine/audio_processing/noise_suppression/noise_suppression_ext.h"

namespace webrtc {

// The key function: the interface's vtable and type information are
// emitted here once.
NoiseSuppression::~NoiseSuppression() = default;

}  // namespace webrtc

// The engine's volume indication: the maker the engine's collaborators
// install. Reports go to the engine's event dispatcher, held weakly: the
// engine stops the indication before it stops and releases its dispatcher.
#include <memory>

#include "src/dispatcher/event_dispatcher.h"
#include "src/engine/engine_impl.h"
#include "src/publish/engine_audio_volume_info.h"

namespace vela::rtc {

std::shared_ptr<EngineVolumeIndication> MakeEngineVolumeIndication(RtcEngineImpl& engine) {
  return std::make_shared<EngineAudioVolumeInfo>(engine.dispatcher());
}

}  // namespace vela::rtc

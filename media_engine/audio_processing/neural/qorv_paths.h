// Where the outside neural library and its models are looked for.
//
// Folders come only from the application ("qorvSoPath", "modelPath" of the
// client audio settings) and the platform's fixed settings ("aRtcLp",
// "aRtcMp", chosen by "aRtcPath" when not empty); a folder that is empty or
// not absolute loads nothing, so neither a root path nor the loader's search
// path is ever tried.
//
// The functions read the configuration under its lock; any thread.
#pragma once

#include <string>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/dynamic_load_lib.h"
#include "media_engine/audio_processing/neural/qorv_library.h"

namespace vela::media::apm {

enum class QorvPathRule {
  kCommon,      // the platform folders when "aRtcPath" is on and they are set, else the client keys
  kClientOnly,  // the client keys only (the 16 kHz voice detector)
};

// A file to open, or why there is none (`path` empty, `why` says so).
struct QorvPath {
  std::string path;
  std::string why;
};

// The library file under the chosen folder.
QorvPath QorvLibraryPath(const MvxConfig& config, QorvPathRule rule);
// The model folder: "modelPath" + "/qorv", or with the platform folders
// "aRtcMp" ("optArcrtcPath" on) or "aRtcMp" + "/qorv".
QorvPath QorvModelFolder(const MvxConfig& config, QorvPathRule rule);

// Opens `library` with `loader`; false, with one error line (`error_text`,
// then the path or why there is none), when it is not opened. Nothing is
// tried for an empty path.
bool OpenQorvLibrary(vela::base::DynamicLoadLib& loader, const QorvPath& library, const char* error_text);

// An entry point of the opened library as its type, or null.
template <class Fn>
Fn QorvEntry(const vela::base::DynamicLoadLib& loader, const char* name) {
  return loader.loaded() ? reinterpret_cast<Fn>(loader.GetFunctionPointer(name)) : nullptr;
}

}  // namespace vela::media::apm

/*
 * Picks the library and model folders from the configuration and opens the library from the
 * resulting path. Chosen settles each folder on its own, so the library may come from the platform
 * settings while the models come from the client's.
 */
#include "media_engine/audio_processing/neural/qorv_paths.h"

#include "rtc_base/logging.h"

namespace vela::media::apm {
namespace {

struct Folders {
  std::string library;
  std::string models;
  // Describes `models` only; a platform library folder leaves it false.
  bool platform = false;
};

Folders Chosen(const MvxConfig& config, QorvPathRule rule) {
  const ArcRTCAlgoConfig algo = config.GetArcRTCAlgoConfig();
  const ClientAudioConfig client = config.GetClientAudioConfig();
  Folders folders;
  if (rule == QorvPathRule::kCommon && algo.aRtcPath && !algo.aRtcLp.empty())
    folders.library = algo.aRtcLp;
  else
    folders.library = client.qorv_path;
  if (rule == QorvPathRule::kCommon && algo.aRtcPath && !algo.aRtcMp.empty()) {
    folders.models = algo.aRtcMp;
    folders.platform = true;
  } else {
    folders.models = client.model_path;
  }
  return folders;
}

}  // namespace

QorvPath QorvLibraryPath(const MvxConfig& config, QorvPathRule rule) {
  const Folders folders = Chosen(config, rule);
  QorvPath result;
  result.path = vela::base::DynamicLoadLib::FileInFolder(folders.library, kQorvLibraryFile, "library", &result.why);
  return result;
}

QorvPath QorvModelFolder(const MvxConfig& config, QorvPathRule rule) {
  const Folders folders = Chosen(config, rule);
  QorvPath result;
  result.path = vela::base::DynamicLoadLib::FileInFolder(folders.models, "qorv", "model", &result.why);
  // Tested after FileInFolder, so a refused folder stays refused. With the option on, "/plat/m" is
  // returned in place of "/plat/m/qorv".
  if (!result.path.empty() && folders.platform && config.GetOptArcrtcPathConfig().opt_arcrtc_path)
    result.path = folders.models;
  return result;
}

// A failed load is logged with the path, an empty path with `why`.
bool OpenQorvLibrary(vela::base::DynamicLoadLib& loader, const QorvPath& library, const char* error_text) {
  if (library.path.empty()) {
    RTC_LOG(LS_ERROR) << error_text << " (" << library.why << ", nothing loaded)";
    return false;
  }
  if (loader.Load(library.path))
    return true;
  RTC_LOG(LS_ERROR) << error_text << library.path;
  return false;
}

}  // namespace vela::media::apm

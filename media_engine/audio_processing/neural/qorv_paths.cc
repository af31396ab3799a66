#include "media_engine/audio_processing/neural/qorv_paths.h"

#include "rtc_base/logging.h"

namespace vela::media::apm {
namespace {

struct Folders {
  std::string library;
  std::string models;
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

// Empty when `folder` may be used; else the reason.
std::string Refusal(const std::string& folder, const char* what) {
  if (folder.empty())
    return std::string(what) + " folder not set";
  if (folder.front() != '/')
    return std::string(what) + " folder \"" + folder + "\" not absolute";
  return std::string();
}

std::string Joined(const std::string& folder, const char* name) {
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

QorvPath QorvLibraryPath(const MvxConfig& config, QorvPathRule rule) {
  const Folders folders = Chosen(config, rule);
  QorvPath result;
  result.why = Refusal(folders.library, "library");
  if (result.why.empty())
    result.path = Joined(folders.library, kQorvLibraryFile);
  return result;
}

QorvPath QorvModelFolder(const MvxConfig& config, QorvPathRule rule) {
  const Folders folders = Chosen(config, rule);
  QorvPath result;
  result.why = Refusal(folders.models, "model");
  if (!result.why.empty())
    return result;
  const bool bare = folders.platform && config.GetOptArcrtcPathConfig().opt_arcrtc_path;
  result.path = bare ? folders.models : Joined(folders.models, "qorv");
  return result;
}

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

/*
 * Defines the shared text constants and keeps the active field-trial text, which starts as the
 * built-in list. Setting new trials swaps that text under an exclusive lock, while lookups search
 * it under a shared lock and return a copy.
 */
#include "media_engine/api/mvx_config_constants.h"

#include <mutex>
#include <shared_mutex>

namespace vela::media {

const std::string kBuiltInFieldTrials =
    "WebRTC-CwndExperiment/Enabled-250/"
    "WebRTC-CongestionWindowPushback/Enabled/"
    "WebRTC-AEC3/Enabled/"
    "ICS-EchoCanceller3/Enabled/"
    "WebRTC-H264Simulcast/Enabled/"
    "WebRTC-FlexFEC-03-Advertised/Enabled/"
    "WebRTC-FlexFEC-03/Enabled/"
    "WebRTC-RsFlexFEC/Enabled/"
    "WebRTC-SimulcastScreenshare/Enabled/";

const std::string kDplcLibraryFileName = "/libVelaPAR.so";
const std::string kDplcCreateEntry = "CreateDPLC";
const std::string kDplcDestroyEntry = "DestroyDPLC";
const std::string kDplcSetLogCallbackEntry = "SetLogCallback";
const std::string kDplcSetLogLevelEntry = "SetLogLevel";

const std::string kTurnSelectTimeoutErrorCode = "ICE_SELECT_REQUEST_TIMEOUT";
const std::string kIpv4AnyAddress = "0.0.0.0";
const std::string kIpv6AnyAddress = "::";

const std::string kVideoDumpPathSeparator = "/";

namespace {

struct ActiveTrials {
  std::shared_mutex mutex;
  std::string text = kBuiltInFieldTrials;
};

ActiveTrials& Active() {
  // The first call copies kBuiltInFieldTrials, so it must come after that constant is constructed.
  static ActiveTrials* trials = new ActiveTrials();  // lives until exit
  return *trials;
}

}  // namespace

void InitMediaFieldTrials(const char* trials) {
  // Custom pairs go first because the lookup returns the first match: "WebRTC-AEC3/Disabled/"
  // overrides the built-in "Enabled". The string is built before locking to keep readers waiting
  // less.
  std::string text = trials ? std::string(trials) + kBuiltInFieldTrials : kBuiltInFieldTrials;
  ActiveTrials& active = Active();
  std::unique_lock<std::shared_mutex> lock(active.mutex);
  active.text = std::move(text);
}

std::string FindMediaFieldTrial(std::string_view name) {
  ActiveTrials& active = Active();
  std::shared_lock<std::shared_mutex> lock(active.mutex);
  return FindFieldTrialIn(active.text, name);
}

std::string FindFieldTrialIn(std::string_view trials, std::string_view name) {
  // Walks the pairs by slash positions. Finding "B" in "A/1/B/2/" compares "A" at 0, jumps to 4
  // and returns "2". An empty name, an empty value or a missing closing slash ends the search with
  // "".
  size_t start = !trials.empty() && trials.front() == '/' ? 1 : 0;
  while (start < trials.size()) {
    const size_t name_end = trials.find('/', start);
    if (name_end == std::string_view::npos || name_end == start) return std::string();
    const size_t value_end = trials.find('/', name_end + 1);
    if (value_end == std::string_view::npos || value_end == name_end + 1) return std::string();
    if (trials.substr(start, name_end - start) == name) {
      return std::string(trials.substr(name_end + 1, value_end - name_end - 1));
    }
    start = value_end + 1;
  }
  return std::string();
}

}  // namespace vela::media

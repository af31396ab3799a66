// The data-sync client's process-wide logger: one level and one sink that the
// owner installs (the link client installs its own before it creates a
// switcher). Without a sink nothing is written anywhere. Any thread may log;
// the sink must accept concurrent calls.
#pragma once

#include <functional>
#include <sstream>
#include <string>

namespace velaRtc_ds {

// Levels: 1 error, 2 warning, 3 information, 4 debug, 5 verbose.
enum : int { kDsLogError = 1, kDsLogWarn = 2, kDsLogInfo = 3, kDsLogDebug = 4, kDsLogVerbose = 5 };

// (tag, level, text); both texts are valid during the call only.
using DsLogCallback = std::function<void(const char* tag, int level, const char* text)>;

// True when level is within 1..5 and not above the configured level
// (4 until dsSetLogLevel is called).
bool dsLogEnabled(int level);
void dsSetLogLevel(int level);
int dsLogLevel();
// Replaces the sink; an empty callback silences the logger. Safe against
// lines being written on other threads at the same moment.
void dsSetLogCallback(DsLogCallback callback);
// Hands one line to the sink. Callers test dsLogEnabled first.
void dsLog(const std::string& tag, int level, const std::string& text);

// Tags of the data-sync classes.
extern const std::string kTagSwitcher;  // "velaRtc_ds.ClientSwitcherImpl"
extern const std::string kTagSession;   // "velaRtc_ds.SessionImpl"
extern const std::string kTagNodeMap;   // "velaRtc_ds.NodeMap"
extern const std::string kTagGroup;     // "velaRtc_ds.MessageGroupImpl"
extern const std::string kTagNodeId;    // "velaRtc_hx.nodeid"

}  // namespace velaRtc_ds

// One line "[<object address>] <stream expression>" at `level`, built only
// when the level is enabled.
#define DS_LOG_OBJ(tag, level, obj, expr)                                \
  do {                                                                   \
    if (::velaRtc_ds::dsLogEnabled(level)) {                             \
      std::ostringstream ds_log_os_;                                     \
      ds_log_os_ << "[" << static_cast<const void*>(obj) << "] " << expr; \
      ::velaRtc_ds::dsLog(tag, level, ds_log_os_.str());                 \
    }                                                                    \
  } while (0)

// The same without an object prefix (free functions).
#define DS_LOG_FREE(tag, level, expr)                    \
  do {                                                   \
    if (::velaRtc_ds::dsLogEnabled(level)) {             \
      std::ostringstream ds_log_os_;                     \
      ds_log_os_ << expr;                                \
      ::velaRtc_ds::dsLog(tag, level, ds_log_os_.str()); \
    }                                                    \
  } while (0)

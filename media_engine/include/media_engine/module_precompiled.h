// What most module libraries include, precompiled once for all of them (each
// module that links the media engine reuses the header of vela_module_pch).
// The standard library, jsoncpp and the media engine's own API headers, and
// of ours only the configuration (media_engine/api/mvx_config.h, which most
// of these modules include): any other header of ours here would rebuild
// every module at each change.
#pragma once

#include "media_engine/include/media_engine/build_guard.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/json.h>

#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "rtc_base/checks.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"

#include "media_engine/api/mvx_config.h"

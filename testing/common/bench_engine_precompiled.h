// The precompiled header of the benchmarks that use the media engine (each
// reuses the header of vela_bench_engine_pch): the standard library, Google
// Benchmark and the engine's API headers nearly all of them reach through
// ours. Made with the engine's definitions and the build type's
// optimisation, so only benchmarks built that way can use it.
#pragma once

#include "media_engine/include/media_engine/build_guard.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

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

// The precompiled header of the test programs that use the media engine
// (each reuses the header of vela_test_engine_pch): what test_precompiled.h
// holds and the engine's API headers nearly all of them reach through ours.
// With them the configuration (media_engine/api/mvx_config.h), which most of
// these programs include. Made with the engine's definitions, so only
// programs that receive them can use it; the others keep test_precompiled.h,
// which a unit without the engine would pay for these headers in.
#pragma once

#include "testing/common/test_precompiled.h"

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

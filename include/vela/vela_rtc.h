// Everything of the public C++ API.
#pragma once

#include "rtc_engine.h"
#include "rtc_engine_defines.h"
#include "rtc_engine_listeners.h"
#include "rtc_engine_types.h"
#include "rtc_engine_video_sink.h"
#include "rtc_image_helpers.h"
#include "vela_rtc_c.h"

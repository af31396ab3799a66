// One-line texts of the public configuration records, as the API trace
// writes them: "{label:value,...}" with no blanks. The join record's token
// is always written as "******".
#pragma once

#include <string>

#include "include/vela/rtc_engine_defines.h"

namespace vela::rtc {

inline constexpr char kRedactedText[] = "******";

std::string ToString(const RtcEngineAuthInfo& info);
std::string ToString(const RtcEngineVideoCanvas& canvas);
std::string ToString(const RtcEngineVideoEncoderConfiguration& config);
std::string ToString(const RtcEngineScreenShareEncoderConfiguration& config);
std::string ToString(const RtcEngineBeautyFaceOptions& options);
std::string ToString(const RtcEngineVirtualBackgroundOptions& options);
std::string ToString(const RtcEngineVideoEnhanceOptions& options);
std::string ToString(const RtcEngineVideoDenoiseOptions& options);
std::string ToString(const RtcEngineAudioDenoiseOptions& options);
// "(x,y,width,height)"
std::string ToString(const RtcEngineScreenShareRegion& region);
std::string ToString(const RtcEngineScreenShareConfig& config);
std::string ToString(const RtcEngineAudioFrame& frame);
std::string ToString(const RtcEngineVideoFrame& frame);
std::string ToString(const RtcEngineRecordConfig& config);

}  // namespace vela::rtc

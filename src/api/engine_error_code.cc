/*
 * Translates error numbers in two directions: engine codes into English texts for the application,
 * and failures of lower layers into engine codes. The lookups keep no changing state and answer
 * unknown input with a fixed value, "" for texts and kErrNoEngineCode for codes.
 * RtcEngine::GetErrorDescription adds a log line to the text lookup, and
 * VelaRtc_GetErrorDescription wraps that for C callers. The two mapping functions do not depend on
 * each other, though some of their results are the same.
 */
#include "src/api/engine_error_code.h"

#include <map>

#include "include/vela/rtc_engine.h"
#include "include/vela/vela_rtc_c.h"
#include "media_engine/rtc_base/log.h"

namespace vela::rtc {

// The result always points to a string literal, so it is never null, stays valid for the life of
// the program and must not be freed. An empty text does not mean that the code is unknown:
// kErrCaptureDeviceFailed, which ErrorCodeFromZuvException returns for 1102, has no case here and
// yields "".
const char* ErrorDescriptionText(int code) {
  switch (code) {
    case kWarnLocalNetworkDisconnected:
      return "local network disconnected";
    case kWarnRemoteNetworkDisconnected:
      return "remote network disconnected";
    case kWarnLocalNetworkConnected:
      return "local network connected";
    case kWarnRemoteNetworkConnected:
      return "remote network connected";
    case kWarnChangeToSameRole:
      return "change to same role";
    case kWarnAudioHowlingDetected:
      return "audio howling detected";
    case kWarnAudioDeviceOccupied:
      return "audio device occupied";
    case kWarnAudioBackgroundStart:
      return "auido background start";
    case kErrNotInChannel:
      return "operation failed dut to not in channel";
    case kErrPublishBeforeJoin:
      return "can not publish before join channel";
    case kErrUpdateRoleFailed:
      return "failed to update role";
    case kErrJoinTimeout:
      return "join timeout";
    case kErrSignalHeartbeatTimeout:
      return "signal heartbeat timeout";
    case kErrJoinInvalidParameter:
      return "join with invalid parameter";
    case kErrInvalidArgument:
      return "invalid argument";
    case kErrLogRootPath:
      return "log root path error";
    case kErrJoinChannelFailed:
      return "join channel failed";
    case kErrRejectedInCurrentState:
      return "the operation is rejected in current state";
    case kErrAlreadyPublished:
      return "is already published";
    case kErrPublishNotExist:
      return "publish is not exist";
    case kErrAlreadyUnpublished:
      return "already unpublish or not publish for now";
    case kErrAlreadySubscribed:
      return "is already subscribed";
    case kErrSubscribeNotExist:
      return "subscribe is not exist";
    case kErrCameraOpenFailed:
      return "failed to open camera due to no permission or camera device occupied";
    case kErrCameraCaptureFailed:
      return "camera capturing happens error";
    case kErrScreenShareNoPermission:
      return "no permission to screen share";
    case kErrScreenShareStoppedByUser:
      return "screen share stopped by user";
    case kErrScreenShareStoppedByOther:
      return "screen share stopped by other";
    case kErrScreenShareStoppedBySystem:
      return "screen share stopped by system";
    case kErrRenderOpenFailed:
      return "failed to open render device";
    case kErrRenderFailed:
      return "render happens error";
    case kErrAudioRecordOpenFailed:
      return "failed to open audio record device or audio device occupied";
    case kErrAudioPlayOpenFailed:
      return "failed to open audio play device or audio device occupied";
    case kErrAudioRecordingFailed:
      return "audio recording error or audio device occupied";
    case kErrAudioPlayingFailed:
      return "audio playing error or audio device occupied";
    case kErrAudioRecordNoPermission:
      return "no audio recording permission or audio device occupied";
    case kErrAudioRecordDeviceNotFound:
      return "no audio record device found";
    case kErrAudioPlayDeviceNotFound:
      return "no audio play device found";
    case kErrAudioDeviceNotFound:
      return "specified audio device not found";
    case kErrCreateConnectionFailed:
      return "failed to create connection";
    case kErrExternalAudioBufferFull:
    // Two distinct codes share this text, so a caller cannot get the code back from the
    // description.
    case kErrExternalAudioBufferFull2:
      return "external audio input buffer is full";
    case kErrAudioFileStream:
      return "auido stream has error";
    case kErrAudioFileOpen:
      return "failed to open audio file";
    case kErrAudioFileFormat:
      return "no support the audio format";
    case kErrServerResponseInvalid:
      return "server response is invalid";
    case kErrAppIdNotExist:
      return "AppId is not exist";
    case kErrAppIdInvalid:
      return "AppId is invalid";
    case kErrChannelInvalid:
      return "channel is invalid";
    case kErrChannelNotExist:
      return "channel is not exist";
    case kErrTokenInvalid:
      return "token is invalid";
    // An empty string and not null, so that the log statement in GetErrorDescription and C callers
    // can use the result unchecked.
    default:
      return "";
  }
}

// Several exception types may fold into one engine code: 3005, 3011, 9001 and 9002 all become
// kErrJoinChannelFailed. The original type is lost in the result, so a caller that needs it has to
// keep it.
int ErrorCodeFromZuvException(int exception_type) {
  // Built once, complete before the first lookup, read-only afterwards.
  static const std::map<int, int> table = {
      {1002, kErrJoinTimeout},
      {1102, kErrCaptureDeviceFailed},
      {1105, kErrCameraOpenFailed},
      {3003, kErrInvalidArgument},
      {3004, kErrSignalHeartbeatTimeout},
      {3005, kErrJoinChannelFailed},
      {3009, kErrCreateConnectionFailed},
      {3010, kErrRejectedInCurrentState},
      {3011, kErrJoinChannelFailed},
      {3013, kErrRejectedInCurrentState},
      {3014, kErrServerResponseInvalid},
      {3015, kErrSubscribeFailed},
      {5001, kErrAlreadyPublished},
      {5003, kErrNotInChannel},
      {5004, kErrInvalidArgument},
      {5007, kErrPublishNotExist},
      {6001, kErrAlreadySubscribed},
      {6002, kErrSubscribeNotExist},
      {9001, kErrJoinChannelFailed},
      {9002, kErrJoinChannelFailed},
  };
  // Uses find because the table is const, and because operator[] on a map would add a missing type
  // with the value 0, which is kErrNone and reads as success.
  auto it = table.find(exception_type);
  // A type outside the table, such as 1003, gives -1, which differs from kErrNone, so callers can
  // tell "no matching code" from "no error".
  return it == table.end() ? kErrNoEngineCode : it->second;
}

// The item code alone decides the result, except for 12012, where the name counts too. Codes are
// listed one by one and not as ranges, so a gap is not covered by its neighbours: 11002 gives
// kErrAudioRecordOpenFailed, while 11001 falls to the default and gives -1.
int EngineErrorCodeFromStatsItem(int item_code, std::string_view item_name) {
  switch (item_code) {
    case 11000:
    case 11002:
    case 11009:
    case 11010:
      return kErrAudioRecordOpenFailed;
    case 11003:
      return kErrAudioRecordingFailed;
    case 11006:
      return kErrAudioRecordNoPermission;
    case 11100:
    case 11102:
      return kErrAudioPlayOpenFailed;
    case 11103:
      return kErrAudioPlayingFailed;
    case 12000:
    case 12002:
    case 12008:
    case 12102:
      return kErrCameraOpenFailed;
    case 12001:
    case 12003:
    case 12010:
      return kErrCameraCaptureFailed;
    case 12009:
    case 12109:
      return kErrScreenShareSourceFailed;
    case 12012:
      // The comparison covers the whole name and is case-sensitive. ("screen_device", 12012) means
      // that the system stopped the share; the same code under another name has no engine code.
      // IsScreenShareStatsItem tests the same pair, so the two should change together.
      return item_name == "screen_device" ? kErrScreenShareStoppedBySystem : kErrNoEngineCode;
    case 12201:
      return kErrScreenCaptureFailed;
    case 12214:
      return kErrScreenShareNoPermission;
    case 14001:
    case 14003:
    case 14008:
    case 14010:
    case 14012:
      return kErrConnectionFailed;
    // Kept apart from the other 14xxx codes above, which report a general connection failure; this
    // one gives the same result as exception type 3004.
    case 14013:
      return kErrSignalHeartbeatTimeout;
    case 19004:
    case 19018:
      return kErrRenderFailed;
    case 21000:
    case 21001:
    case 21100:
      return kErrMediaConnectionFailed;
    default:
      return kErrNoEngineCode;
  }
}

// Decides from the item itself and not from its engine code: 12109 maps to
// kErrScreenShareSourceFailed just as 12009 does, yet returns false here.
bool IsScreenShareStatsItem(int item_code, std::string_view item_name) {
  // These two count under any name, so the name is looked at only for 12012.
  if (item_code == 12009 || item_code == 12214) return true;
  return item_code == 12012 && item_name == "screen_device";
}

// Writes a log line on each call, also for a code without a text, where desc stays empty. Code
// that must not log should call ErrorDescriptionText directly.
const char* RtcEngine::GetErrorDescription(int code) {
  const char* text = ErrorDescriptionText(code);
  VELA_LOG(INFO) << "get error description, code:" << code << ", desc:" << text;
  return text;
}

}  // namespace vela::rtc

// The entry point for C callers. Exceptions must not leave it, since C code has no way to handle
// them, so everything that could throw runs inside the try block.
extern "C" const char* VelaRtc_GetErrorDescription(int code) {
  try {
    return vela::rtc::RtcEngine::GetErrorDescription(code);
  } catch (...) {
    // Only the log line can fail; the text itself is static.
    return vela::rtc::ErrorDescriptionText(code);
  }
}

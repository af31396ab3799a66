// Engine error codes, their description texts, and the tables that turn
// failures of lower layers into engine codes.
#pragma once

#include <stdint.h>

#include <string_view>

namespace vela::rtc {

// Codes from 0x1000000 up are grouped by bytes: 0x2xxxxxx answers of the
// scheduling service; 0x1xxxxxx local failures, the second byte the area
// (01 channel state, 02 joining and signalling, 03 arguments and
// publish/subscribe state, 04 devices, 05 connections, 07 external audio
// input, 08 audio files). Lower codes are notices and warnings.
enum EngineErrorCode : int32_t {
  kErrNone = 0,
  kErrNoEngineCode = -1,

  kWarnLocalNetworkDisconnected = 0x103,
  kWarnRemoteNetworkDisconnected = 0x104,
  kWarnLocalNetworkConnected = 0x105,
  kWarnRemoteNetworkConnected = 0x106,
  kWarnChangeToSameRole = 0x107,
  kWarnAudioHowlingDetected = 0x108,
  kWarnAudioDeviceOccupied = 0x7D1,
  kWarnAudioBackgroundStart = 0x7D2,

  kErrNotInChannel = 0x1010304,
  kErrPublishBeforeJoin = 0x1010406,
  kErrUpdateRoleFailed = 0x1020201,
  kErrJoinTimeout = 0x1020204,
  kErrSignalHeartbeatTimeout = 0x102020C,
  kErrJoinInvalidParameter = 0x1030101,
  kErrInvalidArgument = 0x1030103,
  kErrLogRootPath = 0x1030106,
  kErrJoinChannelFailed = 0x1030202,
  kErrInvalidIdentifier = 0x1030201,
  kErrRejectedInCurrentState = 0x1030204,
  kErrAlreadyPublished = 0x1030302,
  kErrPublishNotExist = 0x1030304,
  kErrAlreadyUnpublished = 0x1030305,
  kErrAlreadySubscribed = 0x1030401,
  kErrSubscribeNotExist = 0x1030403,
  kErrSubscribeFailed = 0x1030404,
  kErrCameraOpenFailed = 0x1040104,
  kErrCameraCaptureFailed = 0x1040106,
  kErrCaptureDeviceFailed = 0x1040107,
  kErrScreenCaptureFailed = 0x1040108,
  kErrScreenShareNoPermission = 0x1040109,
  kErrScreenShareStoppedByUser = 0x104010A,
  kErrScreenShareStoppedByOther = 0x104010B,
  kErrScreenShareSourceFailed = 0x104010C,
  kErrScreenShareStoppedBySystem = 0x104010D,
  kErrRenderOpenFailed = 0x1040201,
  kErrRenderFailed = 0x1040202,
  kErrAudioRecordOpenFailed = 0x1040404,
  kErrAudioPlayOpenFailed = 0x1040405,
  kErrAudioRecordingFailed = 0x1040406,
  kErrAudioPlayingFailed = 0x1040407,
  kErrAudioRecordNoPermission = 0x1040408,
  kErrAudioRecordDeviceNotFound = 0x1040409,
  kErrAudioPlayDeviceNotFound = 0x1040410,
  kErrAudioDeviceNotFound = 0x1040411,
  kErrCreateConnectionFailed = 0x1050201,
  kErrConnectionFailed = 0x1050202,
  kErrMediaConnectionFailed = 0x1050301,
  kErrExternalAudioBufferFull = 0x1070101,
  kErrExternalAudioBufferFull2 = 0x1070102,
  kErrAudioFileStream = 0x1080101,
  kErrAudioFileOpen = 0x1080102,
  kErrAudioFileFormat = 0x1080103,
  kErrServerResponseInvalid = 0x2010110,
  kErrAppIdNotExist = 0x2010201,
  kErrAppIdInvalid = 0x2010202,
  kErrChannelInvalid = 0x2010203,
  kErrChannelNotExist = 0x2010204,
  kErrTokenInvalid = 0x2010205,
};

// The description text of a code, "" for a code without one. Pure; logs
// nothing (RtcEngine::GetErrorDescription adds the log line).
const char* ErrorDescriptionText(int code);

// The engine code for a conference SDK exception type
// (zuv::base::ExceptionType), -1 when the type has none.
int ErrorCodeFromZuvException(int exception_type);

// The device-event table behind StatsItem::ToEngineErrorCode: the engine
// code for a statistics item's code and name, -1 when there is none.
int EngineErrorCodeFromStatsItem(int item_code, std::string_view item_name);

// StatsItem::IsScreenShareError: 12009 and 12214, and 12012 for the item
// named exactly "screen_device".
bool IsScreenShareStatsItem(int item_code, std::string_view item_name);

}  // namespace vela::rtc

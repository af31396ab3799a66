// Records of a scheduling request and the scheduling service's messages: the
// join and rejoin bodies (compact JSON, fixed member order), the reading of
// the join and rejoin answers (with the rewrite of the access token) and the
// clock-offset estimate a successful join refreshes.
#pragma once

#include <stdint.h>

#include <string>

#include "include/vela/rtc_engine_types.h"

namespace vela::rtc {

struct GslbJoinInfo {
  std::string gslbUrl;  // with scheme: "https://" + host
  std::string userId;
  std::string userName;
  std::string appId;
  std::string channelId;
};

struct GslbDeviceInfo {
  std::string osName;
  std::string osVersion;
  std::string model;
  std::string manufacturer;
  std::string deviceId;
  // Two more texts of the engine's device description, not sent here.
  std::string extra1;
  std::string extra2;
};

struct GslbProbeConfig {
  bool enabled = false;
  int32_t delayMs = 0;
};

struct GslbLogServiceInfo {
  std::string endpoint;
  std::string project;
  std::string logstore;
  std::string credentialSecurityToken;
  std::string credentialExpiration;
  std::string accessKeySecret;
  std::string accessKeyId;
  int64_t durationSeconds = 0;
  std::string storeBucket;
  std::string storeEndpoint;
};

// Outcome of a join, handed to the engine.
struct GslbResult {
  bool success = false;
  std::string errorMsg;
  int64_t serverTimeMs = 0;
  std::string code;
  std::string cause;
  std::string channelId;
  std::string staticConfig;
  std::string securityToken;
  GslbLogServiceInfo logService;
  String channel;
  String user;
  String app;
  String token;  // the access token, rewritten
  std::string joinId;
  int64_t startTimeMs = 0;
  int64_t endTimeMs = 0;
  std::string host;  // task URL whose answer was used
};

// What the join body says about the machine.
struct GslbHardwareDescription {
  std::string sdkVersion;
  std::string cpuVendor;
  std::string cpuUarch;
  std::string cpuBrandSeries;
  uint32_t cpuBrandGen = 0;
  uint32_t cpuCores = 0;
  uint32_t modelNum = 0;
  std::string modelSeries;
};

// This process: the SDK version and the hardware-information service (empty
// texts and 0 without it).
GslbHardwareDescription CurrentHardwareDescription();

std::string BuildJoinBody(const GslbJoinInfo& joinInfo, const GslbDeviceInfo& deviceInfo, int64_t timestampMs,
                          const std::string& requestId, const std::string& roleInfo,
                          const GslbHardwareDescription& hardware);
// With CurrentHardwareDescription().
std::string BuildJoinBody(const GslbJoinInfo& joinInfo, const GslbDeviceInfo& deviceInfo, int64_t timestampMs,
                          const std::string& requestId, const std::string& roleInfo);

std::string BuildRejoinBody(const std::string& appId, const std::string& channelId,
                            const std::string& securityToken, const std::string& participantId);

// Fills `result` from a join answer; false when it is not a JSON object or
// lacks a channel id or a token. The code and cause are then the answer's
// own, or "-1" and "invalid json body" when it names no code.
bool ParseJoinResponse(const std::string& joinId, const std::string& text, const GslbJoinInfo& joinInfo,
                       GslbResult* result, bool filterIpv6Hosts);
// The token of a rejoin answer, "" when there is none.
std::string ParseRejoinResponse(const std::string& rejoinId, const std::string& text);

// Offers the offset of the server clock (from serverTimeMs and the request's
// start and end) to the process-wide clock offset.
void AdjustTimeOffset(const GslbResult& result);

}  // namespace vela::rtc

// Operational events of a join's scheduling request: one-line JSON records of
// the category "room_stats", module "conference", every value a JSON string,
// members in a fixed order. Request bodies, answers and error messages pass
// through MaskSecrets and ReplaceQuotes before they are written.
#pragma once

#include <stdint.h>

#include <string>

namespace vela::rtc {

// Names of the join the events describe.
struct GslbEventNames {
  std::string appId;
  std::string channelId;
  std::string userId;
  std::string joinId;
  std::string userName;
};

// The HTTP client's timing of a task's last attempt (-1: not measured).
struct GslbTiming {
  int32_t dnsDelay = -1;
  int32_t connDelay = -1;
  int32_t secureDelay = -1;
};

std::string BuildGslbClientStartEvent(const GslbEventNames& names, int roomState, int tasks, int64_t startMs);
std::string BuildGslbClient5sTimeoutEvent(const GslbEventNames& names, int64_t timeCostMs, int64_t nowMs);
std::string BuildGslbClientFinishEvent(const GslbEventNames& names, bool success, bool timedOut,
                                       int64_t timeCostMs, const std::string& gslbUrl, int64_t nowMs);
// "gslb": a task starts (date: the join's start).
std::string BuildGslbTaskEvent(const std::string& taskUrl, int reqIdx, const GslbEventNames& names,
                               int roomState, bool timedOut, int64_t startMs);

struct GslbResponseEventValues {
  int httpStatus = 0;
  std::string errCode;
  std::string errCause;
  int64_t timeCostMs = 0;
  std::string roomId;
  int64_t dateOffsetMs = 0;
  bool timedOut = false;
  std::string reqUrl;
  std::string reqBody;
  std::string response;
  GslbTiming timing;
};
std::string BuildGslbResponseEvent(const std::string& taskUrl, int reqIdx, const GslbEventNames& names,
                                   int roomState, const GslbResponseEventValues& values, int64_t nowMs);
std::string BuildGslbFailureEvent(const std::string& taskUrl, int reqIdx, const GslbEventNames& names,
                                  int errCode, const std::string& errMsg, int64_t timeCostMs, bool timedOut,
                                  const GslbTiming& timing, int64_t nowMs);
std::string BuildGslbCancelEvent(const std::string& taskUrl, int reqIdx, const GslbEventNames& names,
                                 int64_t timeCostMs, int64_t nowMs);

}  // namespace vela::rtc

#include "src/scheduling/gslb_client_events.h"

#include "src/scheduling/gslb_client_support.h"

namespace vela::rtc {

namespace {

CompactJsonObject Head(const char* event) {
  CompactJsonObject record;
  record.Add("logCatgory", "room_stats").Add("module", "conference").Add("event", event);
  return record;
}

void AddNames(CompactJsonObject* record, const GslbEventNames& names) {
  record->Add("apid", names.appId)
      .Add("roomName", names.channelId)
      .Add("usrid", names.userId)
      .Add("joinid", names.joinId)
      .Add("usrn", names.userName);
}

void AddTaskHead(CompactJsonObject* record, const std::string& taskUrl, int reqIdx, const GslbEventNames& names) {
  record->Add("gslb", taskUrl).Add("attr_reqidx", std::to_string(reqIdx));
  AddNames(record, names);
}

void AddTiming(CompactJsonObject* record, const GslbTiming& timing) {
  record->Add("attr_dnsDelay", std::to_string(timing.dnsDelay))
      .Add("attr_connDelay", std::to_string(timing.connDelay))
      .Add("attr_secureDelay", std::to_string(timing.secureDelay));
}

const char* Bool(bool value) {
  return value ? "true" : "false";
}

// Texts from the wire: secrets masked, quotes replaced.
std::string Outside(const std::string& text) {
  return ReplaceQuotes(MaskSecrets(text));
}

}  // namespace

std::string BuildGslbClientStartEvent(const GslbEventNames& names, int roomState, int tasks, int64_t startMs) {
  CompactJsonObject record = Head("gslbclientstart");
  AddNames(&record, names);
  record.Add("attr_roomState", std::to_string(roomState))
      .Add("attr_tasks", std::to_string(tasks))
      .Add("date", std::to_string(startMs));
  return record.Finish();
}

std::string BuildGslbClient5sTimeoutEvent(const GslbEventNames& names, int64_t timeCostMs, int64_t nowMs) {
  CompactJsonObject record = Head("gslbclient5sTimeout");
  AddNames(&record, names);
  record.Add("attr_timeCost", std::to_string(timeCostMs)).Add("date", std::to_string(nowMs));
  return record.Finish();
}

std::string BuildGslbClientFinishEvent(const GslbEventNames& names, bool success, bool timedOut,
                                       int64_t timeCostMs, const std::string& gslbUrl, int64_t nowMs) {
  CompactJsonObject record = Head("gslbclientfinish");
  AddNames(&record, names);
  record.Add("attr_success", Bool(success))
      .Add("attr_timeout", Bool(timedOut))
      .Add("attr_timeCost", std::to_string(timeCostMs))
      .Add("gslb", gslbUrl)
      .Add("date", std::to_string(nowMs));
  return record.Finish();
}

std::string BuildGslbTaskEvent(const std::string& taskUrl, int reqIdx, const GslbEventNames& names,
                               int roomState, bool timedOut, int64_t startMs) {
  CompactJsonObject record = Head("gslb");
  AddTaskHead(&record, taskUrl, reqIdx, names);
  record.Add("attr_roomState", std::to_string(roomState))
      .Add("attr_timeout", Bool(timedOut))
      .Add("date", std::to_string(startMs));
  return record.Finish();
}

std::string BuildGslbResponseEvent(const std::string& taskUrl, int reqIdx, const GslbEventNames& names,
                                   int roomState, const GslbResponseEventValues& v, int64_t nowMs) {
  CompactJsonObject record = Head("gslb_response");
  AddTaskHead(&record, taskUrl, reqIdx, names);
  record.Add("attr_roomState", std::to_string(roomState))
      .Add("attr_httpStatus", std::to_string(v.httpStatus))
      .Add("attr_errCode", v.errCode)
      .Add("attr_errCause", v.errCause)
      .Add("attr_timeCost", std::to_string(v.timeCostMs))
      .Add("roomId", v.roomId)
      .Add("attr_date_offset", std::to_string(v.dateOffsetMs))
      .Add("attr_timeout", Bool(v.timedOut))
      .Add("attr_reqUrl", Outside(v.reqUrl))
      .Add("attr_reqBody", Outside(v.reqBody))
      .Add("attr_response", Outside(v.response));
  AddTiming(&record, v.timing);
  record.Add("date", std::to_string(nowMs));
  return record.Finish();
}

std::string BuildGslbFailureEvent(const std::string& taskUrl, int reqIdx, const GslbEventNames& names,
                                  int errCode, const std::string& errMsg, int64_t timeCostMs, bool timedOut,
                                  const GslbTiming& timing, int64_t nowMs) {
  CompactJsonObject record = Head("gslb_failure");
  AddTaskHead(&record, taskUrl, reqIdx, names);
  record.Add("attr_errCode", std::to_string(errCode))
      .Add("attr_errMsg", Outside(errMsg))
      .Add("attr_timeCost", std::to_string(timeCostMs))
      .Add("attr_timeout", Bool(timedOut));
  AddTiming(&record, timing);
  record.Add("date", std::to_string(nowMs));
  return record.Finish();
}

std::string BuildGslbCancelEvent(const std::string& taskUrl, int reqIdx, const GslbEventNames& names,
                                 int64_t timeCostMs, int64_t nowMs) {
  CompactJsonObject record = Head("gslb_cancel");
  AddTaskHead(&record, taskUrl, reqIdx, names);
  record.Add("attr_timeCost", std::to_string(timeCostMs)).Add("date", std::to_string(nowMs));
  return record.Finish();
}

}  // namespace vela::rtc

/* C99 recording callback tables for the adapter tests: each entry appends
 * "Name(args)" to the log of the context that starts with its table. Built
 * with the C compiler, so the tests see the tables as a C application does. */
#include "src/dispatcher/c_event_handler_test_tables.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* For text arguments that may be null, since passing null to %s is undefined in C. A null shows as
   (null) and an empty text as nothing, so the tests can tell them apart. */
static const char* T(const char* text) { return text ? text : "(null)"; }
/* Spells out a bool so that it stands apart from the int arguments beside it: a mute flag is
   logged as true, not 1. */
static const char* B(bool value) { return value ? "true" : "false"; }

/* Formats the arguments, then adds Name(args); at the end of the log, so successive callbacks line
   up in call order. The format covers the arguments alone; name, brackets and semicolon are added
   here. With "OnBye(3);" in the log, a call for OnStatisticsLog with "stats" leaves
   "OnBye(3);OnStatisticsLog(stats);". Nothing in this declaration asks the compiler to check the
   format, so specifiers and argument types have to be matched by hand. */
static void Append(char* log, const char* name, const char* format, ...) {
  /* The end is found by looking for the terminator, so the log must be a valid string before the
     first call. The zeroing in the init functions provides that. */
  size_t used = strlen(log);
  char args[512];
  va_list ap;
  va_start(ap, format);
  /* Arguments longer than 511 characters are cut here; vsnprintf still terminates args. */
  vsnprintf(args, sizeof args, format, ap);
  va_end(ap);
  /* The size passed is the room left, terminator included. While the log stays terminated within
     VELA_TEST_LOG_SIZE, used is at most that size minus 1 and the subtraction cannot wrap. A full
     log drops further text and remains terminated. */
  snprintf(log + used, VELA_TEST_LOG_SIZE - used, "%s(%s);", name, args);
}
/* self points to the table, which is the first member of its context, and C lets a pointer to a
   first member be converted back to the enclosing struct. That is how each Ev_ entry finds its log
   without a user data argument. It holds just for tables inside a VelaTestEventContext: called on
   a table copied elsewhere, the entry would write past it. */
static void Ev_OnJoinChannelResult(VelaRtcEventHandler* self, int result, const char* channel, const char* userId, int elapsed) {
  Append(((VelaTestEventContext*)self)->log, "OnJoinChannelResult", "%d,%s,%s,%d", result, T(channel), T(userId), elapsed);
}
/* The casts give %lld, %llu and %u exactly the types they read, because a variadic call applies no
   more than the default promotions. A wrong width could also garble the arguments that follow. The
   printed members are those that the leave case sets. */
static void Ev_OnLeaveChannelResult(VelaRtcEventHandler* self, int result, const VelaRtcEngineStats* stats) {
  Append(((VelaTestEventContext*)self)->log, "OnLeaveChannelResult", "%d,duration=%lld,sentBytes=%llu,lastmileDelay=%u,appCpu=%d", result, (long long)stats->duration, (unsigned long long)stats->sentBytes, (unsigned)stats->lastmileDelay, stats->appCpu);
}
static void Ev_OnRemoteUserOnLineNotify(VelaRtcEventHandler* self, const char* uid, int elapsed) {
  Append(((VelaTestEventContext*)self)->log, "OnRemoteUserOnLineNotify", "%s,%d", T(uid), elapsed);
}
/* The reason arrives as an int, so the log holds the enumerator's number and this C code needs
   none of the C++ enums. */
static void Ev_OnRemoteUserOffLineNotify(VelaRtcEventHandler* self, const char* uid, int reason) {
  Append(((VelaTestEventContext*)self)->log, "OnRemoteUserOffLineNotify", "%s,%d", T(uid), reason);
}
static void Ev_OnBye(VelaRtcEventHandler* self, int code) {
  Append(((VelaTestEventContext*)self)->log, "OnBye", "%d", code);
}
static void Ev_OnConnectionStatusChanged(VelaRtcEventHandler* self, int status, int reason) {
  Append(((VelaTestEventContext*)self)->log, "OnConnectionStatusChanged", "%d,%d", status, reason);
}
/* uid can be null: the tests send null for the local user and expect (null),0,2. */
static void Ev_OnNetworkQualityChanged(VelaRtcEventHandler* self, const char* uid, int upQuality, int downQuality) {
  Append(((VelaTestEventContext*)self)->log, "OnNetworkQualityChanged", "%s,%d,%d", T(uid), upQuality, downQuality);
}
static void Ev_OnStatisticsLog(VelaRtcEventHandler* self, const char* log) {
  Append(((VelaTestEventContext*)self)->log, "OnStatisticsLog", "%s", T(log));
}
static void Ev_OnOccurWarning(VelaRtcEventHandler* self, int warning, const char* msg) {
  Append(((VelaTestEventContext*)self)->log, "OnOccurWarning", "%d,%s", warning, T(msg));
}
static void Ev_OnOccurError(VelaRtcEventHandler* self, int error, const char* msg) {
  Append(((VelaTestEventContext*)self)->log, "OnOccurError", "%d,%s", error, T(msg));
}
static void Ev_OnStatisticsLevelLog(VelaRtcEventHandler* self, int level, const char* log) {
  Append(((VelaTestEventContext*)self)->log, "OnStatisticsLevelLog", "%d,%s", level, T(log));
}
/* The printed members match those set by the case in EventCases, so adding one here means changing
   the expected text there. networkType goes to %s without T and therefore has to be terminated
   text. */
static void Ev_OnQualityReport(VelaRtcEventHandler* self, const VelaRtcQualityReport* report) {
  Append(((VelaTestEventContext*)self)->log, "OnQualityReport", "rtt=%d,networkType=%s,screenDownHeight=%d", report->rtt, report->networkType, report->screenDownHeight);
}
static void Ev_OnLocalAudioStats(VelaRtcEventHandler* self, const VelaRtcLocalAudioStats* stats) {
  Append(((VelaTestEventContext*)self)->log, "OnLocalAudioStats", "sentBitrate=%d,averageVolume=%d", stats->sentBitrate, stats->averageVolume);
}
static void Ev_OnLocalVideoStats(VelaRtcEventHandler* self, const VelaRtcLocalVideoStats* stats) {
  Append(((VelaTestEventContext*)self)->log, "OnLocalVideoStats", "encodeWidth=%d,captureHeight=%d", stats->encodeWidth, stats->captureHeight);
}
/* userId is a record that holds its characters behind text, so that member has to be named;
   handing the record itself to %s would be undefined. */
static void Ev_OnRemoteAudioStats(VelaRtcEventHandler* self, const VelaRtcRemoteAudioStats* stats) {
  Append(((VelaTestEventContext*)self)->log, "OnRemoteAudioStats", "userId=%s,speechExpandRate=%d", T(stats->userId.text), stats->speechExpandRate);
}
/* Members are printed with their names, so a failed comparison shows which of them went wrong. */
static void Ev_OnRemoteVideoStats(VelaRtcEventHandler* self, const VelaRtcRemoteVideoStats* stats) {
  Append(((VelaTestEventContext*)self)->log, "OnRemoteVideoStats", "userId=%s,width=%d,totalFrozenTime=%d,fecRecoveredPackets=%d",
         T(stats->userId.text), stats->width, stats->totalFrozenTime, stats->fecRecoveredPackets);
}
/* Takes the same record type as Ev_OnLeaveChannelResult but adds receiveLossRate, which that entry
   does not print. */
static void Ev_OnStats(VelaRtcEventHandler* self, const VelaRtcEngineStats* stats) {
  Append(((VelaTestEventContext*)self)->log, "OnStats", "duration=%lld,receiveLossRate=%d", (long long)stats->duration, stats->receiveLossRate);
}
/* The three publish entries share one signature, so the compiler would accept any of them in
   another's slot. The literal name given to Append is what exposes such a mix-up. */
static void Ev_OnAudioPublishStateChanged(VelaRtcEventHandler* self, int oldState, int newState, int elapseSinceLastState, const char* channel) {
  Append(((VelaTestEventContext*)self)->log, "OnAudioPublishStateChanged", "%d,%d,%d,%s", oldState, newState, elapseSinceLastState, T(channel));
}
static void Ev_OnVideoPublishStateChanged(VelaRtcEventHandler* self, int oldState, int newState, int elapseSinceLastState, const char* channel) {
  Append(((VelaTestEventContext*)self)->log, "OnVideoPublishStateChanged", "%d,%d,%d,%s", oldState, newState, elapseSinceLastState, T(channel));
}
static void Ev_OnScreenSharePublishStateChanged(VelaRtcEventHandler* self, int oldState, int newState, int elapseSinceLastState, const char* channel) {
  Append(((VelaTestEventContext*)self)->log, "OnScreenSharePublishStateChanged", "%d,%d,%d,%s", oldState, newState, elapseSinceLastState, T(channel));
}
/* Two ints stand side by side, audio before video; the expected u,0,2 depends on that order. */
static void Ev_OnRemoteTrackAvailableNotify(VelaRtcEventHandler* self, const char* uid, int audioTrack, int videoTrack) {
  Append(((VelaTestEventContext*)self)->log, "OnRemoteTrackAvailableNotify", "%s,%d,%d", T(uid), audioTrack, videoTrack);
}
static void Ev_OnUserAudioMuted(VelaRtcEventHandler* self, const char* uid, bool isMute) {
  Append(((VelaTestEventContext*)self)->log, "OnUserAudioMuted", "%s,%s", T(uid), B(isMute));
}
static void Ev_OnUserVideoMuted(VelaRtcEventHandler* self, const char* uid, bool isMute, int videoTrack) {
  Append(((VelaTestEventContext*)self)->log, "OnUserVideoMuted", "%s,%s,%d", T(uid), B(isMute), videoTrack);
}
/* Four ints in a row: track, width, height and time. The test passes 1, 2 and 3 for the last
   three, so an exchange among them changes the log. */
static void Ev_OnFirstRemoteVideoFrameDrawn(VelaRtcEventHandler* self, const char* uid, int videoTrack, int width, int height, int elapsed) {
  Append(((VelaTestEventContext*)self)->log, "OnFirstRemoteVideoFrameDrawn", "%s,%d,%d,%d,%d", T(uid), videoTrack, width, height, elapsed);
}
static void Ev_OnFirstLocalVideoFrameDrawn(VelaRtcEventHandler* self, int width, int height, int elapsed) {
  Append(((VelaTestEventContext*)self)->log, "OnFirstLocalVideoFrameDrawn", "%d,%d,%d", width, height, elapsed);
}
static void Ev_OnFirstVideoPacketSend(VelaRtcEventHandler* self, int videoTrack, int timeCost) {
  Append(((VelaTestEventContext*)self)->log, "OnFirstVideoPacketSend", "%d,%d", videoTrack, timeCost);
}
static void Ev_OnFirstVideoPacketReceived(VelaRtcEventHandler* self, const char* uid, int videoTrack, int timeCost) {
  Append(((VelaTestEventContext*)self)->log, "OnFirstVideoPacketReceived", "%s,%d,%d", T(uid), videoTrack, timeCost);
}
static void Ev_OnFirstVideoFrameReceived(VelaRtcEventHandler* self, const char* uid, int videoTrack, int timeCost) {
  Append(((VelaTestEventContext*)self)->log, "OnFirstVideoFrameReceived", "%s,%d,%d", T(uid), videoTrack, timeCost);
}
static void Ev_OnFirstAudioPacketSend(VelaRtcEventHandler* self, int timeCost) {
  Append(((VelaTestEventContext*)self)->log, "OnFirstAudioPacketSend", "%d", timeCost);
}
static void Ev_OnFirstAudioPacketReceived(VelaRtcEventHandler* self, const char* uid, int timeCost) {
  Append(((VelaTestEventContext*)self)->log, "OnFirstAudioPacketReceived", "%s,%d", T(uid), timeCost);
}
/* The subscribe entries put the user id in front of old state, new state, time and channel, while
   the publish entries start with the old state. */
static void Ev_OnAudioSubscribeStateChanged(VelaRtcEventHandler* self, const char* uid, int oldState, int newState, int elapseSinceLastState, const char* channel) {
  Append(((VelaTestEventContext*)self)->log, "OnAudioSubscribeStateChanged", "%s,%d,%d,%d,%s", T(uid), oldState, newState, elapseSinceLastState, T(channel));
}
static void Ev_OnVideoSubscribeStateChanged(VelaRtcEventHandler* self, const char* uid, int oldState, int newState, int elapseSinceLastState, const char* channel) {
  Append(((VelaTestEventContext*)self)->log, "OnVideoSubscribeStateChanged", "%s,%d,%d,%d,%s", T(uid), oldState, newState, elapseSinceLastState, T(channel));
}
static void Ev_OnScreenShareSubscribeStateChanged(VelaRtcEventHandler* self, const char* uid, int oldState, int newState, int elapseSinceLastState, const char* channel) {
  Append(((VelaTestEventContext*)self)->log, "OnScreenShareSubscribeStateChanged", "%s,%d,%d,%d,%s", T(uid), oldState, newState, elapseSinceLastState, T(channel));
}
static void Ev_OnSubscribeStreamTypeChanged(VelaRtcEventHandler* self, const char* uid, int oldStreamType, int newStreamType, int elapseSinceLastState, const char* channel) {
  Append(((VelaTestEventContext*)self)->log, "OnSubscribeStreamTypeChanged", "%s,%d,%d,%d,%s", T(uid), oldStreamType, newStreamType, elapseSinceLastState, T(channel));
}
static void Ev_OnRecordingDeviceAudioLevel(VelaRtcEventHandler* self, int level) {
  Append(((VelaTestEventContext*)self)->log, "OnRecordingDeviceAudioLevel", "%d", level);
}
static void Ev_OnPlayoutDeviceAudioLevel(VelaRtcEventHandler* self, int level) {
  Append(((VelaTestEventContext*)self)->log, "OnPlayoutDeviceAudioLevel", "%d", level);
}
/* Joins the speakers as uid:volume:vad with | between them, then logs that text and the count. The
   test's three speakers give 0:10:1|peer-1:200:0|peer-2:255:1,3. The array is read during the call
   and no pointer to it is kept. With a count of 0 the loop does not run, speakers is not touched
   and the logged arguments are ",0". */
static void Ev_OnAudioVolumeIndication(VelaRtcEventHandler* self, const VelaRtcAudioVolumeInfo* speakers, uint32_t speakerNumber) {
  /* Has to start as an empty string, since the loop finds its end with strlen. */
  char list[256] = "";
  uint32_t i;
  for (i = 0; i < speakerNumber; ++i) {
    size_t used = strlen(list);
    /* The first speaker has i equal to 0 and gets no separator. A list that reaches 255 characters
       is cut but stays terminated, so the remaining size does not fall below 1. */
    snprintf(list + used, sizeof list - used, "%s%s:%d:%d", i ? "|" : "", T(speakers[i].uid.text),
             speakers[i].volume, speakers[i].vad);
  }
  /* The count is logged as received and not derived from the list, so it stays right even when the
     list was cut. */
  Append(((VelaTestEventContext*)self)->log, "OnAudioVolumeIndication", "%s,%u", list, (unsigned)speakerNumber);
}
static void Ev_OnAudioDeviceStateChanged(VelaRtcEventHandler* self, const char* deviceId, int deviceType, int deviceState) {
  Append(((VelaTestEventContext*)self)->log, "OnAudioDeviceStateChanged", "%s,%d,%d", T(deviceId), deviceType, deviceState);
}
static void Ev_OnApiCalledExecuted(VelaRtcEventHandler* self, int error, const char* api, const char* result) {
  Append(((VelaTestEventContext*)self)->log, "OnApiCalledExecuted", "%d,%s,%s", error, T(api), T(result));
}
/* filePath is null in the failure case, which is logged as u,1,(null),0,0,false. */
static void Ev_OnSnapshotComplete(VelaRtcEventHandler* self, const char* userId, int videoTrack, const char* filePath, int width, int height, bool success) {
  Append(((VelaTestEventContext*)self)->log, "OnSnapshotComplete", "%s,%d,%s,%d,%d,%s", T(userId), videoTrack, T(filePath), width, height, B(success));
}
/* The tests reach this entry through CApiEventListenerExt. It sits in the same table as the
   others, so the cast to VelaTestEventContext holds here too. */
static void Ev_OnRemoteUserAudioSubscribeStateChanged(VelaRtcEventHandler* self, const char* uid, int state) {
  Append(((VelaTestEventContext*)self)->log, "OnRemoteUserAudioSubscribeStateChanged", "%s,%d", T(uid), state);
}
/* The RTM entries are called with another table type and so cast to VelaTestRtmContext. Casting to
   the event context would look for the log behind the wrong table and write in the wrong place. */
static void Rtm_OnRtmServerStateChanged(VelaRtmEventHandler* self, int state, int reason) {
  Append(((VelaTestRtmContext*)self)->log, "OnRtmServerStateChanged", "%d,%d", state, reason);
}
static void Rtm_OnJoinSessionResult(VelaRtmEventHandler* self, const char* sessionId, int result) {
  Append(((VelaTestRtmContext*)self)->log, "OnJoinSessionResult", "%s,%d", T(sessionId), result);
}
static void Rtm_OnLeaveSessionResult(VelaRtmEventHandler* self, const char* sessionId, int result) {
  Append(((VelaTestRtmContext*)self)->log, "OnLeaveSessionResult", "%s,%d", T(sessionId), result);
}
static void Rtm_OnCloseSessionResult(VelaRtmEventHandler* self, const char* sessionId, int result) {
  Append(((VelaTestRtmContext*)self)->log, "OnCloseSessionResult", "%s,%d", T(sessionId), result);
}
static void Rtm_OnRemovedFromSession(VelaRtmEventHandler* self, const char* sessionId, int reason) {
  Append(((VelaTestRtmContext*)self)->log, "OnRemovedFromSession", "%s,%d", T(sessionId), reason);
}
static void Rtm_OnSessionCreate(VelaRtmEventHandler* self, const char* sessionId) {
  Append(((VelaTestRtmContext*)self)->log, "OnSessionCreate", "%s", T(sessionId));
}
static void Rtm_OnSessionClose(VelaRtmEventHandler* self, const char* sessionId) {
  Append(((VelaTestRtmContext*)self)->log, "OnSessionClose", "%s", T(sessionId));
}
static void Rtm_OnSessionRemoteUserJoin(VelaRtmEventHandler* self, const char* sessionId, const char* uid) {
  Append(((VelaTestRtmContext*)self)->log, "OnSessionRemoteUserJoin", "%s,%s", T(sessionId), T(uid));
}
static void Rtm_OnSessionRemoteUserLeave(VelaRtmEventHandler* self, const char* sessionId, const char* uid) {
  Append(((VelaTestRtmContext*)self)->log, "OnSessionRemoteUserLeave", "%s,%s", T(sessionId), T(uid));
}
/* The payload is printed with %.*s, which reads at most length bytes, so it needs no terminator: 7
   bytes give payload,7. The precision must be an int, hence the cast. Null data is replaced by an
   empty text and not by (null), so an empty message is logged as ",0" after the broadcast flag. A
   zero byte within the payload ends the printed text early, while the logged length stays
   complete. */
static void Rtm_OnMessage(VelaRtmEventHandler* self, const char* sessionId, const char* fromUid, bool broadcast, const VelaRtmData* message) {
  Append(((VelaTestRtmContext*)self)->log, "OnMessage", "%s,%s,%s,%.*s,%llu", T(sessionId), T(fromUid), B(broadcast), (int)message->length, message->data ? (const char*)message->data : "", (unsigned long long)message->length);
}
static void Rtm_OnSessionPropertySettingResult(VelaRtmEventHandler* self, const char* sessionId, const char* key, int result) {
  Append(((VelaTestRtmContext*)self)->log, "OnSessionPropertySettingResult", "%s,%s,%d", T(sessionId), T(key), result);
}
/* key and value are plain pointers here, unlike the userId records of the statistics. Empty texts
   give s,0,, and nulls would give (null), so the test can check that empty strings do not turn
   into nulls. */
static void Rtm_OnSessionPropertyUpdate(VelaRtmEventHandler* self, const char* sessionId, const VelaRtmSessionPropertyData* property) {
  Append(((VelaTestRtmContext*)self)->log, "OnSessionPropertyUpdate", "%s,%d,%s,%s", T(sessionId), property->action, T(property->key), T(property->value));
}
/* Logs the call, then overwrites the first sample with the mark, so the test can see that C
   received the engine's buffer and not a copy. The write is skipped for a null buffer or when
   samples is not above 0, as there would be no first sample. The buffer is treated as 16-bit
   samples. */
static void Audio_OnPlaybackAudioFrame(VelaRtcAudioFrameObserver* self, VelaRtcAudioFrame* frame) {
  VelaTestAudioContext* context = (VelaTestAudioContext*)self;
  Append(context->log, "OnPlaybackAudioFrame", "samples=%d", frame->samples);
  if (frame->buffer != NULL && frame->samples > 0) ((int16_t*)frame->buffer)[0] = context->mark;
}
/* The remaining audio entries repeat the playback steps under their own names, because an entry is
   not told which slot it was called from. A change to the way the mark is written has to be made
   in all five. */
static void Audio_OnCapturedAudioFrame(VelaRtcAudioFrameObserver* self, VelaRtcAudioFrame* frame) {
  VelaTestAudioContext* context = (VelaTestAudioContext*)self;
  Append(context->log, "OnCapturedAudioFrame", "samples=%d", frame->samples);
  if (frame->buffer != NULL && frame->samples > 0) ((int16_t*)frame->buffer)[0] = context->mark;
}
static void Audio_OnProcessCapturedAudioFrame(VelaRtcAudioFrameObserver* self, VelaRtcAudioFrame* frame) {
  VelaTestAudioContext* context = (VelaTestAudioContext*)self;
  Append(context->log, "OnProcessCapturedAudioFrame", "samples=%d", frame->samples);
  if (frame->buffer != NULL && frame->samples > 0) ((int16_t*)frame->buffer)[0] = context->mark;
}
static void Audio_OnPublishAudioFrame(VelaRtcAudioFrameObserver* self, VelaRtcAudioFrame* frame) {
  VelaTestAudioContext* context = (VelaTestAudioContext*)self;
  Append(context->log, "OnPublishAudioFrame", "samples=%d", frame->samples);
  if (frame->buffer != NULL && frame->samples > 0) ((int16_t*)frame->buffer)[0] = context->mark;
}
/* The one audio entry that carries a user id, logged ahead of the sample count: peer,samples=4. */
static void Audio_OnRemoteUserAudioFrame(VelaRtcAudioFrameObserver* self, const char* uid, VelaRtcAudioFrame* frame) {
  VelaTestAudioContext* context = (VelaTestAudioContext*)self;
  Append(context->log, "OnRemoteUserAudioFrame", "%s,samples=%d", T(uid), frame->samples);
  if (frame->buffer != NULL && frame->samples > 0) ((int16_t*)frame->buffer)[0] = context->mark;
}

/* The video functions receive no self pointer and so have no context to log to. A fixed result,
   different from the 0 that the tests expect without an entry, shows that the call arrived. */
static int Video_GetVideoFormatPreference(void) { return 4; }
static bool Video_OnCaptureVideoFrame(VelaRtcVideoFrame* frame) {
  frame->rotation = 90; /* reaches the engine's own frame */
  /* The answer depends on the frame, so a test can get true with 640 and false with another width.
     The rotation is changed in both cases. */
  return frame->width == 640;
}

/* Puts a context into its starting state: empty log, every assigned entry recording. Tests that
   need a missing entry set it to null afterwards, and calling this again restores it. */
void VelaTestInitEventContext(VelaTestEventContext* context) {
  /* Has to come first, as it wipes the table along with the log. An entry that is not assigned
     below stays null, and its callback leaves no record. */
  memset(context, 0, sizeof *context);
  context->table.OnJoinChannelResult = Ev_OnJoinChannelResult;
  context->table.OnLeaveChannelResult = Ev_OnLeaveChannelResult;
  context->table.OnRemoteUserOnLineNotify = Ev_OnRemoteUserOnLineNotify;
  context->table.OnRemoteUserOffLineNotify = Ev_OnRemoteUserOffLineNotify;
  context->table.OnBye = Ev_OnBye;
  context->table.OnConnectionStatusChanged = Ev_OnConnectionStatusChanged;
  context->table.OnNetworkQualityChanged = Ev_OnNetworkQualityChanged;
  context->table.OnStatisticsLog = Ev_OnStatisticsLog;
  context->table.OnOccurWarning = Ev_OnOccurWarning;
  context->table.OnOccurError = Ev_OnOccurError;
  context->table.OnStatisticsLevelLog = Ev_OnStatisticsLevelLog;
  context->table.OnQualityReport = Ev_OnQualityReport;
  context->table.OnLocalAudioStats = Ev_OnLocalAudioStats;
  context->table.OnLocalVideoStats = Ev_OnLocalVideoStats;
  context->table.OnRemoteAudioStats = Ev_OnRemoteAudioStats;
  context->table.OnRemoteVideoStats = Ev_OnRemoteVideoStats;
  context->table.OnStats = Ev_OnStats;
  context->table.OnAudioPublishStateChanged = Ev_OnAudioPublishStateChanged;
  context->table.OnVideoPublishStateChanged = Ev_OnVideoPublishStateChanged;
  context->table.OnScreenSharePublishStateChanged = Ev_OnScreenSharePublishStateChanged;
  context->table.OnRemoteTrackAvailableNotify = Ev_OnRemoteTrackAvailableNotify;
  context->table.OnUserAudioMuted = Ev_OnUserAudioMuted;
  context->table.OnUserVideoMuted = Ev_OnUserVideoMuted;
  context->table.OnFirstRemoteVideoFrameDrawn = Ev_OnFirstRemoteVideoFrameDrawn;
  context->table.OnFirstLocalVideoFrameDrawn = Ev_OnFirstLocalVideoFrameDrawn;
  context->table.OnFirstVideoPacketSend = Ev_OnFirstVideoPacketSend;
  context->table.OnFirstVideoPacketReceived = Ev_OnFirstVideoPacketReceived;
  context->table.OnFirstVideoFrameReceived = Ev_OnFirstVideoFrameReceived;
  context->table.OnFirstAudioPacketSend = Ev_OnFirstAudioPacketSend;
  context->table.OnFirstAudioPacketReceived = Ev_OnFirstAudioPacketReceived;
  context->table.OnAudioSubscribeStateChanged = Ev_OnAudioSubscribeStateChanged;
  context->table.OnVideoSubscribeStateChanged = Ev_OnVideoSubscribeStateChanged;
  context->table.OnScreenShareSubscribeStateChanged = Ev_OnScreenShareSubscribeStateChanged;
  context->table.OnSubscribeStreamTypeChanged = Ev_OnSubscribeStreamTypeChanged;
  context->table.OnRecordingDeviceAudioLevel = Ev_OnRecordingDeviceAudioLevel;
  context->table.OnPlayoutDeviceAudioLevel = Ev_OnPlayoutDeviceAudioLevel;
  context->table.OnAudioVolumeIndication = Ev_OnAudioVolumeIndication;
  context->table.OnAudioDeviceStateChanged = Ev_OnAudioDeviceStateChanged;
  context->table.OnApiCalledExecuted = Ev_OnApiCalledExecuted;
  context->table.OnSnapshotComplete = Ev_OnSnapshotComplete;
  context->table.OnRemoteUserAudioSubscribeStateChanged = Ev_OnRemoteUserAudioSubscribeStateChanged;
}

/* The RTM counterpart of VelaTestInitEventContext, with the same order: zero the whole context,
   then set the entries. The RTM test calls it once per case to start from an empty log. */
void VelaTestInitRtmContext(VelaTestRtmContext* context) {
  memset(context, 0, sizeof *context);
  context->table.OnRtmServerStateChanged = Rtm_OnRtmServerStateChanged;
  context->table.OnJoinSessionResult = Rtm_OnJoinSessionResult;
  context->table.OnLeaveSessionResult = Rtm_OnLeaveSessionResult;
  context->table.OnCloseSessionResult = Rtm_OnCloseSessionResult;
  context->table.OnRemovedFromSession = Rtm_OnRemovedFromSession;
  context->table.OnSessionCreate = Rtm_OnSessionCreate;
  context->table.OnSessionClose = Rtm_OnSessionClose;
  context->table.OnSessionRemoteUserJoin = Rtm_OnSessionRemoteUserJoin;
  context->table.OnSessionRemoteUserLeave = Rtm_OnSessionRemoteUserLeave;
  context->table.OnMessage = Rtm_OnMessage;
  context->table.OnSessionPropertySettingResult = Rtm_OnSessionPropertySettingResult;
  context->table.OnSessionPropertyUpdate = Rtm_OnSessionPropertyUpdate;
}

/* mark is the value that the audio entries write into the first sample. The caller should pick one
   that differs from the buffer's initial content, or the write cannot be seen. */
void VelaTestInitAudioContext(VelaTestAudioContext* context, int16_t mark) {
  memset(context, 0, sizeof *context);
  context->table.OnPlaybackAudioFrame = Audio_OnPlaybackAudioFrame;
  context->table.OnCapturedAudioFrame = Audio_OnCapturedAudioFrame;
  context->table.OnProcessCapturedAudioFrame = Audio_OnProcessCapturedAudioFrame;
  context->table.OnPublishAudioFrame = Audio_OnPublishAudioFrame;
  context->table.OnRemoteUserAudioFrame = Audio_OnRemoteUserAudioFrame;
  /* Stored after the memset, which would otherwise reset it to 0. */
  context->mark = mark;
}

/* There is no context and no memset here: the test passes an uninitialized table, and both of its
   entries are assigned. An entry added to the table type has to be set here as well, or it would
   hold an indeterminate pointer. */
void VelaTestInitVideoObserver(VelaRtcVideoFrameObserver* observer) {
  observer->GetVideoFormatPreference = Video_GetVideoFormatPreference;
  observer->OnCaptureVideoFrame = Video_OnCaptureVideoFrame;
}

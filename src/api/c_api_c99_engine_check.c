/* A C99 application of the flat C API over a test engine: handles, records
 * passed by value, callback tables, arrays and their freeing, messaging. */
#include <stdio.h>
#include <string.h>

#include "src/api/c_api_c99_test_engine.h"
#include "vela/vela_rtc_c.h"

/* Runs the C API from plain C, from creation to destruction of one handle, over the engine that
   VelaTest_InstallEngineCore puts behind VelaRtc_Create; the install call has to come first. Calls
   go down through the handle and are checked by their results and by what the VelaTest_ functions
   report; events come back up through VelaTest_FireJoinResult into a Context. A failed EXPECT adds
   to the failure count and the run goes on, so one run can report several failures before it exits
   with 1. */
static int failures = 0;

#define EXPECT(condition)                                                  \
  do {                                                                     \
    if (!(condition)) {                                                    \
      fprintf(stderr, "FAIL %s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                          \
    }                                                                      \
  } while (0)

/* The table first, so a callback reaches its context from `self`. */
typedef struct Context {
  VelaRtcEventHandler handler;
  int joins;
  int last_result;
  char last_channel[32];
} Context;

static void OnJoin(VelaRtcEventHandler* self, int result, const char* channel, const char* userId, int elapsed) {
  Context* context = (Context*)self;
  (void)userId;
  (void)elapsed;
  ++context->joins;
  context->last_result = result;
  /* Copies at most 31 characters and a terminator, so a longer name is cut; a null channel is
     stored as empty text. */
  snprintf(context->last_channel, sizeof(context->last_channel), "%s", channel ? channel : "");
}

int main(void) {
  VelaRtcHandle* handle;
  Context first, second;
  VelaRtcAuthInfo auth = {"room-7", "u-0", "app", "secret", NULL};
  VelaRtcVideoEncoderConfiguration encoder = {640, 360, 15, 0};
  VelaRtcDeviceInfo* devices = NULL;
  VelaRtcUserInfo* users = NULL;
  VelaRtcUserInfo* one = NULL;
  int count = -1;

  VelaTest_InstallEngineCore();
  handle = VelaRtc_Create("{\"a\":1}");
  /* Stops here instead of counting a failure, since the checks below all depend on a working
     handle. */
  if (handle == NULL) {
    fprintf(stderr, "FAIL: no handle\n");
    return 1;
  }

  /* Zeroing leaves the callback slots that are not assigned below as null. */
  memset(&first, 0, sizeof(first));
  memset(&second, 0, sizeof(second));
  first.handler.OnJoinChannelResult = OnJoin;
  second.handler.OnJoinChannelResult = OnJoin;
  VelaRtc_SetEventHandler(handle, &first.handler);
  VelaTest_FireJoinResult(0, "room-7");
  EXPECT(first.joins == 1 && strcmp(first.last_channel, "room-7") == 0);
  VelaRtc_SetEventHandler(handle, &second.handler);
  VelaTest_FireJoinResult(-5, "room-8");
  /* The replaced table must hear nothing more, so its count stays at 1. */
  EXPECT(first.joins == 1);
  EXPECT(second.joins == 1 && second.last_result == -5);

  EXPECT(VelaRtc_JoinChannel(handle, auth, "Bob") == 0);
  EXPECT(strcmp(VelaTest_LastJoinChannel(), "room-7") == 0);
  EXPECT(strcmp(VelaTest_LastJoinUserName(), "Bob") == 0);
  VelaRtc_SetVideoEncoderConfiguration(handle, encoder);
  /* The C record has no value for this field. The recorder starts at 0, so -1 shows both that the
     call arrived and that the API filled the field in. */
  EXPECT(VelaTest_LastEncoderDegradation() == -1);
  EXPECT(VelaRtc_EnableVideoFrameObserver(handle, true, 3) == -1);
  EXPECT(VelaRtc_SnapshotVideo(handle, "u-1", 1, NULL) == -1);

  VelaRtc_GetRecordingDeviceList(handle, &devices, &count);
  EXPECT(count == 2 && devices != NULL);
  if (devices != NULL && count == 2) {
    EXPECT(strcmp(devices[0].deviceName, "Built-in Mic") == 0);
    EXPECT(strcmp(devices[1].deviceId, "hw:1,0") == 0);
  }
  VelaRtc_DeviceInfo_Free(&devices, count);
  EXPECT(devices == NULL);

  VelaRtc_GetOnlineRemoteUsers(handle, &users, &count);
  EXPECT(count == 1 && users != NULL);
  if (users != NULL) {
    EXPECT(strcmp(users[0].userId, "u-1") == 0);
    EXPECT(strcmp(users[0].displayName, "Ann") == 0);
    EXPECT(users[0].isOnline && !users[0].hasAudio);
    EXPECT(strcmp(users[0].preferCameraType, "HD") == 0);
    /* The test engine sets no such key; the field must still be empty text, as strcmp cannot take
       null. */
    EXPECT(strcmp(users[0].subScribedCameraType, "") == 0);
  }
  VelaRtc_UserInfo_Free(&users, count);
  EXPECT(users == NULL);
  EXPECT(VelaRtc_GetUserInfo(handle, "nobody", &one) == -1 && one == NULL);
  EXPECT(VelaRtc_GetUserInfo(handle, "u-1", &one) == 0 && one != NULL);
  VelaRtc_UserInfo_Free(&one, 1);

  /* Messaging is refused until VelaRtc_GetRtmClient has been called on the handle; the same call
     succeeds two lines below. */
  EXPECT(VelaRtm_JoinSession(handle, "s-1") == -1);
  EXPECT(VelaRtc_GetRtmClient(handle) == handle);
  EXPECT(VelaRtm_JoinSession(handle, "s-1") == 0);
  EXPECT(VelaRtm_SendData(handle, "s-1", "u-1", NULL) == -1);

  VelaRtc_Destroy(handle);
  VelaTest_FireJoinResult(0, "after");  /* the listener was unregistered */
  EXPECT(second.joins == 1);

  if (failures == 0) printf("C API over a test engine: ok\n");
  return failures == 0 ? 0 : 1;
}

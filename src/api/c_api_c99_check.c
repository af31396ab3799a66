/* A C99 application of the flat C API linked to libVelaRTC.so: null handles,
 * creation, freeing and the global functions, through exported symbols. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vela/vela_rtc_c.h"

static int failures = 0;

#define EXPECT(condition)                                                  \
  do {                                                                     \
    if (!(condition)) {                                                    \
      fprintf(stderr, "FAIL %s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                          \
    }                                                                      \
  } while (0)

int main(void) {
  VelaRtcHandle* handle;
  VelaRtcDeviceInfo* devices = (VelaRtcDeviceInfo*)malloc(sizeof(VelaRtcDeviceInfo));
  VelaRtcDeviceInfo* kept = devices;
  VelaRtcUserInfo* users = NULL;
  VelaRtcAuthInfo auth = {"room", "u", "app", "token", NULL};
  VelaRtmData data = {NULL, 0};
  int count = 5;

  /* Creation: NULL when no engine can be made; a made engine goes again. */
  handle = VelaRtc_Create(NULL);
  if (handle != NULL) VelaRtc_Destroy(handle);

  /* A NULL handle gives every function its null result. */
  EXPECT(VelaRtc_JoinChannel(NULL, auth, "n") == -1);
  EXPECT(VelaRtc_LeaveChannel(NULL) == -1);
  EXPECT(VelaRtc_GetCurrentConnectionStatus(NULL) == 0);
  EXPECT(!VelaRtc_IsInCall(NULL));
  EXPECT(VelaRtc_GetCurrentScreenShareSourceId(NULL) == 0);
  EXPECT(VelaRtc_GetRecordingDeviceVolume(NULL) == -1);
  EXPECT(VelaRtc_GetPlayoutDeviceVolume(NULL) == -1);
  EXPECT(strcmp(VelaRtc_GetCurrentCameraID(NULL), "") == 0);
  EXPECT(strcmp(VelaRtc_GetCurrentPlayoutDeviceId(NULL), "") == 0);
  EXPECT(VelaRtc_GetRtmClient(NULL) == NULL);
  EXPECT(VelaRtm_BroadcastData(NULL, "s", &data) == -1);
  VelaRtc_GetCameraList(NULL, &devices, &count);
  EXPECT(devices == kept && count == 5);
  VelaRtc_GetOnlineRemoteUsers(NULL, &users, &count);
  EXPECT(users == NULL && count == 5);
  VelaRtc_SetEventHandler(NULL, NULL);
  VelaRtc_Destroy(NULL);

  /* Freeing: the caller's pointer becomes NULL; NULL arguments are harmless. */
  devices->deviceName = NULL;
  devices->deviceId = NULL;
  VelaRtc_DeviceInfo_Free(&devices, 1);
  EXPECT(devices == NULL);
  VelaRtc_DeviceInfo_Free(&devices, 1);
  VelaRtc_DeviceInfo_Free(NULL, 0);
  VelaRtc_UserInfo_Free(&users, 0);
  VelaRtc_UserInfo_Free(NULL, 0);

  /* Global functions. */
  EXPECT(strcmp(VelaRtc_GetSDKVersion(), "3.9.0") == 0);
  EXPECT(VelaRtc_SetLogDirPath(NULL) == 16974086);
  VelaRtc_SetLogLevel(6);
  EXPECT(VelaRtc_SetLogDirPath("/tmp") == -1);
  VelaRtc_SetLogLevel(3);

  if (failures == 0) printf("C API through the shared library: ok\n");
  return failures == 0 ? 0 : 1;
}

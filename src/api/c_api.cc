// The flat C API: VelaRtc_* and VelaRtm_* over one handle per engine. Each
// function checks its handle (and the engine or messaging client in it)
// first, converts its C arguments to the C++ forms, makes one call on the
// engine wrapper, its audio device or camera manager or its messaging client,
// and converts the result back. No C++ exception leaves a function: it
// returns its null result instead. The layer logs nothing and takes no lock.
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <utility>

#include "include/vela/rtc_engine.h"
#include "include/vela/vela_rtc_c.h"
#include "src/dispatcher/c_event_handler.h"
#include "src/api/engine_wrapper.h"

using vela::rtc::CApiAudioFrameObserver;
using vela::rtc::CApiEventListener;
using vela::rtc::CApiEventListenerExt;
using vela::rtc::CApiRtmEventListener;
using vela::rtc::CApiVideoFrameObserver;
using vela::rtc::Dictionary;
using vela::rtc::RtcEngine;
using vela::rtc::RtcEngineWrapper;
using vela::rtc::RtmClient;
using vela::rtc::String;
using vela::rtc::StringArray;

struct VelaRtcHandle {
  RtcEngine* engine = nullptr;  // the engine wrapper; released with RtcEngine::Destroy
  CApiEventListener* event_adapter = nullptr;
  CApiEventListenerExt* extension_adapter = nullptr;
  CApiAudioFrameObserver* audio_observer_adapter = nullptr;
  CApiVideoFrameObserver* video_observer_adapter = nullptr;
  RtmClient* rtm_client = nullptr;  // the engine's; not owned
  CApiRtmEventListener* rtm_adapter = nullptr;
  // Texts of the current-device and current-camera getters, valid until the
  // same getter runs again or the handle is destroyed.
  std::string recording_device_id;
  std::string playout_device_id;
  std::string camera_name;
  std::string camera_id;
};

namespace {

const char kEmptyText[] = "";

template <typename R, typename F>
R Guard(R fallback, F&& call) noexcept {
  try {
    return call();
  } catch (...) {
    return fallback;
  }
}

template <typename F>
void GuardVoid(F&& call) noexcept {
  try {
    call();
  } catch (...) {
  }
}

bool HasEngine(const VelaRtcHandle* handle) { return handle != nullptr && handle->engine != nullptr; }
bool HasRtmClient(const VelaRtcHandle* handle) { return handle != nullptr && handle->rtm_client != nullptr; }

RtcEngineWrapper* Wrapper(VelaRtcHandle* handle) { return static_cast<RtcEngineWrapper*>(handle->engine); }

// A heap copy that the application frees with free().
char* Duplicate(const char* text) {
  char* copy = strdup(text != nullptr ? text : "");
  if (copy == nullptr) throw std::bad_alloc();
  return copy;
}

vela::rtc::RtcEngineVideoCanvas ToCanvas(const VelaRtcVideoCanvas& in) {
  vela::rtc::RtcEngineVideoCanvas out;
  out.displayView = in.displayView;
  out.backgroundColor = in.backgroundColor;
  out.renderMode = static_cast<vela::rtc::RtcEngineRenderMode>(in.renderMode);
  out.mirrorMode = static_cast<vela::rtc::RtcEngineVideoMirrorMode>(in.mirrorMode);
  out.scaleMode = static_cast<vela::rtc::RtcEngineVideoScaleMode>(in.scaleMode);
  out.rotation = static_cast<vela::rtc::RtcEngineVideoRotation>(in.rotation);
  out.renderId = in.renderId;
  out.width = in.width;
  out.height = in.height;
  out.enableGL = in.enableGL;
  out.toBeRemoved = in.toBeRemoved;
  out.visible = true;
  out.zOrder = 0;
  return out;
}

vela::rtc::RtcEngineScreenShareConfig ToShareConfig(const VelaRtcScreenShareConfig& in) {
  vela::rtc::RtcEngineScreenShareConfig out;
  out.isShareByRegion = in.isShareByRegion;
  out.shareRegion = {in.x, in.y, in.width, in.height};
  return out;
}

vela::rtc::RtcEngineAudioFrame ToAudioFrame(const VelaRtcAudioFrame& in) {
  vela::rtc::RtcEngineAudioFrame out;
  out.type = static_cast<vela::rtc::RtcEngineAudioFrameType>(in.type);
  out.bytesPerSample = in.bytesPerSample;
  out.samplesPerSec = in.samplesPerSec;
  out.channels = in.channels;
  out.samples = in.samples;
  out.buffer = in.buffer;
  out.timestamp = in.timestamp;
  return out;
}

vela::rtc::RtcEngineVideoFrame ToVideoFrame(const VelaRtcVideoFrame& in) {
  vela::rtc::RtcEngineVideoFrame out;
  out.frameType = static_cast<vela::rtc::RtcEngineVideoFrameType>(in.frameType);
  out.pixelFormat = static_cast<vela::rtc::RtcEngineVideoPixelFormat>(in.pixelFormat);
  out.timestamp = in.timestamp;
  out.width = in.width;
  out.height = in.height;
  out.rotation = in.rotation;
  out.mirror = in.mirror;
  out.count = in.count;
  for (int i = 0; i < 3; ++i) {
    out.offset[i] = in.offset[i];
    out.stride[i] = in.stride[i];
  }
  out.data = in.data;
  out.dataSize = in.dataSize;
  out.textureId = in.textureId;
  return out;
}

void FreeDeviceArray(VelaRtcDeviceInfo* devices, int count) {
  for (int i = 0; i < count; ++i) {
    free(devices[i].deviceName);
    free(devices[i].deviceId);
  }
  free(devices);
}

void FreeUserArray(VelaRtcUserInfo* users, int count) {
  for (int i = 0; i < count; ++i) {
    free(users[i].userId);
    free(users[i].displayName);
    free(users[i].preferCameraType);
    free(users[i].subScribedCameraType);
  }
  free(users);
}

// Copies the entries of a device, camera or screen-source list into a C array
// and ends the list. Nothing is written for a null list.
template <typename List>
void ConvertList(List* list, VelaRtcDeviceInfo** out, int* count) {
  if (list == nullptr) return;
  struct Ender {
    List* list;
    ~Ender() { list->Release(); }
  } ender{list};
  int n = list->GetCount();
  VelaRtcDeviceInfo* array = nullptr;
  if (n > 0) {
    array = static_cast<VelaRtcDeviceInfo*>(calloc(static_cast<size_t>(n), sizeof(VelaRtcDeviceInfo)));
    if (array == nullptr) throw std::bad_alloc();
    try {
      for (int i = 0; i < n; ++i) {
        vela::rtc::RtcEngineDeviceInfo info = list->GetDeviceInfo(i);
        array[i].deviceName = Duplicate(info.deviceName.c_str());
        array[i].deviceId = Duplicate(info.deviceId.c_str());
      }
    } catch (...) {
      FreeDeviceArray(array, n);
      throw;
    }
  } else {
    n = 0;
  }
  if (out != nullptr) {
    *out = array;
  } else {
    FreeDeviceArray(array, n);
  }
  if (count != nullptr) *count = n;
}

// Fills `record` from the engine's user dictionary; the record is left
// unchanged unless the engine answers 0.
int FillUserRecord(RtcEngine* engine, const char* uid, VelaRtcUserInfo* record) {
  Dictionary info;
  int result = engine->GetUserInfo(uid, info);
  if (result != 0) return result;
  VelaRtcUserInfo filled = {};
  try {
    auto text = [&](const char* key) { return Duplicate(info.getStringValue(key).c_str()); };
    auto flag = [&](const char* key) { return strcmp(info.getStringValue(key).c_str(), "true") == 0; };
    filled.userId = Duplicate(uid);
    filled.displayName = text("displayName");
    filled.isOnline = flag("isOnline");
    filled.hasAudio = flag("hasAudio");
    filled.hasCamera = flag("hasCamera");
    filled.hasScreenSharing = flag("hasScreenSharing");
    filled.requestAudio = flag("requestAudio");
    filled.requestCamera = flag("requestCamera");
    filled.requestScreenSharing = flag("requestScreenSharing");
    filled.preferCameraType = text("preferCameraType");
    filled.subScribedAudio = flag("subScribedAudio");
    filled.subScribedCameraType = text("subScribedCameraType");
    filled.subScribedScreenSharing = flag("subScribedScreenSharing");
  } catch (...) {
    free(filled.userId);
    free(filled.displayName);
    free(filled.preferCameraType);
    free(filled.subScribedCameraType);
    throw;
  }
  *record = filled;
  return 0;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Global functions.

int VelaRtc_SetLogDirPath(const char* path) {
  return Guard(-1, [&] { return RtcEngine::SetLogDirPath(path); });
}

void VelaRtc_SetLogLevel(int level) {
  GuardVoid([&] { RtcEngine::SetLogLevel(static_cast<vela::rtc::RtcEngineLogLevel>(level)); });
}

// ---------------------------------------------------------------------------
// Lifecycle and registration.

VelaRtcHandle* VelaRtc_Create(const char* extras) {
  return Guard<VelaRtcHandle*>(nullptr, [&]() -> VelaRtcHandle* {
    RtcEngine* engine = RtcEngine::Create(extras);
    if (engine == nullptr) return nullptr;  // refused: the caller checks for null
    VelaRtcHandle* handle = new (std::nothrow) VelaRtcHandle();
    if (handle == nullptr) {
      RtcEngine::Destroy(engine);
      return nullptr;
    }
    handle->engine = engine;
    return handle;
  });
}

void VelaRtc_Destroy(VelaRtcHandle* handle) {
  if (handle == nullptr) return;
  // Each step on its own: a failing unregistration never keeps the engine.
  if (handle->rtm_client != nullptr) {
    GuardVoid([&] { handle->rtm_client->SetListener(nullptr); });
    handle->rtm_client = nullptr;
  }
  if (handle->engine != nullptr) {
    GuardVoid([&] { Wrapper(handle)->SetEngineEventListenerExt(nullptr); });
    GuardVoid([&] { handle->engine->SetEngineEventListener(nullptr); });
    GuardVoid([&] { RtcEngine::Destroy(handle->engine); });
    handle->engine = nullptr;
  }
  delete handle->event_adapter;
  handle->event_adapter = nullptr;
  delete handle->extension_adapter;
  handle->extension_adapter = nullptr;
  delete handle->rtm_adapter;
  handle->rtm_adapter = nullptr;
  delete handle->video_observer_adapter;
  delete handle->audio_observer_adapter;
  delete handle;
}

void VelaRtc_SetEventHandler(VelaRtcHandle* handle, VelaRtcEventHandler* handler) {
  if (handle == nullptr) return;
  GuardVoid([&] {
    if (handler == nullptr) {
      if (handle->engine != nullptr) {
        Wrapper(handle)->SetEngineEventListenerExt(nullptr);
        handle->engine->SetEngineEventListener(nullptr);
      }
      return;
    }
    CApiEventListener* old_event = handle->event_adapter;
    CApiEventListenerExt* old_extension = handle->extension_adapter;
    auto event = std::make_unique<CApiEventListener>(handler);
    auto extension = std::make_unique<CApiEventListenerExt>(handler);
    handle->event_adapter = event.release();
    handle->extension_adapter = extension.release();
    if (handle->engine != nullptr) {
      Wrapper(handle)->SetEngineEventListenerExt(handle->extension_adapter);
      handle->engine->SetEngineEventListener(handle->event_adapter);
    }
    // Both registrations are complete: no callback runs in the old ones.
    delete old_extension;
    delete old_event;
  });
}

int VelaRtc_RegisterVideoFrameObserver(VelaRtcHandle* handle, VelaRtcVideoFrameObserver* observer) {
  if (!HasEngine(handle)) return -1;
  return Guard(-1, [&] {
    CApiVideoFrameObserver* old = std::exchange(handle->video_observer_adapter, nullptr);
    if (observer != nullptr) handle->video_observer_adapter = new CApiVideoFrameObserver(observer);
    int result = handle->engine->RegisterVideoFrameObserver(handle->video_observer_adapter);
    delete old;
    return result;
  });
}

int VelaRtc_RegisterAudioFrameObserver(VelaRtcHandle* handle, VelaRtcAudioFrameObserver* observer) {
  if (!HasEngine(handle)) return -1;
  return Guard(-1, [&] {
    CApiAudioFrameObserver* old = std::exchange(handle->audio_observer_adapter, nullptr);
    if (observer != nullptr) handle->audio_observer_adapter = new CApiAudioFrameObserver(observer);
    int result = handle->engine->RegisterAudioFrameObserver(handle->audio_observer_adapter);
    delete old;
    return result;
  });
}

VelaRtcHandle* VelaRtc_GetRtmClient(VelaRtcHandle* handle) {
  if (HasEngine(handle)) {
    GuardVoid([&] { handle->rtm_client = handle->engine->GetRtmClient(); });
  }
  return handle;
}

void VelaRtm_SetListener(VelaRtcHandle* handle, VelaRtmEventHandler* handler) {
  if (!HasRtmClient(handle)) return;
  GuardVoid([&] {
    if (handler == nullptr) {
      handle->rtm_client->SetListener(nullptr);
      return;
    }
    CApiRtmEventListener* old = handle->rtm_adapter;
    handle->rtm_adapter = new CApiRtmEventListener(handler);
    handle->rtm_client->SetListener(handle->rtm_adapter);
    delete old;
  });
}

// ---------------------------------------------------------------------------
// Engine operations.

#define ENGINE_CALL(fallback, expression)                          \
  do {                                                             \
    if (!HasEngine(handle)) return fallback;                       \
    RtcEngine* engine = handle->engine;                            \
    return Guard(fallback, [&] { return engine->expression; });   \
  } while (0)

int VelaRtc_JoinChannel(VelaRtcHandle* handle, VelaRtcAuthInfo authInfo, const char* userName) {
  if (!HasEngine(handle)) return -1;
  return Guard(-1, [&] {
    vela::rtc::RtcEngineAuthInfo info;
    info.channelId = authInfo.channelId;
    info.userId = authInfo.userId;
    info.appId = authInfo.appId;
    info.token = authInfo.token;
    info.gslbServer = authInfo.gslbServer;
    return handle->engine->JoinChannel(info, userName);
  });
}

int VelaRtc_LeaveChannel(VelaRtcHandle* handle) { ENGINE_CALL(-1, LeaveChannel()); }

int VelaRtc_GetCurrentConnectionStatus(VelaRtcHandle* handle) {
  if (!HasEngine(handle)) return 0;
  return Guard(0, [&] { return static_cast<int>(handle->engine->GetCurrentConnectionStatus()); });
}

bool VelaRtc_IsUserOnline(VelaRtcHandle* handle, const char* uid) { ENGINE_CALL(false, IsUserOnline(uid)); }
bool VelaRtc_IsInCall(VelaRtcHandle* handle) { ENGINE_CALL(false, IsInCall()); }
int VelaRtc_PublishLocalVideoStream(VelaRtcHandle* handle, bool enable) {
  ENGINE_CALL(-1, PublishLocalVideoStream(enable));
}
int VelaRtc_PublishLocalAudioStream(VelaRtcHandle* handle, bool enable) {
  ENGINE_CALL(-1, PublishLocalAudioStream(enable));
}
bool VelaRtc_IsLocalVideoStreamPublished(VelaRtcHandle* handle) { ENGINE_CALL(false, IsLocalVideoStreamPublished()); }
bool VelaRtc_IsScreenSharePublished(VelaRtcHandle* handle) { ENGINE_CALL(false, IsScreenSharePublished()); }
bool VelaRtc_IsLocalAudioStreamPublished(VelaRtcHandle* handle) { ENGINE_CALL(false, IsLocalAudioStreamPublished()); }
int VelaRtc_MuteLocalVideo(VelaRtcHandle* handle, bool mute, int track) {
  ENGINE_CALL(-1, MuteLocalVideo(mute, static_cast<vela::rtc::RtcEngineVideoTrack>(track)));
}
int VelaRtc_MuteLocalAudio(VelaRtcHandle* handle, bool mute) { ENGINE_CALL(-1, MuteLocalAudio(mute)); }
int VelaRtc_StartScreenShareByDesktopId(VelaRtcHandle* handle, const char* desktopId, VelaRtcScreenShareConfig config) {
  ENGINE_CALL(-1, StartScreenShareByDesktopId(desktopId, ToShareConfig(config)));
}
int VelaRtc_StartScreenShareByWindowId(VelaRtcHandle* handle, const char* windowId, VelaRtcScreenShareConfig config) {
  ENGINE_CALL(-1, StartScreenShareByWindowId(windowId, ToShareConfig(config)));
}
int VelaRtc_UpdateScreenShareConfig(VelaRtcHandle* handle, VelaRtcScreenShareConfig config) {
  ENGINE_CALL(-1, UpdateScreenShareConfig(ToShareConfig(config)));
}
int VelaRtc_StopScreenShare(VelaRtcHandle* handle) { ENGINE_CALL(-1, StopScreenShare()); }

void VelaRtc_GetScreenShareSourceInfo(VelaRtcHandle* handle, int sourceType, VelaRtcDeviceInfo** sources,
                                      int* count) {
  if (!HasEngine(handle) || sources == nullptr || count == nullptr) return;
  GuardVoid([&] { ConvertList(handle->engine->GetScreenShareSourceInfo(sourceType), sources, count); });
}

int VelaRtc_GetCurrentScreenShareSourceId(VelaRtcHandle* handle) { ENGINE_CALL(0, GetCurrentScreenShareSourceId()); }
int VelaRtc_GetCurrentScreenShareSourceType(VelaRtcHandle* handle) {
  ENGINE_CALL(0, GetCurrentScreenShareSourceType());
}
int VelaRtc_SubscribeAllRemoteAudioStreams(VelaRtcHandle* handle, bool sub) {
  ENGINE_CALL(-1, SubscribeAllRemoteAudioStreams(sub));
}
int VelaRtc_SubscribeAllRemoteVideoStreams(VelaRtcHandle* handle, bool sub) {
  ENGINE_CALL(-1, SubscribeAllRemoteVideoStreams(sub));
}
int VelaRtc_SubscribeRemoteVideoStream(VelaRtcHandle* handle, const char* uid, int track, bool sub) {
  ENGINE_CALL(-1, SubscribeRemoteVideoStream(uid, static_cast<vela::rtc::RtcEngineVideoTrack>(track), sub));
}
int VelaRtc_SetRemoteVideoStreamType(VelaRtcHandle* handle, const char* uid, int streamType) {
  ENGINE_CALL(-1, SetRemoteVideoStreamType(uid, static_cast<vela::rtc::RtcEngineVideoStreamType>(streamType)));
}
int VelaRtc_SetRemoteDefaultVideoStreamType(VelaRtcHandle* handle, int streamType) {
  ENGINE_CALL(-1, SetRemoteDefaultVideoStreamType(static_cast<vela::rtc::RtcEngineVideoStreamType>(streamType)));
}
int VelaRtc_EnableLocalVideo(VelaRtcHandle* handle, bool enabled) { ENGINE_CALL(-1, EnableLocalVideo(enabled)); }

void VelaRtc_SetVideoEncoderConfiguration(VelaRtcHandle* handle, VelaRtcVideoEncoderConfiguration config) {
  if (!HasEngine(handle)) return;
  GuardVoid([&] {
    vela::rtc::RtcEngineVideoEncoderConfiguration out;
    out.dimensions = {config.width, config.height};
    out.frameRate = config.frameRate;
    out.orientationMode = static_cast<vela::rtc::RtcEngineVideoEncoderOrientationMode>(config.orientationMode);
    out.rotation = 0;
    out.mirrorMode = 0;
    out.bitrate = 0;
    out.degradation = -1;
    handle->engine->SetVideoEncoderConfiguration(out);
  });
}

void VelaRtc_SetScreenShareEncoderConfiguration(VelaRtcHandle* handle, VelaRtcScreenShareEncoderConfiguration config) {
  if (!HasEngine(handle)) return;
  GuardVoid([&] {
    vela::rtc::RtcEngineScreenShareEncoderConfiguration out;
    out.dimensions = {config.width, config.height};
    out.frameRate = config.frameRate;
    out.bitrate = 0;
    handle->engine->SetScreenShareEncoderConfiguration(out);
  });
}

int VelaRtc_SetLocalViewConfig(VelaRtcHandle* handle, const VelaRtcVideoCanvas* canvas, int track) {
  if (!HasEngine(handle) || canvas == nullptr) return -1;
  ENGINE_CALL(-1, SetLocalViewConfig(ToCanvas(*canvas), static_cast<vela::rtc::RtcEngineVideoTrack>(track)));
}
int VelaRtc_SetRemoteViewConfig(VelaRtcHandle* handle, const VelaRtcVideoCanvas* canvas, const char* uid, int track) {
  if (!HasEngine(handle) || canvas == nullptr) return -1;
  ENGINE_CALL(-1, SetRemoteViewConfig(ToCanvas(*canvas), uid, static_cast<vela::rtc::RtcEngineVideoTrack>(track)));
}
int VelaRtc_UpdateViewConfig(VelaRtcHandle* handle, const VelaRtcVideoCanvas* canvas, const char* uid, int track) {
  if (!HasEngine(handle) || canvas == nullptr) return -1;
  ENGINE_CALL(-1, UpdateViewConfig(ToCanvas(*canvas), uid, static_cast<vela::rtc::RtcEngineVideoTrack>(track)));
}
int VelaRtc_StartPreview(VelaRtcHandle* handle) { ENGINE_CALL(-1, StartPreview()); }
int VelaRtc_StopPreview(VelaRtcHandle* handle) { ENGINE_CALL(-1, StopPreview()); }

int VelaRtc_EnableVideoFrameObserver(VelaRtcHandle* handle, bool enabled, int position) {
  if (position != 1 && position != 2 && position != 4) return -1;  // one position, checked first
  ENGINE_CALL(-1, EnableVideoFrameObserver(enabled, static_cast<unsigned int>(position)));
}

int VelaRtc_SetAudioProfile(VelaRtcHandle* handle, int audioProfile, int audioScene) {
  ENGINE_CALL(-1, SetAudioProfile(audioProfile, audioScene));
}
int VelaRtc_EnableAudioVolumeIndication(VelaRtcHandle* handle, int interval, int smooth, int reportVad) {
  ENGINE_CALL(-1, EnableAudioVolumeIndication(interval, smooth, reportVad));
}
int VelaRtc_EnableAudioFrameObserver(VelaRtcHandle* handle, bool enabled, int position) {
  ENGINE_CALL(-1, EnableAudioFrameObserver(enabled, static_cast<unsigned int>(position)));
}
int VelaRtc_EnableAudioFrameObserverWithConfig(VelaRtcHandle* handle, bool enabled, int position,
                                               VelaRtcAudioFrameObserverConfig config) {
  if (!HasEngine(handle)) return -1;
  vela::rtc::RtcEngineAudioFrameObserverConfig out;
  out.sampleRate = config.sampleRate;
  out.channels = config.channels;
  out.mode = config.readOnly ? 0 : 1;  // 1: the observer may change the frames
  ENGINE_CALL(-1, EnableAudioFrameObserver(enabled, static_cast<unsigned int>(position), out));
}
int VelaRtc_SetExternalAudioSource(VelaRtcHandle* handle, bool enable, int sampleRate, int channels) {
  ENGINE_CALL(-1, SetExternalAudioSource(enable, sampleRate, channels));
}
int VelaRtc_PushExternalAudioFrame(VelaRtcHandle* handle, const VelaRtcAudioFrame* frame) {
  if (!HasEngine(handle) || frame == nullptr) return -1;
  vela::rtc::RtcEngineAudioFrame copy = ToAudioFrame(*frame);
  ENGINE_CALL(-1, PushExternalAudioFrame(&copy));
}
int VelaRtc_SetExternalVideoSource(VelaRtcHandle* handle, bool enable, int track) {
  ENGINE_CALL(-1, SetExternalVideoSource(enable, static_cast<vela::rtc::RtcEngineVideoTrack>(track)));
}
int VelaRtc_PushExternalVideoFrame(VelaRtcHandle* handle, const VelaRtcVideoFrame* frame, int track) {
  if (!HasEngine(handle) || frame == nullptr) return -1;
  vela::rtc::RtcEngineVideoFrame copy = ToVideoFrame(*frame);
  ENGINE_CALL(-1, PushExternalVideoFrame(&copy, static_cast<vela::rtc::RtcEngineVideoTrack>(track)));
}
int VelaRtc_SnapshotVideo(VelaRtcHandle* handle, const char* userId, int track, const char* filePath) {
  if (userId == nullptr || filePath == nullptr) return -1;  // checked first
  const vela::rtc::RtcEngineVideoTrack snapshot_track = static_cast<vela::rtc::RtcEngineVideoTrack>(track);
  ENGINE_CALL(-1, SnapshotVideo(userId, snapshot_track, filePath));
}

void VelaRtc_GetOnlineRemoteUsers(VelaRtcHandle* handle, VelaRtcUserInfo** users, int* count) {
  if (!HasEngine(handle)) return;
  GuardVoid([&] {
    StringArray uids;
    handle->engine->GetOnlineRemoteUsers(uids);
    int n = uids.size();
    VelaRtcUserInfo* array = nullptr;
    if (n > 0) {
      array = static_cast<VelaRtcUserInfo*>(calloc(static_cast<size_t>(n), sizeof(VelaRtcUserInfo)));
      if (array == nullptr) return;
      try {
        // A user whose record cannot be filled stays zero-filled and counts.
        for (int i = 0; i < n; ++i) FillUserRecord(handle->engine, uids.at(i).c_str(), &array[i]);
      } catch (...) {
        FreeUserArray(array, n);
        throw;
      }
    } else {
      n = 0;
    }
    if (users != nullptr) {
      *users = array;
    } else {
      FreeUserArray(array, n);
    }
    if (count != nullptr) *count = n;
  });
}

int VelaRtc_GetUserInfo(VelaRtcHandle* handle, const char* uid, VelaRtcUserInfo** info) {
  if (!HasEngine(handle)) return -1;
  return Guard(-1, [&] {
    VelaRtcUserInfo record = {};
    int result = FillUserRecord(handle->engine, uid, &record);
    if (result != 0) return result;
    auto* one = static_cast<VelaRtcUserInfo*>(calloc(1, sizeof(VelaRtcUserInfo)));
    if (one == nullptr) {
      free(record.userId);
      free(record.displayName);
      free(record.preferCameraType);
      free(record.subScribedCameraType);
      return -1;
    }
    *one = record;
    if (info != nullptr) {
      *info = one;
    } else {
      FreeUserArray(one, 1);
    }
    return 0;
  });
}

#undef ENGINE_CALL

// ---------------------------------------------------------------------------
// Audio devices: the manager is fetched again at every call.

#define ADM_CALL(fallback, expression)                                                     \
  do {                                                                                     \
    if (!HasEngine(handle)) return fallback;                                               \
    return Guard(fallback, [&] { return handle->engine->GetAudioDeviceManager()->expression; }); \
  } while (0)

void VelaRtc_GetRecordingDeviceList(VelaRtcHandle* handle, VelaRtcDeviceInfo** devices, int* count) {
  if (!HasEngine(handle)) return;
  GuardVoid([&] { ConvertList(handle->engine->GetAudioDeviceManager()->GetRecordingDeviceList(), devices, count); });
}

void VelaRtc_GetPlayoutDeviceList(VelaRtcHandle* handle, VelaRtcDeviceInfo** devices, int* count) {
  if (!HasEngine(handle)) return;
  GuardVoid([&] { ConvertList(handle->engine->GetAudioDeviceManager()->GetPlayoutDeviceList(), devices, count); });
}

const char* VelaRtc_GetCurrentRecordingDeviceId(VelaRtcHandle* handle) {
  if (!HasEngine(handle)) return kEmptyText;
  return Guard(kEmptyText, [&] {
    handle->recording_device_id = handle->engine->GetAudioDeviceManager()->GetCurrentRecordingDeviceId().c_str();
    return handle->recording_device_id.c_str();
  });
}

const char* VelaRtc_GetCurrentPlayoutDeviceId(VelaRtcHandle* handle) {
  if (!HasEngine(handle)) return kEmptyText;
  return Guard(kEmptyText, [&] {
    handle->playout_device_id = handle->engine->GetAudioDeviceManager()->GetCurrentPlayoutDeviceId().c_str();
    return handle->playout_device_id.c_str();
  });
}

int VelaRtc_SetCurrentRecordingDeviceId(VelaRtcHandle* handle, const char* deviceId) {
  ADM_CALL(-1, SetCurrentRecordingDeviceId(deviceId));
}
int VelaRtc_SetCurrentPlayoutDeviceId(VelaRtcHandle* handle, const char* deviceId) {
  ADM_CALL(-1, SetCurrentPlayoutDeviceId(deviceId));
}
int VelaRtc_SetRecordingDeviceVolume(VelaRtcHandle* handle, int volume) { ADM_CALL(-1, SetRecordingDeviceVolume(volume)); }
int VelaRtc_GetRecordingDeviceVolume(VelaRtcHandle* handle) { ADM_CALL(-1, GetRecordingDeviceVolume()); }
int VelaRtc_SetPlayoutDeviceVolume(VelaRtcHandle* handle, int volume) { ADM_CALL(-1, SetPlayoutDeviceVolume(volume)); }
int VelaRtc_GetPlayoutDeviceVolume(VelaRtcHandle* handle) { ADM_CALL(-1, GetPlayoutDeviceVolume()); }
int VelaRtc_SetRecordingDeviceMute(VelaRtcHandle* handle, bool mute) { ADM_CALL(-1, SetRecordingDeviceMute(mute)); }
int VelaRtc_SetRecordingDataMute(VelaRtcHandle* handle, bool mute) { ADM_CALL(-1, SetRecordingDataMute(mute)); }
bool VelaRtc_GetRecordingDeviceMute(VelaRtcHandle* handle) { ADM_CALL(false, GetRecordingDeviceMute()); }
int VelaRtc_SetPlayoutDeviceMute(VelaRtcHandle* handle, bool mute) { ADM_CALL(-1, SetPlayoutDeviceMute(mute)); }
bool VelaRtc_GetPlayoutDeviceMute(VelaRtcHandle* handle) { ADM_CALL(false, GetPlayoutDeviceMute()); }
int VelaRtc_StartRecordingDeviceTest(VelaRtcHandle* handle) { ADM_CALL(-1, StartRecordingDeviceTest()); }
int VelaRtc_StopRecordingDeviceTest(VelaRtcHandle* handle) { ADM_CALL(-1, StopRecordingDeviceTest()); }
int VelaRtc_StartPlayoutDeviceTest(VelaRtcHandle* handle, const char* waveFilePath) {
  ADM_CALL(-1, StartPlayoutDeviceTest(waveFilePath));
}
int VelaRtc_StopPlayoutDeviceTest(VelaRtcHandle* handle) { ADM_CALL(-1, StopPlayoutDeviceTest()); }
int VelaRtc_EnableAudioLevelObserver(VelaRtcHandle* handle, int deviceType, bool enable) {
  ADM_CALL(-1, EnableAudioLevelObserver(deviceType, enable));
}

#undef ADM_CALL

// ---------------------------------------------------------------------------
// Cameras: the manager is fetched again at every call.

#define VDM_CALL(fallback, expression)                                                     \
  do {                                                                                     \
    if (!HasEngine(handle)) return fallback;                                               \
    return Guard(fallback, [&] { return handle->engine->GetVideoDeviceManager()->expression; }); \
  } while (0)

void VelaRtc_GetCameraList(VelaRtcHandle* handle, VelaRtcDeviceInfo** cameras, int* count) {
  if (!HasEngine(handle)) return;
  GuardVoid([&] { ConvertList(handle->engine->GetVideoDeviceManager()->GetCameraList(), cameras, count); });
}

const char* VelaRtc_GetCurrentCameraName(VelaRtcHandle* handle) {
  if (!HasEngine(handle)) return kEmptyText;
  return Guard(kEmptyText, [&] {
    handle->camera_name = handle->engine->GetVideoDeviceManager()->GetCurrentCameraName().c_str();
    return handle->camera_name.c_str();
  });
}

const char* VelaRtc_GetCurrentCameraID(VelaRtcHandle* handle) {
  if (!HasEngine(handle)) return kEmptyText;
  return Guard(kEmptyText, [&] {
    handle->camera_id = handle->engine->GetVideoDeviceManager()->GetCurrentCameraID().c_str();
    return handle->camera_id.c_str();
  });
}

int VelaRtc_SetCurrentCameraName(VelaRtcHandle* handle, const char* cameraName) {
  VDM_CALL(-1, SetCurrentCameraName(cameraName));
}
int VelaRtc_SetCurrentCameraID(VelaRtcHandle* handle, const char* cameraID) { VDM_CALL(-1, SetCurrentCameraID(cameraID)); }
bool VelaRtc_IsCameraOn(VelaRtcHandle* handle) { VDM_CALL(false, IsCameraOn()); }

#undef VDM_CALL

// ---------------------------------------------------------------------------
// Real-time messaging: only after VelaRtc_GetRtmClient.

#define VELA_SAME_RTM_RESULT(name) \
  static_assert(static_cast<int>(VelaRtm##name) == static_cast<int>(vela::rtc::Rtm##name), #name)
VELA_SAME_RTM_RESULT(ResultOk);
VELA_SAME_RTM_RESULT(ResultFailed);
VELA_SAME_RTM_RESULT(ResultInvalidSessionId);
VELA_SAME_RTM_RESULT(ResultNotReady);
VELA_SAME_RTM_RESULT(ResultServiceFailed);
VELA_SAME_RTM_RESULT(ResultMessageTooLarge);
VELA_SAME_RTM_RESULT(ResultRateLimited);
VELA_SAME_RTM_RESULT(ResultNoSession);
VELA_SAME_RTM_RESULT(ResultUserNotFound);
#undef VELA_SAME_RTM_RESULT

// A NULL handle or argument, or an exception escaping the client.
constexpr int kRtmFailed = VelaRtmResultFailed;

int VelaRtm_JoinSession(VelaRtcHandle* handle, const char* sessionId) {
  if (!HasRtmClient(handle)) return kRtmFailed;
  return Guard(kRtmFailed, [&] { return handle->rtm_client->JoinSession(String(sessionId)); });
}

int VelaRtm_LeaveSession(VelaRtcHandle* handle, const char* sessionId) {
  if (!HasRtmClient(handle)) return kRtmFailed;
  return Guard(kRtmFailed, [&] { return handle->rtm_client->LeaveSession(String(sessionId)); });
}

int VelaRtm_CloseSession(VelaRtcHandle* handle, const char* sessionId) {
  if (!HasRtmClient(handle)) return kRtmFailed;
  return Guard(kRtmFailed, [&] { return handle->rtm_client->CloseSession(String(sessionId)); });
}

int VelaRtm_SendData(VelaRtcHandle* handle, const char* sessionId, const char* targetUserId, const VelaRtmData* data) {
  if (!HasRtmClient(handle) || data == nullptr) return kRtmFailed;
  return Guard(kRtmFailed, [&] {
    vela::rtc::RtmData copy;
    copy.data = data->data;
    copy.size = data->length;
    return handle->rtm_client->SendData(String(sessionId), String(targetUserId), copy);
  });
}

int VelaRtm_BroadcastData(VelaRtcHandle* handle, const char* sessionId, const VelaRtmData* data) {
  if (!HasRtmClient(handle) || data == nullptr) return kRtmFailed;
  return Guard(kRtmFailed, [&] {
    vela::rtc::RtmData copy;
    copy.data = data->data;
    copy.size = data->length;
    return handle->rtm_client->BroadcastData(String(sessionId), copy);
  });
}

int VelaRtm_SetSessionProperty(VelaRtcHandle* handle, const char* sessionId,
                               const VelaRtmSessionPropertyData* property) {
  if (!HasRtmClient(handle) || property == nullptr) return kRtmFailed;
  return Guard(kRtmFailed, [&] {
    vela::rtc::SessionPropertyData copy;
    copy.action = property->action;
    copy.key = property->key;
    copy.value = property->value;
    return handle->rtm_client->SetSessionProperty(String(sessionId), copy);
  });
}

// ---------------------------------------------------------------------------
// Freeing returned arrays.

void VelaRtc_DeviceInfo_Free(VelaRtcDeviceInfo** devices, int count) {
  if (devices == nullptr) return;
  if (*devices != nullptr) FreeDeviceArray(*devices, count > 0 ? count : 0);
  *devices = nullptr;
}

void VelaRtc_UserInfo_Free(VelaRtcUserInfo** users, int count) {
  if (users == nullptr) return;
  if (*users != nullptr) FreeUserArray(*users, count > 0 ? count : 0);
  *users = nullptr;
}

}  // extern "C"

// DeviceCtlImpl: audio device selection (by id, the default device, the
// current device, start and stop on the selected devices), enumeration,
// index queries and resets. The selection state is worker-thread state: every
// step below runs inside work invoked on the worker thread.
#include <string.h>

#include "media_engine/audio_device/extended_audio_device_module.h"
#include "media_engine/stats/factory_stats_sources.h"
#include "sdk/base/audio_device_ctl/audio_device_ctl.h"
#include "sdk/base/device_ctl/audio_device_collection.h"
#include "sdk/base/device_ctl/device_ctl_impl.h"

namespace zuv::base {

namespace {

using vela::media::ExtensionsOf;

// A controller's shared collection handed out as an owning pointer: Release
// drops this holder, the collection goes with its last holder.
class SharedCollection final : public AudioDeviceCollection {
 public:
  // The inner collection must not be null, since the methods below use it unchecked; Enumerate
  // tests the pointer before it wraps it.
  explicit SharedCollection(std::shared_ptr<AudioDeviceCollection> inner)
      : inner_(std::move(inner)) {}
  int32_t GetCount() override { return inner_->GetCount(); }
  int32_t GetDevice(uint16_t position, char* name, char* id) override {
    return inner_->GetDevice(position, name, id);
  }
  int32_t GetDefaultDevice(char* name, char* id) override {
    return inner_->GetDefaultDevice(name, id);
  }
  // The object deletes itself, so it has to come from new, Release is called exactly once, and the
  // pointer is dead afterwards. Other holders of inner_ are not affected.
  int32_t Release() override {
    delete this;
    return 0;
  }

 private:
  const std::shared_ptr<AudioDeviceCollection> inner_;
};

}  // namespace

// The module calls and log texts that differ between the two directions.
struct DeviceCtlImpl::Direction {
  // Chooses between the recording and playout calls in the methods below, and by the same flag the
  // shared code picks recording_ or playout_. One body of selection code thus serves both
  // directions.
  bool recording;
  const char* count_error;
  const char* sync_entry;
  const char* cache_count;
  // Used both as a log text and as the name passed to Guarded; start_audio and stop_audio serve
  // the same two purposes.
  const char* set_default;
  const char* keep_default;
  const char* default_not_found;
  const char* default_id_text;
  const char* change_default;
  const char* internal_error;
  const char* keep_current;
  const char* by_id_not_found;
  const char* by_id_change;
  const char* legacy_guid;
  const char* stop_fail;
  const char* set_fail;
  // The text for a failed initialisation during a switch; StartAudio logs start_init_fail for the
  // same module call.
  const char* init_fail;
  const char* start_fail;
  const char* internal_done;
  const char* sync_text;
  const char* sync_fail;
  const char* start_audio;
  const char* start_init_fail;
  const char* stop_audio;

  // May be negative when the module reports an error, so callers that loop over it must cope with
  // that.
  int16_t Count(webrtc::AudioDeviceModule* m) const {
    return recording ? m->RecordingDevices() : m->PlayoutDevices();
  }
  // The module writes into the caller's buffers. The callers in this code pass zeroed arrays of
  // kAdmDeviceNameSize and kAdmDeviceGuidSize.
  int32_t Name(webrtc::AudioDeviceModule* m, uint16_t i, char* name, char* guid) const {
    return recording ? m->RecordingDeviceName(i, name, guid) : m->PlayoutDeviceName(i, name, guid);
  }
  int32_t Select(webrtc::AudioDeviceModule* m, uint16_t i) const {
    return recording ? m->SetRecordingDevice(i) : m->SetPlayoutDevice(i);
  }
  int32_t Stop(webrtc::AudioDeviceModule* m) const {
    return recording ? m->StopRecording() : m->StopPlayout();
  }
  int32_t InitDevice(webrtc::AudioDeviceModule* m) const {
    return recording ? m->InitRecording() : m->InitPlayout();
  }
  int32_t Start(webrtc::AudioDeviceModule* m) const {
    return recording ? m->StartRecording() : m->StartPlayout();
  }
  bool IsInitialized(webrtc::AudioDeviceModule* m) const {
    return recording ? m->RecordingIsInitialized() : m->PlayoutIsInitialized();
  }
  bool IsRunning(webrtc::AudioDeviceModule* m) const {
    return recording ? m->Recording() : m->Playing();
  }
};

// Filled by position, so these strings must stay in the order of the fields of Direction. Nearly
// all fields have the same type, so a swapped pair would compile and only show up as wrong log
// texts.
static const DeviceCtlImpl::Direction kRecording = {
    true,
    "get recording device count error",
    "Sync record device, deviceID = ",
    "cacheRecordDeviceInfo(),record device count:",
    "SetDefaultRecordingDevice()",
    "keep default recording device",
    "SetDefaultRecordingDevice() device not found in cache",
    ", defaultRecordDeviceID = ",
    "SetDefaultRecordingDevice(), change record device, deviceID = ",
    "SetRecordingDeviceInternal error, ret = ",
    "keep current recording device",
    "setRecordDevice() device not found in cache",
    "setRecordDevice(), change record device, deviceID = ",
    "SetRecordingDevice, guid: ",
    "stop recording fail, ret = ",
    "set recording device fail, ret = ",
    "init recording fail, ret = ",
    "start recording fail, ret = ",
    "SetRecordingDeviceInternal index: ",
    "Sync Recording Device guid :",
    "sync recording device fail, ret = ",
    "StartAudioRecording",
    "init recording device fail, ret = ",
    "StopAudioRecording",
};

// Has to change together with kRecording: a field added to Direction needs an entry at the same
// place in both tables, or the later texts move by one.
static const DeviceCtlImpl::Direction kPlayout = {
    false,
    "get playout device count error",
    "Sync playout device, deviceID = ",
    "cachePlayoutDeviceInfo(),playout device count:",
    "SetDefaultPlayoutDevice()",
    "keep default playout device",
    "SetDefaultPlayoutDevice() device not found in cache",
    ", defaultPlayoutDeviceID = ",
    "SetDefaultPlayoutDevice(), change playout device, deviceID = ",
    "SetPlayoutDeviceInternal error, ret = ",
    "keep current playout device",
    "setPlayoutDevice() device not found in cache",
    "setPlayoutDevice(), change playout device, deviceID = ",
    "SetPlayoutDevice guid: ",
    "stop playout fail, ret = ",
    "set playout device fail, ret = ",
    "init playout fail, ret = ",
    "start playout fail, ret = ",
    "SetPlayoutDeviceInternal index: ",
    "Sync playout device guid :",
    "Sync playout device fail, ret = ",
    "StartAudioPlayout",
    "init playout device fail, ret = ",
    "StopAudioPlayout",
};

bool DeviceCtlImpl::ModeBugfix() const { return State()->audio_bugfix; }

// The bugfix mode wins: with both flags set this is false and ModeBugfix is true. With neither
// set, both are false and SwitchDevice takes its third way. The state is fetched once, so the two
// flags are read from the same object.
bool DeviceCtlImpl::ModeOptimized() const {
  auto state = State();
  return state->optimize_audio_device && !state->audio_bugfix;
}

// ---- Caches --------------------------------------------------------------------------

int32_t DeviceCtlImpl::CacheDeviceInfo(const Direction& d) {
  // Rebuilds the map from device id to module index for one direction. Module indexes move when
  // devices come and go, so the selection code keeps ids and comes back here when an id is not
  // found.
  return Guarded(d.recording ? "cacheRecordDeviceInfo" : "cachePlayoutDeviceInfo", kDeviceCtlFailed,
                 [&](webrtc::AudioDeviceModule* m) {
                   Selection& s = d.recording ? recording_ : playout_;
                   // Cleared before the count is known, so a failed count leaves an empty cache
                   // rather than old indexes. Iterators into the cache are invalid after this
                   // call, and callers search again.
                   s.cache.clear();
                   const int16_t count = d.Count(m);
                   // Only a negative count is an error. A count of 0 is a valid listing that
                   // leaves the cache empty and returns kDeviceCtlOk.
                   if (count < 0) {
                     VELA_LOG_T(WARNING) << d.count_error;
                     return kDeviceCtlFailed;
                   }
                   for (int i = 0; i < count; ++i) {
                     char name[kAdmDeviceNameSize] = {};
                     char guid[kAdmDeviceGuidSize] = {};
                     const uint16_t index = static_cast<uint16_t>(i);
                     int32_t result;
                     if (!d.recording) {
                       result = m->PlayoutDeviceName(index, name, guid);
                     } else if (Switch("audio_device_transport_type")) {
                       int32_t transport_type = 0;
                       // Guarded is entered again from work that is already running under Guarded,
                       // as happens throughout this code. It therefore has to be callable from the
                       // worker thread without waiting for itself.
                       result = Guarded("RecordingDeviceName", kDeviceCtlFailed,
                                        [&](webrtc::AudioDeviceModule* module) {
                                          return ExtensionsOf(module).RecordedDeviceName(
                                              index, name, guid, &transport_type);
                                        });
                     } else {
                       result = RecordingDeviceName(index, name, guid);
                     }
                     // A device that cannot be read is left out and the others keep their module
                     // index. With three devices and index 1 failing, the cache holds the indexes
                     // 0 and 2, not 0 and 1.
                     if (result != 0) continue;
                     // Ends the id within the buffer whatever the module wrote, since the log line
                     // and the map key below both read it as a C string.
                     guid[sizeof(guid) - 1] = '\0';
                     VELA_LOG_T(INFO) << d.sync_entry << guid << ", deviceIndex = " << i;
                     s.cache.emplace(guid, i);  // the first (lowest) index wins
                   }
                   VELA_LOG_T(INFO) << d.cache_count << s.cache.size();
                   return kDeviceCtlOk;
                 });
}

int32_t DeviceCtlImpl::cacheRecordDeviceInfo() { return CacheDeviceInfo(kRecording); }

int32_t DeviceCtlImpl::cachePlayoutDeviceInfo() { return CacheDeviceInfo(kPlayout); }

int32_t DeviceCtlImpl::InitDevice() {
  // Both caches are filled before the loop, which skips a direction whose cache is empty and so
  // leaves its default_id as it was.
  cacheRecordDeviceInfo();
  cachePlayoutDeviceInfo();
  std::string record_default;
  std::string playout_default;
  for (const Direction* d : {&kRecording, &kPlayout}) {
    GuardedVoid("InitDevice", [&](webrtc::AudioDeviceModule*) {
      Selection& s = d->recording ? recording_ : playout_;
      if (s.cache.empty()) return;
      char name[kAdmDeviceNameSize] = {};
      char guid[kAdmDeviceGuidSize] = {};
      GetDefaultDevice(*d, name, guid);
      guid[sizeof(guid) - 1] = '\0';
      s.default_id = guid;
      (d->recording ? record_default : playout_default) = s.default_id;
    });
  }
  VELA_LOG_T(INFO) << "InitDevice() out, default record device: " << record_default
                   << "; default playout device: " << playout_default;
  // Only with this option is the default actually selected here; otherwise the call just records
  // which device it is. The results of the two selections are not passed on, and the method
  // returns kDeviceCtlOk.
  if (vela::media::GetMvxConfig(config_)->GetArcRTCAudioConfig().enableGeneralAudioOpt) {
    VELA_LOG_T(INFO) << "Set Default Recording/Playout Device";
    SetDefaultPlayoutDevice();
    SetDefaultRecordingDevice();
  }
  return kDeviceCtlOk;
}

// ---- Default device ---------------------------------------------------------------

int32_t DeviceCtlImpl::GetDefaultDevice(const Direction& d, char* name, char* guid) {
  // The default device is taken to be entry 0 of the module's listing. On the PulseAudio device
  // that entry has the id kDefaultDeviceId.
  return Guarded(d.recording ? "GetDefaultRecordingDevice" : "GetDefaultPlayoutDevice",
                 kDeviceCtlFailed, [&](webrtc::AudioDeviceModule* m) {
                   return d.Name(m, 0, name, guid) == 0 ? kDeviceCtlOk : kDeviceCtlFailed;
                 });
}

int32_t DeviceCtlImpl::GetDefaultRecordingDevice(char* name, char* guid) {
  return GetDefaultDevice(kRecording, name, guid);
}

int32_t DeviceCtlImpl::GetDefaultPlayoutDevice(char* name, char* guid) {
  return GetDefaultDevice(kPlayout, name, guid);
}

int32_t DeviceCtlImpl::SetDefaultDevice(const Direction& d) {
  return Guarded(d.set_default, kDeviceCtlFailed, [&](webrtc::AudioDeviceModule*) {
    Selection& s = d.recording ? recording_ : playout_;
    VELA_LOG_T(INFO) << d.set_default;
    // Set before the lookup, so the wish to follow the default stays recorded even when the device
    // is not found or the switch fails. SetDeviceById, in contrast, changes the flag only on
    // success.
    s.use_default = true;
    auto it = s.cache.find(s.default_id);
    // On a miss both halves are renewed: the default id is read again and the cache is rebuilt.
    // The second search is needed because the rebuild invalidates the old iterator.
    if (it == s.cache.end()) {
      char name[kAdmDeviceNameSize] = {};
      char guid[kAdmDeviceGuidSize] = {};
      GetDefaultDevice(d, name, guid);
      guid[sizeof(guid) - 1] = '\0';
      s.default_id = guid;
      CacheDeviceInfo(d);
      it = s.cache.find(s.default_id);
    }
    // Checked after the refresh, so a default that has changed is compared by its new id. When it
    // is already the current device, a running stream is not stopped and restarted for nothing.
    if (ModeOptimized() && s.current_id == s.default_id) {
      VELA_LOG_T(INFO) << d.keep_default;
      return kDeviceCtlOk;
    }
    if (it == s.cache.end()) {
      VELA_LOG_T(ERROR) << d.default_not_found << d.default_id_text << s.default_id;
      return kDeviceCtlFailed;
    }
    const std::string id = it->first;
    const int32_t index = it->second;
    VELA_LOG_T(INFO) << d.change_default << id << ", deviceIndex = " << index;
    return SwitchDevice(d, id, index);
  });
}

int32_t DeviceCtlImpl::SetDefaultRecordingDevice() {
  // When a controller exists it does the whole job and the selection state kept here is not
  // touched. The same check opens the other calls that can be handed over.
  if (auto c = Controller()) {
    VELA_LOG_T(INFO) << "SetDefaultRecordingDevice()";
    return c->SetDefaultRecordingDevice();
  }
  return SetDefaultDevice(kRecording);
}

int32_t DeviceCtlImpl::SetDefaultPlayoutDevice() {
  if (auto c = Controller()) {
    VELA_LOG_T(INFO) << "SetDefaultPlayoutDevice()";
    return c->SetDefaultPlayoutDevice();
  }
  return SetDefaultDevice(kPlayout);
}

bool DeviceCtlImpl::IsDefaultRecordingDevice() {
  // The flag is set by SetDefaultDevice and cleared by a successful SetDeviceById. The fallback is
  // true, so the answer is "default" when the state cannot be read.
  return Guarded("IsDefaultRecordingDevice", true,
                 [this](webrtc::AudioDeviceModule*) { return recording_.use_default; });
}

bool DeviceCtlImpl::IsDefaultPlayoutDevice() {
  return Guarded("IsDefaultPlayoutDevice", true,
                 [this](webrtc::AudioDeviceModule*) { return playout_.use_default; });
}

// The switch step of the default and by-id selections (worker thread).
int32_t DeviceCtlImpl::SwitchDevice(const Direction& d, const std::string& id, int32_t index) {
  Selection& s = d.recording ? recording_ : playout_;
  const uint16_t module_index = static_cast<uint16_t>(index);
  if (ModeBugfix()) {
    const int32_t r = SetDeviceInternal(d, module_index);
    if (r != 0) VELA_LOG_T(ERROR) << d.internal_error << r;
    // In this mode the wanted device is remembered even when the switch failed, and last_result
    // tells whether it is really in use. The readers of current_id therefore check last_result
    // first.
    s.current_id = id;
    s.current_index = index;
    s.last_result = r;
    return r;
  }
  if (ModeOptimized()) {
    const int32_t r = SetDeviceInternal(d, module_index);
    if (r != 0) {
      // Here a failure forgets the device instead. The cleared id also keeps the "keep current"
      // shortcut from matching, so asking for the same device again makes a real new attempt.
      s.current_id.clear();
      s.current_index = -1;
      VELA_LOG_T(ERROR) << d.internal_error << r;
    } else {
      s.current_id = id;
      s.current_index = index;
    }
    return r;
  }
  // With neither mode on, the module is told the index directly: the stream is not stopped or
  // restarted, and current_id and current_index are not updated.
  return d.Select(parts_.module.get(), module_index);
}

// ---- Selection by id -------------------------------------------------------------------

int32_t DeviceCtlImpl::SetDeviceById(const Direction& d, const std::string& id) {
  // Selects by id in one of two ways. With the switch off it walks the module's listing and
  // selects the match directly; with it on it uses the cache and goes through SwitchDevice, which
  // keeps the selection state.
  return Guarded(d.recording ? "SetRecordingDevice" : "SetPlayoutDevice", kDeviceCtlFailed,
                 [&](webrtc::AudioDeviceModule* m) {
                   Selection& s = d.recording ? recording_ : playout_;
                   if (!Switch("audio_device_optimize")) {
                     // Legacy path: the module's listing, whole ids compared.
                     const int16_t count = d.Count(m);
                     VELA_LOG_T(INFO) << d.legacy_guid << id;
                     // An empty id never selects anything, not even a device whose own id is
                     // empty.
                     if (id.empty()) return kDeviceCtlFailed;
                     for (int i = 0; i < count; ++i) {
                       char name[kAdmDeviceNameSize] = {};
                       char guid[kAdmDeviceGuidSize] = {};
                       d.Name(m, static_cast<uint16_t>(i), name, guid);
                       guid[sizeof(guid) - 1] = '\0';
                       // Whole strings are compared, so "spk" does not select "spkA". The result
                       // of the module call is returned as it is, and the selection state is left
                       // alone.
                       if (id == guid) return d.Select(m, static_cast<uint16_t>(i));
                     }
                     return kDeviceCtlFailed;
                   }
                   // Cache path. "Follow the default" ends only when a device
                   // is selected.
                   if (ModeOptimized() && s.current_id == id && !id.empty()) {
                     VELA_LOG_T(INFO) << d.keep_current;
                     s.use_default = false;
                     return kDeviceCtlOk;
                   }
                   auto it = id.empty() ? s.cache.end() : s.cache.find(id);
                   // One rebuild is tried for an id that is missing, which finds a device plugged
                   // in since the last listing. An id found at once is used with the index the
                   // cache holds.
                   if (it == s.cache.end() && !id.empty()) {
                     CacheDeviceInfo(d);
                     it = s.cache.find(id);
                   }
                   if (it == s.cache.end()) {
                     VELA_LOG_T(ERROR) << d.by_id_not_found << ", deviceID = " << id;
                     return kDeviceCtlFailed;
                   }
                   const int32_t index = it->second;
                   VELA_LOG_T(INFO) << d.by_id_change << id << ", deviceIndex = " << index;
                   const int32_t r = SwitchDevice(d, id, index);
                   // After a failed switch the flag keeps its value: if the default was being
                   // followed, IsDefaultPlayoutDevice or its recording twin still says so.
                   if (r == 0) s.use_default = false;
                   return r;
                 });
}

int32_t DeviceCtlImpl::SetRecordingDevice(const std::string& id) {
  if (auto c = Controller()) {
    VELA_LOG_T(INFO) << "setRecordDevice(), guid: " << id;
    return c->SetRecordingDevice(id);
  }
  return SetDeviceById(kRecording, id);
}

int32_t DeviceCtlImpl::SetPlayoutDevice(const std::string& id) {
  if (auto c = Controller()) {
    VELA_LOG_T(INFO) << "setPlayoutDevice(), guid: " << id;
    return c->SetPlayoutDevice(id);
  }
  return SetDeviceById(kPlayout, id);
}

// ---- Switching by index and re-synchronisation -----------------------------------------

int32_t DeviceCtlImpl::SetDeviceInternal(const Direction& d, uint16_t index) {
  // Stops the device, selects the index and, if audio was started, initialises and starts it
  // again. The index is not checked against the cache, and the selection state is only read;
  // SwitchDevice and SyncDeviceIndex record the outcome.
  return Guarded(d.recording ? "SetRecordingDeviceInternal" : "SetPlayoutDeviceInternal",
                 kDeviceCtlFailed, [&](webrtc::AudioDeviceModule* m) {
                   // Declared first so that it lives across the stop, the selection and the
                   // restart, and ends on whichever return is taken.
                   const vela::media::DeviceRunningSync sync(parts_.statistics.get(), m);
                   const Selection& s = d.recording ? recording_ : playout_;
                   // The switch of a device in use, step by step, in the
                   // statistics ("set_*_device": begin, a failing step, end).
                   const bool in_use = s.started;
                   // Reports nothing for a device that is not in use or when there are no
                   // statistics. A failing step returns right after its report, so a sequence that
                   // starts with "begin" closes with either one error or "end".
                   auto step = [&](const char* name, int32_t code) {
                     if (!in_use || !parts_.statistics) return;
                     if (d.recording) {
                       parts_.statistics->ReportSetRecordingDevice(name, code);
                     } else {
                       parts_.statistics->ReportSetPlayoutDevice(name, code);
                     }
                   };
                   step("begin", 0);
                   // The stop comes first because the WebRTC module does not accept a new device
                   // while the old one is initialised. A failed stop is only logged; r is
                   // overwritten by the selection, which then decides.
                   int32_t r = d.Stop(m);
                   if (r != 0) VELA_LOG_T(ERROR) << d.stop_fail << r;
                   r = d.Select(m, index);
                   if (r != 0) {
                     VELA_LOG_T(ERROR) << d.set_fail << r;
                     step(d.recording ? "set_recording_error" : "set_playout_error", r);
                     return r;
                   }
                   // The started flag is what the user asked for, not what the module is doing.
                   // When it is not set, the device is only selected, and a later StartAudio
                   // initialises it.
                   if (s.started) {
                     r = d.InitDevice(m);
                     if (r != 0) {
                       VELA_LOG_T(ERROR) << d.init_fail << r;
                       step(d.recording ? "init_recording_error" : "init_playout_error", r);
                       return r;
                     }
                     r = d.Start(m);
                     if (r != 0) {
                       VELA_LOG_T(ERROR) << d.start_fail << r;
                       step(d.recording ? "start_recording_error" : "start_playout_error", r);
                       return r;
                     }
                   }
                   VELA_LOG_T(INFO) << d.internal_done << index << ", result: " << r;
                   step("end", 0);
                   return r;
                 });
}

int32_t DeviceCtlImpl::SetRecordingDeviceInternal(uint16_t index) {
  return SetDeviceInternal(kRecording, index);
}

int32_t DeviceCtlImpl::SetPlayoutDeviceInternal(uint16_t index) {
  return SetDeviceInternal(kPlayout, index);
}

int32_t DeviceCtlImpl::SyncDeviceIndex(const Direction& d) {
  // Follows a device whose module index has moved. If the cache had spkB at 2 and after a rebuild
  // has it at 1, current_index is still 2, so the device is switched to index 1. The cache is not
  // rebuilt here, so the caller has to do that first.
  return Guarded(d.recording ? "SyncRecordingDeviceIndex" : "SyncPlayoutDeviceIndex",
                 kDeviceCtlFailed, [&](webrtc::AudioDeviceModule*) {
                   Selection& s = d.recording ? recording_ : playout_;
                   // Without a working selection there is nothing to follow. The bugfix mode sees
                   // that from last_result, since it keeps the id and index after a failure;
                   // otherwise a cleared index of -1 tells it.
                   if (ModeBugfix() ? s.last_result != 0 : s.current_index < 0) return kDeviceCtlOk;
                   auto it = s.cache.find(s.current_id);
                   // A device that has vanished from the cache is left alone and counts as
                   // success, as does one whose index is unchanged. Audio is interrupted only for
                   // a real move.
                   if (it == s.cache.end() || it->second == s.current_index) return kDeviceCtlOk;
                   const int32_t index = it->second;
                   VELA_LOG_T(INFO) << d.sync_text << s.current_id << "index :" << index;
                   const int32_t r = SetDeviceInternal(d, static_cast<uint16_t>(index));
                   s.current_index = index;
                   if (r != 0) VELA_LOG_T(ERROR) << d.sync_fail << r;
                   return r;
                 });
}

int32_t DeviceCtlImpl::SyncRecordingDeviceIndex() { return SyncDeviceIndex(kRecording); }

int32_t DeviceCtlImpl::SyncPlayoutDeviceIndex() { return SyncDeviceIndex(kPlayout); }

// ---- Current device ----------------------------------------------------------------------

int32_t DeviceCtlImpl::GetCurrentRecordingDevice(std::string& id) {
  if (auto c = Controller()) return c->GetCurrentRecordingDevice(id);
  return Guarded("GetCurrentRecordingDevice", kDeviceCtlFailed, [&](webrtc::AudioDeviceModule*) {
    // In the bugfix mode current_id may name a device that failed to open, so the answer is an
    // empty id. Otherwise following the default gives kDefaultDeviceId, not the id of the device
    // behind it. The call itself succeeds in each of these cases.
    if (ModeBugfix() && recording_.last_result != 0)
      id.clear();
    else
      id = recording_.use_default ? kDefaultDeviceId : recording_.current_id;
    return kDeviceCtlOk;
  });
}

int32_t DeviceCtlImpl::GetCurrentPlayoutDevice(std::string& id) {
  if (auto c = Controller()) return c->GetCurrentPlayoutDevice(id);
  return Guarded("GetCurrentPlayoutDevice", kDeviceCtlFailed, [&](webrtc::AudioDeviceModule*) {
    // Reads the state only and does not ask the module, so a device that has been unplugged is
    // still reported until another selection or a failed start changes the state.
    if (ModeBugfix() && playout_.last_result != 0)
      id.clear();
    else
      id = playout_.use_default ? kDefaultDeviceId : playout_.current_id;
    return kDeviceCtlOk;
  });
}

// ---- Audio recording and playout on the selected devices -------------------------------

int32_t DeviceCtlImpl::StartAudio(const Direction& d) {
  return Guarded(d.start_audio, kDeviceCtlFailed, [&](webrtc::AudioDeviceModule* m) {
    const vela::media::DeviceRunningSync sync(parts_.statistics.get(), m);
    Selection& s = d.recording ? recording_ : playout_;
    VELA_LOG_T(INFO) << d.start_audio;
    // Set before the module calls, so it stays set if they fail. A later switch to a working
    // device then finds started true and brings the audio up by itself.
    s.started = true;
    int32_t r = 0;
    const char* failure = nullptr;
    // Each step is skipped when the module has already done it, so a second start does nothing and
    // returns 0. Starting is tried only if the initialisation did not fail.
    if (!d.IsInitialized(m)) {
      r = d.InitDevice(m);
      if (r != 0) failure = d.start_init_fail;
    }
    if (!failure && !d.IsRunning(m)) {
      r = d.Start(m);
      if (r != 0) failure = d.start_fail;
    }
    if (!failure) {
      s.last_result = r;
      return r;
    }
    // The same split as in SwitchDevice: the bugfix mode keeps the device and stores the code, the
    // others forget the device. After that, SetDeviceById for the same id no longer takes the
    // shortcut.
    if (ModeBugfix()) {
      s.last_result = r;
    } else {
      s.current_id.clear();
      s.current_index = -1;
    }
    VELA_LOG_T(ERROR) << failure << r;
    return r;
  });
}

int32_t DeviceCtlImpl::StopAudio(const Direction& d) {
  return Guarded(d.stop_audio, kDeviceCtlFailed, [&](webrtc::AudioDeviceModule* m) {
    const vela::media::DeviceRunningSync sync(parts_.statistics.get(), m);
    Selection& s = d.recording ? recording_ : playout_;
    VELA_LOG_T(INFO) << d.stop_audio;
    // Recording clears its flag before the module call, playout after.
    if (d.recording) s.started = false;
    const int32_t r = d.Stop(m);
    if (r != 0) VELA_LOG_T(ERROR) << d.stop_fail << r;
    if (!d.recording) s.started = false;
    return r;
  });
}

int32_t DeviceCtlImpl::StartAudioRecording() {
  // As with the selection calls, a controller takes over completely: the started flag kept here
  // then does not change, and no start happens on the module from this object.
  if (auto c = Controller()) {
    VELA_LOG_T(INFO) << "StartAudioRecording";
    return c->StartAudioRecording();
  }
  return StartAudio(kRecording);
}

int32_t DeviceCtlImpl::StopAudioRecording() {
  if (auto c = Controller()) {
    VELA_LOG_T(INFO) << "StopAudioRecording";
    return c->StopAudioRecording();
  }
  return StopAudio(kRecording);
}

int32_t DeviceCtlImpl::StartAudioPlayout() {
  if (auto c = Controller()) {
    VELA_LOG_T(INFO) << "StartAudioPlayout";
    return c->StartAudioPlayout();
  }
  return StartAudio(kPlayout);
}

int32_t DeviceCtlImpl::StopAudioPlayout() {
  if (auto c = Controller()) {
    VELA_LOG_T(INFO) << "StopAudioPlayout";
    return c->StopAudioPlayout();
  }
  return StopAudio(kPlayout);
}

// ---- Enumeration, index queries, resets -------------------------------------------------

AudioDeviceCollection* DeviceCtlImpl::Enumerate(int32_t kind, const char* text) {
  VELA_LOG_T(INFO) << text;
  if (auto c = Controller()) {
    // The controller shares its collection, while callers of this method expect a pointer they
    // release themselves. The wrapper joins the two, and a null from the controller is passed on
    // as null.
    auto devices = kind == kAudioDeviceCollectionRecording ? c->EnumerateRecordDevices()
                                                           : c->EnumeratePlayoutDevices();
    return devices ? new SharedCollection(std::move(devices)) : nullptr;
  }
  // The switch decides only on which thread the listing is made. The collector is the same in both
  // cases and holds the listing as it was when it was created.
  if (!Switch("audio_oryx_vad")) {
    // Made on the caller's thread: the module takes calls from any thread.
    // Without a module the collection is empty.
    return new AudioDeviceCollector(kind, parts_.module, config_);
  }
  // Here the fallback is nullptr, so unlike the path above, a call that cannot run its work gives
  // no collection at all. Callers have to check before they use or release the result.
  return Guarded<AudioDeviceCollection*>(
      kind == kAudioDeviceCollectionRecording ? "EnumerateRecordDevices"
                                              : "EnumeratePlayoutDevices",
      nullptr, [&](webrtc::AudioDeviceModule*) -> AudioDeviceCollection* {
        return new AudioDeviceCollector(kind, parts_.module, config_);
      });
}

AudioDeviceCollection* DeviceCtlImpl::EnumerateRecordDevices() {
  // The caller owns the result and ends it with Release, whichever of the ways in Enumerate
  // produced it.
  return Enumerate(kAudioDeviceCollectionRecording, "enum record device");
}

AudioDeviceCollection* DeviceCtlImpl::EnumeratePlayoutDevices() {
  return Enumerate(kAudioDeviceCollectionPlayout, "enum playout device");
}

int16_t DeviceCtlImpl::PlayoutDevices() {
  // The fallback is 0, so a control without a module looks like one without devices. An error
  // count from the module itself is returned unchanged and can be negative.
  return Guarded<int16_t>("PlayoutDevices", 0, [this](webrtc::AudioDeviceModule* m) {
    const int16_t count = m->PlayoutDevices();
    VELA_LOG_T(INFO) << "PlayoutDeivces:" << count;
    return count;
  });
}

int16_t DeviceCtlImpl::RecordingDevices() {
  return Guarded<int16_t>("RecordingDevices", 0, [this](webrtc::AudioDeviceModule* m) {
    const int16_t count = m->RecordingDevices();
    VELA_LOG_T(INFO) << "RecordingDevices:" << count;
    return count;
  });
}

int32_t DeviceCtlImpl::PlayoutDeviceName(uint16_t index, char* name, char* guid) {
  // The buffers belong to the caller and are filled by the module, so they must be at least
  // kAdmDeviceNameSize and kAdmDeviceGuidSize bytes long.
  return Guarded("PlayoutDeviceName", kDeviceCtlFailed, [&](webrtc::AudioDeviceModule* m) {
    return m->PlayoutDeviceName(index, name, guid);
  });
}

int32_t DeviceCtlImpl::RecordingDeviceName(uint16_t index, char* name, char* guid) {
  return Guarded("RecordingDeviceName", kDeviceCtlFailed, [&](webrtc::AudioDeviceModule* m) {
    return m->RecordingDeviceName(index, name, guid);
  });
}

int32_t DeviceCtlImpl::SetPlayoutDevice(uint16_t index) {
  // Unlike the form that takes an id, this one goes straight to the module: no cache, no restart
  // of a running stream, and current_id and use_default stay as they were.
  return Guarded("SetPlayoutDevice", kDeviceCtlFailed, [&](webrtc::AudioDeviceModule* m) {
    const int32_t result = m->SetPlayoutDevice(index);
    VELA_LOG_T(INFO) << "SetPlayoutDevice index: " << index << ", result: " << result;
    return result;
  });
}

// The device-type forms select the index of the type's low 16 bits.
int32_t DeviceCtlImpl::SetPlayoutDevice(WindowsDeviceType device) {
  return Guarded("SetPlayoutDevice", kDeviceCtlFailed, [&](webrtc::AudioDeviceModule* m) {
    // WebRTC defines these types as negative numbers, so the mask maps them to the top of the
    // index range: -1 becomes 65535 and -2 becomes 65534.
    const int32_t result = m->SetPlayoutDevice(static_cast<uint16_t>(device & 0xFFFF));
    VELA_LOG_T(INFO) << "SetPlayoutDevice device: " << static_cast<int32_t>(device)
                     << ", result: " << result;
    return result;
  });
}

int32_t DeviceCtlImpl::SetRecordingDevice(uint16_t index) {
  // As for playout, the selection state does not learn of this choice, so
  // GetCurrentRecordingDevice goes on giving the device last chosen by id or as the default.
  return Guarded("SetRecordingDevice", kDeviceCtlFailed, [&](webrtc::AudioDeviceModule* m) {
    const int32_t result = m->SetRecordingDevice(index);
    VELA_LOG_T(INFO) << "SetRecordingDevice index: " << index << ", result: " << result;
    return result;
  });
}

int32_t DeviceCtlImpl::SetRecordingDevice(WindowsDeviceType device) {
  return Guarded("SetRecordingDevice", kDeviceCtlFailed, [&](webrtc::AudioDeviceModule* m) {
    const int32_t result = m->SetRecordingDevice(static_cast<uint16_t>(device & 0xFFFF));
    VELA_LOG_T(INFO) << "SetRecordingDevice device: " << static_cast<int32_t>(device)
                     << ", result: " << result;
    return result;
  });
}

int32_t DeviceCtlImpl::ResetPlayoutDevice() {
  if (auto c = Controller()) {
    VELA_LOG_T(INFO) << "Reset Playout Device.";
    return c->ResetPlayoutDevice();
  }
  return Guarded("ResetPlayoutDevice", kDeviceCtlFailed, [this](webrtc::AudioDeviceModule* m) {
    VELA_LOG_T(INFO) << "Reset Playout Device.";
    // Resetting is not part of the standard WebRTC module interface, so it goes through the
    // extensions. The started flag and the current device are not changed by this call.
    return ExtensionsOf(m).ResetPlayout();
  });
}

int32_t DeviceCtlImpl::ResetRecordingDevice() {
  if (auto c = Controller()) {
    VELA_LOG_T(INFO) << "Reset Recording Device.";
    return c->ResetRecordingDevice();
  }
  return Guarded("ResetRecordingDevice", kDeviceCtlFailed, [this](webrtc::AudioDeviceModule* m) {
    VELA_LOG_T(INFO) << "Reset Recording Device.";
    return ExtensionsOf(m).ResetRecording();
  });
}

// ---- Worker-thread state for tests --------------------------------------------------------

DeviceCtlImpl::SelectionSnapshot DeviceCtlImpl::RecordingSelectionForTesting() {
  // Copied out in work on the worker thread, so a test on another thread gets one consistent set
  // of values. If the work does not run, the default-constructed snapshot is returned.
  SelectionSnapshot out;
  GuardedVoid("RecordingSelectionForTesting", [&](webrtc::AudioDeviceModule*) {
    out = {recording_.cache,         recording_.default_id,  recording_.current_id,
           recording_.current_index, recording_.use_default, recording_.started,
           recording_.last_result};
  });
  return out;
}

DeviceCtlImpl::SelectionSnapshot DeviceCtlImpl::PlayoutSelectionForTesting() {
  SelectionSnapshot out;
  GuardedVoid("PlayoutSelectionForTesting", [&](webrtc::AudioDeviceModule*) {
    // Filled by position, so the order must match the fields of SelectionSnapshot and the
    // recording version above. The cache is copied too, and later changes to the selection do not
    // show in the snapshot.
    out = {playout_.cache,       playout_.default_id, playout_.current_id, playout_.current_index,
           playout_.use_default, playout_.started,    playout_.last_result};
  });
  return out;
}

}  // namespace zuv::base

// The device control's message handlers: audio device messages (full and
// old-style) and the file player's end-of-file message, turned into calls on
// the application's observers on the SDK's application-observer queue.
#include "sdk/base/device_ctl/device_ctl_notifications.h"

#include <memory>
#include <string>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/device_ctl/device_ctl_impl.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::base {
namespace {

// The payload of |data| as |T|, or null (logged) when it is something else.
template <class T>
T* PayloadAs(rtc::MessageData* data, uint32_t id) {
  // A null |data| also gives null here, since dynamic_cast of a null pointer yields null. The cast
  // only looks at the payload: the caller's unique_ptr still owns it and frees it when the caller
  // returns early.
  T* typed = dynamic_cast<T*>(data);
  if (!typed) RTC_LOG(LS_ERROR) << "audio message " << id << ": unexpected payload, dropped";
  return typed;
}

// Posts |call| for |observer| to the application-observer queue. The task
// owns the message payload and releases it whether or not the observer is
// still there (and when the queue drops it).
template <class O, class F>
void PostToObserver(std::weak_ptr<O> observer, std::unique_ptr<rtc::MessageData> data, F call) {
  // Shared ownership keeps the closure below copyable; capturing the unique_ptr itself would make
  // it move-only.
  std::shared_ptr<rtc::MessageData> payload(std::move(data));
  SdkThread::Post2App("OnMessage", [observer = std::move(observer), payload = std::move(payload),
                                    call = std::move(call)]() mutable {
    // The strong reference lasts for this statement only. It keeps the observer alive through the
    // call, and an observer that has already gone makes the call a no-op.
    if (std::shared_ptr<O> o = observer.lock()) call(*o);
    // Frees the payload as soon as the call is over, without waiting for the queue to destroy the
    // closure.
    payload.reset();
  });
}

// A recording or playout exception (ids 4 and 5 of both handlers) for the
// application's observer.
void PostDeviceException(std::weak_ptr<AudioDeviceObserver> observer,
                         std::unique_ptr<rtc::MessageData> data,
                         uint32_t id) {
  // |m| points into |data|, so it stays valid after the move below: the object changes owner but
  // not address.
  auto* m = PayloadAs<AudioDeviceExceptionMessage>(data.get(), id);
  if (!m) return;
  // Message ids and observer codes are different numbers: id 1 (recording) is reported as code 4,
  // id 2 (playout) as code 5.
  const bool recording = id == kAudioDeviceRecordingExceptionMessage;
  // The id and name are copied into the closure, so the call doesn't read the payload.
  PostToObserver(std::move(observer), std::move(data),
                 [recording, device_id = m->id, name = m->name](AudioDeviceObserver& o) {
                   RTC_LOG(LS_INFO) << (recording ? "audio device recording exception"
                                                  : "audio device playout exception")
                                    << ", device_id:" << device_id << ", device_name:" << name;
                   o.OnAudioDeviceException(
                       recording ? kAudioDeviceExceptionRecording : kAudioDeviceExceptionPlayout,
                       device_id, name);
                 });
}

}  // namespace

// ---- Full handler (registered under "audio_device_optimize") ------------------------------

void DeviceCtlImpl::OnMessage(rtc::Message* msg) {
  if (!msg) return;
  // Takes the payload from the message and clears its pointer, so that there is one owner from
  // here on and each early return below frees it.
  std::unique_ptr<rtc::MessageData> data(msg->pdata);
  msg->pdata = nullptr;
  const uint32_t id = msg->message_id;
  VELA_LOG_T(INFO) << "recv audio device message, id:" << id;
  // The accepted ids are 0 to 5 and 8 to 12. An id such as 13, or a message without payload, ends
  // here before any state is touched.
  if (id > kAudioDeviceLastMessage || id == 6 || id == 7 || !data) return;
  // One snapshot of the switches serves the whole message, so the decisions below agree with each
  // other even if the state is replaced meanwhile.
  const std::shared_ptr<const InitState> state = State();

  // The observers and the selection state belong to the worker thread.
  std::weak_ptr<AudioDeviceObserver> device_observer;
  std::weak_ptr<AudioVolumeObserver> volume_observer;
  // The lambda writes to locals by reference and they are read right after, so this relies on the
  // call finishing before it returns. If the lambda doesn't run, both pointers stay empty and the
  // posted task finds no observer.
  GuardedVoid("OnMessage", [&](webrtc::AudioDeviceModule*) {
    device_observer = audio_device_observer_;
    volume_observer = audio_volume_observer_;
  });

  switch (id) {
    case kAudioDeviceChangedMessage: {
      auto* m = PayloadAs<AudioDeviceChangeMessage>(data.get(), id);
      if (!m) return;
      // Copied out because the payload is handed to the posted task below, while these values are
      // needed both for the selection and for the observer.
      const int32_t kind = m->kind;
      const int32_t change = m->change;
      const std::string device_id = m->id;
      // Any other kind leaves the selection alone but is still reported to the observer.
      if (kind == kAudioDeviceKindRecording || kind == kAudioDeviceKindPlayout) {
        const bool recording = kind == kAudioDeviceKindRecording;
        GuardedVoid("OnMessage", [&](webrtc::AudioDeviceModule*) {
          Selection& s = recording ? recording_ : playout_;
          auto cache = [&] { recording ? cacheRecordDeviceInfo() : cachePlayoutDeviceInfo(); };
          auto sync = [&] { return recording ? SyncRecordingDeviceIndex() : SyncPlayoutDeviceIndex(); };
          auto set_default = [&] {
            return recording ? SetDefaultRecordingDevice() : SetDefaultPlayoutDevice();
          };
          if (change == kAudioDeviceAppeared) {
            // The cached device list is refreshed in every mode; only the reaction of the
            // selection depends on the switches.
            cache();
            if (state->optimize_audio_device) {
              // With a device already selected, only its index is brought in line with the new
              // list, as an arrival can shift positions. With none selected, the default is taken.
              if (!s.current_id.empty()) {
                sync();
              } else {
                set_default();
              }
            }
          } else if (change == kAudioDeviceDisappeared) {
            cache();
            // Bugfix mode is tested first and so wins when both modes are on. Here the result of
            // taking the default is ignored, so a failed switch doesn't clear the selection as it
            // does in the branch below.
            if (ModeBugfix()) {
              if (s.current_id == device_id) {
                set_default();
              } else {
                sync();
              }
            } else if (ModeOptimized()) {
              // The departed device was not the selected one, so the selection stays and only its
              // index is matched again.
              if (s.current_id != device_id) {
                sync();
              } else if (set_default() != 0) {
                // No default could be taken. For example, if micB is selected and leaves an empty
                // list, both ids become empty and the index becomes -1, which marks that nothing
                // is selected.
                s.current_id.clear();
                s.default_id.clear();
                s.current_index = -1;
              }
            }
          }
        });
      }
      // Posted after the selection has been updated, so an observer that asks for the current
      // device finds the new one. The argument order changes on the way: kind 1, change 0 and id
      // micB arrive as (1, micB, 0).
      PostToObserver(device_observer, std::move(data),
                     [kind, change, device_id](AudioDeviceObserver& o) {
                       RTC_LOG(LS_INFO)
                           << "DeviceCtlImpl::OnMessage(), audio device changed, type:" << kind
                           << ", deviceUID:" << device_id << ", device state:" << change;
                       o.OnAudioDeviceStateChanged(kind, device_id, change);
                     });
      return;
    }
    case kAudioDeviceRecordingExceptionMessage:
    case kAudioDevicePlayoutExceptionMessage: {
      PostDeviceException(device_observer, std::move(data), id);
      return;
    }
    case kAudioDeviceRecordingVolumeChangedMessage:
    case kAudioDevicePlayoutVolumeChangedMessage: {
      auto* m = PayloadAs<AudioDeviceVolumeMessage>(data.get(), id);
      if (!m) return;
      const bool recording = id == kAudioDeviceRecordingVolumeChangedMessage;
      // This switch changes the meaning of the two payload fields. With (1, 40) and the switch
      // off, the observer hears mute on and then volume 40; with it on, it hears volume 1 only,
      // and mute arrives through its own messages, ids 9 and 10.
      const bool volume_only = state->notify_mute_and_vol;
      if (volume_only) {
        VELA_LOG_T(INFO) << (recording ? "kAudioDeviceRecordingVolumeChangedMessage,vol :"
                                       : "kAudioDevicePlayoutVolumeChangedMessage,vol :")
                         << m->first;
      }
      PostToObserver(volume_observer, std::move(data),
                     [recording, volume_only, first = m->first,
                      second = m->second](AudioVolumeObserver& o) {
                       if (volume_only) {
                         recording ? o.OnRecordingVolume(first) : o.OnPlayoutVolume(first);
                         return;
                       }
                       // The mute state is reported before the volume, and any non-zero |first|
                       // counts as muted.
                       if (recording) {
                         o.OnRecordingMute(first != 0);
                         o.OnRecordingVolume(second);
                       } else {
                         o.OnPlayoutMute(first != 0);
                         o.OnPlayoutVolume(second);
                       }
                     });
      return;
    }
    case kAudioDefaultDeviceChangedMessage: {
      auto* m = PayloadAs<AudioDefaultDeviceMessage>(data.get(), id);
      if (!m) return;
      const int32_t kind = m->kind;
      const std::string device_id = m->id;
      if (kind == kAudioDeviceKindRecording || kind == kAudioDeviceKindPlayout) {
        const bool recording = kind == kAudioDeviceKindRecording;
        GuardedVoid("OnMessage", [&](webrtc::AudioDeviceModule*) {
          Selection& s = recording ? recording_ : playout_;
          // Remembered even when the selection doesn't follow the default, so the stored id stays
          // current.
          s.default_id = device_id;
          // Only a selection that follows the default moves. A device picked explicitly is kept,
          // and the result of the switch is not passed on to the observer.
          if (state->optimize_audio_device && s.use_default) {
            recording ? SetDefaultRecordingDevice() : SetDefaultPlayoutDevice();
          }
        });
      }
      PostToObserver(device_observer, std::move(data), [kind, device_id](AudioDeviceObserver& o) {
        RTC_LOG(LS_INFO) << "DeviceCtlImpl::OnMessage(), audio default device changed, type:"
                         << kind << ", deviceUID:" << device_id;
        o.OnDefaultAudioDeviceChanged(kind, device_id);
      });
      return;
    }
    case kAudioDeviceFormatChangeMessage: {
      auto* m = PayloadAs<AudioDeviceFormatMessage>(data.get(), id);
      if (!m) return;
      VELA_LOG_T(INFO) << "kAudioDeviceFormatChange recv, deviceType:" << m->kind;
      // Any other kind, such as 3, resets nothing. The application isn't told about format
      // changes.
      if (m->kind == kAudioDeviceKindRecording) ResetRecordingDevice();
      if (m->kind == kAudioDeviceKindPlayout) ResetPlayoutDevice();
      return;  // the payload goes with |data|
    }
    case kAudioDeviceRecordingMuteStateChangedMessage:
    case kAudioDevicePlayoutMuteStateChangedMessage:
    case kAudioDeviceLoopbackMuteChangedMessage: {
      auto* m = PayloadAs<AudioDeviceMuteMessage>(data.get(), id);
      if (!m) return;
      const bool loopback = id == kAudioDeviceLoopbackMuteChangedMessage;
      // Loopback mute has a switch of its own; recording and playout mute share the one that turns
      // volume messages into volume-only ones. With the switch off, the message ends here and its
      // payload is freed.
      if (loopback ? !state->notify_loopback_mute : !state->notify_mute_and_vol) return;
      VELA_LOG_T(INFO) << (id == kAudioDeviceRecordingMuteStateChangedMessage
                               ? "kAudioDeviceRecordingMuteStateChangedMessage, mute state:"
                           : id == kAudioDevicePlayoutMuteStateChangedMessage
                               ? "kAudioDevicePlayoutMuteStateChangedMessage, mute state:"
                               : "kAudioDeviceLoopbackMuteChangedMessage, mute state:")
                       << m->mute;
      // Only the three ids of this case get here, so the last branch below is loopback.
      PostToObserver(volume_observer, std::move(data), [id, mute = m->mute](AudioVolumeObserver& o) {
        if (id == kAudioDeviceRecordingMuteStateChangedMessage) {
          o.OnRecordingMute(mute);
        } else if (id == kAudioDevicePlayoutMuteStateChangedMessage) {
          o.OnPlayoutMute(mute);
        } else {
          o.OnLoopbackMute(mute);
        }
      });
      return;
    }
    case kAudioDeviceLoopbackVolumeChangedMessage: {
      auto* m = PayloadAs<AudioDeviceVolumeMessage>(data.get(), id);
      if (!m) return;
      VELA_LOG_T(INFO) << "kAudioDeviceLoopbackVolumeChangedMessage,vol :" << m->first;
      // Loopback volume needs no switch, and |second| is not used for it.
      PostToObserver(volume_observer, std::move(data),
                     [first = m->first](AudioVolumeObserver& o) { o.OnLoopbackVolume(first); });
      return;
    }
    default:
      // An id added to the enum without a case of its own ends up here and is released unreported.
      return;
  }
}

// ---- Old-style handler (without "audio_device_optimize") -------------------------------------

void DeviceCtlImpl::OldStyleAudioDeviceHandler::OnMessage(rtc::Message* msg) {
  if (!msg) return;
  std::unique_ptr<rtc::MessageData> data(msg->pdata);
  msg->pdata = nullptr;
  const uint32_t id = msg->message_id;
  RTC_LOG(LS_INFO) << owner_ << ": recv audio device message, id:" << id;
  // This handler knows ids 0 to 4 only; a default change (5) or anything newer is released without
  // reaching an observer.
  if (id > kAudioDevicePlayoutVolumeChangedMessage || !data) return;

  std::weak_ptr<AudioDeviceObserver> device;
  std::weak_ptr<AudioVolumeObserver> volume;
  // The observers are fields of this handler, but they are read under the owner's guard, as in the
  // full handler.
  owner_->GuardedVoid("OnMessage", [&](webrtc::AudioDeviceModule*) {
    device = device_observer;
    volume = volume_observer;
  });

  switch (id) {
    case kAudioDeviceChangedMessage: {
      auto* m = PayloadAs<AudioDeviceChangeMessage>(data.get(), id);
      if (!m) return;
      // Only |value| is passed on. A change of kind 2 for spkB is reported as plain 2, without id
      // or direction, and the selection is not touched.
      PostToObserver(device, std::move(data), [kind = m->value](AudioDeviceObserver& o) {
        RTC_LOG(LS_INFO) << "audio device changed, type:" << kind;
        o.OnAudioDeviceChanged(kind);
      });
      return;
    }
    case kAudioDeviceRecordingExceptionMessage:
    case kAudioDevicePlayoutExceptionMessage: {
      PostDeviceException(device, std::move(data), id);
      return;
    }
    default: {  // 3 and 4: volumes
      auto* m = PayloadAs<AudioDeviceVolumeMessage>(data.get(), id);
      if (!m) return;
      // There is no volume-only variant here: |first| is the mute flag and |second| the volume.
      const bool recording = id == kAudioDeviceRecordingVolumeChangedMessage;
      PostToObserver(volume, std::move(data),
                     [recording, first = m->first, second = m->second](AudioVolumeObserver& o) {
                       if (recording) {
                         o.OnRecordingMute(first != 0);
                         o.OnRecordingVolume(second);
                       } else {
                         o.OnPlayoutMute(first != 0);
                         o.OnPlayoutVolume(second);
                       }
                     });
      return;
    }
  }
}

// ---- File audio handler --------------------------------------------------------------

void DeviceCtlImpl::FileAudioMessageHandler::OnMessage(rtc::Message* msg) {
  if (!msg) return;
  std::unique_ptr<rtc::MessageData> data(msg->pdata);
  msg->pdata = nullptr;
  RTC_LOG(LS_INFO) << owner_ << ": recv file audio message, id:" << msg->message_id;
  // Another id or a missing payload skips to the closing log line, and |data| frees whatever came
  // with the message.
  if (msg->message_id == kPlayFileEndedMessage && data) {
    if (auto* m = PayloadAs<FileAudioEndedMessage>(data.get(), msg->message_id)) {
      std::weak_ptr<AudioFileObserver> observer;
      // The observer is looked up when the message arrives, so one registered later doesn't hear
      // of this file.
      owner_->GuardedVoid("OnMessage",
                          [&](webrtc::AudioDeviceModule*) { observer = file_observer; });
      PostToObserver(observer, std::move(data), [file_id = m->file_id](AudioFileObserver& o) {
        RTC_LOG(LS_INFO) << "operator()" << file_id;
        o.OnPlayFileEnded(file_id);
      });
    }
  }
  RTC_LOG(LS_INFO) << owner_ << ": recv file audio message handle end ";
}

}  // namespace zuv::base

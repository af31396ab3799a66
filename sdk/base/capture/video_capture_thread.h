// VideoCaptureThread: the one message thread "video_capture_thread" that all
// video capturers and external video sources of the process share, and the
// place where they are made and destroyed so that each is bound to it.
//
// The thread is made on first need (Create, or the first capturer or source
// made before it) and held by shared reference: the registry holds one, each
// capturer and source holds one, so Destroy never stops the thread under a
// capturer that still uses it; the thread stops when its last holder lets go.
// When that last release happens on the capture thread itself, the stop and
// join are handed to a reaper thread (a thread never joins itself).
//
// Threads: every operation may be called from any thread, the capture thread
// included. Capturers and sources are destroyed without the registry lock
// held, since their destruction waits for the capture thread.
#pragma once

#include <stdint.h>

#include <memory>

#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/factory/local_capturers.h"

namespace zuv::base {

class ExternalVideoSource;
class VideoCapturerImpl;

inline constexpr char kVideoCaptureThreadName[] = "video_capture_thread";

class VideoCaptureThread {
 public:
  // Starts the thread unless it runs already. Always 0.
  static int Create();
  // Drops the registry's reference: the thread stops once no capturer or
  // source holds it any more. Without a thread nothing happens. Always 0.
  static int Destroy();
  // The shared thread, made and started when there is none.
  static std::shared_ptr<rtc::MessageThread> Acquire();
  // The registry's thread, or null (no thread is made).
  static std::shared_ptr<rtc::MessageThread> Current();

  // A capturer bound to the shared thread; the caller owns it.
  static VideoCapturerImpl* CreateCapturer(const MvxConfigPtr& config);
  // The same, with its device type set before it is handed out.
  static VideoCapturerImpl* CreateCapturer(int32_t type, const MvxConfigPtr& config);
  // An external source bound to the shared thread, or null when no capture
  // device factory makes one; the caller owns it.
  static ExternalVideoSource* CreateExternalSource(int32_t type, const MvxConfigPtr& config);
  // Null does nothing.
  static void DestroyCapturer(VideoCapturerImpl* capturer);
  static void DestroyExternalSource(ExternalVideoSource* source);

  // Waits until every thread handed to the reaper is joined and deleted;
  // false after `timeout_ms`.
  static bool WaitForReaperForTesting(int timeout_ms);
};

}  // namespace zuv::base

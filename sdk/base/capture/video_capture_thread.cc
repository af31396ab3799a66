/*
 * Keeps the shared capture thread in a process-wide slot and hands out references to it. Acquire
 * fills the slot, Destroy empties it, and the thread's custom deleter does the joining wherever
 * the last reference is dropped. After Destroy, a new Acquire can therefore start a second thread
 * while the old one still serves its capturers. The slot and the reaper count have separate
 * mutexes, so a release never needs the slot's lock.
 */
#include "sdk/base/capture/video_capture_thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/capture/device_video_capturer.h"
#include "sdk/base/capture/external_video_source.h"
#include "sdk/base/capture/video_capturer_impl.h"

namespace zuv::base {
namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<rtc::MessageThread> thread;  // guarded by mutex
  // Threads handed to the reaper and not yet deleted.
  std::mutex reaper_mutex;
  std::condition_variable reaper_done;
  int reaping = 0;  // guarded by reaper_mutex
};

// Allocated once and never deleted, so a thread released during static destruction still finds
// working mutexes.
Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

// Deleter of the shared thread: stops and joins it, or, when the last holder
// lets go on the thread itself, leaves that to a reaper thread.
void ReleaseThread(rtc::MessageThread* thread) {
  if (rtc::MessageThread::Current() != thread) {
    delete thread;
    return;
  }
  Registry& r = registry();
  {
    // Counted before the reaper starts, so a waiter cannot see zero between the hand-over and the
    // delete.
    std::lock_guard<std::mutex> lock(r.reaper_mutex);
    ++r.reaping;
  }
  // Asks the loop to end; the delete on the reaper thread can only finish once this function has
  // returned to it.
  thread->Quit();
  std::thread([thread] {
    delete thread;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.reaper_mutex);
    --r.reaping;
    r.reaper_done.notify_all();
  }).detach();
}

std::shared_ptr<rtc::MessageThread> MakeThread() {
  std::unique_ptr<rtc::MessageThread> thread = rtc::MessageThread::Create();
  thread->SetName(kVideoCaptureThreadName);
  thread->Start();
  VELA_LOG(INFO) << "VideoCaptureThread created " << thread.get();
  // The deleter is tied to the pointer here, so each holder releases the thread the same way
  // without knowing about the reaper.
  return std::shared_ptr<rtc::MessageThread>(thread.release(), &ReleaseThread);
}

}  // namespace

int VideoCaptureThread::Create() {
  Acquire();
  return 0;
}

int VideoCaptureThread::Destroy() {
  std::shared_ptr<rtc::MessageThread> released;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    // Moved into a local that outlives the lock. Joining under the lock would deadlock with a
    // capture task that is waiting in Acquire.
    released = std::move(registry().thread);
  }
  // Joined here (outside the lock) only when no capturer holds it any more.
  return 0;
}

std::shared_ptr<rtc::MessageThread> VideoCaptureThread::Acquire() {
  std::lock_guard<std::mutex> lock(registry().mutex);
  // Checked and made under one lock, so two first callers get the same thread.
  if (!registry().thread) registry().thread = MakeThread();
  return registry().thread;
}

std::shared_ptr<rtc::MessageThread> VideoCaptureThread::Current() {
  std::lock_guard<std::mutex> lock(registry().mutex);
  return registry().thread;
}

VideoCapturerImpl* VideoCaptureThread::CreateCapturer(const MvxConfigPtr& config) {
  return new VideoCapturerImpl(Acquire(), config);
}

VideoCapturerImpl* VideoCaptureThread::CreateCapturer(int32_t type, const MvxConfigPtr& config) {
  VideoCapturerImpl* capturer = CreateCapturer(config);
  capturer->SetType(type);
  return capturer;
}

ExternalVideoSource* VideoCaptureThread::CreateExternalSource(int32_t type, const MvxConfigPtr& config) {
  std::shared_ptr<CaptureDeviceFactory> factory = GetCaptureDeviceFactory();
  if (!factory) {
    VELA_LOG(WARNING) << "VideoCaptureThread::CreateExternalSource, no capture device factory";
    return nullptr;
  }
  return factory->CreateExternalSource(Acquire().get(), type).release();
}

void VideoCaptureThread::DestroyCapturer(VideoCapturerImpl* capturer) {
  delete capturer;
}

void VideoCaptureThread::DestroyExternalSource(ExternalVideoSource* source) {
  delete source;
}

bool VideoCaptureThread::WaitForReaperForTesting(int timeout_ms) {
  Registry& r = registry();
  std::unique_lock<std::mutex> lock(r.reaper_mutex);
  // The condition is tested before waiting, so with nothing being reaped this returns true at
  // once, even with a timeout of 0.
  return r.reaper_done.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return r.reaping == 0; });
}

}  // namespace zuv::base

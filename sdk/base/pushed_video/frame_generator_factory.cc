#include "sdk/base/pushed_video/frame_generator_factory.h"

#include <memory>
#include <mutex>
#include <utility>

#include "media_engine/rtc_base/log.h"

namespace zuv::base {

namespace {

struct FactoryState {
  std::mutex mutex;
  std::unique_ptr<rtc::MessageThread> thread;  // guarded by mutex
};

FactoryState& State() {
  static FactoryState* state = new FactoryState();  // never destroyed
  return *state;
}

}  // namespace

int StartFrameGeneratorThread() {
  FactoryState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.thread) return 0;
  std::unique_ptr<rtc::MessageThread> thread = rtc::MessageThread::Create();
  thread->SetName(kFrameGeneratorThreadName);
  thread->Start();
  state.thread = std::move(thread);
  return 0;
}

int StopFrameGeneratorThread() {
  std::unique_ptr<rtc::MessageThread> thread;
  {
    FactoryState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    thread = std::move(state.thread);
  }
  // Stopped and joined outside the lock: its last tasks may reach the factory.
  if (thread) thread->Stop();
  return 0;
}

rtc::MessageThread* FrameGeneratorThread() {
  FactoryState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.thread.get();
}

CameraFrameGenerator* CreateCameraFrameGenerator(const std::string& device_id,
                                                 int32_t width,
                                                 int32_t height,
                                                 int32_t fps,
                                                 const MvxConfigPtr& config,
                                                 GeneratorCameraOpener opener) {
  rtc::MessageThread* thread = FrameGeneratorThread();
  if (!thread) {
    VELA_LOG(ERROR) << "CreateCameraFrameGenerator: frame generator thread not running";
    return nullptr;
  }
  CameraFrameGenerator* generator = nullptr;
  thread->Invoke<void>(rtc::Location("CreateCameraFrameGenerator", __FILE__), [&] {
    generator = new CameraFrameGenerator(thread, device_id, width, height, fps, config, std::move(opener));
    generator->Start();
  });
  VELA_LOG(INFO) << "CreateCameraFrameGenerator id:" << device_id << ", generator:" << generator;
  return generator;
}

VideoFrameGenerator* CreateVideoFrameGenerator(CapturingVideoSource* capturer) {
  if (!capturer) return nullptr;
  return new VideoFrameGenerator(capturer);
}

void DestroyFrameGenerator(FrameGenerator* generator) {
  if (!generator) return;
  VELA_LOG(INFO) << "DestroyVideoFrameGenerator generator:" << generator;
  rtc::MessageThread* thread = FrameGeneratorThread();
  bool deleted = false;
  if (thread && !thread->IsCurrent()) {
    thread->Invoke<void>(rtc::Location("Destroy", __FILE__), [&] {
      delete generator;
      deleted = true;
    });
  }
  // No thread (or a quitting one that ran nothing): here.
  if (!deleted) delete generator;
}

}  // namespace zuv::base

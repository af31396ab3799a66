// The frame generator factory: owns the one process-wide thread
// "frame_generator_factory_thread" on which camera frame generators are made,
// started and destroyed, and makes the two kinds of generator (a camera read
// as frames, a video capturer's frames pulled).
//
// Result codes: StartFrameGeneratorThread and StopFrameGeneratorThread
// always answer 0. CreateCameraFrameGenerator answers null when the thread
// is not running.
//
// Threads: every function may be called from any thread except the factory
// thread itself for Stop; creation and destruction of camera generators
// block the caller until the factory thread has run them. A generator made
// on the factory thread must be destroyed (DestroyFrameGenerator) before
// StopFrameGeneratorThread.
#pragma once

#include <stdint.h>

#include <string>

#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/factory/local_capturers.h"
#include "sdk/base/media_helpers/video_frame_generator.h"
#include "sdk/base/pushed_video/camera_frame_generator.h"

namespace zuv::base {

inline constexpr char kFrameGeneratorThreadName[] = "frame_generator_factory_thread";

// Starts the factory thread unless it runs.
int StartFrameGeneratorThread();
// Stops and deletes the factory thread; nothing without one.
int StopFrameGeneratorThread();
// The running factory thread, or null.
rtc::MessageThread* FrameGeneratorThread();

// A camera generator made and started (result ignored) on the factory
// thread. `opener` empty: the device camera.
CameraFrameGenerator* CreateCameraFrameGenerator(const std::string& device_id,
                                                 int32_t width,
                                                 int32_t height,
                                                 int32_t fps,
                                                 const MvxConfigPtr& config,
                                                 GeneratorCameraOpener opener = nullptr);
// A generator of `capturer`'s frames, made on the caller's thread.
VideoFrameGenerator* CreateVideoFrameGenerator(CapturingVideoSource* capturer);
// Deletes a generator of either kind on the factory thread (on the caller's
// when the thread is not running); null does nothing.
void DestroyFrameGenerator(FrameGenerator* generator);

}  // namespace zuv::base

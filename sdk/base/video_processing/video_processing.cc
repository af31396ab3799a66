/*
 * Runs video frames through an ordered chain of modules on a dedicated thread and hands the result
 * to a registered callback. Entry calls post a task that starts the first module; modules report
 * back through the Processed methods, which post again, and Dispatch then moves to the next module
 * or completes the frame. The module list and the registered callback and observers are touched on
 * that thread, so changes to them go through a blocking invoke, while the statistics handle and
 * instruction check are guarded by a mutex. A shared liveness flag lets a running task notice that
 * an outside call has destroyed the object. Teardown depends on whether it starts on the
 * processing thread itself.
 */
#include "sdk/base/video_processing/video_processing.h"

#include <limits>
#include <thread>
#include <utility>

#include "api/video/i420_buffer.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/hardware_info.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "rtc_base/time_utils.h"

namespace zuv::base {

namespace {

constexpr char kThreadName[] = "video_processing_thread";
constexpr int kQueueStatsIntervalMs = 10000;
constexpr char kDispatchRecordName[] = "video_process:dispatch";

// The capture path's frame over an I420 buffer: rotation 0, stamped now.
VideoCaptureFrame FrameFromBuffer(const rtc::scoped_refptr<webrtc::I420BufferInterface>& buffer) {
  VideoCaptureFrame frame;
  frame.type = kCaptureFrameI420;
  frame.width = buffer->width();
  frame.height = buffer->height();
  frame.rotation = 0;
  frame.timestamp_ms = rtc::TimeMillis();
  frame.data = buffer->DataY();
  // The holder keeps a reference to the buffer, which is what keeps the raw `data` pointer valid
  // for as long as a copy of the frame exists.
  frame.holder = std::make_shared<FrameBufferHolder>(
      rtc::scoped_refptr<webrtc::VideoFrameBuffer>(buffer.get()), kCaptureFrameHolderType);
  return frame;
}

// Stops and deletes a thread that cannot be joined from where it is: the
// caller runs on it. It quits once the current message returns.
void ReapThread(rtc::MessageThread* thread) {
  thread->Quit();
  // The helper captures just the thread pointer and nothing of the object being destroyed, since
  // it may run after the destructor has returned. From here on it is the sole owner of the thread.
  std::thread([thread] {
    thread->Stop();
    delete thread;
  }).detach();
}

}  // namespace

// The liveness flag is a shared object of its own, so that tasks can hold a copy that outlasts
// this instance. The thread is kept as a raw pointer because its deletion is either done by the
// destructor or handed to ReapThread.
VideoProcessingImpl::VideoProcessingImpl(std::shared_ptr<vela::media::MvxConfig> config)
    : config_(std::move(config)), alive_(std::make_shared<std::atomic<bool>>(true)) {
  VELA_LOG_T(INFO) << "VideoProcessingImpl::ctor";
  std::unique_ptr<rtc::MessageThread> thread = rtc::MessageThread::Create();
  thread->SetName(kThreadName);
  thread->SetQueueStatsIntervalMs(kQueueStatsIntervalMs);
  if (!thread->Start()) VELA_LOG_T(ERROR) << "VideoProcessingImpl, failed to start " << kThreadName;
  thread_ = thread.release();
  proxy_ = std::make_unique<ThreadProxy>(RTC_FROM_HERE_WITH_FUNCTION("VideoProcessingImpl"), thread_);
  // Read once, so a later configuration change does not affect tracing in this object. The
  // performance queries, by contrast, read the configuration on each call.
  enable_task_trace_ = Config()->Snapshot(&vela::media::MvxConfig::kSdkConfig).enable_task_trace;
}

VideoProcessingImpl::~VideoProcessingImpl() {
  VELA_LOG_T(INFO) << "VideoProcessingImpl::~dtor";
  // Must come first: a task further up the stack that led here checks its own copy of the flag and
  // returns before touching a member.
  alive_->store(false);
  const bool on_thread = rtc::Thread::Current() == thread_;
  // Modules are deleted on the thread that runs them, so none is deleted while another thread is
  // inside it.
  InvokeOnThread<void>(RTC_FROM_HERE, [this] { ClearInternal(); });
  // Queued tasks hold a bare `this`, so they are dropped before the members go away.
  proxy_->ClearAll();
  if (on_thread) {
    // Inside one of our own tasks: the thread ends after it returns.
    proxy_.reset();
    ReapThread(thread_);
  } else {
    // Stop waits for the thread to end. Only after that may the proxy and the thread be deleted,
    // and the module list be touched from the calling thread.
    thread_->Stop();
    proxy_.reset();
    delete thread_;
    ClearInternal();  // when the thread was already quitting before the invoke
  }
  thread_ = nullptr;
}

// Blocks until `body` has run on the processing thread and returns its result. That is why callers
// may capture locals by reference, and why a caller must not hold a lock that a task on that
// thread needs.
template <class R, class F>
R VideoProcessingImpl::InvokeOnThread(const rtc::Location& location, F&& body) {
  return thread_->Invoke<R>(location, std::forward<F>(body));
}

std::shared_ptr<vela::media::MvxConfig> VideoProcessingImpl::Config() const {
  return vela::media::GetMvxConfig(config_);
}

void VideoProcessingImpl::SetStatistics(
    std::shared_ptr<vela::media::WebrtcStatisticsInterface> statistics) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  statistics_ = std::move(statistics);
}

std::shared_ptr<vela::media::WebrtcStatisticsInterface> VideoProcessingImpl::Statistics() const {
  // Returns a copy of the handle, so the caller can use the object without holding the mutex even
  // if SetStatistics replaces it meanwhile.
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return statistics_;
}

void VideoProcessingImpl::SetInstructionCheckForTesting(InstructionCheck check) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  instruction_check_ = std::move(check);
}

// ---- Module list ---------------------------------------------------------

int VideoProcessingImpl::AddOrUpdate(int type, const void* params) {
  // No processing module exists in this system: nothing is registered.
  return InvokeOnThread<int>(RTC_FROM_HERE, [] { return 0; });
}

void VideoProcessingImpl::AddModuleForTesting(std::unique_ptr<VideoProcessingModule> module) {
  // Capturing `module` by reference works only because the invoke does not return until the body
  // is done.
  InvokeOnThread<void>(RTC_FROM_HERE, [this, &module] {
    VideoProcessingModule* added = module.release();
    // Taken before the push, so the first module gets 0 and the second 1. The index must equal the
    // position in the list, since Dispatch finds the successor as index + 1.
    added->index = static_cast<int>(modules_.size());
    added->SetCallback(this);
    modules_.push_back(added);
  });
}

// The pointer still belongs to the list and is valid only until the module is removed, the list is
// cleared or this object is destroyed. With several modules of one type the first is returned;
// with none, null.
VideoProcessingModule* VideoProcessingImpl::GetModule(int type) {
  return InvokeOnThread<VideoProcessingModule*>(RTC_FROM_HERE, [this, type] {
    for (VideoProcessingModule* module : modules_) {
      if (module->type == type) return module;
    }
    return static_cast<VideoProcessingModule*>(nullptr);
  });
}

// Removes the first module of the type, and returns 0 whether or not one was found.
int VideoProcessingImpl::Remove(int type) {
  return InvokeOnThread<int>(RTC_FROM_HERE, [this, type] {
    VideoProcessingModule* found = nullptr;
    for (VideoProcessingModule* module : modules_) {
      if (module->type == type) {
        found = module;
        break;
      }
    }
    if (found == nullptr) return 0;
    std::erase(modules_, found);
    // The callback is cut before deletion, so the module cannot report back while it is being
    // destroyed.
    found->SetCallback(nullptr);
    // Closes the gap in the numbering: with modules 0, 1 and 2, removing 1 turns 2 into 1. Without
    // this the last module's reports would carry an index past the end.
    for (size_t i = 0; i < modules_.size(); ++i) modules_[i]->index = static_cast<int>(i);
    delete found;
    return 0;
  });
}

int VideoProcessingImpl::Clear() {
  InvokeOnThread<void>(RTC_FROM_HERE, [this] { ClearInternal(); });
  return 0;
}

// Must run on the processing thread, or after it has stopped. The list is emptied by the swap
// before any module is deleted, so nothing can find a half-destroyed module in it, and a second
// call does nothing.
void VideoProcessingImpl::ClearInternal() {
  std::vector<VideoProcessingModule*> modules;
  modules.swap(modules_);
  for (VideoProcessingModule* module : modules) {
    module->SetCallback(nullptr);
    delete module;
  }
}

int VideoProcessingImpl::Flush() {
  return InvokeOnThread<int>(RTC_FROM_HERE, [this] {
    for (VideoProcessingModule* module : modules_) module->Flush();
    return 0;
  });
}

// ---- Registrations -------------------------------------------------------

void VideoProcessingImpl::RegisterCallback(VideoProcessingCallback* callback) {
  // The pointer is not owned. As it is read only on this thread, a call from another thread that
  // passes null returns with no use of the old callback in progress; the same holds for both
  // observers below.
  InvokeOnThread<void>(RTC_FROM_HERE, [this, callback] { callback_ = callback; });
}

void VideoProcessingImpl::RegisterObserver(VideoProcessingObserver* observer) {
  InvokeOnThread<void>(RTC_FROM_HERE, [this, observer] { observer_ = observer; });
}

void VideoProcessingImpl::RegisterFrameObserver(VideoProcessingFrameObserver* observer) {
  InvokeOnThread<void>(RTC_FROM_HERE, [this, observer] { frame_observer_ = observer; });
}

// ---- Frames --------------------------------------------------------------

int VideoProcessingImpl::ProcessI420VideoFrame(const VideoCaptureFrame& frame) {
  return EnterFrame(frame, false, RTC_FROM_HERE);
}

int VideoProcessingImpl::ProcessNativeVideoFrame(const VideoCaptureFrame& frame) {
  return EnterFrame(frame, true, RTC_FROM_HERE);
}

// Returns 0 as soon as the task is posted; the outcome arrives later through ProcessCompleted. The
// frame is captured by value because the caller's reference may end before the task runs. With
// tracing off the trace is null, and Dispatch tests for that.
int VideoProcessingImpl::EnterFrame(const VideoCaptureFrame& frame,
                                    bool native,
                                    const rtc::Location& location) {
  std::shared_ptr<TaskTrace> trace = enable_task_trace_ ? std::make_shared<TaskTrace>() : nullptr;
  proxy_->PostTask(
      location,
      [this, frame, native, alive = alive_](std::shared_ptr<TaskTrace> trace) {
        if (frame_observer_) {
          frame_observer_->OnFrame(frame);
          // The observer may have destroyed this object during OnFrame. The check uses the task's
          // own copy of the flag, as members can no longer be read.
          if (!alive->load()) return;
        }
        // With no modules the frame goes straight to the callback unchanged, with 0 for "not
        // dropped".
        if (modules_.empty()) {
          if (callback_) callback_->ProcessCompleted(0, frame);
          return;
        }
        VideoProcessingModule* first = modules_.front();
        // An I420 frame takes the I420 path even when it came in through the native entry.
        if (native && frame.type != kCaptureFrameI420)
          first->ProcessNative(frame, trace);
        else
          first->ProcessI420(frame, trace);
      },
      std::move(trace));
  return 0;
}

// Bad input is refused with -1 on the caller's thread before anything is posted. Unlike
// EnterFrame, this path does not call the frame observer.
int VideoProcessingImpl::Process(VideoCaptureFrame& frame) {
  if (frame.type != kCaptureFrameI420) {
    VELA_LOG_T(WARNING) << "frame type " << frame.type << "is not supported";
    return -1;
  }
  if (!frame.holder || !frame.holder->usable()) {
    // Bare `data` says nothing of how many bytes lie behind it.
    VELA_LOG_T(WARNING) << "Process: frame without a usable buffer holder";
    return -1;
  }
  // Converted on the caller's thread; the task then holds its own reference to the result. That
  // buffer is used only when there are no modules, otherwise the first module receives the
  // original frame.
  rtc::scoped_refptr<webrtc::I420BufferInterface> buffer = frame.holder->buffer()->ToI420();
  if (!buffer) {
    VELA_LOG_T(WARNING) << "Process: buffer has no I420 form";
    return -1;
  }
  std::shared_ptr<TaskTrace> trace = enable_task_trace_ ? std::make_shared<TaskTrace>() : nullptr;
  proxy_->PostTask(
      RTC_FROM_HERE,
      [this, frame, buffer](std::shared_ptr<TaskTrace> trace) {
        if (!modules_.empty()) {
          modules_.front()->ProcessI420(frame, trace);
          return;
        }
        // The callback gets a new frame built from the buffer, so the input's rotation and
        // timestamp are not carried over.
        if (callback_) callback_->ProcessCompleted(0, FrameFromBuffer(buffer));
      },
      std::move(trace));
  return 0;
}

int VideoProcessingImpl::ProcessedI420VideoFrame(int index,
                                                 int status,
                                                 const VideoCaptureFrame& frame,
                                                 std::shared_ptr<TaskTrace> trace) {
  return Processed(index, status, frame, std::move(trace), false, RTC_FROM_HERE);
}

int VideoProcessingImpl::ProcessedNativeVideoFrame(int index,
                                                   int status,
                                                   const VideoCaptureFrame& frame,
                                                   std::shared_ptr<TaskTrace> trace) {
  return Processed(index, status, frame, std::move(trace), true, RTC_FROM_HERE);
}

int VideoProcessingImpl::Processed(int index,
                                   int status,
                                   const VideoCaptureFrame& frame,
                                   std::shared_ptr<TaskTrace> trace,
                                   bool native,
                                   const rtc::Location& location) {
  // A new record is made for each hop between modules, so a frame passing several modules has
  // several records of this name in its trace.
  std::shared_ptr<TaskRecord> record = TaskRecord::Create(kDispatchRecordName, 0);
  proxy_->PostTask(
      location,
      [this, index, status, frame, native, alive = alive_](std::shared_ptr<TaskTrace> trace) {
        Dispatch(index, status, frame, trace, native, alive);
      },
      std::move(trace), std::move(record));
  return 0;
}

void VideoProcessingImpl::Dispatch(int index,
                                   int status,
                                   const VideoCaptureFrame& frame,
                                   const std::shared_ptr<TaskTrace>& trace,
                                   bool native,
                                   const Liveness& alive) {
  // For index -1 this comes to 0, which would restart the chain at the first module; the test for
  // a negative index below sends such a report to completion instead.
  const size_t next = static_cast<size_t>(index) + 1;
  if (index < 0 || next >= modules_.size() || status == kModuleChainEnd) {
    if (!callback_) return;
    // Reports 1 for any status other than kModuleContinue. A last module that returns
    // kModuleContinue therefore completes the frame as not dropped.
    const int dropped = status != kModuleContinue ? 1 : 0;
    if (trace) {
      if (std::shared_ptr<vela::media::WebrtcStatisticsInterface> statistics = Statistics()) {
        statistics->AddVideoProcessTime(static_cast<int32_t>(trace->TotalCost()));
        // Native frames report only the total time; the split by step is for I420 frames.
        if (!native) {
          // Each step's run time summed over the frame's records of that
          // name (the collector's own by-name view keeps only the last).
          std::map<std::string, int64_t> by_name;
          for (const std::shared_ptr<TaskRecord>& item : trace->Items()) {
            const std::shared_ptr<TimeCostInfo> info = item->Info();
            const int64_t start = info->start.load();
            const int64_t end = info->end.load();
            // Records without a name or without a positive run time are left out. Two records of
            // one name taking 3 and 4 ms add up to 7.
            if (end > start && !info->name.empty()) by_name[info->name] += end - start;
          }
          for (const auto& [name, ms] : by_name)
            statistics->AddVideoProcessTaskTime(name, static_cast<int32_t>(ms));
        }
      }
    }
    // Nothing touches a member after this call, so the callback may destroy the object. Keep it
    // the last step.
    callback_->ProcessCompleted(dropped, frame);
    return;
  }
  for (size_t i = next; i < modules_.size(); ++i) {
    VideoProcessingModule* module = modules_[i];
    const int result = native ? module->ProcessNative(frame, trace) : module->ProcessI420(frame, trace);
    // Must come before the loop reads modules_ again, because the module's call may have led to
    // the destruction of this object.
    if (!alive->load()) return;
    // Any other result stops the walk here; the chain then resumes only when a Processed call
    // posts the next dispatch.
    if (result != kModuleContinue) return;
  }
}

// ---- Events --------------------------------------------------------------

void VideoProcessingImpl::OnProcessEvent(int event) {
  // Posted, so the observer is called on the processing thread whichever thread raised the event,
  // and it is looked up when the task runs, not when the event is raised.
  proxy_->PostClosure(RTC_FROM_HERE, [this, event] {
    if (observer_) observer_->OnProcessEvent(event);
  });
}

void VideoProcessingImpl::OnEventTracking(const std::string& a,
                                          int b,
                                          const std::string& c,
                                          const std::string& d) {
  // The strings are captured by value, as the caller's references may be gone when the task runs.
  proxy_->PostClosure(RTC_FROM_HERE, [this, a, b, c, d] {
    if (observer_) observer_->OnEventTracking(a, b, c, d);
  });
}

// ---- Device performance --------------------------------------------------

int VideoProcessingImpl::PerformanceLevel(const vela::media::FeaturePerformance& entry,
                                          const InstructionCheck& check) {
  // The order of the tests sets their priority: skipping wins over force_unavailable, so an entry
  // with both flags yields 3, not 0.
  if (entry.skip_performance_check) {
    RTC_LOG(LS_INFO) << "GetPerformanceInternal: skip performance check";
    return 3;
  }
  if (entry.force_unavailable) {
    RTC_LOG(LS_INFO) << "GetPerformanceInternal: force performance unvailable";
    return 0;
  }
  // Zero means that no instruction is required. An injected check replaces the hardware query when
  // one is set.
  if (entry.x86_valid_instruction != 0) {
    const bool supported =
        check ? check(entry.x86_valid_instruction)
              : vela::base::HardWareInfo::GetInstance()->IsInstructionSupported(entry.x86_valid_instruction);
    if (!supported) {
      RTC_LOG(LS_INFO) << "GetPerformanceInternal: instruction " << entry.x86_valid_instruction
                       << " not support";
      return 0;
    }
  }
  // Unsigned: a level read from a negative number also caps at 4.
  const uint32_t level = std::min<uint32_t>(static_cast<uint32_t>(entry.performance_level), 4u);
  RTC_LOG(LS_INFO) << "GetPerformanceInternal ret: " << level;
  // Lies between 0 and 4. A configured 2 stays 2 and 9 becomes 4; -1 turns into 4294967295 as
  // unsigned and so also becomes 4.
  return static_cast<int>(level);
}

int VideoProcessingImpl::GetPerformanceInternal(int entry) {
  const vela::media::DevicePerformanceConfig config = Config()->GetDevicePerformanceConfig();
  // The position in this array is the meaning of `entry`, so its order must match the processing
  // type constants. The pointers refer to the local copy of the configuration and are valid only
  // within this call. The index is not checked here: callers must pass 0 to 3.
  const vela::media::FeaturePerformance* entries[] = {
      &config.beauty_performance, &config.virtual_background_performance,
      &config.video_enhance_performance, &config.video_denoise_performance};
  InstructionCheck check;
  {
    // The check is copied under the lock and called after it is released, so it may take its time
    // or call the setter without a deadlock.
    std::lock_guard<std::mutex> lock(settings_mutex_);
    check = instruction_check_;
  }
  return PerformanceLevel(*entries[entry], check);
}

int VideoProcessingImpl::GetBeautyFacePerformance() {
  return InvokeOnThread<int>(RTC_FROM_HERE, [this] { return GetPerformanceInternal(0); });
}

int VideoProcessingImpl::GetVideoProcessPerformance(int type) {
  VELA_LOG_T(INFO) << "GetVideoProcessPerformance, type: " << type;
  // An unknown type gets 3, the same level as an entry that skips the check. This test also keeps
  // the array index in range.
  if (type < kProcessingBeautyFace || type > kProcessingDenoise) return 3;
  // Runs on the caller's thread, unlike GetBeautyFacePerformance, so it does not wait for queued
  // frames. It touches no state that belongs to the processing thread.
  return GetPerformanceInternal(type);
}

}  // namespace zuv::base

// Video processing: the frame-processing stage between a local video
// capturer and the rest of the video pipeline.
//
// VideoProcessing is the interface the SDK factory hands out. The capturer
// registers itself as the receiver (RegisterCallback) and feeds every frame
// into ProcessI420VideoFrame / ProcessNativeVideoFrame; a track unit sets the
// application's frame observer and asks the device performance questions.
// Frames pass an ordered list of processing modules; each module hands the
// frame back through VideoProcessingModuleCallback, which passes it to the
// next module or, after the last, to the receiver's ProcessCompleted. No
// module is ever registered in this system (AddOrUpdate registers nothing),
// so every frame goes, after the frame observer, straight to the receiver.
//
// VideoProcessingImpl keeps all state on its own thread,
// "video_processing_thread": registrations and module operations run there
// by blocking invoke, frames and events are posted there in arrival order,
// and every receiver (frame observer, callback, observer) and module is
// called there. Any thread may call any operation, and may destroy the
// object, including its own thread from inside a receiver's call: the
// thread is then joined elsewhere, never by itself.
//
// Result codes: 0 done; -1 a frame `Process` cannot take (type other than
// I420, or no holder of the capture path with a buffer: bare `data` carries
// no length to copy by). Performance levels: 0 the
// effect must stay off, 1..4 the allowed level, 3 the default.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/capture/video_capture_frame.h"
#include "sdk/base/runtime/thread_proxy.h"
#include "sdk/base/runtime/time_cost.h"

namespace vela::media {
class MvxConfig;
struct FeaturePerformance;
class WebrtcStatisticsInterface;
}  // namespace vela::media

namespace zuv::base {

// The per-frame record of timed steps (the capture path's task trace).
using TaskTrace = TimeCostCollector;
using TaskRecord = TimeCostItem;

// Effect types of GetVideoProcessPerformance.
enum VideoProcessingType : int {
  kProcessingBeautyFace = 0,        // GetVideoProcessPerformance: beauty
  kProcessingVirtualBackground = 1,  // virtual background
  kProcessingEnhance = 2,           // enhance
  kProcessingDenoise = 3,           // denoise
};

// Chain results of a module: 1 offers the frame to the next module; any
// other value ends the module's work on it (3: the chain ends at once).
inline constexpr int kModuleContinue = 1;
inline constexpr int kModuleChainEnd = 3;

// Receives every processed frame. `dropped` is 0 when the frame should be
// delivered, 1 when processing discarded it.
class VideoProcessingCallback {
 public:
  virtual ~VideoProcessingCallback() = default;
  virtual void ProcessCompleted(int dropped, const VideoCaptureFrame& frame) = 0;
};

// Events of the processing modules; both default to nothing.
class VideoProcessingObserver {
 public:
  virtual ~VideoProcessingObserver() = default;
  virtual void OnProcessEvent(int event) {}
  virtual void OnEventTracking(const std::string& a, int b, const std::string& c,
                               const std::string& d) {}
};

// Sees every frame the capturer feeds in, before processing.
class VideoProcessingFrameObserver {
 public:
  virtual ~VideoProcessingFrameObserver() = default;
  virtual void OnFrame(const VideoCaptureFrame& frame) = 0;
};

// How a module reports a frame back. `index` is the reporting module's
// position, `status` its result (see kModuleContinue).
class VideoProcessingModuleCallback {
 public:
  virtual int ProcessedI420VideoFrame(int index, int status, const VideoCaptureFrame& frame,
                                      std::shared_ptr<TaskTrace> trace) = 0;
  virtual int ProcessedNativeVideoFrame(int index, int status, const VideoCaptureFrame& frame,
                                        std::shared_ptr<TaskTrace> trace) = 0;
  virtual void OnProcessEvent(int event) = 0;
  virtual void OnEventTracking(const std::string& a, int b, const std::string& c,
                               const std::string& d) = 0;

 protected:
  ~VideoProcessingModuleCallback() = default;
};

// One processing step. Called only on the processing thread.
class VideoProcessingModule {
 public:
  virtual ~VideoProcessingModule() = default;
  virtual int Init() { return 0; }
  // Null when the module is detached from the list.
  virtual void SetCallback(VideoProcessingModuleCallback* callback) = 0;
  virtual int ProcessI420(const VideoCaptureFrame& frame, std::shared_ptr<TaskTrace> trace) = 0;
  virtual int ProcessNative(const VideoCaptureFrame& frame, std::shared_ptr<TaskTrace> trace) = 0;
  virtual void Flush() {}

  int type = 0;   // key of GetModule / Remove
  int index = 0;  // position in the list, rewritten after every removal
};

class VideoProcessing {
 public:
  virtual ~VideoProcessing() = default;

  // Registers nothing in this system; 0.
  virtual int AddOrUpdate(int type, const void* params) = 0;
  // Detaches and deletes the first module of `type`; 0.
  virtual int Remove(int type) = 0;
  // Detaches and deletes every module; 0.
  virtual int Clear() = 0;
  // A frame from outside the capturer's path: I420 with a usable holder
  // (FrameBufferHolder::usable), else -1 and nothing is posted. The
  // receiver gets a fresh frame (rotation 0, stamped now) over the holder's
  // buffer, without a copy. The frame observer is not called.
  virtual int Process(VideoCaptureFrame& frame) = 0;
  virtual int Flush() = 0;
  // Plain pointers, not owned; null clears. Seen by every frame posted
  // after the call returns.
  virtual void RegisterCallback(VideoProcessingCallback* callback) = 0;
  virtual void RegisterObserver(VideoProcessingObserver* observer) = 0;
  virtual void RegisterFrameObserver(VideoProcessingFrameObserver* observer) = 0;
  // Performance level of the beauty effect (0..4).
  virtual int GetBeautyFacePerformance() = 0;
  // Performance level of VideoProcessingType `type`; 3 for other types.
  virtual int GetVideoProcessPerformance(int type) = 0;
  virtual int ProcessedI420VideoFrame(int index, int status, const VideoCaptureFrame& frame,
                                      std::shared_ptr<TaskTrace> trace) = 0;
  virtual int ProcessedNativeVideoFrame(int index, int status, const VideoCaptureFrame& frame,
                                        std::shared_ptr<TaskTrace> trace) = 0;
  virtual void OnProcessEvent(int event) = 0;
  virtual void OnEventTracking(const std::string& a, int b, const std::string& c,
                               const std::string& d) = 0;

  // The capturer's entries: the frame record is copied (pixels travel by
  // reference), posted, shown to the frame observer, then processed; 0.
  virtual int ProcessI420VideoFrame(const VideoCaptureFrame& frame) = 0;
  virtual int ProcessNativeVideoFrame(const VideoCaptureFrame& frame) = 0;
};

class VideoProcessingImpl : public VideoProcessing, public VideoProcessingModuleCallback {
 public:
  // Whether the CPU has the instruction-set features of an x86 mask.
  using InstructionCheck = std::function<bool(int64_t mask)>;

  // `config` may be empty: the process-wide configuration is read then.
  explicit VideoProcessingImpl(std::shared_ptr<vela::media::MvxConfig> config);
  ~VideoProcessingImpl() override;

  VideoProcessingImpl(const VideoProcessingImpl&) = delete;
  VideoProcessingImpl& operator=(const VideoProcessingImpl&) = delete;

  int AddOrUpdate(int type, const void* params) override;
  int Remove(int type) override;
  int Clear() override;
  int Process(VideoCaptureFrame& frame) override;
  int Flush() override;
  void RegisterCallback(VideoProcessingCallback* callback) override;
  void RegisterObserver(VideoProcessingObserver* observer) override;
  void RegisterFrameObserver(VideoProcessingFrameObserver* observer) override;
  int GetBeautyFacePerformance() override;
  int GetVideoProcessPerformance(int type) override;
  int ProcessedI420VideoFrame(int index, int status, const VideoCaptureFrame& frame,
                              std::shared_ptr<TaskTrace> trace) override;
  int ProcessedNativeVideoFrame(int index, int status, const VideoCaptureFrame& frame,
                                std::shared_ptr<TaskTrace> trace) override;
  void OnProcessEvent(int event) override;
  void OnEventTracking(const std::string& a, int b, const std::string& c,
                       const std::string& d) override;
  int ProcessI420VideoFrame(const VideoCaptureFrame& frame) override;
  int ProcessNativeVideoFrame(const VideoCaptureFrame& frame) override;

  // First module of `type`, or null.
  VideoProcessingModule* GetModule(int type);

  // Where chain ends report their processing times; none by default (then
  // nothing is reported). Any thread.
  void SetStatistics(std::shared_ptr<vela::media::WebrtcStatisticsInterface> statistics);
  // Replaces the CPU feature check of the performance queries (tests).
  void SetInstructionCheckForTesting(InstructionCheck check);
  // Appends a module as a registration would (tests: this system registers
  // none). The object takes it over.
  void AddModuleForTesting(std::unique_ptr<VideoProcessingModule> module);

  rtc::MessageThread* thread() const { return thread_; }
  bool task_trace_enabled() const { return enable_task_trace_; }

  // The performance rule over one entry (skip → 3, force off → 0, missing
  // instructions → 0, else the level capped at 4).
  static int PerformanceLevel(const vela::media::FeaturePerformance& entry,
                              const InstructionCheck& check);

 private:
  // Cleared by the destructor; tasks check it after every outside call.
  using Liveness = std::shared_ptr<std::atomic<bool>>;

  int EnterFrame(const VideoCaptureFrame& frame, bool native, const rtc::Location& location);
  int Processed(int index, int status, const VideoCaptureFrame& frame,
                std::shared_ptr<TaskTrace> trace, bool native, const rtc::Location& location);
  void Dispatch(int index, int status, const VideoCaptureFrame& frame,
                const std::shared_ptr<TaskTrace>& trace, bool native, const Liveness& alive);
  void ClearInternal();
  int GetPerformanceInternal(int entry);
  std::shared_ptr<vela::media::MvxConfig> Config() const;
  std::shared_ptr<vela::media::WebrtcStatisticsInterface> Statistics() const;
  template <class R, class F>
  R InvokeOnThread(const rtc::Location& location, F&& body);

  const std::shared_ptr<vela::media::MvxConfig> config_;
  rtc::MessageThread* thread_ = nullptr;  // owned
  std::unique_ptr<ThreadProxy> proxy_;
  const Liveness alive_;
  bool enable_task_trace_ = true;

  // Processing-thread state.
  VideoProcessingCallback* callback_ = nullptr;
  std::vector<VideoProcessingModule*> modules_;  // owned
  VideoProcessingObserver* observer_ = nullptr;
  VideoProcessingFrameObserver* frame_observer_ = nullptr;

  mutable std::mutex settings_mutex_;
  std::shared_ptr<vela::media::WebrtcStatisticsInterface> statistics_;  // guarded
  InstructionCheck instruction_check_;                                  // guarded
};

}  // namespace zuv::base

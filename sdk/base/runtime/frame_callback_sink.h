// FrameCallbackSink: turns the media engine's video frames into the SDK's
// frame record and hands each one to a callback. Streams attach its receiver
// (a media engine video sink that also takes the stream's mirror flag) to
// their video tracks; the receiver may outlive the sink but delivers nothing
// once the sink is gone.
//
// Threads: frames arrive on the producer's thread; every other operation may
// come from any thread. All serialise on the receiver's lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "sdk/base/runtime/frame_source_table.h"
#include "sdk/base/runtime/mirror_video_sink.h"
#include "sdk/base/runtime/video_frame.h"

namespace zuv::base {

class FrameCallbackSink {
 public:
  using Callback = std::function<void(const VideoFrame&)>;

  // The media engine's side. Every member is guarded by one lock, held also
  // while the callback runs: the callback must not call back into the sink.
  class Receiver : public MirrorVideoSink {
   public:
    // On the thread that produces frames. Dropped (not converted) while
    // stopped or without a callback.
    void OnFrame(const webrtc::VideoFrame& frame) override;
    // The stream's mirror flag is the frame flag: stored, and copied into
    // every frame delivered from now on.
    void SetMirror(bool mirror) override { SetFrameFlag(mirror); }
    void SetFrameFlag(bool flag);

   private:
    friend class FrameCallbackSink;
    void SetCallback(const Callback& callback);
    void SetStopped(bool stopped);

    std::mutex mutex_;
    bool stopped_ = false;
    bool frame_flag_ = false;
    bool source_ssrc_wanted_ = false;
    FrameSourceTable* sources_ = &FrameSourceTable::Instance();
    // The stream whose frames this receiver gets, as the table named it.
    uint32_t stream_ssrc_ = 0;
    Callback callback_;
  };

  FrameCallbackSink();
  // Stops the receiver: once this returns no callback runs or starts.
  virtual ~FrameCallbackSink();
  FrameCallbackSink(const FrameCallbackSink&) = delete;
  FrameCallbackSink& operator=(const FrameCallbackSink&) = delete;

  // Frames are dropped after Stop() until Start(); the callback stays set.
  virtual void Stop();
  virtual void Start();
  // Copied into every frame delivered from now on.
  virtual void SetFrameFlag(bool flag);
  // Frames carry their source SSRC (the first CSRC of their first packet)
  // only while wanted (off by default). It is looked up by the frame's RTP
  // timestamp in the table the stream receivers filled when they assembled
  // the frame (see FrameSourceTable), never read from the decoded frame's
  // packet list on the rendering thread.
  void SetSourceSsrcWanted(bool wanted);
  // The table the sources are looked up in (default: the process's, which
  // the engine fills); must outlive the receiver.
  void SetSourceTable(FrameSourceTable* table);
  // What a stream calls with its effective source mirror: the receiver's
  // mirror operation, i.e. the frame flag.
  void SetMirror(bool mirror) { receiver_->SetMirror(mirror); }
  void SetCallback(const Callback& callback);

  const std::shared_ptr<Receiver>& receiver() const { return receiver_; }

 private:
  std::shared_ptr<Receiver> receiver_;
};

}  // namespace zuv::base

// VideoRenderLinux: the video sink that draws a stream's video into an X11
// window the application owns (the window form of a stream's renderer
// attachment). Streams use only what is declared here: Init with the
// window, the mirror, source-mirror, render-mode and background settings,
// the mute and the one-time blank, the observer
// registration, the window it was made for, and the sink itself.
//
// Streams obtain renderers through Create(), which asks the installed
// creator, else the default one (the GLX renderer installs itself as the
// default when its module is linked in); with neither there is no window
// renderer in the process and Create() returns null (the stream then logs
// its init failure).
//
// Threads: Create, Init and the setters run on the SDK thread; OnFrame on
// the frame producer's thread. SetCreator and Create may come from any
// thread.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>

#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"

namespace zuv::base {

class StreamObserver;

class VideoRenderLinux : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  using Creator = std::function<std::shared_ptr<VideoRenderLinux>()>;

  // Render modes: 0 whole frame inside the window, 1 window filled (the
  // frame cropped), 2 stretched, 5 filled when the frame and the window are
  // both landscape or both portrait, else whole. A new renderer starts in
  // mode 1.
  static constexpr int32_t kRenderModeFit = 0;
  static constexpr int32_t kRenderModeFill = 1;
  static constexpr int32_t kRenderModeStretch = 2;
  static constexpr int32_t kRenderModeAuto = 5;

  static std::shared_ptr<VideoRenderLinux> Create();
  // Null removes the creator: Create() falls back to the default.
  static void SetCreator(Creator creator);
  // The creator used while none is set (null: none).
  static void SetDefaultCreator(Creator creator);

  ~VideoRenderLinux() override = default;

  // Binds the renderer to `window`; false when it cannot draw there.
  virtual bool Init(uintptr_t window) = 0;
  virtual void SetMirror(bool mirror) = 0;
  virtual void SetSourceMirror(bool mirror) = 0;
  virtual void SetRenderMode(int32_t mode) = 0;
  // The colour of the window around the picture (the bars of a fitted
  // picture); black until set.
  virtual void SetBackgroundColor(uint8_t red, uint8_t green, uint8_t blue) {}
  // A muted stream's view: the picture turns black at once (the bars keep
  // their colour) and frames still arriving are not drawn until unmuted.
  virtual void SetVideoMuted(bool muted) {}
  // Blanks the picture as a mute does, once: the next frame draws again.
  virtual void ClearPicture() {}
  virtual void AddObserver(std::weak_ptr<StreamObserver> observer) = 0;
  // The handle given to Init (the key of the window-form operations).
  virtual uintptr_t window() const = 0;
};

}  // namespace zuv::base

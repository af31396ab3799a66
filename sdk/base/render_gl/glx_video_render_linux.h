// GlxVideoRenderLinux: the VideoRenderLinux that draws into an application's
// X11 window. It opens its own X connection, makes a GLX context on the
// window's own visual (a context of another visual cannot draw into a
// 32-bit window: every swap failed with BadMatch) and draws each I420 frame
// with a GlRender; a muted stream's view is drawn black without a frame,
// and again whenever the window is exposed or resized while muted (no
// frame would repaint it: a muted sender may send none at all).
// After each frame drawn and swapped it tells its observers
// of the first frame and of every size change, as the view renderers do
// (X windows are the only views on Linux).
//
// The GL driver a context loaded stays loaded for the process: Mesa loses
// what its driver kept for the process (an executable heap) at every
// unload, which closing the last view's connection would cause.
//
// A closed view's connection, with its context and built program, is kept
// for the next view of the same display and visual (at most
// kMaxKeptGlViews, the oldest closed beyond): on the software rasteriser a
// new connection costs a new screen (its threads, 40 ms and more on a busy
// host) and a new context compiles its shaders again at its first draw
// (20-50 ms), so that a view made again (a preview restarted, an engine
// made anew) would otherwise draw its first frame that much later. A kept
// connection whose server went away is closed without a request reaching
// it. Kept connections live until CloseKeptGlViews or the process's end;
// their list has a lock of its own, and a kept connection belongs to no
// renderer until one takes it in Init.
//
// Linking this module in makes it VideoRenderLinux's default creator (at
// load time); a creator installed with SetCreator still wins.
//
// Threads: Init, the setters, AddObserver and Destroy on the caller's thread
// (the SDK thread); OnFrame on the frame producer's thread. One lock makes
// setters, drawing and Destroy exclusive, so the GL context is current on
// one thread at a time and only while the lock is held. Everything done
// with the context current (the software rasteriser's GL calls talk to the
// server too) and every other X and GLX request runs under the release's X
// error trap (one per frame): an error (a window the application destroyed)
// is logged and the frame dropped, never the process ended.
// While muted, a watcher thread of the renderer ("glx-muted-view") sleeps
// in poll() on the X connection's descriptor (woken by the window's Expose
// and ConfigureNotify, selected on our own connection only while muted)
// and redraws black under the same lock; unmuting, Init and Destroy stop
// and join it on the caller's thread.
// Events run on "zuv-sdk-app-observer-queue".
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/streams/video_render_linux.h"

typedef struct _XDisplay Display;

namespace zuv::base {
namespace gl {
class GlRender;
}

// Marks every GL driver loaded so far never to be unloaded (see above).
// Anyone who makes GL contexts of their own calls it after making one.
// Any thread.
void KeepGlDriversLoaded();

class GlxVideoRenderLinux : public VideoRenderLinux {
 public:
  GlxVideoRenderLinux();
  ~GlxVideoRenderLinux() override;

  // Binds to `window` (an X window id) on the default display: false, with
  // everything opened so far closed again, when there is no display, the
  // window does not exist, its visual has no GL, or GL does not start.
  bool Init(uintptr_t window) override;
  // Frees the GL objects and context and closes the connection; frames are
  // dropped afterwards. Safe to call more than once.
  void Destroy();

  void SetMirror(bool mirror) override;
  void SetSourceMirror(bool mirror) override;
  void SetRenderMode(int32_t mode) override;
  void SetBackgroundColor(uint8_t red, uint8_t green, uint8_t blue) override;
  // Both draw black at once on the caller's thread, with the context
  // current under the lock as for a frame (nothing else would draw: a muted
  // stream sends no frames). Frames are dropped while muted; the watcher
  // keeps a muted view black through expose and resize.
  void SetVideoMuted(bool muted) override;
  void ClearPicture() override;
  // Held weakly, once per live object.
  void AddObserver(std::weak_ptr<StreamObserver> observer) override;
  uintptr_t window() const override;
  void OnFrame(const webrtc::VideoFrame& frame) override;

  // Frames drawn and swapped so far (not-accepted frames are swapped but
  // not counted).
  int frames_drawn() const;
  // True when the last Init took a kept connection.
  bool reused_connection() const;

  static constexpr size_t kMaxKeptGlViews = 2;
  // Connections kept for the next view now. Any thread.
  static size_t KeptGlViews();
  // Closes the kept connections (their rasteriser threads end with them).
  // Any thread.
  static void CloseKeptGlViews();

 private:
  bool InitGLContext();  // mutex_ held
  // Binds to window_ with a kept connection of the same display, screen and
  // visual; false (nothing changed, or what was taken closed again) when
  // there is none or it does not serve. mutex_ held.
  bool AdoptKeptView();
  // Leaves the connection, context and program for the next view, or
  // closes them when they never served. mutex_ held.
  void DestroyLocked();
  // Closes the connection for good: the GL objects freed on the window
  // when it still exists, else with the context. mutex_ held.
  void CloseLocked();
  // Makes the context current on the window when it still exists (its
  // size then in `width`, `height`); false otherwise, with the size left 0
  // when the window is gone. Under an X error trap, mutex_ held.
  bool BindWindow(unsigned* width, unsigned* height);
  void Unbind();
  // With the context current on a `width`×`height` window: the events of
  // our own connection (none are selected unless muted; configure
  // notifications are taken from servers that send them anyway), the
  // display size, upload, draw and swap (also when the frame was not
  // drawn). True when drawn.
  bool DrawFrame(const webrtc::VideoFrame& frame, unsigned width, unsigned height);
  // `draw` with the context current on the window, under one X error trap,
  // then swapped; a window found gone is marked so. `what` names the
  // drawing in error lines. True when `draw` ran and returned true with no
  // X error. mutex_ held.
  template <class Draw>
  bool DrawLocked(const char* what, Draw draw);
  // Takes the events of our connection and follows the window's size.
  void TrackWindowSize(unsigned width, unsigned height);
  // The muted view's watcher. Start and Stop on the caller's thread with
  // mutex_ not held (Stop joins a thread that takes it); Start does nothing
  // unless muted on a live window.
  void StartWatcher();
  void StopWatcher();
  // The watcher thread's loop: waits on `connection` (the X connection's
  // descriptor) and `wake` (an eventfd Stop and other drawers write).
  void Watch(int connection, int wake);
  // Selects Expose and StructureNotify events of the window on our
  // connection, or none. False on an X error. mutex_ held.
  bool SelectViewEventsLocked(bool on);
  // Takes the queued events; a muted view exposed, resized or mapped is
  // drawn black again. mutex_ held.
  void RedrawOnViewEventsLocked();
  void WakeWatcherLocked();
  // The swap (or flush) that shows what was drawn.
  void Present();
  void DrawBlankLocked();
  void NotifyRendered(int32_t width, int32_t height);

  mutable std::recursive_mutex observers_mutex_;
  std::vector<std::weak_ptr<StreamObserver>> observers_;  // guarded by observers_mutex_

  mutable std::mutex mutex_;
  Display* display_ = nullptr;
  std::string display_name_;  // as the connection was asked for
  uintptr_t window_ = 0;
  void* context_ = nullptr;  // GLXContext
  unsigned long visual_id_ = 0;  // the context's visual
  int screen_ = 0;
  bool gl_ready_ = false;  // the context and program served a view
  bool reused_connection_ = false;
  bool double_buffered_ = true;
  bool window_gone_ = false;
  std::unique_ptr<gl::GlRender> render_;
  int32_t window_width_ = 0;
  int32_t window_height_ = 0;
  int frames_drawn_ = 0;
  bool video_muted_ = false;
  // The watcher: the thread handle under watcher_mutex_ (taken before
  // mutex_, never while holding it), the rest under mutex_.
  std::mutex watcher_mutex_;
  std::thread watcher_;
  int wake_fd_ = -1;
  bool watch_stop_ = false;
  // Event state, frame producer's thread (under mutex_).
  int32_t notified_width_ = 0;
  int32_t notified_height_ = 0;
  bool first_frame_rendered_ = false;
};

}  // namespace zuv::base

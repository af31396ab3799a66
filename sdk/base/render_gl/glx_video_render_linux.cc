#include "sdk/base/render_gl/glx_video_render_linux.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/render_gl/opengl/gl_render.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/stream.h"

// Xlib's macros (None, Bool, Status) come last.
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "modules/desktop_capture/linux/x11/x_error_trap.h"

namespace zuv::base {
namespace {

// Runs `call` under the release's X error trap (one trap at a time in the
// process; never nested) and syncs, so that every error it caused has come
// back. Returns the X error code, 0 when none.
template <class Call>
int Trapped(Display* display, Call call) {
  webrtc::XErrorTrap trap(display);
  call();
  XSync(display, False);
  return trap.GetLastErrorAndDisable();
}

GLXContext Context(void* context) {
  return static_cast<GLXContext>(context);
}

template <class Call>
void PostToObservers(const char* caller, std::vector<std::weak_ptr<StreamObserver>> observers, Call call) {
  for (auto& weak : observers) {
    SdkThread::Post2App(caller, [weak = std::move(weak), call] {
      if (std::shared_ptr<StreamObserver> observer = weak.lock())
        call(*observer);
    });
  }
}

bool IsGlDriver(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  return name.ends_with("_dri.so") || name.starts_with("libgallium");
}

// A closed view's connection, kept for the next view (see the header).
struct KeptGlView {
  std::string display_name;
  Display* display = nullptr;
  GLXContext context = nullptr;
  VisualID visual = 0;
  int screen = 0;
  bool double_buffered = true;
  std::unique_ptr<gl::GlRender> render;
};

struct KeptGlViewList {
  std::mutex mutex;
  std::vector<KeptGlView> views;  // oldest first
};

// Never destroyed: no GL connection is closed from a static destructor.
KeptGlViewList& Kept() {
  static KeptGlViewList* const kept = new KeptGlViewList;
  return *kept;
}

// False once the connection's server went away: a kept connection selects
// no events, so anything to read is the end of the stream or an error.
bool ServerAlive(Display* display) {
  pollfd fd{ConnectionNumber(display), POLLIN, 0};
  if (poll(&fd, 1, 0) < 0 || (fd.revents & (POLLERR | POLLHUP | POLLNVAL)))
    return false;
  if (!(fd.revents & POLLIN))
    return true;
  char byte = 0;
  return recv(fd.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The I/O error handler installed before CloseDeadConnection's own, which
// every other connection's error still reaches.
std::atomic<XIOErrorHandler> g_previous_io_handler{nullptr};
thread_local bool t_closing_dead_connection = false;

int QuietIoErrorWhileClosing(Display* display) {
  if (t_closing_dead_connection)
    return 0;
  const XIOErrorHandler previous = g_previous_io_handler.load();
  return previous ? previous(display) : 0;
}

// Closes a connection whose server is gone. Xlib's default I/O error handler
// ends the process, and so does the exit handler after any handler returns:
// both are replaced for this closing (the handler only for this thread's
// errors, others go on to the previous one). A write to the closed socket
// raises SIGPIPE on this thread: blocked here, and taken before unblocking.
void CloseDeadConnection(Display* display, GLXContext context) {
  static std::mutex closing;
  std::lock_guard<std::mutex> lock(closing);
  XSetIOErrorExitHandler(display, [](Display*, void*) {}, nullptr);
  t_closing_dead_connection = true;
  g_previous_io_handler = XSetIOErrorHandler(QuietIoErrorWhileClosing);
  sigset_t pipe_signal;
  sigset_t saved;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &saved);
  if (context)
    glXDestroyContext(display, context);
  XCloseDisplay(display);
  const timespec none{};
  while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  XSetIOErrorHandler(g_previous_io_handler.load());
  t_closing_dead_connection = false;
}

// The GL objects go with the context.
void CloseKept(KeptGlView& view) {
  if (view.render)
    view.render->Abandon();
  view.render.reset();
  if (!ServerAlive(view.display)) {
    VELA_LOG(INFO) << "Kept GL connection lost its server, display:" << view.display_name;
    CloseDeadConnection(view.display, view.context);
    return;
  }
  Trapped(view.display, [&] { glXDestroyContext(view.display, view.context); });
  XCloseDisplay(view.display);
}

// Keeps `view` for the next one; the oldest beyond the limit is closed.
void Keep(KeptGlView view) {
  std::vector<KeptGlView> closed;
  {
    std::lock_guard<std::mutex> lock(Kept().mutex);
    std::vector<KeptGlView>& views = Kept().views;
    views.push_back(std::move(view));
    while (views.size() > GlxVideoRenderLinux::kMaxKeptGlViews) {
      closed.push_back(std::move(views.front()));
      views.erase(views.begin());
    }
  }
  for (KeptGlView& old : closed)
    CloseKept(old);
}

// The latest kept view of the display named `name` (and of `visual` on
// `screen` when `visual` is not 0), or one with no display.
KeptGlView TakeKept(const std::string& name, VisualID visual = 0, int screen = 0) {
  std::lock_guard<std::mutex> lock(Kept().mutex);
  std::vector<KeptGlView>& views = Kept().views;
  for (auto it = views.rbegin(); it != views.rend(); ++it) {
    if (it->display_name != name || (visual != 0 && (it->visual != visual || it->screen != screen)))
      continue;
    KeptGlView view = std::move(*it);
    views.erase(std::next(it).base());
    return view;
  }
  return {};
}

// Linking this module in gives streams real window renderers.
const bool kDefaultCreatorInstalled = [] {
  VideoRenderLinux::SetDefaultCreator([] { return std::make_shared<GlxVideoRenderLinux>(); });
  return true;
}();

}  // namespace

// Mesa unloads its DRI driver when the last connection that used GLX
// closes, and a driver loaded again starts from fresh statics: what the
// previous load kept for the whole process (the executable heap of its
// vertex code, a 10 MiB mapping, and the heap's bookkeeping) is lost at
// every unload. Each view has a connection of its own and views come and
// go, so every GL driver a context loaded is kept loaded for the process's
// life (also quicker: a new view does not load the driver again).
void KeepGlDriversLoaded() {
  static std::mutex mutex;
  static std::set<std::string> kept;
  std::vector<std::string> drivers;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name && IsGlDriver(info->dlpi_name))
          static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
        return 0;
      },
      &drivers);
  // dlopen only outside the iteration: it holds the loader's lock.
  std::lock_guard<std::mutex> lock(mutex);
  for (const std::string& driver : drivers) {
    if (kept.count(driver))
      continue;
    // Already loaded: this only marks it never to be unloaded.
    void* handle = dlopen(driver.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    if (!handle) {
      VELA_LOG(WARNING) << "Keep GL driver loaded failed: " << driver;
      continue;
    }
    dlclose(handle);
    kept.insert(driver);
    VELA_LOG(INFO) << "GL driver kept loaded: " << driver;
  }
}

GlxVideoRenderLinux::GlxVideoRenderLinux() : render_(std::make_unique<gl::GlRender>()) {
  (void)kDefaultCreatorInstalled;
  VELA_LOG(INFO) << "ctor";
}

GlxVideoRenderLinux::~GlxVideoRenderLinux() {
  VELA_LOG(INFO) << "dtor";
  Destroy();
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a context nothing was ever uploaded: no GL objects to free.
  if (render_)
    render_->Abandon();
  render_.reset();
}

bool GlxVideoRenderLinux::Init(uintptr_t window) {
  VELA_LOG(INFO) << "Init, window:" << window;
  // The watcher waits on the connection DestroyLocked closes.
  StopWatcher();
  bool initialised = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (display_)
      DestroyLocked();
    if (!render_)
      render_ = std::make_unique<gl::GlRender>();
    window_ = window;
    window_gone_ = false;
    initialised = InitGLContext();
    if (initialised && video_muted_)
      DrawBlankLocked();
  }
  // Muted before Init: the new window is kept black from the start.
  if (initialised)
    StartWatcher();
  return initialised;
}

bool GlxVideoRenderLinux::InitGLContext() {
  VELA_LOG(INFO) << "InitGLContext begin";
  reused_connection_ = false;
  if (AdoptKeptView())
    return true;
  if (!render_)
    render_ = std::make_unique<gl::GlRender>();
  auto fail = [this](const char* message) {
    VELA_LOG(ERROR) << message;
    CloseLocked();
    return false;
  };
  const char* name = XDisplayName(nullptr);
  display_name_ = name ? name : "";
  display_ = XOpenDisplay(nullptr);
  if (!display_)
    return fail("Open display failed!");
  if (window_ == 0)
    return fail("Invalid window!");
  // The window must exist, and the context is made for its own visual.
  XWindowAttributes attributes{};
  Status got = 0;
  if (Trapped(display_, [&] { got = XGetWindowAttributes(display_, window_, &attributes); }) != 0 || !got)
    return fail("Get window attributes failed!");
  XVisualInfo wanted{};
  wanted.visualid = XVisualIDFromVisual(attributes.visual);
  wanted.screen = XScreenNumberOfScreen(attributes.screen);
  int count = 0;
  XVisualInfo* visual = XGetVisualInfo(display_, VisualIDMask | VisualScreenMask, &wanted, &count);
  int use_gl = 0;
  int rgba = 0;
  int double_buffer = 0;
  if (visual) {
    glXGetConfig(display_, visual, GLX_USE_GL, &use_gl);
    glXGetConfig(display_, visual, GLX_RGBA, &rgba);
    glXGetConfig(display_, visual, GLX_DOUBLEBUFFER, &double_buffer);
  }
  if (!visual || count < 1 || !use_gl || !rgba) {
    if (visual)
      XFree(visual);
    return fail("Choose visual failed!");
  }
  double_buffered_ = double_buffer != 0;
  visual_id_ = wanted.visualid;
  screen_ = wanted.screen;
  GLXContext context = nullptr;
  Trapped(display_, [&] { context = glXCreateContext(display_, visual, nullptr, True); });
  XFree(visual);
  if (!context)
    return fail("Create context failed!");
  context_ = context;
  if (Trapped(display_, [&] {
        XMapRaised(display_, window_);
        XGetWindowAttributes(display_, window_, &attributes);
      }) != 0) {
    return fail("Get window attributes failed!");
  }
  VELA_LOG(INFO) << "Get window size:" << attributes.width << "x" << attributes.height
                 << ", all_event_mask:" << attributes.all_event_masks;
  // Current only inside one trap: the GL calls of the software rasteriser
  // talk to the server too (drawable size, image upload).
  bool bound = false;
  bool initialised = false;
  const int error = Trapped(display_, [&] {
    bound = BindWindow(nullptr, nullptr);
    if (!bound)
      return;
    initialised = render_->Init();
    render_->SetDisplaySize(attributes.width, attributes.height);
    Unbind();
  });
  if (!bound || error != 0)
    return fail("GL make current failed!");
  if (!initialised)
    return fail("GL renderer init failed!");
  KeepGlDriversLoaded();
  gl_ready_ = true;
  window_width_ = attributes.width;
  window_height_ = attributes.height;
  VELA_LOG(INFO) << "InitGLContext success!";
  return true;
}

bool GlxVideoRenderLinux::AdoptKeptView() {
  const char* name = XDisplayName(nullptr);
  KeptGlView view = TakeKept(name ? name : "");
  if (!view.display)
    return false;
  if (!ServerAlive(view.display)) {
    CloseKept(view);
    return false;
  }
  XWindowAttributes attributes{};
  Status got = 0;
  if (Trapped(view.display, [&] { got = XGetWindowAttributes(view.display, window_, &attributes); }) != 0 || !got) {
    // No such window: the fresh path reports it.
    Keep(std::move(view));
    return false;
  }
  const VisualID visual = XVisualIDFromVisual(attributes.visual);
  const int screen = XScreenNumberOfScreen(attributes.screen);
  if (visual != view.visual || screen != view.screen) {
    // Another visual: a kept view of that one, if any.
    KeptGlView other = TakeKept(view.display_name, visual, screen);
    Keep(std::move(view));
    if (!other.display)
      return false;
    view = std::move(other);
    if (!ServerAlive(view.display)) {
      CloseKept(view);
      return false;
    }
  }
  // The settings made before Init stay; the kept program serves them.
  if (render_)
    view.render->ResetForNewView(*render_);
  else
    view.render->ResetForNewView(gl::GlRender());
  display_ = view.display;
  context_ = view.context;
  window_gone_ = false;
  bool bound = false;
  const int error = Trapped(display_, [&] {
    XMapRaised(display_, window_);
    if (!XGetWindowAttributes(display_, window_, &attributes))
      return;
    bound = BindWindow(nullptr, nullptr);
    if (!bound)
      return;
    view.render->SetDisplaySize(attributes.width, attributes.height);
    Unbind();
  });
  display_ = nullptr;
  context_ = nullptr;
  if (!bound || error != 0) {
    VELA_LOG(WARNING) << "Kept GL connection does not serve the window, closed";
    CloseKept(view);
    return false;
  }
  display_ = view.display;
  display_name_ = view.display_name;
  context_ = view.context;
  visual_id_ = view.visual;
  screen_ = view.screen;
  double_buffered_ = view.double_buffered;
  if (render_)
    render_->Abandon();  // never initialised: no GL objects
  render_ = std::move(view.render);
  gl_ready_ = true;
  reused_connection_ = true;
  window_width_ = attributes.width;
  window_height_ = attributes.height;
  VELA_LOG(INFO) << "InitGLContext success, kept connection, window size:" << attributes.width << "x"
                 << attributes.height;
  return true;
}

bool GlxVideoRenderLinux::BindWindow(unsigned* width, unsigned* height) {
  ::Window root = 0;
  int x = 0;
  int y = 0;
  unsigned w = 0;
  unsigned h = 0;
  unsigned border = 0;
  unsigned depth = 0;
  // One round trip (XGetWindowAttributes takes two); a window that is gone
  // is never made current.
  if (!XGetGeometry(display_, window_, &root, &x, &y, &w, &h, &border, &depth))
    return false;
  if (width)
    *width = w;
  if (height)
    *height = h;
  return glXMakeCurrent(display_, window_, Context(context_));
}

void GlxVideoRenderLinux::Unbind() {
  glXMakeCurrent(display_, 0, nullptr);
}

void GlxVideoRenderLinux::Destroy() {
  StopWatcher();
  std::lock_guard<std::mutex> lock(mutex_);
  DestroyLocked();
}

void GlxVideoRenderLinux::DestroyLocked() {
  VELA_LOG(INFO) << "Destroy";
  if (!context_ || !gl_ready_ || !render_ || !ServerAlive(display_)) {
    CloseLocked();
    return;
  }
  // Nothing of this view stays selected or queued on the connection.
  Trapped(display_, [&] {
    if (!window_gone_)
      XSelectInput(display_, window_, NoEventMask);
  });
  XSync(display_, True);
  Keep({display_name_, display_, Context(context_), visual_id_, screen_, double_buffered_, std::move(render_)});
  display_ = nullptr;
  context_ = nullptr;
  gl_ready_ = false;
}

void GlxVideoRenderLinux::CloseLocked() {
  gl_ready_ = false;
  if (display_ && !ServerAlive(display_)) {
    if (render_)
      render_->Abandon();
    render_.reset();
    CloseDeadConnection(display_, Context(context_));
    context_ = nullptr;
    display_ = nullptr;
    return;
  }
  if (context_) {
    // Never make current on a window the application destroyed: the GL
    // objects then go with the context.
    bool freed = false;
    Trapped(display_, [&] {
      if (!window_gone_ && BindWindow(nullptr, nullptr)) {
        render_.reset();
        freed = true;
        Unbind();
      }
    });
    if (!freed && render_) {
      render_->Abandon();
      render_.reset();
    }
    Trapped(display_, [&] { glXDestroyContext(display_, Context(context_)); });
    context_ = nullptr;
  }
  if (display_) {
    XCloseDisplay(display_);
    display_ = nullptr;
  }
}

void GlxVideoRenderLinux::SetMirror(bool mirror) {
  VELA_LOG(INFO) << "SetMirror, mirror:" << mirror;
  std::lock_guard<std::mutex> lock(mutex_);
  if (render_)
    render_->SetMirror(mirror);
}

void GlxVideoRenderLinux::SetSourceMirror(bool mirror) {
  VELA_LOG(INFO) << "SetSourceMirror, mirror:" << mirror;
  std::lock_guard<std::mutex> lock(mutex_);
  if (render_)
    render_->SetSourceMirror(mirror);
}

void GlxVideoRenderLinux::SetRenderMode(int32_t mode) {
  VELA_LOG(INFO) << "SetRenderMode, renderMode:" << mode;
  std::lock_guard<std::mutex> lock(mutex_);
  if (render_)
    render_->SetRenderMode(mode);
  // A muted view has no frame to show the new layout: it is drawn now.
  if (video_muted_)
    DrawBlankLocked();
}

void GlxVideoRenderLinux::SetBackgroundColor(uint8_t red, uint8_t green, uint8_t blue) {
  VELA_LOG(INFO) << "SetBackgroundColor, rgb:" << static_cast<int>(red) << "," << static_cast<int>(green) << ","
                 << static_cast<int>(blue);
  std::lock_guard<std::mutex> lock(mutex_);
  if (render_)
    render_->SetBackgroundColor(red, green, blue);
  if (video_muted_)
    DrawBlankLocked();
}

void GlxVideoRenderLinux::AddObserver(std::weak_ptr<StreamObserver> observer) {
  std::shared_ptr<StreamObserver> live = observer.lock();
  if (!live)
    return;
  std::lock_guard<std::recursive_mutex> lock(observers_mutex_);
  for (const auto& entry : observers_)
    if (entry.lock() == live)
      return;
  observers_.push_back(std::move(observer));
}

uintptr_t GlxVideoRenderLinux::window() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return window_;
}

int GlxVideoRenderLinux::frames_drawn() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_drawn_;
}

bool GlxVideoRenderLinux::reused_connection() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reused_connection_;
}

size_t GlxVideoRenderLinux::KeptGlViews() {
  std::lock_guard<std::mutex> lock(Kept().mutex);
  return Kept().views.size();
}

void GlxVideoRenderLinux::CloseKeptGlViews() {
  std::vector<KeptGlView> closed;
  {
    std::lock_guard<std::mutex> lock(Kept().mutex);
    closed.swap(Kept().views);
  }
  for (KeptGlView& view : closed)
    CloseKept(view);
}

template <class Draw>
bool GlxVideoRenderLinux::DrawLocked(const char* what, Draw draw) {
  if (!display_ || !context_ || window_gone_ || !render_)
    return false;
  // One trap for the whole drawing: the window check, make-current, drawing
  // (the software rasteriser asks the server for the drawable's size) and
  // the swap.
  bool gone = false;
  bool made = false;
  bool drawn = false;
  const int error = Trapped(display_, [&] {
    unsigned width = 0;
    unsigned height = 0;
    made = BindWindow(&width, &height);
    if (!made) {
      gone = width == 0;
      return;
    }
    drawn = draw(width, height);
    Unbind();
  });
  if (gone) {
    VELA_LOG(ERROR) << "Window is gone, window:" << window_;
    window_gone_ = true;
    return false;
  }
  if (!made) {
    VELA_LOG(ERROR) << "GL make current failed!";
    return false;
  }
  if (error != 0) {
    VELA_LOG(ERROR) << "X error " << error << " while drawing a " << what << ", window:" << window_;
    return false;
  }
  return drawn;
}

void GlxVideoRenderLinux::SetVideoMuted(bool muted) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    VELA_LOG(INFO) << "SetVideoMuted, muted:" << muted << ", window:" << window_;
    const bool was_muted = video_muted_;
    video_muted_ = muted;
    if (muted && !was_muted)
      DrawBlankLocked();
  }
  if (muted)
    StartWatcher();
  else
    StopWatcher();
}

void GlxVideoRenderLinux::StartWatcher() {
  std::lock_guard<std::mutex> watcher_lock(watcher_mutex_);
  if (watcher_.joinable())
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!video_muted_ || !display_ || !context_ || window_gone_)
    return;
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    VELA_LOG(ERROR) << "eventfd failed, errno:" << errno << ": a muted view is not redrawn on expose";
    return;
  }
  if (!SelectViewEventsLocked(true)) {
    VELA_LOG(ERROR) << "Select window events failed, window:" << window_;
    close(wake);
    return;
  }
  wake_fd_ = wake;
  watch_stop_ = false;
  watcher_ = std::thread([this, connection = ConnectionNumber(display_), wake] { Watch(connection, wake); });
}

void GlxVideoRenderLinux::StopWatcher() {
  std::lock_guard<std::mutex> watcher_lock(watcher_mutex_);
  if (!watcher_.joinable())
    return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watch_stop_ = true;
    WakeWatcherLocked();
  }
  watcher_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  close(wake_fd_);
  wake_fd_ = -1;
  // Unmuted, frames drain whatever is still queued.
  SelectViewEventsLocked(false);
}

void GlxVideoRenderLinux::WakeWatcherLocked() {
  if (wake_fd_ < 0)
    return;
  const uint64_t one = 1;
  // Non-blocking: a full counter already wakes the watcher.
  (void)!write(wake_fd_, &one, sizeof(one));
}

bool GlxVideoRenderLinux::SelectViewEventsLocked(bool on) {
  if (!display_ || window_gone_)
    return false;
  // Event masks are per connection: the application's own selection on its
  // window stays as it is.
  const long mask = on ? (ExposureMask | StructureNotifyMask) : NoEventMask;
  return Trapped(display_, [&] { XSelectInput(display_, window_, mask); }) == 0;
}

void GlxVideoRenderLinux::Watch(int connection, int wake) {
  pthread_setname_np(pthread_self(), "glx-muted-view");
  VELA_LOG(INFO) << "Muted view watch begin, window:" << window_;
  bool connection_lost = false;
  for (;;) {
    bool watching = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (watch_stop_)
        break;
      if (!connection_lost && video_muted_ && display_) {
        RedrawOnViewEventsLocked();
        // The drawing's sync may have queued more events: they are taken
        // before sleeping, as the descriptor no longer shows them.
        if (XQLength(display_) > 0)
          continue;
        watching = true;
      }
    }
    // Only the wake descriptor while unmuting or after the server went
    // away (its hang-up would wake the poll over and over).
    pollfd fds[2] = {{wake, POLLIN, 0}, {connection, POLLIN, 0}};
    const int ready = poll(fds, watching ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      VELA_LOG(ERROR) << "poll failed, errno:" << errno;
      break;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      (void)!read(wake, &count, sizeof(count));
    }
    if (watching && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))) {
      VELA_LOG(ERROR) << "X connection closed, window:" << window_;
      connection_lost = true;
    }
  }
  VELA_LOG(INFO) << "Muted view watch end, window:" << window_;
}

void GlxVideoRenderLinux::RedrawOnViewEventsLocked() {
  bool redraw = false;
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    // Every rectangle of an expose gets the same full redraw: one for all.
    if (event.type == Expose || event.type == ConfigureNotify || event.type == MapNotify)
      redraw = true;
  }
  if (redraw) {
    VELA_LOG(VERBOSE) << "Muted view exposed or resized, window:" << window_;
    DrawBlankLocked();
  }
}

void GlxVideoRenderLinux::ClearPicture() {
  std::lock_guard<std::mutex> lock(mutex_);
  VELA_LOG(INFO) << "ClearPicture, window:" << window_;
  DrawBlankLocked();
}

void GlxVideoRenderLinux::DrawBlankLocked() {
  DrawLocked("blank", [this](unsigned width, unsigned height) {
    TrackWindowSize(width, height);
    render_->DrawBlank();
    Present();
    return true;
  });
  // Events the trap's sync read in sit in Xlib's queue, not on the
  // descriptor the watcher waits on.
  if (display_ && XQLength(display_) > 0)
    WakeWatcherLocked();
}

void GlxVideoRenderLinux::OnFrame(const webrtc::VideoFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A muted stream's view stays black: frames still on their way are not
  // drawn.
  if (video_muted_)
    return;
  if (!DrawLocked("frame", [&](unsigned width, unsigned height) { return DrawFrame(frame, width, height); }))
    return;
  ++frames_drawn_;
  NotifyRendered(frame.width(), frame.height());
}

void GlxVideoRenderLinux::TrackWindowSize(unsigned width, unsigned height) {
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == ConfigureNotify) {
      window_width_ = event.xconfigure.width;
      window_height_ = event.xconfigure.height;
      render_->SetDisplaySize(window_width_, window_height_);
      VELA_LOG(INFO) << "Configure notify, width:" << window_width_ << ", height:" << window_height_;
    }
  }
  if (static_cast<int32_t>(width) != window_width_ || static_cast<int32_t>(height) != window_height_) {
    VELA_LOG(INFO) << "Window size changed, width:" << width << ", height:" << height;
    window_width_ = static_cast<int32_t>(width);
    window_height_ = static_cast<int32_t>(height);
    render_->SetDisplaySize(window_width_, window_height_);
  }
}

void GlxVideoRenderLinux::Present() {
  if (double_buffered_) {
    glXSwapBuffers(display_, window_);
  } else {
    glFlush();
  }
}

bool GlxVideoRenderLinux::DrawFrame(const webrtc::VideoFrame& frame, unsigned width, unsigned height) {
  TrackWindowSize(width, height);
  const bool drawn = render_->UploadFrame(frame) && render_->Draw();
  // Swapped also when nothing was drawn (the window shows the last frame).
  Present();
  return drawn;
}

void GlxVideoRenderLinux::NotifyRendered(int32_t width, int32_t height) {
  const int64_t view = static_cast<int64_t>(window_);
  std::vector<std::weak_ptr<StreamObserver>> observers;
  {
    std::lock_guard<std::recursive_mutex> lock(observers_mutex_);
    observers = observers_;
  }
  if (width != notified_width_ || height != notified_height_) {
    const int32_t old_width = notified_width_;
    const int32_t old_height = notified_height_;
    PostToObservers("GlxVideoRenderLinux::OnRenderedVideoSizeChanged", observers,
                    [=](StreamObserver& o) { o.OnRenderedVideoSizeChanged(width, height, old_width, old_height); });
    notified_width_ = width;
    notified_height_ = height;
  }
  if (!first_frame_rendered_) {
    first_frame_rendered_ = true;
    VELA_LOG(INFO) << "first frame rendered, window:" << window_;
    PostToObservers("GlxVideoRenderLinux::OnFirstVideoFrameRendered", observers,
                    [=](StreamObserver& o) { o.OnFirstVideoFrameRendered(view, width, height); });
  }
}

}  // namespace zuv::base

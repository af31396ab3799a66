/*
 * Starts an X server as a child process, learns its display number through a pipe, and keeps one
 * Xlib connection to it for creating windows and reading pixels back. Launch acquires the log
 * file, child, connection and DISPLAY setting in that order, and Stop releases whichever of them
 * exist, so it also cleans up after a launch that failed halfway. Window calls hold lock_ and end
 * early once Stop has cleared display_. A process-wide error handler, shared by all rigs, drops X
 * errors from their connections and forwards the others. Stopping can also keep the display number
 * occupied until the rig is destroyed.
 */
#include "testing/xvfb/xvfb_rig.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/common/child_process.h"

namespace vela::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What a window manager interns (and the capture code looks up).
const char* const kWmAtoms[] = {"WM_STATE",
                                "_NET_WM_WINDOW_TYPE",
                                "_NET_WM_WINDOW_TYPE_NORMAL",
                                "_NET_WM_WINDOW_TYPE_DESKTOP",
                                "_NET_WM_WINDOW_TYPE_DOCK",
                                "_NET_WM_NAME",
                                "_NET_CLIENT_LIST",
                                "_NET_CLIENT_LIST_STACKING",
                                "_NET_ACTIVE_WINDOW",
                                "_NET_FRAME_EXTENTS",
                                "UTF8_STRING"};

// Polls every 5 ms and reaps the child when it has exited. An empty result means it still runs at
// the deadline; -1 means waitpid itself failed, for example because the child was already reaped.
// The status is checked before the deadline, so even a zero timeout looks once.
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// Errors on the rigs' own connections (a window a test already destroyed)
// are ignored; any other connection's go to the handler that was there
// before, so code under test still ends the process on an untrapped error.
std::mutex g_handler_mutex;
std::vector<Display*> g_rig_displays;
// Holds a handler only while g_rig_displays is not empty.
XErrorHandler g_previous_handler = nullptr;

int RigErrorHandler(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_handler_mutex);
    if (std::find(g_rig_displays.begin(), g_rig_displays.end(), display) != g_rig_displays.end()) return 0;
    // Copied out so that the call below runs without the mutex; the earlier handler may end the
    // process or take its time.
    previous = g_previous_handler;
  }
  return previous ? previous(display, event) : 0;
}

void AddRigDisplay(Display* display) {
  std::lock_guard<std::mutex> hold(g_handler_mutex);
  // Only the first rig installs the handler. A second install would return RigErrorHandler itself
  // as the previous one, and forwarding would then recurse without end.
  if (g_rig_displays.empty()) g_previous_handler = XSetErrorHandler(RigErrorHandler);
  g_rig_displays.push_back(display);
}

void RemoveRigDisplay(Display* display) {
  std::lock_guard<std::mutex> hold(g_handler_mutex);
  g_rig_displays.erase(std::remove(g_rig_displays.begin(), g_rig_displays.end(), display),
                       g_rig_displays.end());
  if (g_rig_displays.empty()) {
    XSetErrorHandler(g_previous_handler);
    g_previous_handler = nullptr;
  }
}

// Scales each 8-bit channel to the width of its mask and shifts it into place. With the 5-bit red
// mask 0xf800, 200 becomes 200 >> 3 = 25, stored as 25 << 11 = 0xc800. With 8-bit masks {200, 30,
// 40} gives 0xc81e28, and 0xffc81e28 at depth 32.
unsigned long PixelFor(const Visual* visual, int depth, Rgb c) {
  auto place = [](unsigned long mask, uint8_t value) -> unsigned long {
    // An empty mask has no set bit, so the shift search below would never end.
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    int bits = 0;
    while (((mask >> (shift + bits)) & 1) != 0) ++bits;
    const unsigned long v = bits >= 8 ? static_cast<unsigned long>(value) << (bits - 8)
                                      : static_cast<unsigned long>(value) >> (8 - bits);
    return (v << shift) & mask;
  };
  unsigned long pixel = place(visual->red_mask, c.r) | place(visual->green_mask, c.g) |
                        place(visual->blue_mask, c.b);
  if (depth == 32) pixel |= 0xff000000ul;  // opaque alpha
  return pixel;
}

// The reverse of PixelFor for one channel, lossy for masks under 8 bits: the 25 stored for 200
// comes back as 25 * 255 / 31 = 205. Full scale still maps to 255, which a plain left shift would
// miss.
uint8_t Channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  int bits = 0;
  while (((mask >> (shift + bits)) & 1) != 0) ++bits;
  const unsigned long v = (pixel & mask) >> shift;
  if (bits >= 8) return static_cast<uint8_t>(v >> (bits - 8));
  return static_cast<uint8_t>(v * 255 / ((1ul << bits) - 1));
}

}  // namespace

bool RgbNear(Rgb a, Rgb b, int tolerance) {
  // The channels are promoted to int before the subtraction, so differences may be negative. With
  // tolerance 3, 200 against 197 passes and 200 against 205 does not.
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

std::unique_ptr<XvfbRig> XvfbRig::Start(const XvfbOptions& options, std::string* why) {
  std::unique_ptr<XvfbRig> rig(new XvfbRig(options));
  std::string reason;
  // The reason already contains the log text, which matters because Stop deletes the log file.
  if (!rig->Launch(&reason)) {
    if (why) *why = reason;
    rig->Stop();
    return nullptr;
  }
  return rig;
}

bool XvfbRig::Launch(std::string* why) {
  // Has to precede the use of Xlib from several threads; repeating it for a later rig is harmless.
  XInitThreads();
  char pattern[] = "/tmp/vela-xvfb-XXXXXX";
  const int log_fd = mkstemp(pattern);
  if (log_fd < 0) {
    *why = std::string("log file: ") + strerror(errno);
    return false;
  }
  log_path_ = pattern;
  int number_pipe[2];
  if (pipe2(number_pipe, O_CLOEXEC) != 0) {
    close(log_fd);
    *why = std::string("pipe: ") + strerror(errno);
    return false;
  }
  const std::string screen = std::to_string(options_.width) + "x" +
                             std::to_string(options_.height) + "x" +
                             std::to_string(options_.depth);
  // -displayfd 1: the server writes its display number to its standard
  // output (our pipe) once it accepts clients.
  const std::vector<std::string> args = {options_.binary, "-displayfd", "1", "-screen", "0",
                                         screen, "+extension", "GLX", "-nolisten", "tcp",
                                         "-noreset", "-nocursor"};
  std::string error;
  const bool started = SpawnChild(args, {-1, number_pipe[1], log_fd}, &pid_, &error);
  // The parent must drop its copy of the write end, or the read below would never see end of file
  // when the server exits early and the loop would run to the deadline.
  close(number_pipe[1]);
  close(log_fd);
  if (!started) {
    close(number_pipe[0]);
    *why = error;
    return false;
  }
  std::string number;
  const auto deadline = Clock::now() + options_.start_timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{number_pipe[0], POLLIN, 0};
    // Waits in slices of at most 100 ms and recomputes the time left after each, so interruptions
    // and partial reads do not extend the deadline.
    const int n = poll(&p, 1, static_cast<int>(std::min<long>(left, 100)));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;
    char buffer[32];
    const ssize_t got = read(number_pipe[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // The number can arrive in pieces, such as "9" and then "9\n", so reading goes on until the
    // newline.
    number.append(buffer, static_cast<size_t>(got));
    if (number.find('\n') != std::string::npos) break;
  }
  close(number_pipe[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  // Here alive() does more than choose the message: if the server has exited, it reaps it and
  // records the status, and Stop then sends no signal to that pid.
  if (number.empty()) {
    *why = (alive() ? "no display number in time" : "Xvfb exited") + std::string("; log: ") +
           Log();
    return false;
  }
  display_name_ = ":" + number;
  display_ = XOpenDisplay(display_name_.c_str());
  if (!display_) {
    *why = "cannot open " + display_name_ + "; log: " + Log();
    return false;
  }
  // Registered before the first request that could fail, so that no error on this connection
  // reaches the process's own handler.
  AddRigDisplay(display_);
  int glx_opcode = 0, glx_event = 0, glx_error = 0;
  if (!XQueryExtension(display_, "GLX", &glx_opcode, &glx_event, &glx_error)) {
    *why = "the server has no GLX";
    return false;
  }
  root_ = DefaultRootWindow(display_);
  if (options_.intern_wm_atoms) {
    // False means "create if absent". CreateTestWindow interns the names it uses in any case, so
    // with intern_wm_atoms off, some of these atoms appear with the first window.
    for (const char* name : kWmAtoms) XInternAtom(display_, name, False);
  }
  XSync(display_, False);
  // The last step, after everything that can fail, so a failed launch leaves DISPLAY untouched.
  // saved_display_ stays empty if the variable was unset, which tells Stop to unset it again.
  if (options_.set_display_env) {
    if (const char* old = getenv("DISPLAY")) saved_display_ = old;
    setenv("DISPLAY", display_name_.c_str(), 1);
    env_set_ = true;
  }
  return true;
}

XvfbRig::~XvfbRig() {
  Stop();
  if (held_socket_ < 0) return;
  // Nothing else can serve the number while it is held: the socket file
  // left by the killed server is stale.
  unlink(("/tmp/.X11-unix/X" + display_name_.substr(1)).c_str());
  // Closed only after the unlink: once the number is free, another server may create a socket file
  // at that path, and a later unlink would delete it.
  close(held_socket_);
}

namespace {

// A display's abstract socket name, "@/tmp/.X11-unix/X<n>", for |display_name| ":<n>".
socklen_t AbstractDisplayAddress(const std::string& display_name, sockaddr_un* address) {
  *address = {};
  // sun_path[0] stays zero, which is what marks the name as abstract; the text starts at index 1.
  address->sun_family = AF_UNIX;
  const std::string name = "/tmp/.X11-unix/X" + display_name.substr(1);
  name.copy(address->sun_path + 1, sizeof(address->sun_path) - 2);
  // Every byte within the length is part of an abstract name, so the length must be exact. For
  // ":99" the text has 18 characters, giving 2 + 1 + 18 = 21; passing the full structure size
  // would name a different socket.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// A descriptor of |pid|'s listening socket bound to |address|, or -1 when
// this process may not take one (pidfd_getfd needs Linux 5.6 and the right
// to trace |pid|).
int TakeListener(pid_t pid, const sockaddr_un& address, socklen_t length) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  int found = -1;
  std::error_code error;
  // Error codes throughout: the server may die while its descriptors are read.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    std::error_code link_error;
    // Socket descriptors have link targets such as "socket:[12345]". A failed read gives an empty
    // path, which is skipped too.
    if (std::filesystem::read_symlink(it->path(), link_error).string().rfind("socket:", 0) != 0) {
      continue;
    }
    const int number = atoi(it->path().filename().c_str());
    // The result is a duplicate that refers to the same open socket, so closing it in this loop
    // does not affect the server.
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, number, 0));
    if (fd < 0) continue;
    sockaddr_un bound{};
    socklen_t bound_length = sizeof bound;
    int listening = 0;
    socklen_t size = sizeof listening;
    // The name alone is not enough: connections accepted from the listener report the same bound
    // address. SO_ACCEPTCONN singles out the listener.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0 &&
        bound_length == length && memcmp(&bound, &address, length) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening) {
      found = fd;
      break;
    }
    close(fd);
  }
  close(pidfd);
  if (found >= 0) fcntl(found, F_SETFD, FD_CLOEXEC);
  return found;
}

}  // namespace

// A server started with -displayfd takes the first number whose sockets it
// can bind, the abstract "@/tmp/.X11-unix/X<n>" among them: while a socket
// bound to that name lives, the number stays taken. The rig takes the
// server's own listening socket before the kill and shuts it for reading,
// so connections are refused and the name never comes free: there is no
// moment between the server's death and the hold for another server to
// bind it. Where the socket cannot be taken, the name is bound again once
// the server is dead (its sockets close before it can be reaped), which
// another binder can win.
void XvfbRig::KillHoldingDisplay() {
  sockaddr_un address;
  const socklen_t length = AbstractDisplayAddress(display_name_, &address);
  held_socket_ = TakeListener(pid_, address, length);
  // Shutdown acts on the socket itself, not on this descriptor, so it takes effect for the
  // server's copy as well.
  if (held_socket_ >= 0) shutdown(held_socket_, SHUT_RD);
  kill(pid_, SIGKILL);
  siginfo_t info{};
  // WNOWAIT waits for the death but leaves the child unreaped, so its pid cannot be reused before
  // the waitpid at the end.
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  if (held_socket_ >= 0) {
    // Connections queued before the shutdown, which the server never
    // accepted, end now rather than when the rig lets the number go.
    fcntl(held_socket_, F_SETFL, fcntl(held_socket_, F_GETFL) | O_NONBLOCK);
    // Accepting and closing ends each waiting client's connection. The loop stops when accept4
    // fails on the emptied queue, where non-blocking mode keeps it from waiting.
    for (int queued; (queued = accept4(held_socket_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      close(queued);
    }
  }
  // Runs before the fallback bind, so a competitor started here gets the number if the listener
  // could not be taken and is turned away if it was. lock_ is not held at this point.
  if (options_.on_server_dead) options_.on_server_dead();
  if (held_socket_ < 0) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bound but never listening: the name is occupied, and clients that connect to it are refused.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
      held_socket_ = fd;
    } else if (fd >= 0) {
      close(fd);
    }
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_status_ = status;
}

void XvfbRig::Stop(bool hold_display) {
  {
    // Waits for a window call in progress on another thread; later ones find display_ null and
    // return without touching the closed connection.
    std::lock_guard<std::mutex> hold(lock_);
    if (display_) {
      // Closing performs a final sync that can still deliver errors, so the display stays
      // registered with the error handler until afterwards.
      XCloseDisplay(display_);
      RemoveRigDisplay(display_);
      display_ = nullptr;
    }
    windows_.clear();
  }
  if (pid_ > 0) {
    // A recorded status means alive() has already reaped the server and its pid may belong to
    // another process, so nothing is signalled. In that case the display number is not held
    // either, even with |hold_display|.
    if (!exit_status_ && hold_display) {
      KillHoldingDisplay();
    } else if (!exit_status_) {
      kill(pid_, SIGTERM);
      // A result of -1 from a failed waitpid also counts as a status, so SIGKILL follows only a
      // real timeout.
      exit_status_ = WaitExit(pid_, options_.stop_grace);
      if (!exit_status_) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exit_status_ = status;
      }
    }
    // Marks the child as dealt with, so a second Stop, including the destructor's, skips this
    // block.
    pid_ = -1;
  }
  if (!log_path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(log_path_, ignored);
    log_path_.clear();
  }
  if (env_set_) {
    if (saved_display_) {
      setenv("DISPLAY", saved_display_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
    env_set_ = false;
  }
}

// Not a pure query: a server found dead is reaped here and its status kept in the mutable
// exit_status_, because waitpid reports an exit only once.
bool XvfbRig::alive() const {
  if (pid_ <= 0) return false;
  if (exit_status_) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_status_ = status;
    return false;
  }
  return r == 0;
}

std::string XvfbRig::Log() const {
  if (log_path_.empty()) return {};
  std::ifstream in(log_path_);
  std::stringstream text;
  text << in.rdbuf();
  std::string log = text.str();
  // Keeps the tail, where the reason for an exit usually stands: of 5000 bytes, the last 2000
  // remain.
  if (log.size() > 2000) log = log.substr(log.size() - 2000);
  return log;
}

unsigned long XvfbRig::InternAtom(const std::string& name, bool create) const {
  std::lock_guard<std::mutex> hold(lock_);
  if (!display_) return 0;
  // Xlib's last argument means "only if it exists", the opposite of |create|.
  return XInternAtom(display_, name.c_str(), create ? False : True);
}

XID XvfbRig::CreateTestWindow(const TestWindowLook& look) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!display_ || look.width <= 0 || look.height <= 0) return 0;
  const int screen = DefaultScreen(display_);
  XVisualInfo info{};
  Visual* visual = DefaultVisual(display_, screen);
  int depth = DefaultDepth(display_, screen);
  XSetWindowAttributes attributes{};
  // Border pixel and, for depth 32, colormap are set explicitly: their defaults come from the
  // parent, and creating a window whose depth differs from the parent's would fail with BadMatch.
  unsigned long mask = CWBackPixel | CWBorderPixel | CWOverrideRedirect;
  attributes.override_redirect = False;
  Colormap colormap = 0;
  // Values other than 32 are not looked up; they get the default visual and depth.
  if (look.depth == 32) {
    if (!XMatchVisualInfo(display_, screen, 32, TrueColor, &info)) return 0;
    visual = info.visual;
    depth = 32;
    colormap = XCreateColormap(display_, root_, visual, AllocNone);
    attributes.colormap = colormap;
    mask |= CWColormap;
  }
  const unsigned long pixel = PixelFor(visual, depth, look.colour);
  attributes.background_pixel = pixel;
  attributes.border_pixel = 0;
  const Window window =
      XCreateWindow(display_, root_, look.x, look.y, static_cast<unsigned>(look.width),
                    static_cast<unsigned>(look.height), 0, depth, InputOutput, visual, mask,
                    &attributes);
  if (!window) return 0;
  if (!look.title.empty()) {
    XStoreName(display_, window, look.title.c_str());
    XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_NAME", False),
                    XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(look.title.data()),
                    static_cast<int>(look.title.size()));
  }
  // No window manager runs: place the window where asked.
  XSizeHints hints{};
  hints.flags = PPosition | USPosition | PSize;
  hints.x = look.x;
  hints.y = look.y;
  hints.width = look.width;
  hints.height = look.height;
  XSetWMNormalHints(display_, window, &hints);
  const Atom type = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
  const Atom normal = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_NORMAL", False);
  XChangeProperty(display_, window, type, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&normal), 1);
  if (look.map) {
    const Atom wm_state = XInternAtom(display_, "WM_STATE", False);
    // Xlib takes format 32 property data as an array of long, even where long has 64 bits, and
    // counts items rather than bytes. The second item is the icon window, here none.
    const long state[2] = {NormalState, 0};
    XChangeProperty(display_, window, wm_state, wm_state, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(state), 2);
    XMapRaised(display_, window);
    XClearWindow(display_, window);
  }
  // Waits until the server has processed the requests, so another connection sees the finished
  // window once this method returns.
  XSync(display_, False);
  // The converted pixel is kept so that Paint can restore the colour without knowing the window's
  // visual.
  windows_.push_back({window, look.colour, pixel});
  return window;
}

void XvfbRig::DestroyWindow(XID window) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!display_) return;
  XDestroyWindow(display_, window);
  // Brings back the error for a window that is already gone, which the handler drops, before the
  // record is removed.
  XSync(display_, False);
  windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                [&](const Painted& p) { return p.window == window; }),
                 windows_.end());
}

void XvfbRig::MoveResizeWindow(XID window, int x, int y, int width, int height) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!display_ || width <= 0 || height <= 0) return;
  XMoveResizeWindow(display_, window, x, y, static_cast<unsigned>(width),
                    static_cast<unsigned>(height));
  // Refills the new area with the recorded colour. A window this rig did not create has no record,
  // so it is moved but not repainted.
  Paint(window);
  XSync(display_, False);
}

void XvfbRig::SetTitle(XID window, const std::string& title) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!display_) return;
  XStoreName(display_, window, title.c_str());
  // Both properties are replaced even by an empty title, whereas CreateTestWindow leaves them
  // absent in that case.
  XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_NAME", False),
                  XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  XSync(display_, False);
}

void XvfbRig::Raise(XID window) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!display_) return;
  XRaiseWindow(display_, window);
  XSync(display_, False);
}

// Takes no lock: the caller must already hold lock_, which is not recursive.
void XvfbRig::Paint(XID window) const {
  for (const auto& p : windows_) {
    if (p.window != window) continue;
    XSetWindowBackground(display_, window, p.pixel);
    XClearWindow(display_, window);
  }
}

std::optional<XImageRgb> XvfbRig::Grab(XID drawable, int x, int y, int width,
                                       int height) const {
  std::lock_guard<std::mutex> hold(lock_);
  if (!display_ || width <= 0 || height <= 0) return std::nullopt;
  if (!drawable) drawable = root_;
  Window root_return = 0;
  int gx = 0, gy = 0;
  unsigned gw = 0, gh = 0, border = 0, depth = 0;
  // The size is needed for the bounds check, and a drawable that no longer exists is caught here
  // as a failed call.
  if (!XGetGeometry(display_, drawable, &root_return, &gx, &gy, &gw, &gh, &border, &depth)) {
    return std::nullopt;
  }
  // Coordinates are relative to the drawable. On a 1280 wide root, x = 1000 with width 320 reaches
  // 1320 and is refused rather than clipped.
  if (x < 0 || y < 0 || x + width > static_cast<int>(gw) || y + height > static_cast<int>(gh)) {
    return std::nullopt;
  }
  XImage* image = XGetImage(display_, drawable, x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  // The server can still refuse an area inside the window, for example when the window is
  // unmapped.
  if (!image) return std::nullopt;
  XImageRgb out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<size_t>(width) * height);
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      const unsigned long pixel = XGetPixel(image, col, row);
      // The masks are those of the image itself, so drawables of different visuals decode
      // correctly; alpha is dropped.
      out.pixels[static_cast<size_t>(row) * width + col] = {
          Channel(pixel, image->red_mask), Channel(pixel, image->green_mask),
          Channel(pixel, image->blue_mask)};
    }
  }
  XDestroyImage(image);
  return out;
}

}  // namespace vela::testing

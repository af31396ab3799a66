/*
 * Lists the windows that can be captured and makes screen and window capturers that survive X
 * errors. The helpers send their window queries through TrappedXCall, which turns an X error into
 * a return code, so a window that vanishes in the middle of a listing is skipped. ListWindows
 * walks each screen's root children, finds the application window under each, then filters by type
 * and title. The capturer makers first pin the extension list and intern the atoms, and the window
 * capturer then lists through ListWindows. The one state kept between calls is the connection held
 * by KeepExtensionListAlive.
 */
#include "sdk/base/desktop_capture/x11_capture_helper.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "modules/desktop_capture/desktop_capturer_wrapper.h"
#include "modules/desktop_capture/linux/x11/x_error_trap.h"

namespace zuv::base::x11 {
namespace {

constexpr const char* kWmState = "WM_STATE";
constexpr const char* kWindowType = "_NET_WM_WINDOW_TYPE";
constexpr const char* kWindowTypeNormal = "_NET_WM_WINDOW_TYPE_NORMAL";

// ICCCM window states.
constexpr uint32_t kWithdrawnState = 0;
// Any state other than these two, such as 3 for iconic, ends the search in ApplicationWindow.
constexpr uint32_t kNormalState = 1;

// A window's property as 32-bit items (XGetWindowProperty hands them out as
// longs); empty when absent or on an X error.
std::vector<unsigned long> ReadProperty32(Display* display, ::Window window, Atom property) {
  std::vector<unsigned long> values;
  // Asking the server about atom None would raise BadAtom, so an atom that was never found reads
  // as an absent property.
  if (property == None) return values;
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0;
  unsigned long bytes_after = 0;
  unsigned char* data = nullptr;
  int status = BadImplementation;
  const int error = TrappedXCall(display, [&] {
    // The length counts 32-bit units, so at most 1024 items are read and a longer property is cut
    // there.
    status = XGetWindowProperty(display, window, property, 0L, 1024L, False, AnyPropertyType, &actual_type,
                                &actual_format, &count, &bytes_after, &data);
  });
  if (error == 0 && status == Success && data && actual_format == 32) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    values.assign(items, items + count);
  }
  // Xlib can return a buffer even for an empty property or one of another format, so it is freed
  // whether or not it was used.
  if (data) XFree(data);
  return values;
}

// WM_STATE of `window`; withdrawn when it has none.
uint32_t WindowState(Display* display, ::Window window, Atom wm_state) {
  // The first item of WM_STATE is the state and the second the icon window: {1, 0} gives 1,
  // normal.
  const std::vector<unsigned long> state = ReadProperty32(display, window, wm_state);
  return state.empty() ? kWithdrawnState : static_cast<uint32_t>(state.front());
}

struct Atoms {
  Atom wm_state = None;
  Atom window_type = None;
  Atom window_type_normal = None;
};

bool QueryChildren(Display* display, ::Window window, std::vector<::Window>* children) {
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* list = nullptr;
  unsigned int count = 0;
  Status status = 0;
  const int error =
      TrappedXCall(display, [&] { status = XQueryTree(display, window, &root, &parent, &list, &count); });
  // A window without children succeeds with a null list, leaving `children` as it was; only a
  // failed query returns false.
  const bool ok = error == 0 && status != 0;
  if (ok && list) children->assign(list, list + count);
  if (list) XFree(list);
  return ok;
}

// The first window at or below `window` in NormalState; 0 for an iconic one
// or none. Depth-limited: a hostile tree cannot exhaust the stack.
::Window ApplicationWindow(Display* display, ::Window window, const Atoms& atoms, int depth) {
  // Window managers usually put a client inside a frame that has no WM_STATE of its own. The frame
  // then reads as withdrawn and its children are searched, while an iconic window returns 0
  // without a look below it.
  const uint32_t state = WindowState(display, window, atoms.wm_state);
  if (state == kNormalState) return window;
  // The root's child has depth 0, so windows down to depth 33 are still tested but nothing beneath
  // them is.
  if (state != kWithdrawnState || depth > 32) return 0;
  std::vector<::Window> children;
  if (!QueryChildren(display, window, &children)) return 0;
  for (::Window child : children) {
    if (::Window found = ApplicationWindow(display, child, atoms, depth + 1)) return found;
  }
  return 0;
}

// Panels and desktops: a window type without _NET_WM_WINDOW_TYPE_NORMAL, or
// (typeless) the class names of the usual desktop elements.
bool IsDesktopElement(Display* display, ::Window window, const Atoms& atoms) {
  const std::vector<unsigned long> types = ReadProperty32(display, window, atoms.window_type);
  if (!types.empty()) {
    // One normal entry is enough: {dock, normal} stays listed, {dock} alone is a desktop element.
    return std::find(types.begin(), types.end(), atoms.window_type_normal) == types.end();
  }
  XClassHint hint{};
  Status status = 0;
  // A window with neither a type nor a class hint counts as an ordinary window and stays listed.
  if (TrappedXCall(display, [&] { status = XGetClassHint(display, window, &hint); }) != 0 || status == 0) return false;
  const std::string name = hint.res_name ? hint.res_name : "";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return name == "gnome-panel" || name == "desktop_window";
}

bool WindowTitle(Display* display, ::Window window, std::string* title) {
  XTextProperty name{};
  Status status = 0;
  bool found = false;
  const int error = TrappedXCall(display, [&] { status = XGetWMName(display, window, &name); });
  if (error == 0 && status != 0 && name.value && name.nitems > 0) {
    char** list = nullptr;
    int count = 0;
    // Negative results are failures; a positive one counts characters that could not be converted,
    // and the list is still usable. Only its first string becomes the title.
    if (Xutf8TextPropertyToTextList(display, &name, &list, &count) >= Success && count > 0 && list && *list) {
      *title = *list;
      found = true;
    }
    if (list) XFreeStringList(list);
  }
  if (name.value) XFree(name.value);
  return found;
}

// The release's window capturer with the listing and focusing above.
class TrappedWindowCapturer final : public webrtc::DesktopCapturerWrapper {
 public:
  TrappedWindowCapturer(std::unique_ptr<webrtc::DesktopCapturer> capturer,
                        rtc::scoped_refptr<webrtc::SharedXDisplay> display)
      : webrtc::DesktopCapturerWrapper(std::move(capturer)), display_(std::move(display)) {}

  // Entries are appended to `sources`, which is left untouched when the listing fails.
  bool GetSourceList(SourceList* sources) override {
    std::vector<WindowEntry> windows;
    if (!ListWindows(display_->display(), &windows)) return false;
    for (WindowEntry& window : windows) {
      Source source;
      source.id = static_cast<SourceId>(window.id);
      source.title = std::move(window.title);
      sources->push_back(std::move(source));
    }
    return true;
  }

  bool SelectSource(SourceId id) override {
    // The release reads WM_STATE of the window on every capture.
    InternWindowManagerAtoms(display_->display());
    return webrtc::DesktopCapturerWrapper::SelectSource(id);
  }

  bool FocusOnSelectedSource() override {
    // The release's focusing makes its X calls untrapped and nests no trap.
    bool focused = false;
    const int error =
        TrappedXCall(display_->display(), [&] { focused = webrtc::DesktopCapturerWrapper::FocusOnSelectedSource(); });
    // The error of an asynchronous request arrives only at the sync inside TrappedXCall, so
    // focusing can report true and still have failed; both results must agree.
    if (error != 0) VELA_LOG(WARNING) << "Focusing the captured window failed, X error " << error;
    return focused && error == 0;
  }

 private:
  // Holds a reference to the shared display so that the listing and focusing calls have an open
  // connection for the capturer's whole life.
  const rtc::scoped_refptr<webrtc::SharedXDisplay> display_;
};

}  // namespace

// With a null display `call` never runs, so callers preset their results to values that mean
// failure. The sync has to come before the error is read, or the error of a request still in
// flight would reach the handler after the trap is gone.
int TrappedXCall(Display* display, rtc::FunctionView<void()> call) {
  if (!display) return BadImplementation;
  webrtc::XErrorTrap trap(display);
  call();
  XSync(display, False);
  return trap.GetLastErrorAndDisable();
}

bool InternWindowManagerAtoms(Display* display) {
  if (!display) return false;
  Atom atoms[3] = {None, None, None};
  char* names[3] = {const_cast<char*>(kWmState), const_cast<char*>(kWindowType),
                    const_cast<char*>(kWindowTypeNormal)};
  Status status = 0;
  // False means create what is missing. The returned atoms are dropped, since the purpose is that
  // later lookups by name succeed.
  const int error = TrappedXCall(display, [&] { status = XInternAtoms(display, names, 3, False, atoms); });
  if (error != 0 || status == 0) {
    VELA_LOG(ERROR) << "Interning the window manager atoms failed, X error " << error;
    return false;
  }
  return true;
}

bool ListWindows(Display* display, std::vector<WindowEntry>* windows) {
  if (!display || !windows || !InternWindowManagerAtoms(display)) return false;
  Atoms atoms;
  // If these lookups fail the atoms stay None; without wm_state each window then reads as
  // withdrawn and none is listed.
  TrappedXCall(display, [&] {
    atoms.wm_state = XInternAtom(display, kWmState, True);
    atoms.window_type = XInternAtom(display, kWindowType, True);
    atoms.window_type_normal = XInternAtom(display, kWindowTypeNormal, True);
  });
  int failed_screens = 0;
  const int screens = ScreenCount(display);
  for (int screen = 0; screen < screens; ++screen) {
    std::vector<::Window> children;
    if (!QueryChildren(display, RootWindow(display, screen), &children)) {
      VELA_LOG(ERROR) << "Failed to query for child windows for screen " << screen;
      ++failed_screens;
      continue;
    }
    // Stacking order is bottom to top: front to back is the reverse.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      const ::Window window = ApplicationWindow(display, *it, atoms, 0);
      if (!window || IsDesktopElement(display, window, atoms)) continue;
      WindowEntry entry;
      entry.id = static_cast<int64_t>(window);
      if (WindowTitle(display, window, &entry.title)) windows->push_back(std::move(entry));
    }
  }
  // One readable screen is enough: with two screens and one failure, 1 < 2 gives true and the
  // other screen's windows; with both failed, 2 < 2 gives false.
  return failed_screens < screens;
}

bool KeepExtensionListAlive(Display* display) {
  if (!display) return false;
  static std::mutex mutex;
  static Display* kept = nullptr;  // guarded by mutex; never closed
  std::lock_guard<std::mutex> lock(mutex);
  if (kept) return true;
  // A separate connection is needed because `display` belongs to the caller, who may close it.
  Display* connection = XOpenDisplay(DisplayString(display));
  if (!connection) {
    VELA_LOG(WARNING) << "No connection to keep X extensions listed, display " << DisplayString(display);
    return false;
  }
  // The first call of a connection to an extension the server has enters
  // the connection in libXext's list; the release's capturers use these two.
  int event_base = 0;
  int error_base = 0;
  const bool shm = XShmQueryExtension(connection);
  // Asked even when MIT-SHM was found, since the capturers use both extensions; either one is
  // enough to keep the connection.
  const bool randr = XRRQueryExtension(connection, &event_base, &error_base);
  if (!shm && !randr) {
    VELA_LOG(WARNING) << "Neither MIT-SHM nor RANDR on display " << DisplayString(display)
                      << " to keep X extensions listed";
    XCloseDisplay(connection);
    return false;
  }
  // Set only after a successful query, so a failed attempt leaves it null and the next call tries
  // again.
  kept = connection;
  return true;
}

Display* OptionsDisplay(const webrtc::DesktopCaptureOptions& options) {
  return options.x_display() ? options.x_display()->display() : nullptr;
}

std::unique_ptr<webrtc::DesktopCapturer> CreateScreenCapturer(const webrtc::DesktopCaptureOptions& options) {
  Display* display = OptionsDisplay(options);
  if (!display) return nullptr;
  // Neither result is checked: a failure is logged and the capturer is still requested.
  KeepExtensionListAlive(display);
  InternWindowManagerAtoms(display);
  return webrtc::DesktopCapturer::CreateScreenCapturer(options);
}

std::unique_ptr<webrtc::DesktopCapturer> CreateWindowCapturer(const webrtc::DesktopCaptureOptions& options) {
  Display* display = OptionsDisplay(options);
  if (!display) return nullptr;
  KeepExtensionListAlive(display);
  InternWindowManagerAtoms(display);
  std::unique_ptr<webrtc::DesktopCapturer> capturer = webrtc::DesktopCapturer::CreateWindowCapturer(options);
  if (!capturer) return nullptr;
  // The wrapper gets the same shared display as the capturer it wraps, so both work on one
  // connection.
  return std::make_unique<TrappedWindowCapturer>(std::move(capturer), options.x_display());
}

}  // namespace zuv::base::x11

// X11 helpers shared by the screen and window capturers.
//
// The release's X11 window capturer reads WM_STATE and _NET_WM_WINDOW_TYPE
// through atoms it only looks up (never creates); on a server where no
// window manager interned them the lookup gives None and the property read
// fails with BadAtom, which Xlib's default handler answers by ending the
// process. These helpers intern those atoms first and make every X call of
// their own under the release's XErrorTrap.
//
// Threads: the functions may run on any thread, but calls on one Display
// must not overlap (the capturers serialise theirs under their capture lock).
// XErrorTrap takes a process-wide lock, so no X call of the release that
// traps its own errors runs inside TrappedXCall.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "api/function_view.h"
#include "modules/desktop_capture/desktop_capture_options.h"
#include "modules/desktop_capture/desktop_capturer.h"

typedef struct _XDisplay Display;

namespace zuv::base::x11 {

// Runs `call` with X errors of `display` trapped; the X error code it caught
// (0: none). Pending requests are synced before the trap ends, so errors of
// asynchronous requests are caught too.
int TrappedXCall(Display* display, rtc::FunctionView<void()> call);

// Interns WM_STATE, _NET_WM_WINDOW_TYPE and _NET_WM_WINDOW_TYPE_NORMAL
// (creating them when the server lacks them). False when `display` is null
// or the server refused.
bool InternWindowManagerAtoms(Display* display);

struct WindowEntry {
  int64_t id = 0;
  std::string title;
};

// The capturable top-level windows front to back: per root child the first
// window with WM_STATE NormalState (iconic ones skipped), unless its window
// type lacks _NET_WM_WINDOW_TYPE_NORMAL; windows without a title are left
// out. False when no screen could be listed.
bool ListWindows(Display* display, std::vector<WindowEntry>* windows);

// libXext enters every display that uses one of its extensions in one
// process-wide list, which it makes with the first such display and frees,
// outside any lock, when the last one closes: a display closing on one thread
// while another thread's display makes its first extension call (both are
// part of making and destroying a capturer) writes into the freed list and
// corrupts the heap. The first successful call opens one more connection to
// the server of `display`, enters it in that list and keeps it open for the
// life of the process, so the list is never freed; later calls only answer
// true. False while no such connection could be made (no server, or one
// with neither MIT-SHM nor RANDR). The capturer makers below call it first.
bool KeepExtensionListAlive(Display* display);

// The display of `options`, or null when it has none (no X server).
Display* OptionsDisplay(const webrtc::DesktopCaptureOptions& options);

// The release's screen and window capturers for `options`, or null when
// there is no X server; both keep the extension list alive first. The
// window capturer lists windows with ListWindows and focuses its window
// with trapped X calls; both intern the window-manager atoms before the
// release's code reads them.
std::unique_ptr<webrtc::DesktopCapturer> CreateScreenCapturer(const webrtc::DesktopCaptureOptions& options);
std::unique_ptr<webrtc::DesktopCapturer> CreateWindowCapturer(const webrtc::DesktopCaptureOptions& options);

}  // namespace zuv::base::x11

#include "sdk/base/desktop_capture/x11_capture_helper.h"

// gtest before Xlib: Xlib's macros (None, Bool) break gtest's templates.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "modules/desktop_capture/desktop_capture_options.h"
#include "testing/xvfb/xvfb_rig.h"

#include <X11/Xlib.h>

namespace zuv::base::x11 {
namespace {

using vela::testing::TestWindowLook;
using vela::testing::XvfbOptions;
using vela::testing::XvfbRig;

std::unique_ptr<XvfbRig> StartRig(XvfbOptions options = {}) {
  std::string why;
  auto rig = XvfbRig::Start(options, &why);
  if (!rig) ADD_FAILURE() << "Xvfb did not start: " << why;
  return rig;
}

webrtc::DesktopCaptureOptions OptionsFor(const XvfbRig& rig) {
  webrtc::DesktopCaptureOptions options;
  options.set_x_display(webrtc::SharedXDisplay::Create(rig.display_name()));
  return options;
}

// Runs `body` in a child with Xlib's default error handler (the rig's
// ignores every error, and the default one ends the process); the child's
// exit status.
int ExitStatusOfChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    XSetErrorHandler(nullptr);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A top-level window made without the rig, so that no window-manager atom
// gets interned (window 0 on failure). It lives on a connection of its own,
// open until the end of the test: closing it destroys the window.
struct BareWindow {
  explicit BareWindow(const std::string& display_name) : display(XOpenDisplay(display_name.c_str())) {
    if (!display) return;
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 50, 40, 0, 0, 0);
    XMapWindow(display, window);
    XSync(display, False);
  }
  ~BareWindow() {
    if (display) XCloseDisplay(display);
  }
  BareWindow(const BareWindow&) = delete;
  BareWindow& operator=(const BareWindow&) = delete;

  Display* display = nullptr;
  ::Window window = 0;
};

// A server where no window manager ever ran: the release's own listing reads
// WM_STATE through a None atom and Xlib ends the process with BadAtom; ours
// interns the atoms first and lists.
TEST(X11CaptureHelperTest, ServerWithoutWindowManagerAtomsDoesNotEndTheProcess) {
  XvfbOptions rig_options;
  rig_options.intern_wm_atoms = false;
  auto rig = StartRig(rig_options);
  if (!rig) return;
  const BareWindow bare(rig->display_name());
  ASSERT_NE(bare.window, 0u);
  ASSERT_EQ(rig->InternAtom("WM_STATE", false), 0u);
  const std::string name = rig->display_name();

  const int raw = ExitStatusOfChild([&] {
    webrtc::DesktopCaptureOptions options;
    options.set_x_display(webrtc::SharedXDisplay::Create(name));
    auto capturer = webrtc::DesktopCapturer::CreateWindowCapturer(options);
    webrtc::DesktopCapturer::SourceList sources;
    if (capturer) capturer->GetSourceList(&sources);
    return 0;
  });
  EXPECT_NE(raw, 0) << "the release's listing survived a server without WM_STATE";
  ASSERT_EQ(rig->InternAtom("WM_STATE", false), 0u);

  const int ours = ExitStatusOfChild([&] {
    webrtc::DesktopCaptureOptions options;
    options.set_x_display(webrtc::SharedXDisplay::Create(name));
    auto capturer = CreateWindowCapturer(options);
    webrtc::DesktopCapturer::SourceList sources;
    if (!capturer || !capturer->GetSourceList(&sources)) return 2;
    return sources.empty() ? 0 : 3;  // the bare window has no WM_STATE
  });
  EXPECT_EQ(ours, 0);
  EXPECT_NE(rig->InternAtom("WM_STATE", false), 0u);
  EXPECT_NE(rig->InternAtom("_NET_WM_WINDOW_TYPE", false), 0u);
}

TEST(X11CaptureHelperTest, ListsTitledApplicationWindowsFrontToBack) {
  auto rig = StartRig();
  if (!rig) return;
  ASSERT_NE(rig->CreateTestWindow({.x = 10, .y = 10, .width = 100, .height = 80, .colour = {200, 0, 0}, .title = "back"}),
            0u);
  ASSERT_NE(rig->CreateTestWindow({.x = 50, .y = 50, .width = 100, .height = 80, .colour = {0, 200, 0}, .title = "front"}),
            0u);
  ASSERT_NE(rig->CreateTestWindow({.x = 90, .y = 90, .width = 60, .height = 60, .title = "hidden", .map = false}), 0u);
  ASSERT_NE(rig->CreateTestWindow({.x = 90, .y = 90, .width = 60, .height = 60, .title = ""}), 0u);

  Display* display = XOpenDisplay(rig->display_name().c_str());
  ASSERT_NE(display, nullptr);
  std::vector<WindowEntry> windows;
  ASSERT_TRUE(ListWindows(display, &windows));
  std::vector<std::string> titles;
  for (const WindowEntry& window : windows) titles.push_back(window.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"front", "back"}));

  // The capturer's list says the same, and each id can be selected.
  auto capturer = CreateWindowCapturer(OptionsFor(*rig));
  ASSERT_TRUE(capturer);
  webrtc::DesktopCapturer::SourceList sources;
  ASSERT_TRUE(capturer->GetSourceList(&sources));
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].title, "front");
  EXPECT_EQ(sources[0].id, windows[0].id);
  EXPECT_TRUE(capturer->SelectSource(sources[1].id));
  EXPECT_TRUE(capturer->FocusOnSelectedSource());
  XCloseDisplay(display);
}

TEST(X11CaptureHelperTest, TrappedCallsReportTheirErrorAndGoOn) {
  auto rig = StartRig();
  if (!rig) return;
  Display* display = XOpenDisplay(rig->display_name().c_str());
  ASSERT_NE(display, nullptr);
  XWindowAttributes attributes;
  const int error = TrappedXCall(display, [&] { XGetWindowAttributes(display, 0x1fffff0, &attributes); });
  EXPECT_EQ(error, BadWindow);
  // Asynchronous requests are synced inside the trap.
  EXPECT_EQ(TrappedXCall(display, [&] { XMapWindow(display, 0x1fffff0); }), BadWindow);
  EXPECT_EQ(TrappedXCall(display, [&] { XGetWindowAttributes(display, DefaultRootWindow(display), &attributes); }), 0);
  EXPECT_EQ(TrappedXCall(nullptr, [] {}), BadImplementation);
  EXPECT_FALSE(InternWindowManagerAtoms(nullptr));
  std::vector<WindowEntry> windows;
  EXPECT_FALSE(ListWindows(nullptr, &windows));
  XCloseDisplay(display);
}

TEST(X11CaptureHelperTest, NoServerGivesNoCapturers) {
  webrtc::DesktopCaptureOptions options;  // no display
  EXPECT_EQ(OptionsDisplay(options), nullptr);
  EXPECT_EQ(CreateScreenCapturer(options), nullptr);
  EXPECT_EQ(CreateWindowCapturer(options), nullptr);
  EXPECT_FALSE(KeepExtensionListAlive(nullptr));
}

size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The connection that keeps libXext's extension list alive is one for the
// process: capturers made and destroyed afterwards, each on a display of its
// own, open no other that outlives them.
TEST(X11CaptureHelperTest, TheKeptConnectionIsOneForTheProcess) {
  auto rig = StartRig();
  ASSERT_TRUE(rig);
  const webrtc::DesktopCaptureOptions first = OptionsFor(*rig);
  ASSERT_TRUE(KeepExtensionListAlive(OptionsDisplay(first)));
  const size_t descriptors = OpenDescriptors();
  for (int round = 0; round < 5; ++round) {
    const webrtc::DesktopCaptureOptions options = OptionsFor(*rig);
    EXPECT_TRUE(KeepExtensionListAlive(OptionsDisplay(options)));
    for (auto make : {&CreateScreenCapturer, &CreateWindowCapturer}) {
      std::unique_ptr<webrtc::DesktopCapturer> capturer = make(options);
      ASSERT_TRUE(capturer);
      webrtc::DesktopCapturer::SourceList sources;
      EXPECT_TRUE(capturer->GetSourceList(&sources));
    }
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

}  // namespace
}  // namespace zuv::base::x11

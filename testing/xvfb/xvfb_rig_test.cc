#include "testing/xvfb/xvfb_rig.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Xlib's macros (None, Bool, Status) clash with GoogleTest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vela::testing {
namespace {

std::unique_ptr<XvfbRig> StartOrSkip(const XvfbOptions& options = {}) {
  std::string why;
  auto rig = XvfbRig::Start(options, &why);
  if (!rig) ADD_FAILURE() << "Xvfb did not start: " << why;
  return rig;
}

TEST(XvfbRigTest, WindowsShowTheirColoursAtTheirPlaceAndOverlapByStacking) {
  auto rig = StartOrSkip();
  ASSERT_TRUE(rig);
  EXPECT_EQ(getenv("DISPLAY"), rig->display_name());
  const XID red = rig->CreateTestWindow(
      {.x = 100, .y = 50, .width = 320, .height = 240, .colour = {200, 30, 40}, .title = "red"});
  const XID blue = rig->CreateTestWindow({.x = 300, .y = 200, .width = 101, .height = 77,
                                          .colour = {10, 60, 230}, .title = "blue"});
  ASSERT_NE(red, 0u);
  ASSERT_NE(blue, 0u);
  const auto screen = rig->Grab(0, 0, 0, 1280, 720);
  ASSERT_TRUE(screen);
  struct Probe {
    int x, y;
    Rgb colour;
  };
  const Probe probes[] = {
      {100, 50, {200, 30, 40}},  {299, 199, {200, 30, 40}}, {300, 200, {10, 60, 230}},
      {400, 276, {10, 60, 230}}, {419, 289, {200, 30, 40}}, {99, 50, {0, 0, 0}},
      {420, 100, {0, 0, 0}}, {402, 277, {200, 30, 40}},
  };
  for (const auto& p : probes) {
    const Rgb got = screen->At(p.x, p.y);
    EXPECT_TRUE(screen->Near(p.x, p.y, p.colour))
        << "(" << p.x << "," << p.y << ") = " << int(got.r) << "," << int(got.g) << ","
        << int(got.b);
  }
  // Raising the red one covers the blue one's overlap; moving repaints.
  rig->Raise(red);
  EXPECT_TRUE(rig->Grab(0, 300, 200, 1, 1)->Near(0, 0, {200, 30, 40}));
  rig->MoveResizeWindow(blue, 600, 400, 50, 40);
  EXPECT_TRUE(rig->Grab(0, 600, 400, 50, 40)->Near(49, 39, {10, 60, 230}));
  const auto window_only = rig->Grab(blue, 0, 0, 50, 40);
  ASSERT_TRUE(window_only);
  EXPECT_TRUE(window_only->Near(0, 0, {10, 60, 230}));
  EXPECT_FALSE(rig->Grab(blue, 0, 0, 51, 40)) << "outside the window";
  rig->DestroyWindow(blue);
  EXPECT_TRUE(rig->Grab(0, 620, 420, 1, 1)->Near(0, 0, {0, 0, 0}));
  // Errors of the rig's own connection end nothing.
  rig->DestroyWindow(blue);
  EXPECT_FALSE(rig->Grab(blue, 0, 0, 1, 1));
}

TEST(XvfbRigTest, ThirtyTwoBitWindowReadsBackOpaque) {
  auto rig = StartOrSkip();
  ASSERT_TRUE(rig);
  const XID w = rig->CreateTestWindow(
      {.x = 10, .y = 10, .width = 64, .height = 48, .colour = {17, 200, 99}, .title = "argb", .depth = 32});
  ASSERT_NE(w, 0u) << "no 32-bit visual";
  EXPECT_TRUE(rig->Grab(0, 10, 10, 64, 48)->Near(63, 47, {17, 200, 99}));
}

// What a capture layer sees from its own connection: titles, WM_STATE on
// mapped windows only, and the window type.
TEST(XvfbRigTest, OtherClientsSeeTitlesStateAndType) {
  auto rig = StartOrSkip();
  ASSERT_TRUE(rig);
  const XID shown = rig->CreateTestWindow({.title = "vela test window"});
  const XID hidden = rig->CreateTestWindow({.title = "hidden", .map = false});
  Display* other = XOpenDisplay(rig->display_name().c_str());
  ASSERT_TRUE(other);
  char* name = nullptr;
  ASSERT_TRUE(XFetchName(other, shown, &name));
  EXPECT_STREQ(name, "vela test window");
  XFree(name);
  const Atom wm_state = XInternAtom(other, "WM_STATE", True);
  ASSERT_NE(wm_state, static_cast<Atom>(None));
  auto state_of = [&](XID w) -> long {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(other, w, wm_state, 0, 2, False, wm_state, &type, &format, &count,
                           &after, &data) != Success ||
        !data) {
      return -1;
    }
    const long state = count > 0 ? reinterpret_cast<long*>(data)[0] : -1;
    XFree(data);
    return state;
  };
  EXPECT_EQ(state_of(shown), NormalState);
  EXPECT_EQ(state_of(hidden), -1);
  rig->SetTitle(shown, "renamed");
  ASSERT_TRUE(XFetchName(other, shown, &name));
  EXPECT_STREQ(name, "renamed");
  XFree(name);
  XCloseDisplay(other);
}

TEST(XvfbRigTest, WithoutInterningTheWindowManagerAtomsAreAbsent) {
  auto rig = StartOrSkip({.intern_wm_atoms = false});
  ASSERT_TRUE(rig);
  EXPECT_EQ(rig->InternAtom("WM_STATE", false), 0u);
  EXPECT_EQ(rig->InternAtom("_NET_WM_WINDOW_TYPE", false), 0u);
  auto interned = StartOrSkip();
  ASSERT_TRUE(interned);
  EXPECT_NE(interned->InternAtom("WM_STATE", false), 0u);
  EXPECT_NE(interned->InternAtom("_NET_WM_WINDOW_TYPE", false), 0u);
}

// A display's local socket: its path, or the abstract name that a server
// started with -displayfd binds to claim the number.
socklen_t DisplayAddress(const std::string& display_name, bool abstract, sockaddr_un* address) {
  *address = {};
  address->sun_family = AF_UNIX;
  const std::string path = "/tmp/.X11-unix/X" + display_name.substr(display_name.find(':') + 1);
  const size_t at = abstract ? 1 : 0;
  if (at + path.size() >= sizeof(address->sun_path)) return 0;
  path.copy(address->sun_path + at, path.size());
  return abstract ? static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size())
                  : static_cast<socklen_t>(sizeof(*address));
}

// A raw connection to the display's local socket (no Xlib: its I/O error
// handler would end the process once the server is gone); -1 on failure.
int ConnectToDisplaySocket(const std::string& display_name, bool abstract = false) {
  sockaddr_un address;
  const socklen_t length = DisplayAddress(display_name, abstract, &address);
  if (length == 0) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The display number claimed as a starting server claims it: its abstract
// name bound and listening. -1 with errno when it is taken.
int ClaimDisplayNumber(const std::string& display_name) {
  sockaddr_un address;
  const socklen_t length = DisplayAddress(display_name, true, &address);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || length == 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 1) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

TEST(XvfbRigTest, StopEndsTheServerAndRestoresDisplay) {
  setenv("DISPLAY", ":4242", 1);
  auto rig = StartOrSkip();
  ASSERT_TRUE(rig);
  const pid_t pid = rig->pid();
  const std::string name = rig->display_name();
  EXPECT_TRUE(rig->alive());
  // Held across Stop: a server started later by another test may take the
  // same display number, so a fresh connection after Stop proves nothing.
  const int held = ConnectToDisplaySocket(name);
  ASSERT_GE(held, 0) << name;
  rig->Stop();
  EXPECT_STREQ(getenv("DISPLAY"), ":4242");
  EXPECT_NE(kill(pid, 0), 0) << "the server was reaped";
  // The server's end of the held connection is closed: end of stream, or a
  // reset when the server went with the connection's setup unread.
  pollfd readable{held, POLLIN, 0};
  ASSERT_EQ(poll(&readable, 1, 5000), 1);
  char byte = 0;
  const ssize_t got = recv(held, &byte, 1, 0);
  const int error = errno;
  EXPECT_TRUE(got == 0 || (got < 0 && error == ECONNRESET)) << got << " " << strerror(error);
  close(held);
  rig->Stop();
  unsetenv("DISPLAY");
}

// A held display number stays taken after the server is gone: the next
// server takes another and a connection to the held one is refused.
TEST(XvfbRigTest, StopHoldingTheDisplayKeepsItsNumber) {
  auto rig = StartOrSkip();
  ASSERT_TRUE(rig);
  const std::string name = rig->display_name();
  rig->Stop(/*hold_display=*/true);
  ASSERT_TRUE(rig->holds_display());
  auto next = StartOrSkip();
  ASSERT_TRUE(next);
  EXPECT_NE(next->display_name(), name);
  EXPECT_LT(ConnectToDisplaySocket(name), 0) << "nothing serves " << name;
  EXPECT_EQ(XOpenDisplay(name.c_str()), nullptr);
}

// A competitor that comes the moment the killed server is dead finds the
// number taken and nothing answering on it; the number is free again once
// the rig is gone.
TEST(XvfbRigTest, HoldingTheDisplayLeavesNoMomentForAnotherServer) {
  std::string name;
  int claim = -2, claim_error = 0, abstract_connect = -2, path_connect = -2;
  XvfbOptions options;
  options.on_server_dead = [&] {
    claim = ClaimDisplayNumber(name);
    claim_error = errno;
    abstract_connect = ConnectToDisplaySocket(name, /*abstract=*/true);
    path_connect = ConnectToDisplaySocket(name);
  };
  auto rig = StartOrSkip(options);
  ASSERT_TRUE(rig);
  name = rig->display_name();
  rig->Stop(/*hold_display=*/true);
  for (const int fd : {claim, abstract_connect, path_connect}) {
    if (fd >= 0) close(fd);
  }
  EXPECT_EQ(claim, -1) << name << " was claimed after the server died";
  EXPECT_EQ(claim_error, EADDRINUSE) << strerror(claim_error);
  EXPECT_EQ(abstract_connect, -1) << "something answered on " << name;
  EXPECT_EQ(path_connect, -1);
  EXPECT_TRUE(rig->holds_display());
  for (const int fd : {ClaimDisplayNumber(name), ConnectToDisplaySocket(name, /*abstract=*/true)}) {
    EXPECT_EQ(fd, -1) << "after Stop";
    if (fd >= 0) close(fd);
  }
  rig.reset();
  const int after = ClaimDisplayNumber(name);
  EXPECT_GE(after, 0) << name << " stayed taken: " << strerror(errno);
  if (after >= 0) close(after);
}

// The rig ignores only its own connection's errors: code under test with
// an untrapped error still reaches the handler in place before the rig.
int g_foreign_errors = 0;
int CountingHandler(Display*, XErrorEvent*) {
  ++g_foreign_errors;
  return 0;
}

TEST(XvfbRigTest, OtherConnectionsErrorsStillReachTheFormerHandler) {
  XErrorHandler before = XSetErrorHandler(CountingHandler);
  {
    auto rig = StartOrSkip();
    ASSERT_TRUE(rig);
    Display* other = XOpenDisplay(rig->display_name().c_str());
    ASSERT_TRUE(other);
    XDestroyWindow(other, 0x7ffffff);
    XSync(other, False);
    EXPECT_EQ(g_foreign_errors, 1);
    XCloseDisplay(other);
  }
  EXPECT_EQ(XSetErrorHandler(before), CountingHandler) << "restored at Stop";
}

TEST(XvfbRigTest, MissingBinaryIsReported) {
  std::string why;
  EXPECT_FALSE(XvfbRig::Start({.binary = "/nonexistent/Xvfb"}, &why));
  EXPECT_NE(why.find("/nonexistent/Xvfb"), std::string::npos) << why;
}

}  // namespace
}  // namespace vela::testing

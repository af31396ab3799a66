// Test support: a private X server (Xvfb, 1280x720x24 by default, GLX served
// by Mesa's software rasteriser) that a test starts and stops itself, with
// coloured, titled test windows and pixel read-back.
//
// Xvfb picks a free display number itself (-displayfd) and starts through
// SpawnChild, so it dies with the thread that started the rig. The rig keeps
// one connection open for its whole life (the server never resets, so atoms
// it interned stay), interns the window-manager atoms unless told not to,
// and gives every test window WM_STATE NormalState as a window manager
// would. X errors on the rig's own connection (a window a test destroyed
// twice) are ignored; errors of every other connection still reach the
// handler installed before (by default: the process ends), so code under
// test is not shielded. While the rig lives, DISPLAY in this process names its server when
// `set_display_env` is on; Stop restores the previous value.
//
// Start, Stop and the destructor belong to the thread that started the rig.
// The other members use the rig's own connection under a lock, so any thread
// may call them; code under test opens its own connections to display_name().
//
//   std::string why;
//   auto x = XvfbRig::Start({}, &why);
//   if (!x) GTEST_SKIP() << "Xvfb cannot run here: " << why;
//   auto w = x->CreateTestWindow({.x = 100, .y = 50, .width = 320, .height = 240,
//                                 .colour = {200, 30, 40}, .title = "red"});
//   auto image = x->Grab(x->root(), 100, 50, 320, 240);
//   EXPECT_TRUE(image->Near(10, 10, {200, 30, 40}));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;
typedef unsigned long XID;

namespace vela::testing {

struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// True when every channel of |a| and |b| differs by at most |tolerance|.
bool RgbNear(Rgb a, Rgb b, int tolerance = 3);

struct XvfbOptions {
  int width = 1280;
  int height = 720;
  int depth = 24;
  // Intern WM_STATE, _NET_WM_WINDOW_TYPE and the others at start. Off gives
  // a server where those atoms do not exist (until someone interns them).
  bool intern_wm_atoms = true;
  // Point DISPLAY of this process at the rig while it lives.
  bool set_display_env = true;
  std::string binary = "Xvfb";
  std::chrono::milliseconds start_timeout{10000};
  // Between SIGTERM and SIGKILL on Stop.
  std::chrono::milliseconds stop_grace{3000};
  // Called by Stop(true) once the killed server is dead (its sockets
  // closed), before Stop returns: where a test puts a competitor for the
  // display number.
  std::function<void()> on_server_dead;
};

struct TestWindowLook {
  int x = 0;
  int y = 0;
  int width = 200;
  int height = 150;
  Rgb colour{255, 255, 255};
  std::string title;
  // Mapped and given WM_STATE NormalState (what a window manager does to a
  // managed top-level window); off leaves it unmapped without WM_STATE.
  bool map = true;
  // 0: the screen's default visual; 32: an ARGB visual, when the server has one.
  int depth = 0;
};

// Pixels read back from the server, row-major RGB.
struct XImageRgb {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;
  Rgb At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  bool Near(int x, int y, Rgb expected, int tolerance = 3) const {
    return RgbNear(At(x, y), expected, tolerance);
  }
};

class XvfbRig {
 public:
  // Null when Xvfb cannot run here; |why| then says why (binary missing, the
  // server exited with its last log lines, no display number in time, no GLX).
  static std::unique_ptr<XvfbRig> Start(const XvfbOptions& options, std::string* why);
  ~XvfbRig();
  XvfbRig(const XvfbRig&) = delete;
  XvfbRig& operator=(const XvfbRig&) = delete;

  // Closes the connection, SIGTERM then SIGKILL after the grace time,
  // restores DISPLAY. Idempotent.
  //
  // With |hold_display|, the server is killed and the rig keeps its display
  // number until destroyed, so a connection to display_name() is refused
  // rather than reaching a server another test started on the freed number.
  // The rig takes the server's socket before the kill, so the number is
  // never free in between (where the system lets it: see KillHoldingDisplay).
  void Stop(bool hold_display = false);
  // True after Stop(true) took the display number.
  bool holds_display() const { return held_socket_ >= 0; }

  // ":<n>".
  const std::string& display_name() const { return display_name_; }
  pid_t pid() const { return pid_; }
  const XvfbOptions& options() const { return options_; }
  // The rig's own connection. Calls on it from several threads must hold
  // lock() (the members below take it themselves).
  Display* display() const { return display_; }
  std::mutex& lock() const { return lock_; }
  XID root() const { return root_; }
  bool alive() const;
  // The server's log so far (its standard error).
  std::string Log() const;

  // A top-level window of one colour with |look.title| as WM_NAME and
  // _NET_WM_NAME; 0 on failure. The window is drawn and the server synced
  // before this returns.
  XID CreateTestWindow(const TestWindowLook& look);
  void DestroyWindow(XID window);
  // Moves and resizes a test window; it is repainted in its colour.
  void MoveResizeWindow(XID window, int x, int y, int width, int height);
  // Sets a new title (WM_NAME and _NET_WM_NAME).
  void SetTitle(XID window, const std::string& title);
  // Raises |window| to the top of the stacking order.
  void Raise(XID window);

  // |width|×|height| pixels at (x, y) of |drawable| (the root when 0);
  // empty when the area is not inside it.
  std::optional<XImageRgb> Grab(XID drawable, int x, int y, int width, int height) const;

  // An atom of the rig's server, interned when |create| (else 0 when absent).
  unsigned long InternAtom(const std::string& name, bool create = true) const;

 private:
  explicit XvfbRig(const XvfbOptions& options) : options_(options) {}
  bool Launch(std::string* why);
  // SIGKILL, then this process takes the server's display number when it
  // can (holds_display() tells); the server is gone either way.
  void KillHoldingDisplay();
  void Paint(XID window) const;

  const XvfbOptions options_;
  std::string display_name_;
  std::string log_path_;
  pid_t pid_ = -1;
  mutable std::optional<int> exit_status_;
  Display* display_ = nullptr;
  XID root_ = 0;
  mutable std::mutex lock_;
  struct Painted {
    XID window;
    Rgb colour;
    unsigned long pixel;
  };
  std::vector<Painted> windows_;
  std::optional<std::string> saved_display_;
  bool env_set_ = false;
  // Keeps the display number after Stop(true).
  int held_socket_ = -1;
};

}  // namespace vela::testing

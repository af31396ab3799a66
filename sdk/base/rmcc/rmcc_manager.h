// RMCC_Manager: the remote mouse and cursor control hub of one conference
// client. It keeps the handler and the remote channel factory the client
// installs, answers the client's control requests (inert on this platform:
// kRmccNotEnabled), owns the controlled session and the controller sessions,
// and moves every control and cursor event the sessions report onto its
// thread, where the handler receives them in posting order.
//
// Threads: every operation may be called on any thread. The handler is called
// on the manager's thread only. The manager may be destroyed on any thread,
// also from inside a handler call: once the destructor has begun no queued
// event reaches the handler, and a call in progress on the manager's thread
// is waited for (so that handler must not wait for the destroying thread).
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/rmcc/remote_channel.h"
#include "sdk/base/rmcc/rmcc_manager_interface.h"
#include "sdk/base/runtime/thread_proxy.h"

namespace vela::media {
class MvxConfig;
}  // namespace vela::media

namespace zuv::base {

class RMCC_Controlled;
class RMCC_Controller;

// A rectangle in desktop pixels, right and bottom exclusive.
struct RmccRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool empty() const { return right <= left || bottom <= top; }
};

// Largest source dimension and screen coordinate the sessions accept.
inline constexpr int32_t kRmccMaxDimension = 16384;

class RMCC_Manager : public RmccManager {
 public:
  // `thread` (not owned) outlives the manager; the conference client passes
  // "zuv-sdk-main". The thread proxy's switches come from the configuration.
  RMCC_Manager(rtc::MessageThread* thread, std::shared_ptr<vela::media::MvxConfig> config);
  RMCC_Manager(rtc::MessageThread* thread, std::shared_ptr<vela::media::MvxConfig> config,
               const ThreadProxySwitches& switches);
  ~RMCC_Manager() override;

  RMCC_Manager(const RMCC_Manager&) = delete;
  RMCC_Manager& operator=(const RMCC_Manager&) = delete;

  // ---- RmccManager ------------------------------------------------------------------------
  void SetObserver(RemoteControlObserver* observer) override { SetHandler(observer); }
  void SetRemoteChannelFactory(std::shared_ptr<RemoteChannelFactory> factory) override {
    SetChannelFactory(std::move(factory));
  }
  std::shared_ptr<RemoteChannel> FindRemoteChannel(const std::string& participant_id) override {
    return GetRemoteChannel(participant_id);
  }
  // Requests this platform does not carry out: kRmccNotEnabled.
  int32_t InviteControl(const std::string& participant_id) override;
  int32_t RequestControl(const std::string& participant_id, bool flag) override;
  int32_t ElevatePrivilege(bool elevated) override;
  int32_t StartController(const std::string& controlled_user_id) override;
  int32_t StopController(const std::string& controlled_user_id) override;
  // kRmccNoHandler without a handler, else kRmccOk; off the manager's thread
  // the call is repeated there.
  int32_t AcceptControl(const std::string& participant_id) override;
  int32_t CancelControl(const std::string& participant_id) override;
  // As AcceptControl, without the handler check.
  void RejectControl(const std::string& participant_id) override;
  // The control-response hook: OnControlResponse.
  void OnPeerResponse(const std::string& participant_id, int32_t result) override;
  // Notifications without effect here (0 where a result is expected).
  void SetActive(bool active) override {}
  void SetCursorFps(int32_t fps) override {}
  void SetReportFps(int32_t fps) override {}
  void Start() override {}
  void OnCancelled(const std::string& participant_id, int32_t reason) override {}
  bool IsCursorSharer(const std::string& participant_id) override { return false; }
  int32_t OnParticipantLeft(const std::string& participant_id) override { return kRmccOk; }
  void SetRenderRect(int32_t left, int32_t right, int32_t top, int32_t bottom) override {}
  // The shared region the controlled session clamps cursor positions to.
  void SetCaptureRegion(int32_t left, int32_t top, int32_t right, int32_t bottom) override;

  // ---- The manager's own operations ------------------------------------------------------
  void SetHandler(RemoteControlObserver* handler);
  // The manager owns the factory from here on.
  void SetChannelFactory(std::shared_ptr<RemoteChannelFactory> factory);
  // While set (the default), OnControlResponse is logged but not delivered.
  void SetResponseSuppressed(bool suppressed);
  // The channel of the session that serves `user_id`: the controller session
  // adopted for that (controlled) user, else the controlled session when
  // `user_id` is its accepted controller (before one is accepted, the peer
  // the session was made for); null otherwise. What the client receives
  // from a user reaches a session only through this answer.
  std::shared_ptr<RemoteChannel> GetRemoteChannel(const std::string& user_id);
  bool IsOffManagerThread() const;

  // ---- Event entry points (any thread; delivered on the manager's thread) -----------------
  void OnControlResponse(const std::string& user_id, int32_t result);
  void OnControlCancelled(const std::string& user_id, int32_t reason);
  void OnControlStarted(const std::string& controlled, const std::string& controller);
  void OnControlStopped(const std::string& controlled, const std::string& controller);
  void OnSourceDimension(const std::string& user_id, int32_t width, int32_t height);
  void OnMouseCursorStarted(const std::string& user_id);
  void OnMouseCursorStopped(const std::string& user_id);
  void OnMouseCursorPosition(const MouseCursorPosition& position);
  // Off the manager's thread the icon's image is moved out of `icon`.
  void OnMouseCursorIcon(MouseCursorIcon* icon);
  // The role classes' state reports: ignored.
  void OnControlStateChanged(bool flag) {}
  void OnControlStateChanged() {}

  // ---- Sessions (owned; destroyed with the manager) --------------------------------------
  // Replaces (and destroys) a previous controlled session. `channel` is the
  // one the session was made with: GetRemoteChannel answers it (a session
  // adopted without its channel is found by nobody).
  void AdoptControlled(std::unique_ptr<RMCC_Controlled> session, std::shared_ptr<RemoteChannel> channel = nullptr);
  // One controller session per controlled user; replaces a previous one
  // (null removes it).
  void AdoptController(const std::string& controlled_user_id,
                       std::unique_ptr<RMCC_Controller> session,
                       std::shared_ptr<RemoteChannel> channel = nullptr);
  // The controller whose messages the controlled session accepts and whom
  // GetRemoteChannel routes to it (empty: nobody). Passed on to the session
  // on the manager's thread; until called, the session's remote user.
  void SetAcceptedController(const std::string& user_id);

  // The shared region (empty until the client reports one) and the screen
  // (0, 0, kRmccMaxDimension, kRmccMaxDimension until set).
  RmccRect CaptureRegion() const;
  void SetScreenRect(const RmccRect& screen);
  RmccRect ScreenRect() const;

  rtc::MessageThread* thread() const { return thread_; }

 private:
  // What the posted tasks reach through a weak reference: the destructor
  // marks it dead under its lock, so a task never runs into a destroyed
  // manager and a delivery in progress is waited for.
  struct Core {
    std::recursive_mutex mutex;  // the manager lock
    // Cleared before the destructor takes the lock, so that a task queued
    // behind a delivery in progress does not run once destruction began.
    std::atomic<bool> alive{true};
    RemoteControlObserver* handler = nullptr;
    std::shared_ptr<RemoteChannelFactory> factory;
    std::atomic<bool> response_suppressed{true};
  };

  // Runs `deliver(core)` now on the manager's thread, or posts it there under
  // `location`; dropped once the manager is gone.
  template <class Deliver>
  void Route(const char* location, Deliver deliver);
  // Runs `call()` (which may use `this`) on the manager's thread while the
  // manager lives.
  template <class Call>
  void PostWhileAlive(const char* location, Call call);

  const std::shared_ptr<vela::media::MvxConfig> config_;
  rtc::MessageThread* const thread_;
  const std::shared_ptr<Core> core_;
  // Each posted task holds the proxy too: one the thread has taken from its
  // queue is dispatched through it after the destructor let go.
  std::shared_ptr<ThreadProxy> proxy_;
  mutable std::mutex flags_mutex_;
  RmccRect capture_region_;                                      // guarded by flags_mutex_
  RmccRect screen_{0, 0, kRmccMaxDimension, kRmccMaxDimension};  // guarded by flags_mutex_
  // A controller session and the channel it was made with.
  struct ControllerSlot {
    std::unique_ptr<RMCC_Controller> session;
    std::shared_ptr<RemoteChannel> channel;
  };

  // Guarded by sessions_mutex_; GetRemoteChannel reads them on the client's
  // threads, so they are kept here rather than asked of the sessions.
  std::mutex sessions_mutex_;
  std::unique_ptr<RMCC_Controlled> controlled_;
  std::shared_ptr<RemoteChannel> controlled_channel_;
  // Who the controlled session routes from: its remote user until
  // SetAcceptedController.
  std::string accepted_controller_;
  std::unordered_map<std::string, ControllerSlot> controllers_;
};

// `switches` without the two that make a proxy wait for its thread: the
// manager's and the sessions' tasks hold weak references, so a stale task is
// harmless, and a waiting clear would deadlock a destroying thread that the
// manager's thread waits for.
ThreadProxySwitches RmccProxySwitches(ThreadProxySwitches switches);

// The manager of a conference client: over "zuv-sdk-main" (null while the SDK
// thread is not running).
std::shared_ptr<RmccManager> MakeRmccManager(const std::shared_ptr<vela::media::MvxConfig>& config);

}  // namespace zuv::base

// Remote mouse and cursor control sessions. RMCC_Session turns the events of
// its remote channel into calls on the manager's thread; RMCC_Controlled (the
// sharer's side) and RMCC_Controller (one per controlled user) add their role
// interfaces, through which a remote-control protocol engine reports to the
// manager, and pass the peer's user messages to that engine (RmccProtocolEngine)
// only from the one peer the role trusts and within RmccInputGate's bounds.
// What the engine reports is checked too: non-finite positions are dropped and
// points clamped to the shared region and the screen, icons must be 1-256
// pixels a side with exactly width x height x 4 bytes, source dimensions
// 1-16384.
//
// Threads: the channel's observer operations may be called on any thread; the
// hooks, the engine and the state changes run on the manager's thread, in the
// order the channel reported them (a message reported on the manager's thread
// is handled at once only when no earlier event still waits there, and an
// event waits behind the messages the input bounds still hold). Role
// operations may be called on any thread. Join and SetEngine are called by the
// owner before it hands the session to the manager; the manager destroys it.
// Destruction leaves and releases the channel first, then drops every task
// still queued; a task that runs meanwhile holds only a weak reference.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/base/rmcc/remote_channel.h"
#include "sdk/base/rmcc/rmcc_manager_interface.h"
#include "sdk/base/rmcc/rmcc_session_gate.h"
#include "sdk/base/runtime/thread_proxy.h"

namespace zuv::base {

class RMCC_Manager;

// Session states.
inline constexpr int32_t kRmccSessionIdle = 0;  // before the first join result
inline constexpr int32_t kRmccSessionJoined = 2;
inline constexpr int32_t kRmccSessionLeft = 5;  // a failed join or a leave

// The code a role reports to the manager: 0, -2 to -16, -101, -102 and -301
// unchanged, anything else kRmccFailed.
int32_t MapRmccResult(int32_t code);

// Largest cursor icon side in pixels.
inline constexpr int32_t kRmccMaxIconSide = 256;

// Where a remote-control protocol engine plugs into a session: it receives
// the user messages the session accepted from its peer, on the manager's
// thread, and drives the session's role interface.
class RmccProtocolEngine {
 public:
  virtual ~RmccProtocolEngine() = default;
  // What a message carries, for the input bounds (any thread).
  virtual RmccInputKind Classify(const uint8_t* data, size_t size) const { return RmccInputKind::kOther; }
  virtual void OnUserMessage(const std::string& from, const uint8_t* data, size_t size) = 0;
  virtual void OnUserMessage(const std::string& from, const std::string& text) = 0;
};

struct RmccSessionOptions {
  RmccInputLimits limits;
  // Monotonic microseconds of the input bounds; empty: rtc::TimeMicros.
  std::function<int64_t()> now_us;
  ThreadProxySwitches proxy_switches = ReadThreadProxySwitches();
};

class RMCC_Session : public RemoteChannelObserver {
 public:
  // `manager` (not owned) outlives the session; `remote_user_id` is the peer
  // (for a controller, the controlled user; for the controlled side, the
  // accepted controller).
  RMCC_Session(RMCC_Manager* manager, std::shared_ptr<RemoteChannel> channel, std::string remote_user_id,
               const RmccSessionOptions& options = RmccSessionOptions());
  ~RMCC_Session() override;

  RMCC_Session(const RMCC_Session&) = delete;
  RMCC_Session& operator=(const RMCC_Session&) = delete;

  // Observes the channel and joins it under `channel_id`; the channel's
  // result, or kRmccNoHandler without a channel.
  int32_t Join(const std::string& channel_id);
  // The engine the accepted user messages go to (null: dropped).
  void SetEngine(std::shared_ptr<RmccProtocolEngine> engine);

  // ---- RemoteChannelObserver (any thread) ---------------------------------------------------
  void OnJoinResult(int32_t code) override;
  void OnLeave(int32_t code) override;
  void OnUserJoin(const std::string& user_id) override;
  void OnUserLeave(const std::string& user_id) override;
  void OnMessage(const std::string& from, const uint8_t* data, size_t size) override;
  void OnMessage(const std::string& from, const std::string& text) override;

  // ---- Hooks (manager's thread) --------------------------------------------------------------
  virtual void OnSessionStateChanged(int32_t state, int32_t reason) {}
  virtual void OnUserJoined(const std::string& user_id) {}
  virtual void OnUserLeft(const std::string& user_id) {}
  virtual void OnUserBytesMessage(const std::string& user_id, std::vector<uint8_t> bytes) {}
  virtual void OnUserTextMessage(const std::string& user_id, std::string text) {}
  virtual bool IsControlled() const = 0;

  int32_t state() const { return state_.load(); }
  const std::string& remote_user_id() const { return remote_user_id_; }
  // Queued user messages and those dropped by the bounds so far (manager's thread).
  size_t queued_inputs() const { return gate_.size(); }
  uint64_t dropped_inputs() const { return gate_.dropped(); }
  // User messages dropped because they came from another user.
  uint64_t foreign_messages() const { return foreign_.load(); }

 protected:
  // Under the channel mutex; kRmccNoHandler without a channel.
  int32_t SendToUser(const std::string& user_id, const uint8_t* data, size_t size);
  int32_t Broadcast(const std::string& key, const uint8_t* data, size_t size);
  // Leaves and releases the channel, then stops every task. Each role's
  // destructor calls it first, while its own part is still whole.
  void Shutdown();
  // The user message of `from`, trusted only from `expected` (manager's
  // thread): bounded and passed to the engine, or dropped with a log.
  void AdmitInput(const char* role, const std::string& expected, RmccInput input);

  RMCC_Manager* manager() const { return manager_; }
  std::string Prefix() const;

 private:
  // Reached by the posted tasks through a weak reference.
  struct Guard {
    std::recursive_mutex mutex;
    RMCC_Session* session = nullptr;
  };
  template <class Task>
  void Post(const char* location, Task task, int delay_ms = 0);
  // Post for the channel's events, counted in pending_events_ until run.
  template <class Task>
  void PostEvent(const char* location, Task task);
  // True when a user message may reach its hook at once.
  bool DeliverInPlace() const;
  // Runs a channel event other than a message (manager's thread): at once,
  // or behind the user messages the bounds still hold, which were reported
  // before it.
  void RunInTurn(std::function<void()> event);
  int64_t NowUs() const;
  void DrainInputs();
  void ScheduleDrain();

  RMCC_Manager* const manager_;
  const std::string remote_user_id_;
  const RmccSessionOptions options_;
  std::atomic<int32_t> state_{kRmccSessionIdle};
  std::mutex channel_mutex_;
  std::shared_ptr<RemoteChannel> channel_;  // guarded by channel_mutex_
  std::shared_ptr<Guard> guard_;
  // Each posted task holds the proxy too: one the thread has taken from its
  // queue is dispatched through it after Shutdown() let go.
  std::shared_ptr<ThreadProxy> proxy_;
  std::atomic<uint64_t> foreign_{0};
  // Channel events posted to the manager's thread and not yet run.
  std::atomic<int> pending_events_{0};
  // Manager's thread only.
  std::shared_ptr<RmccProtocolEngine> engine_;
  RmccInputGate gate_;
  int64_t drain_at_us_ = -1;
};

// The controlled side's role interface (any thread).
class RmccControlledRole {
 public:
  virtual ~RmccControlledRole() = default;
  // Ignored by the manager.
  virtual void OnControlStateChanged(bool flag) = 0;
  virtual void OnControlResponse(const std::string& user_id, int32_t code) = 0;
  virtual void OnControlCancelled(const std::string& user_id, int32_t code) = 0;
  // kRmccOk or kRmccFailed.
  virtual int32_t SendMessage(const std::string& user_id, const uint8_t* data, size_t size) = 0;
  virtual int32_t BroadcastMessage(const std::string& key, const uint8_t* data, size_t size) = 0;
  virtual void OnMouseCursorPosition(const MouseCursorPosition& position) = 0;
  // The image is moved out when the event is posted.
  virtual void OnMouseCursorIcon(MouseCursorIcon* icon) = 0;
};

// The controller side's role interface (any thread).
class RmccControllerRole {
 public:
  virtual ~RmccControllerRole() = default;
  // Ignored by the manager.
  virtual void OnControlStateChanged() = 0;
  // `extra` is not used.
  virtual void OnControlResponse(const std::string& user_id, int32_t code, const std::string& extra) = 0;
  virtual void OnControlCancelled(const std::string& user_id, int32_t code, const std::string& extra) = 0;
  // Always to the controlled user (`user_id` is not used); kRmccOk or kRmccFailed.
  virtual int32_t SendMessage(const std::string& user_id, const uint8_t* data, size_t size) = 0;
  virtual void onControlStarted(const std::string& controller) = 0;
  virtual void onControlStopped(const std::string& controller) = 0;
  virtual void OnControlReserved() = 0;
  // Logged only.
  virtual void onMouseCursor(const MouseCursorInfo& cursor) = 0;
  virtual void onSourceDimension(int32_t width, int32_t height) = 0;
  virtual void onMouseCursorStarted() = 0;
  virtual void onMouseCursorStopped() = 0;
};

class RMCC_Controlled : public RMCC_Session, public RmccControlledRole {
 public:
  using RMCC_Session::RMCC_Session;
  ~RMCC_Controlled() override;

  // The controller whose user messages are accepted (empty: none); the
  // remote user id until changed. Manager's thread.
  void SetAcceptedController(const std::string& user_id) { accepted_controller_ = user_id; }

  void OnSessionStateChanged(int32_t state, int32_t reason) override;
  void OnUserJoined(const std::string& user_id) override {}
  void OnUserLeft(const std::string& user_id) override {}
  void OnUserBytesMessage(const std::string& user_id, std::vector<uint8_t> bytes) override;
  void OnUserTextMessage(const std::string& user_id, std::string text) override;
  bool IsControlled() const override { return true; }

  void OnControlStateChanged(bool flag) override;
  void OnControlResponse(const std::string& user_id, int32_t code) override;
  void OnControlCancelled(const std::string& user_id, int32_t code) override;
  int32_t SendMessage(const std::string& user_id, const uint8_t* data, size_t size) override;
  int32_t BroadcastMessage(const std::string& key, const uint8_t* data, size_t size) override;
  // Dropped when not finite; the point clamped to the shared region and the
  // screen, the size to 0-16384.
  void OnMouseCursorPosition(const MouseCursorPosition& position) override;
  // Dropped unless 1-256 pixels a side with width x height x 4 bytes; the hot
  // spot clamped into the icon.
  void OnMouseCursorIcon(MouseCursorIcon* icon) override;

 private:
  std::string accepted_controller_ = remote_user_id();
};

class RMCC_Controller : public RMCC_Session, public RmccControllerRole {
 public:
  using RMCC_Session::RMCC_Session;
  ~RMCC_Controller() override;

  void OnSessionStateChanged(int32_t state, int32_t reason) override;
  void OnUserJoined(const std::string& user_id) override {}
  void OnUserLeft(const std::string& user_id) override {}
  void OnUserBytesMessage(const std::string& user_id, std::vector<uint8_t> bytes) override;
  void OnUserTextMessage(const std::string& user_id, std::string text) override;
  bool IsControlled() const override { return false; }

  void OnControlStateChanged() override;
  void OnControlResponse(const std::string& user_id, int32_t code, const std::string& extra) override;
  void OnControlCancelled(const std::string& user_id, int32_t code, const std::string& extra) override;
  int32_t SendMessage(const std::string& user_id, const uint8_t* data, size_t size) override;
  void onControlStarted(const std::string& controller) override;
  void onControlStopped(const std::string& controller) override;
  void OnControlReserved() override {}
  void onMouseCursor(const MouseCursorInfo& cursor) override;
  // Dropped unless both are 1-16384.
  void onSourceDimension(int32_t width, int32_t height) override;
  void onMouseCursorStarted() override;
  void onMouseCursorStopped() override;
};

}  // namespace zuv::base

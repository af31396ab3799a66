/*
 * Moves remote-control events and calls from whichever thread makes them to one message thread,
 * and keeps the sessions and channels they concern. Posted work passes through PostWhileAlive or
 * Route, which reach the shared Core weakly, take its lock and check alive before running
 * anything. Handler and factory live in Core under that lock; sessions and their channels are
 * guarded by sessions_mutex_, the rectangles by flags_mutex_. Destruction first marks Core dead,
 * then ends the sessions, then lets go of the proxy and the factory.
 */
#include "sdk/base/rmcc/rmcc_manager.h"

#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/rmcc/rmcc_session.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::base {

// Works on its own copy: the caller's switches stay as they were, and the ones not named here pass
// through unchanged.
ThreadProxySwitches RmccProxySwitches(ThreadProxySwitches switches) {
  switches.clear_message_in_dtor = false;
  switches.use_clear2 = false;
  return switches;
}

RMCC_Manager::RMCC_Manager(rtc::MessageThread* thread, std::shared_ptr<vela::media::MvxConfig> config)
    : RMCC_Manager(thread, std::move(config), ReadThreadProxySwitches()) {}

RMCC_Manager::RMCC_Manager(rtc::MessageThread* thread, std::shared_ptr<vela::media::MvxConfig> config,
                           const ThreadProxySwitches& switches)
    : config_(std::move(config)),
      thread_(thread),
      core_(std::make_shared<Core>()),
      proxy_(std::make_shared<ThreadProxy>(RTC_FROM_HERE_WITH_FUNCTION("RMCC_Manager"), thread,
                                           RmccProxySwitches(switches))) {}

// When a handler call destroys the manager, this thread already holds the recursive lock, so the
// wait below passes at once. Core itself survives through the reference held by the delivering
// task.
RMCC_Manager::~RMCC_Manager() {
  core_->alive.store(false);
  {
    // Waits for a delivery in progress on the manager's thread.
    std::lock_guard<std::recursive_mutex> lock(core_->mutex);
    core_->handler = nullptr;
  }
  // The sessions go first: they leave and release their channels, so no
  // channel event reaches them (or us) while the rest is torn down.
  std::unique_ptr<RMCC_Controlled> controlled;
  // Taken into locals so that the sessions are destroyed with sessions_mutex_ free; a channel
  // lookup made meanwhile gets null instead of blocking on the teardown.
  std::unordered_map<std::string, ControllerSlot> controllers;
  {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    controlled = std::move(controlled_);
    controlled_channel_.reset();
    controllers.swap(controllers_);
  }
  controllers.clear();
  controlled.reset();
  proxy_->Clear();
  proxy_.reset();
  // Declared outside the block so that, if this is the last reference, the factory's destructor
  // runs after the manager lock is released.
  std::shared_ptr<RemoteChannelFactory> factory;
  {
    std::lock_guard<std::recursive_mutex> lock(core_->mutex);
    factory = std::move(core_->factory);
  }
}

// ---- Requests ------------------------------------------------------------------------------

int32_t RMCC_Manager::InviteControl(const std::string&) { return kRmccNotEnabled; }

int32_t RMCC_Manager::RequestControl(const std::string&, bool) { return kRmccNotEnabled; }

int32_t RMCC_Manager::ElevatePrivilege(bool) { return kRmccNotEnabled; }

int32_t RMCC_Manager::StartController(const std::string&) { return kRmccNotEnabled; }

int32_t RMCC_Manager::StopController(const std::string&) { return kRmccNotEnabled; }

// The handler check is made on the calling thread, so the caller learns of a missing handler at
// once and nothing is posted. The lock is released before posting.
int32_t RMCC_Manager::AcceptControl(const std::string& participant_id) {
  {
    std::lock_guard<std::recursive_mutex> lock(core_->mutex);
    if (!core_->handler) {
      VELA_LOG(ERROR) << "RMCC_Manager::AcceptControl, handler is not set";
      return kRmccNoHandler;
    }
  }
  // The posted repeat ends here, as does a direct call on the manager's thread; without this test
  // the call would post itself again without end.
  if (!IsOffManagerThread()) return kRmccOk;
  PostWhileAlive("AcceptControl", [this, participant_id] { AcceptControl(participant_id); });
  return kRmccOk;
}

int32_t RMCC_Manager::CancelControl(const std::string& participant_id) {
  {
    std::lock_guard<std::recursive_mutex> lock(core_->mutex);
    if (!core_->handler) {
      VELA_LOG(ERROR) << "RMCC_Manager::CancelControl, handler is not set";
      return kRmccNoHandler;
    }
  }
  if (!IsOffManagerThread()) return kRmccOk;
  PostWhileAlive("CancelControl", [this, participant_id] { CancelControl(participant_id); });
  return kRmccOk;
}

void RMCC_Manager::RejectControl(const std::string& participant_id) {
  if (!IsOffManagerThread()) return;
  PostWhileAlive("RejectControl", [this, participant_id] { RejectControl(participant_id); });
}

// Subject to the same suppression as OnControlResponse, so by default the handler hears nothing of
// it.
void RMCC_Manager::OnPeerResponse(const std::string& participant_id, int32_t result) {
  OnControlResponse(participant_id, result);
}

// ---- Set-up --------------------------------------------------------------------------------

void RMCC_Manager::SetHandler(RemoteControlObserver* handler) {
  // Handler calls are made under this lock, so once a SetHandler(nullptr) from another thread
  // returns, the old handler is no longer in use. A handler may replace itself from inside its own
  // call because the lock is recursive.
  std::lock_guard<std::recursive_mutex> lock(core_->mutex);
  // Once destruction has begun, a delivery still in progress cannot install a handler again.
  if (core_->alive.load()) core_->handler = handler;
}

void RMCC_Manager::SetChannelFactory(std::shared_ptr<RemoteChannelFactory> factory) {
  // Declared before the lock, hence destroyed after it: the old factory's destructor does not run
  // under the manager lock.
  std::shared_ptr<RemoteChannelFactory> previous;
  std::lock_guard<std::recursive_mutex> lock(core_->mutex);
  previous = std::move(core_->factory);
  core_->factory = std::move(factory);
}

void RMCC_Manager::SetResponseSuppressed(bool suppressed) { core_->response_suppressed.store(suppressed); }

// It used to answer null always, so nothing the client received reached a
// session. A controller session for the user wins over the controlled one.
std::shared_ptr<RemoteChannel> RMCC_Manager::GetRemoteChannel(const std::string& user_id) {
  // Also keeps an empty accepted_controller_ from matching, which is what makes "accept nobody"
  // work.
  if (user_id.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  auto it = controllers_.find(user_id);
  // A controller session adopted without a channel answers null here; the search does not go on to
  // the controlled session.
  if (it != controllers_.end() && it->second.session) return it->second.channel;
  if (controlled_ && user_id == accepted_controller_) return controlled_channel_;
  return nullptr;
}

bool RMCC_Manager::IsOffManagerThread() const { return !thread_->IsCurrent(); }

void RMCC_Manager::SetCaptureRegion(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  // The four edges change together under the lock, so CaptureRegion never returns a mix of two
  // regions.
  std::lock_guard<std::mutex> lock(flags_mutex_);
  capture_region_ = RmccRect{left, top, right, bottom};
}

RmccRect RMCC_Manager::CaptureRegion() const {
  std::lock_guard<std::mutex> lock(flags_mutex_);
  return capture_region_;
}

void RMCC_Manager::SetScreenRect(const RmccRect& screen) {
  std::lock_guard<std::mutex> lock(flags_mutex_);
  screen_ = screen;
}

RmccRect RMCC_Manager::ScreenRect() const {
  std::lock_guard<std::mutex> lock(flags_mutex_);
  return screen_;
}

// ---- Sessions ------------------------------------------------------------------------------

void RMCC_Manager::AdoptControlled(std::unique_ptr<RMCC_Controlled> session, std::shared_ptr<RemoteChannel> channel) {
  std::unique_ptr<RMCC_Controlled> previous;
  std::shared_ptr<RemoteChannel> previous_channel;
  {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    previous = std::move(controlled_);
    previous_channel = std::move(controlled_channel_);
    // Must read the session before it is moved from two lines below. A null session also clears
    // the accepted controller, so no user is routed any more.
    accepted_controller_ = session ? session->remote_user_id() : std::string();
    controlled_channel_ = session ? std::move(channel) : nullptr;
    controlled_ = std::move(session);
  }
  // Destroyed outside the lock: it waits for its channel's delivery, and
  // that delivery may look its channel up here.
}

void RMCC_Manager::AdoptController(const std::string& controlled_user_id,
                                   std::unique_ptr<RMCC_Controller> session,
                                   std::shared_ptr<RemoteChannel> channel) {
  // Receives the replaced session and outlives the lock scope, so that session is destroyed on
  // return with sessions_mutex_ free.
  ControllerSlot previous;
  {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    auto it = controllers_.find(controlled_user_id);
    if (it != controllers_.end()) {
      previous = std::move(it->second);
      controllers_.erase(it);
    }
    if (session) controllers_[controlled_user_id] = ControllerSlot{std::move(session), std::move(channel)};
  }
}

void RMCC_Manager::SetAcceptedController(const std::string& user_id) {
  // Serves only as an identity to compare with later; it is not dereferenced, since the session
  // may be replaced before the task runs.
  RMCC_Controlled* target;
  {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    // Routing in GetRemoteChannel changes at once, while the session itself learns of it only when
    // apply runs.
    accepted_controller_ = user_id;
    target = controlled_.get();
  }
  if (!target) return;
  // The session's own check runs on the manager's thread. The session is
  // looked up again there: one adopted meanwhile keeps its own peer.
  auto apply = [this, target, user_id] {
    // When posted, this runs with the core lock already held, so the order is core lock first,
    // then sessions_mutex_. Code holding sessions_mutex_ must not take the core lock.
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    if (controlled_.get() == target) controlled_->SetAcceptedController(user_id);
  };
  // apply locks sessions_mutex_ itself, and that mutex is not recursive, so it may run only after
  // the block above has released it.
  if (!IsOffManagerThread()) {
    apply();
    return;
  }
  PostWhileAlive("SetAcceptedController", apply);
}

// ---- Events --------------------------------------------------------------------------------

template <class Call>
void RMCC_Manager::PostWhileAlive(const char* location, Call call) {
  // Held weakly, so a queued task does not keep Core alive after the manager is gone.
  std::weak_ptr<Core> weak = core_;
  proxy_->PostClosure(rtc::Location(location, __FILE__), [weak, proxy = proxy_, call = std::move(call)]() mutable {
    std::shared_ptr<Core> core = weak.lock();
    if (!core) return;
    // Held during the whole call: the destructor needs this lock too, so `this` stays valid until
    // call returns. It has to be recursive, as a repeated AcceptControl takes it again.
    std::lock_guard<std::recursive_mutex> lock(core->mutex);
    if (core->alive.load()) call();
  });
}

template <class Deliver>
void RMCC_Manager::Route(const char* location, Deliver deliver) {
  if (!IsOffManagerThread()) {
    // A local reference: the handler may destroy the manager.
    std::shared_ptr<Core> core = core_;
    // Declared after core and so released before it; the other way round, the mutex could be freed
    // while still locked.
    std::lock_guard<std::recursive_mutex> lock(core->mutex);
    if (core->alive.load()) deliver(*core);
    return;
  }
  std::weak_ptr<Core> weak = core_;
  proxy_->PostClosure(rtc::Location(location, __FILE__),
                      [weak, proxy = proxy_, deliver = std::move(deliver)]() mutable {
                        std::shared_ptr<Core> core = weak.lock();
                        if (!core) return;
                        std::lock_guard<std::recursive_mutex> lock(core->mutex);
                        if (core->alive.load()) deliver(*core);
                      });
}

void RMCC_Manager::OnControlResponse(const std::string& user_id, int32_t result) {
  // The arguments are captured by value, because the caller's strings may be gone when the task
  // runs. Handler and suppression are read at delivery, not at posting: a response queued while
  // suppressed still arrives if suppression is lifted before its turn.
  Route("OnControlResponse", [user_id, result](Core& core) {
    VELA_LOG(INFO) << "RMCC_Manager::OnControlResponse, userId=" << user_id << ", result=" << result;
    if (core.handler && !core.response_suppressed.load()) core.handler->OnRemoteControlResponse(user_id, result);
  });
}

// Not affected by response suppression; it is logged even when no handler is set.
void RMCC_Manager::OnControlCancelled(const std::string& user_id, int32_t reason) {
  Route("OnControlCancelled", [user_id, reason](Core& core) {
    VELA_LOG(INFO) << "RMCC_Manager::OnControlCancelled, userId=" << user_id << ", reason=" << reason;
    if (core.handler) core.handler->OnRemoteControlCancelled(user_id, reason);
  });
}

void RMCC_Manager::OnControlStarted(const std::string& controlled, const std::string& controller) {
  Route("OnControlStarted", [controlled, controller](Core& core) {
    if (core.handler) core.handler->OnRemoteControlStarted(controlled, controller);
  });
}

void RMCC_Manager::OnControlStopped(const std::string& controlled, const std::string& controller) {
  Route("OnControlStopped", [controlled, controller](Core& core) {
    if (core.handler) core.handler->OnRemoteControlStopped(controlled, controller);
  });
}

void RMCC_Manager::OnSourceDimension(const std::string& user_id, int32_t width, int32_t height) {
  Route("OnSourceDimension", [user_id, width, height](Core& core) {
    if (core.handler) core.handler->OnRemoteControlSourceDimension(user_id, width, height);
  });
}

void RMCC_Manager::OnMouseCursorStarted(const std::string& user_id) {
  Route("OnMouseCursorStarted", [user_id](Core& core) {
    if (core.handler) core.handler->OnMouseCursorStarted(user_id);
  });
}

void RMCC_Manager::OnMouseCursorStopped(const std::string& user_id) {
  Route("OnMouseCursorStopped", [user_id](Core& core) {
    if (core.handler) core.handler->OnMouseCursorStopped(user_id);
  });
}

void RMCC_Manager::OnMouseCursorPosition(const MouseCursorPosition& position) {
  // Positions are not merged here: three reports from another thread post three tasks, each with
  // its own copy.
  Route("OnMouseCursorPosition", [position](Core& core) {
    if (core.handler) core.handler->OnMouseCursorPosition(position.x, position.y, position.width, position.height);
  });
}

void RMCC_Manager::OnMouseCursorIcon(MouseCursorIcon* icon) {
  if (!icon) return;
  if (!IsOffManagerThread()) {
    // Route runs this before returning, so the caller's pointer is still good and no copy is
    // needed.
    Route("OnMouseCursorIcon", [icon](Core& core) {
      if (core.handler) core.handler->OnMouseCursorIcon(icon);
    });
    return;
  }
  // The caller may drop its icon before the task runs, so the fields are carried over one by one;
  // a field added to MouseCursorIcon has to be added here as well.
  MouseCursorIcon copy;
  copy.type = icon->type;
  copy.x = icon->x;
  copy.y = icon->y;
  copy.hotspot_x = icon->hotspot_x;
  copy.hotspot_y = icon->hotspot_y;
  copy.width = icon->width;
  copy.height = icon->height;
  copy.image = std::move(icon->image);
  // A moved-from image need not be empty, so it is cleared to leave the caller a definite state.
  icon->image.clear();
  Route("OnMouseCursorIcon", [copy = std::move(copy)](Core& core) {
    // Points into the task's own copy, so the icon is valid only during this handler call.
    if (core.handler) core.handler->OnMouseCursorIcon(&copy);
  });
}

std::shared_ptr<RmccManager> MakeRmccManager(const std::shared_ptr<vela::media::MvxConfig>& config) {
  rtc::MessageThread* thread = SdkThread::thread();
  // Checked here because the constructor does not: IsOffManagerThread dereferences the thread on
  // nearly every path. Callers must be ready for null.
  if (!thread) {
    VELA_LOG(ERROR) << "MakeRmccManager: the SDK thread is not running";
    return nullptr;
  }
  return std::make_shared<RMCC_Manager>(thread, config);
}

}  // namespace zuv::base

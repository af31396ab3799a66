#include "sdk/base/rmcc/rmcc_session.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/rmcc/rmcc_manager.h"

namespace zuv::base {

namespace {

// Logs the first drop of a kind and every 1000th after it, so that a flood
// cannot flood the log.
bool WorthLogging(uint64_t count) { return count == 1 || count % 1000 == 0; }

float ClampFloat(float value, float low, float high) { return std::min(std::max(value, low), high); }

}  // namespace

int32_t MapRmccResult(int32_t code) {
  if (code == 0 || (code <= -2 && code >= -16) || code == -101 || code == -102 || code == -301) return code;
  return kRmccFailed;
}

// ---- RMCC_Session ----------------------------------------------------------------------------

RMCC_Session::RMCC_Session(RMCC_Manager* manager, std::shared_ptr<RemoteChannel> channel, std::string remote_user_id,
                           const RmccSessionOptions& options)
    : manager_(manager),
      remote_user_id_(std::move(remote_user_id)),
      options_(options),
      channel_(std::move(channel)),
      guard_(std::make_shared<Guard>()),
      proxy_(std::make_shared<ThreadProxy>(RTC_FROM_HERE_WITH_FUNCTION("RMCC_Session"), manager->thread(),
                                           RmccProxySwitches(options.proxy_switches))),
      gate_(options.limits) {
  guard_->session = this;
}

RMCC_Session::~RMCC_Session() { Shutdown(); }

std::string RMCC_Session::Prefix() const { return vela::base::AddressText(this) + ": "; }

int32_t RMCC_Session::Join(const std::string& channel_id) {
  std::lock_guard<std::mutex> lock(channel_mutex_);
  if (!channel_) return kRmccNoHandler;
  channel_->SetObserver(this);
  return channel_->Join(channel_id);
}

void RMCC_Session::SetEngine(std::shared_ptr<RmccProtocolEngine> engine) { engine_ = std::move(engine); }

void RMCC_Session::Shutdown() {
  std::shared_ptr<RemoteChannel> channel;
  {
    std::lock_guard<std::mutex> lock(channel_mutex_);
    channel = std::move(channel_);
  }
  // Outside the mutex: Release waits for a delivery in progress, and that
  // delivery may run a hook that sends through this session.
  if (channel) {
    channel->Leave();
    channel->Release();
  }
  if (guard_) {
    // Waits for a task running on the manager's thread; none runs after.
    std::lock_guard<std::recursive_mutex> lock(guard_->mutex);
    guard_->session = nullptr;
  }
  if (proxy_) {
    proxy_->Clear();
    proxy_.reset();
  }
}

template <class Task>
void RMCC_Session::Post(const char* location, Task task, int delay_ms) {
  if (!proxy_) return;
  std::weak_ptr<Guard> weak = guard_;
  proxy_->PostClosure(
      rtc::Location(location, __FILE__),
      [weak, proxy = proxy_, task = std::move(task)]() mutable {
        std::shared_ptr<Guard> guard = weak.lock();
        if (!guard) return;
        std::lock_guard<std::recursive_mutex> lock(guard->mutex);
        if (guard->session) task(guard->session);
      },
      delay_ms);
}

template <class Task>
void RMCC_Session::PostEvent(const char* location, Task task) {
  pending_events_.fetch_add(1);
  Post(location, [task = std::move(task)](RMCC_Session* self) mutable {
    self->pending_events_.fetch_sub(1);
    task(self);
  });
}

void RMCC_Session::RunInTurn(std::function<void()> event) {
  if (gate_.empty()) {
    event();
    return;
  }
  RmccInput entry;
  entry.event = std::move(event);
  gate_.Offer(std::move(entry));
  ScheduleDrain();
}

void RMCC_Session::OnJoinResult(int32_t code) {
  PostEvent("OnJoin", [code](RMCC_Session* self) {
    self->RunInTurn([self, code] {
      const int32_t state = code == 0 ? kRmccSessionJoined : kRmccSessionLeft;
      self->state_.store(state);
      self->OnSessionStateChanged(state, code);
    });
  });
}

void RMCC_Session::OnLeave(int32_t code) {
  PostEvent("OnLeave", [code](RMCC_Session* self) {
    self->RunInTurn([self, code] {
      self->state_.store(kRmccSessionLeft);
      self->OnSessionStateChanged(kRmccSessionLeft, code);
    });
  });
}

void RMCC_Session::OnUserJoin(const std::string& user_id) {
  PostEvent("OnUserJoin", [user_id](RMCC_Session* self) {
    self->RunInTurn([self, user_id] { self->OnUserJoined(user_id); });
  });
}

void RMCC_Session::OnUserLeave(const std::string& user_id) {
  PostEvent("OnUserLeave", [user_id](RMCC_Session* self) {
    self->RunInTurn([self, user_id] { self->OnUserLeft(user_id); });
  });
}

void RMCC_Session::OnMessage(const std::string& from, const uint8_t* data, size_t size) {
  if (!data && size > 0) return;
  std::vector<uint8_t> bytes(data, data + size);
  if (DeliverInPlace()) {
    OnUserBytesMessage(from, std::move(bytes));
    return;
  }
  PostEvent("OnUserMessage", [from, bytes = std::move(bytes)](RMCC_Session* self) mutable {
    self->OnUserBytesMessage(from, std::move(bytes));
  });
}

void RMCC_Session::OnMessage(const std::string& from, const std::string& text) {
  if (DeliverInPlace()) {
    OnUserTextMessage(from, text);
    return;
  }
  PostEvent("OnUserMessage",
            [from, text](RMCC_Session* self) mutable { self->OnUserTextMessage(from, std::move(text)); });
}

bool RMCC_Session::DeliverInPlace() const {
  // On the manager's thread behind no queued event: a message taken in place
  // while an earlier one (from the other path of a dual channel) still waits
  // in the queue would overtake it.
  return !manager_->IsOffManagerThread() && pending_events_.load() == 0;
}

int32_t RMCC_Session::SendToUser(const std::string& user_id, const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(channel_mutex_);
  if (!channel_) return kRmccNoHandler;
  return channel_->SendMessage(user_id, data, size);
}

int32_t RMCC_Session::Broadcast(const std::string& key, const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(channel_mutex_);
  if (!channel_) return kRmccNoHandler;
  return channel_->BroadcastMessage(key, data, size);
}

int64_t RMCC_Session::NowUs() const { return options_.now_us ? options_.now_us() : rtc::TimeMicros(); }

void RMCC_Session::AdmitInput(const char* role, const std::string& expected, RmccInput input) {
  if (input.from.empty() || input.from != expected) {
    const uint64_t count = ++foreign_;
    if (WorthLogging(count)) {
      VELA_LOG(WARNING) << Prefix() << role << " user message from " << input.from << " dropped: only "
                        << (expected.empty() ? std::string("<nobody>") : expected) << " is trusted (" << count
                        << " so far)";
    }
    return;
  }
  if (!engine_) return;
  input.kind = input.is_text ? engine_->Classify(reinterpret_cast<const uint8_t*>(input.text.data()), input.text.size())
                             : engine_->Classify(input.bytes.data(), input.bytes.size());
  if (!gate_.Offer(std::move(input)) && WorthLogging(gate_.dropped())) {
    VELA_LOG(WARNING) << Prefix() << role << " input queue full, " << gate_.dropped() << " user messages dropped";
  }
  DrainInputs();
}

void RMCC_Session::DrainInputs() {
  // The engine may destroy the session (or replace itself) inside a call:
  // after each call only these locals are touched until the guard says the
  // session still lives.
  std::shared_ptr<Guard> guard = guard_;
  for (RmccInput& input : gate_.TakeDue(NowUs())) {
    if (input.event) {
      input.event();
    } else {
      // Without an engine the message goes, but the events behind it still run.
      std::shared_ptr<RmccProtocolEngine> engine = engine_;
      if (!engine) continue;
      if (input.is_text)
        engine->OnUserMessage(input.from, input.text);
      else
        engine->OnUserMessage(input.from, input.bytes.data(), input.bytes.size());
    }
    if (guard->session != this) return;
  }
  ScheduleDrain();
}

void RMCC_Session::ScheduleDrain() {
  const int64_t next = gate_.NextDueUs();
  if (next < 0) return;
  if (drain_at_us_ >= 0 && drain_at_us_ <= next) return;
  drain_at_us_ = next;
  // Whole milliseconds, rounded up: the drain never runs before it is due.
  const int64_t delay_ms = std::clamp<int64_t>((next - NowUs() + 999) / 1000, 1, 1000);
  Post(
      "DrainInputs",
      [](RMCC_Session* self) {
        self->drain_at_us_ = -1;
        self->DrainInputs();
      },
      static_cast<int>(delay_ms));
}

// ---- RMCC_Controlled -------------------------------------------------------------------------

RMCC_Controlled::~RMCC_Controlled() {
  VELA_LOG(INFO) << Prefix() << "RMCC_Controlled::dtor";
  Shutdown();
}

void RMCC_Controlled::OnSessionStateChanged(int32_t state, int32_t reason) {
  VELA_LOG(INFO) << Prefix() << "RMCC_Controlled::OnSessionStateChanged, state=" << state << ", reason=" << reason;
}

void RMCC_Controlled::OnUserBytesMessage(const std::string& user_id, std::vector<uint8_t> bytes) {
  RmccInput input;
  input.from = user_id;
  input.bytes = std::move(bytes);
  AdmitInput("RMCC_Controlled", accepted_controller_, std::move(input));
}

void RMCC_Controlled::OnUserTextMessage(const std::string& user_id, std::string text) {
  RmccInput input;
  input.from = user_id;
  input.is_text = true;
  input.text = std::move(text);
  AdmitInput("RMCC_Controlled", accepted_controller_, std::move(input));
}

void RMCC_Controlled::OnControlStateChanged(bool flag) { manager()->OnControlStateChanged(flag); }

void RMCC_Controlled::OnControlResponse(const std::string& user_id, int32_t code) {
  manager()->OnControlResponse(user_id, MapRmccResult(code));
}

void RMCC_Controlled::OnControlCancelled(const std::string& user_id, int32_t code) {
  manager()->OnControlCancelled(user_id, MapRmccResult(code));
}

int32_t RMCC_Controlled::SendMessage(const std::string& user_id, const uint8_t* data, size_t size) {
  return SendToUser(user_id, data, size) == 0 ? kRmccOk : kRmccFailed;
}

int32_t RMCC_Controlled::BroadcastMessage(const std::string& key, const uint8_t* data, size_t size) {
  return Broadcast(key, data, size) == 0 ? kRmccOk : kRmccFailed;
}

void RMCC_Controlled::OnMouseCursorPosition(const MouseCursorPosition& position) {
  if (!std::isfinite(position.x) || !std::isfinite(position.y) || !std::isfinite(position.width) ||
      !std::isfinite(position.height)) {
    VELA_LOG(WARNING) << Prefix() << "RMCC_Controlled::OnMouseCursorPosition, not a number, dropped";
    return;
  }
  const RmccRect screen = manager()->ScreenRect();
  RmccRect bounds = screen;
  const RmccRect region = manager()->CaptureRegion();
  if (!region.empty()) {
    // A window's region may reach beyond the screen: only the overlap counts.
    RmccRect overlap{std::max(region.left, screen.left), std::max(region.top, screen.top),
                     std::min(region.right, screen.right), std::min(region.bottom, screen.bottom)};
    if (!overlap.empty()) bounds = overlap;
  }
  MouseCursorPosition clamped = position;
  clamped.x = ClampFloat(position.x, static_cast<float>(bounds.left), static_cast<float>(bounds.right));
  clamped.y = ClampFloat(position.y, static_cast<float>(bounds.top), static_cast<float>(bounds.bottom));
  clamped.width = ClampFloat(position.width, 0, static_cast<float>(kRmccMaxDimension));
  clamped.height = ClampFloat(position.height, 0, static_cast<float>(kRmccMaxDimension));
  manager()->OnMouseCursorPosition(clamped);
}

void RMCC_Controlled::OnMouseCursorIcon(MouseCursorIcon* icon) {
  if (!icon) return;
  const bool sides =
      icon->width >= 1 && icon->width <= kRmccMaxIconSide && icon->height >= 1 && icon->height <= kRmccMaxIconSide;
  if (!sides || icon->image.size() != static_cast<size_t>(icon->width) * static_cast<size_t>(icon->height) * 4) {
    VELA_LOG(WARNING) << Prefix() << "RMCC_Controlled::OnMouseCursorIcon, " << icon->width << "x" << icon->height
                      << " with " << icon->image.size() << " bytes, dropped";
    return;
  }
  icon->hotspot_x = std::clamp(icon->hotspot_x, 0, icon->width - 1);
  icon->hotspot_y = std::clamp(icon->hotspot_y, 0, icon->height - 1);
  manager()->OnMouseCursorIcon(icon);
}

// ---- RMCC_Controller -------------------------------------------------------------------------

RMCC_Controller::~RMCC_Controller() {
  VELA_LOG(INFO) << Prefix() << "RMCC_Controller::dtor";
  Shutdown();
}

void RMCC_Controller::OnSessionStateChanged(int32_t state, int32_t reason) {
  VELA_LOG(INFO) << Prefix() << "RMCC_Controller::OnSessionStateChanged, state=" << state << ", reason=" << reason;
}

void RMCC_Controller::OnUserBytesMessage(const std::string& user_id, std::vector<uint8_t> bytes) {
  RmccInput input;
  input.from = user_id;
  input.bytes = std::move(bytes);
  AdmitInput("RMCC_Controller", remote_user_id(), std::move(input));
}

void RMCC_Controller::OnUserTextMessage(const std::string& user_id, std::string text) {
  RmccInput input;
  input.from = user_id;
  input.is_text = true;
  input.text = std::move(text);
  AdmitInput("RMCC_Controller", remote_user_id(), std::move(input));
}

void RMCC_Controller::OnControlStateChanged() { manager()->OnControlStateChanged(); }

void RMCC_Controller::OnControlResponse(const std::string&, int32_t code, const std::string&) {
  manager()->OnControlResponse(remote_user_id(), MapRmccResult(code));
}

void RMCC_Controller::OnControlCancelled(const std::string&, int32_t code, const std::string&) {
  manager()->OnControlCancelled(remote_user_id(), MapRmccResult(code));
}

int32_t RMCC_Controller::SendMessage(const std::string&, const uint8_t* data, size_t size) {
  return SendToUser(remote_user_id(), data, size) == 0 ? kRmccOk : kRmccFailed;
}

void RMCC_Controller::onControlStarted(const std::string& controller) {
  VELA_LOG(INFO) << Prefix() << "RMCC_Controller::onControlStarted, controlled=" << remote_user_id()
                 << ", controller=" << controller;
  manager()->OnControlStarted(remote_user_id(), controller);
}

void RMCC_Controller::onControlStopped(const std::string& controller) {
  VELA_LOG(INFO) << Prefix() << "RMCC_Controller::onControlStopped, controlled=" << remote_user_id()
                 << ", controller=" << controller;
  manager()->OnControlStopped(remote_user_id(), controller);
}

void RMCC_Controller::onMouseCursor(const MouseCursorInfo& cursor) {
  VELA_LOG(INFO) << Prefix() << "RMCC_Controller::onMouseCursor, t=" << cursor.type << ", sz=" << cursor.image.size();
}

void RMCC_Controller::onSourceDimension(int32_t width, int32_t height) {
  if (width < 1 || width > kRmccMaxDimension || height < 1 || height > kRmccMaxDimension) {
    VELA_LOG(WARNING) << Prefix() << "RMCC_Controller::onSourceDimension, w=" << width << ", h=" << height
                      << " out of range, dropped";
    return;
  }
  VELA_LOG(INFO) << Prefix() << "RMCC_Controller::onSourceDimension, w=" << width << ", h=" << height;
  manager()->OnSourceDimension(remote_user_id(), width, height);
}

void RMCC_Controller::onMouseCursorStarted() {
  VELA_LOG(INFO) << Prefix() << "RMCC_Controller::onMouseCursorStarted, controlled=" << remote_user_id();
  manager()->OnMouseCursorStarted(remote_user_id());
}

void RMCC_Controller::onMouseCursorStopped() {
  VELA_LOG(INFO) << Prefix() << "RMCC_Controller::onMouseCursorStopped, controlled=" << remote_user_id();
  manager()->OnMouseCursorStopped(remote_user_id());
}

}  // namespace zuv::base

/*
 * Ties one link connection to the users of a signal channel. Init builds the connection's
 * callbacks and starts it; Emit files a handler under a new id, and OnRpc hands it the response
 * with that id or passes a server request to the handler registered for its method. mutex_ guards
 * the shared state and is released before handlers, hooks and the listener run, while listener
 * calls are serialised by listener_mutex_. Once closed_ is set it stays set, so a channel serves
 * one connection and cannot be started again.
 */
#include "link_client/signal_channel_impl.h"

#include <utility>
#include <vector>

#include "media_engine/rtc_base/log.h"

namespace mvx {

SignalChannelImpl::SignalChannelImpl(SignalChannelOptions options, Hooks hooks)
    : options_(std::move(options)), hooks_(std::move(hooks)) {}

// Abandon runs after mutex_ is released, so a callback that needs the mutex cannot deadlock with
// it. The callbacks' weak pointers have already expired by now, so none of them reaches the
// half-destroyed channel.
SignalChannelImpl::~SignalChannelImpl() {
  std::shared_ptr<link::LinkConnection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection = std::move(connection_);
  }
  if (connection) connection->Abandon();
}

std::shared_ptr<link::LinkConnection> SignalChannelImpl::connection() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_;
}

// The mutex is recursive so that a listener may replace or clear itself from inside its own
// callback.
void SignalChannelImpl::SetListener(SignalChannelListener* listener) {
  std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
  listener_ = listener;
}

// Returns -1 on a second call or after a close, -2 when no connection could be made and -3 when it
// would not start. The last two also set closed_, so trying again on the same channel gives -1.
int32_t SignalChannelImpl::Init() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_ || closed_) return -1;
    started_ = true;
  }
  // The channel owns the connection, so callbacks holding a strong pointer would form a cycle and
  // keep both alive. The channel must itself be owned by a shared_ptr, or this pointer is empty
  // and every callback does nothing.
  std::weak_ptr<SignalChannelImpl> weak = weak_from_this();
  link::LinkConnection::Events events;
  events.on_up = [weak] {
    if (auto self = weak.lock()) self->OnUp();
  };
  events.on_down = [weak](int32_t code) {
    if (auto self = weak.lock()) self->OnDown(code);
  };
  events.on_rpc = [weak](const vela::link::rpc::Message& message) {
    if (auto self = weak.lock()) self->OnRpc(message);
  };
  events.on_data = [weak](uint32_t priority, const std::string& payload) {
    auto self = weak.lock();
    if (self && self->hooks_.on_data) self->hooks_.on_data(priority, payload);
  };
  events.on_pong = [weak] {
    if (auto self = weak.lock()) self->OnPong();
  };
  // Answers false when the channel is gone or no hook is set, so data sync is claimed only by an
  // explicit yes.
  events.claim_data_sync = [weak]() {
    auto self = weak.lock();
    return self && self->hooks_.claim_data_sync && self->hooks_.claim_data_sync(self->connection());
  };
  events.on_data_sync_bound = [weak](bool bound) {
    auto self = weak.lock();
    if (self && self->hooks_.on_data_sync_bound) self->hooks_.on_data_sync_bound(self->connection(), bound);
  };
  auto connection = hooks_.make_connection ? hooks_.make_connection(std::move(events)) : nullptr;
  if (!connection) {
    VELA_LOG(ERROR) << "signal channel: no link connection for " << options_.address << ":" << options_.port
                    << " (type " << options_.connection_type << ")";
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    return -2;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before Start, because callbacks may fire while it runs and they look up connection_.
    connection_ = connection;
  }
  if (connection->Start() != 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    return -3;
  }
  return 0;
}

// Returns -2 while the link is not up, -1 if the id is already pending and -3 if the send fails;
// nothing is queued for later.
int32_t SignalChannelImpl::Emit(const std::string& method, const std::string& payload, ResponseHandler handler) {
  const uint64_t id = next_id_.fetch_add(1);
  std::shared_ptr<link::LinkConnection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || !connection_ || !connection_->up()) return -2;
    if (pending_.count(id)) return -1;
    // Filed before sending: the response may arrive on another thread before SendRpc returns.
    pending_.emplace(id, std::move(handler));
    connection = connection_;
  }
  vela::link::rpc::Message message;
  auto* request = message.mutable_request();
  request->set_id(id);
  request->set_method(method);
  request->set_payload(payload);
  request->set_need_response(true);
  if (!connection->SendRpc(message)) {
    std::lock_guard<std::mutex> lock(mutex_);
    // If OnDown or Shutdown has emptied the map meanwhile, erasing a missing key does nothing.
    pending_.erase(id);
    return -3;
  }
  return 0;
}

// The first handler for a method stays; a second registration returns -1 and changes nothing.
int32_t SignalChannelImpl::RegisterEvent(const std::string& method, EventHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (events_.count(method)) return -1;
  events_.emplace(method, std::move(handler));
  return 0;
}

void SignalChannelImpl::UnregisterAllEvents() {
  std::map<std::string, EventHandler> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping lets the handlers be destroyed after the lock is released, since what they captured
    // may call back into the channel. A handler that OnRpc has already copied can still run.
    gone.swap(events_);
  }
}

// Leaves closed_ alone, unlike Shutdown, so the on_down that follows still reaches the listener.
void SignalChannelImpl::Disconnect() {
  std::shared_ptr<link::LinkConnection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    connection = connection_;
  }
  if (connection) connection->Close();
}

bool SignalChannelImpl::CarriesDataSync() const {
  auto c = connection();
  return c && c->data_sync_bound();
}

void SignalChannelImpl::Shutdown() {
  std::shared_ptr<link::LinkConnection> connection;
  std::map<uint64_t, ResponseHandler> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before Abandon so that OnUp, OnDown, OnPong and OnRpc return early from here on. Pending
    // handlers are destroyed without being called.
    closed_ = true;
    connection = connection_;
    pending.swap(pending_);
  }
  if (connection) connection->Abandon();
}

void SignalChannelImpl::OnUp() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
  }
  // Taken only after mutex_ is released. A listener may call Emit, which takes mutex_ under this
  // lock, so the opposite nesting could deadlock.
  std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
  if (listener_) listener_->OnConnected();
}

void SignalChannelImpl::OnDown(int32_t code) {
  std::map<uint64_t, ResponseHandler> pending;
  std::shared_ptr<link::LinkConnection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    // Testing and setting the flag under one lock lets a single call report the end, even if
    // Shutdown races with it.
    closed_ = true;
    pending.swap(pending_);
    connection = connection_;
  }
  // Unanswered requests are dropped: no handler runs after the close.
  pending.clear();
  const int32_t reported = hooks_.on_down ? hooks_.on_down(connection, code) : code;
  VELA_LOG(INFO) << "signal channel to " << options_.address << ":" << options_.port << " down, code " << code
                 << ", reported " << reported;
  std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
  if (listener_) listener_->OnDisConnect(reported);
}

void SignalChannelImpl::OnPong() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
  }
  std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
  if (listener_) listener_->OnKeepaliveAnswered();
}

void SignalChannelImpl::OnRpc(const vela::link::rpc::Message& message) {
  if (message.has_response()) {
    const auto& response = message.response();
    ResponseHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      auto it = pending_.find(response.id());
      if (it == pending_.end()) {
        VELA_LOG(WARNING) << "signal channel: response " << response.id() << " (" << response.method()
                          << ") matches no request";
        return;
      }
      handler = std::move(it->second);
      // Removed under the lock, so a repeated response finds no entry and the handler runs at most
      // once.
      pending_.erase(it);
    }
    if (handler) handler(response.method(), response.payload());
    return;
  }
  if (!message.has_request()) return;
  const auto& request = message.request();
  EventHandler handler;
  std::shared_ptr<link::LinkConnection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    auto it = events_.find(request.method());
    // Copied rather than moved, as the registration must serve later requests too.
    if (it != events_.end()) handler = it->second;
    connection = connection_;
  }
  auto event = std::make_shared<Event>(request.method(), request.payload(), request.need_response());
  if (handler) {
    handler(event);
  } else {
    VELA_LOG(WARNING) << "signal channel: no handler for server request " << request.method();
  }
  // The answer goes out as soon as the handler returns, so a SetResponse made later is not sent. A
  // request without a handler still gets an answer, with an empty payload.
  if (!event->NeedResponse() || !connection) return;
  vela::link::rpc::Message answer;
  auto* response = answer.mutable_response();
  response->set_id(request.id());
  response->set_method(request.method());
  response->set_payload(event->response());
  connection->SendRpc(answer);
}

}  // namespace mvx

#include "sdk/signal/fake_link_client.h"

namespace zuv::signal::test {

void FakeSignalChannel::SetListener(mvx::SignalChannelListener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = listener;
}

int32_t FakeSignalChannel::Init() {
  if (init_result != 0) return init_result;
  if (owner_->auto_connect) {
    owner_->link_thread()->PostTask([this] { SimulateConnected(); });
  }
  return 0;
}

int32_t FakeSignalChannel::Emit(const std::string& method, const std::string& payload, ResponseHandler handler) {
  if (emit_result != 0) return emit_result;
  Request request{method, payload};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    if (!auto_responder) {
      pending_.emplace_back(request, std::move(handler));
      return 0;
    }
  }
  std::string answer = auto_responder(request);
  owner_->link_thread()->PostTask([handler = std::move(handler), method, answer] { handler(method, answer); });
  return 0;
}

int32_t FakeSignalChannel::RegisterEvent(const std::string& method, EventHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (events_.count(method)) return -1;
  events_[method] = std::move(handler);
  return 0;
}

void FakeSignalChannel::UnregisterAllEvents() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

void FakeSignalChannel::Disconnect() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  owner_->link_thread()->PostTask([this] { SimulateDisconnect(mvx::kLinkClosedByClient); });
}

void FakeSignalChannel::SimulateConnected() {
  owner_->RunOnLinkThread([this] {
    mvx::SignalChannelListener* listener;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connected_ = true;
      listener = listener_;
    }
    if (listener) listener->OnConnected();
  });
}

void FakeSignalChannel::SimulateKeepaliveAnswer() {
  owner_->RunOnLinkThread([this] {
    mvx::SignalChannelListener* listener;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      listener = listener_;
    }
    if (listener) listener->OnKeepaliveAnswered();
  });
}

void FakeSignalChannel::SimulateDisconnect(int32_t reason) {
  owner_->RunOnLinkThread([this, reason] {
    mvx::SignalChannelListener* listener;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connected_ = false;
      closed_ = true;
      listener = listener_;
    }
    if (listener) listener->OnDisConnect(reason);
  });
}

bool FakeSignalChannel::Respond(const std::string& payload) {
  std::pair<Request, ResponseHandler> entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.empty()) return false;
    entry = std::move(pending_.front());
    pending_.erase(pending_.begin());
  }
  owner_->RunOnLinkThread([&] { entry.second(entry.first.method, payload); });
  return true;
}

std::shared_ptr<FakeEvent> FakeSignalChannel::PushRequest(const std::string& method, const std::string& payload,
                                                          bool need_response) {
  auto event = std::make_shared<FakeEvent>(method, payload, need_response);
  EventHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = events_.find(method);
    if (it != events_.end()) handler = it->second;
  }
  if (handler) owner_->RunOnLinkThread([&] { handler(event); });
  return event;
}

std::vector<FakeSignalChannel::Request> FakeSignalChannel::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t FakeSignalChannel::unanswered() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

bool FakeSignalChannel::has_listener() {
  std::lock_guard<std::mutex> lock(mutex_);
  return listener_ != nullptr;
}

std::vector<std::string> FakeSignalChannel::registered_events() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, handler] : events_) names.push_back(name);
  return names;
}

bool FakeSignalChannel::closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

FakeLinkClient::FakeLinkClient() : thread_(rtc::MessageThread::Create()) {
  thread_->SetName("fake-link-client");
  thread_->Start();
}

FakeLinkClient::~FakeLinkClient() { thread_->Stop(); }

std::shared_ptr<mvx::SignalChannel> FakeLinkClient::CreateSignalChannel(const mvx::SignalChannelOptions& options) {
  auto channel = std::make_shared<FakeSignalChannel>(this, options);
  if (on_channel_created) on_channel_created(channel.get());
  std::lock_guard<std::mutex> lock(mutex_);
  channels_.push_back(channel);
  return channel;
}

void FakeLinkClient::RunOnLinkThread(const std::function<void()>& f) {
  thread_->Invoke<void>(RTC_FROM_HERE, [&] { f(); });
}

std::vector<std::shared_ptr<FakeSignalChannel>> FakeLinkClient::channels() {
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_;
}

std::shared_ptr<FakeSignalChannel> FakeLinkClient::last_channel() {
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_.empty() ? nullptr : channels_.back();
}

}  // namespace zuv::signal::test

/*
 * Carries signalling requests, their acks and server events over one socket.io client, with the
 * transport's state kept on the message thread that created it. Client callbacks capture only weak
 * pointers and values, test a shared flag and then post their work to that thread, where status
 * changes and listeners are told. Connect installs the listeners before it starts the client, and
 * Send keeps each accepted request in a cache until its ack arrives. After a reconnection,
 * OnTransportReady sends the cached requests again. On destruction the client passes to a
 * process-wide reaper, which deletes it later under its own mutex.
 */
#include "sdk/signal/socketio_transport.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/runtime/proxy_post.h"
#include "sdk/base/runtime/routine_thread.h"
#include "sio_client/sio_client.h"

namespace zuv::signal {

namespace {

// Atomic because transports may be created on different message threads; the pre-increment in the
// constructor makes the first number 1.
std::atomic<uint32_t> g_transport_counter{0};

// Percent-encodes each byte outside the unreserved set, so "p@s" becomes "p%40s" and a multi-byte
// UTF-8 character becomes several escapes. The loop variable is unsigned because std::isalnum must
// not get a negative value and a sign-extended byte would print more than two hex digits.
std::string UrlEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for the percent sign, two hex digits and the terminator; a byte is at most 255, so
      // two digits are enough.
      char buf[4];
      std::snprintf(buf, sizeof(buf), "%%%02X", c);
      out.append(buf);
    }
  }
  return out;
}

// Deletes socket.io clients after a delay, away from the owners' threads:
// on the process-wide "sio_client_clear_thread", or on a waiting thread of
// its own per client. Its destructor (process exit or library unload)
// deletes every client still waiting, so no deferred deletion outlives the
// code that runs it.
class ClientReaper {
 public:
  // The function-local static is built on first use, and C++ makes that initialization thread-safe
  // when several threads release clients at once.
  static ClientReaper& Get() {
    static ClientReaper reaper;
    return reaper;
  }

  // Takes over the client and returns without waiting for the delay. JoinFinished comes before the
  // lock because it takes the same non-recursive mutex.
  void Release(std::unique_ptr<sio::client> client, int delay_ms, bool on_clear_thread,
               const std::string& transport_id) {
    JoinFinished();
    // The address text is made before the move below; afterwards client.get() would be null and
    // the log lines could not name the client.
    const std::string address = vela::base::AddressText(client.get());
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t key = ++next_key_;
    // The entry is stored before the task or thread that will look it up exists. Those carry only
    // the key, so DeleteAll can take the client first and leave them nothing to do.
    waiting_.emplace(key, Entry{std::move(client), transport_id, address});
    if (on_clear_thread) {
      EnsureClearThread();
      // A negative delay counts as 0 here, and the waiting thread below likewise does not wait
      // unless the delay is positive.
      clear_routine_->PostTask(RTC_FROM_HERE, [this, key] { Delete(key); }, delay_ms > 0 ? delay_ms : 0);
    } else {
      // The new thread starts while mutex_ is held and needs that mutex first, even with a delay
      // of 0. So its key cannot reach finished_ before the thread itself is stored in threads_.
      threads_.emplace(key, std::thread([this, key, delay_ms] {
        {
          std::unique_lock<std::mutex> l(mutex_);
          // The predicate ends the wait early at shutdown and keeps a spurious wake-up from
          // deleting the client too soon.
          if (delay_ms > 0)
            cv_.wait_for(l, std::chrono::milliseconds(delay_ms), [this] { return shutting_down_; });
        }
        Delete(key);
        std::lock_guard<std::mutex> l(mutex_);
        // Recorded as the last step, once the client has been dealt with, so joining a thread
        // listed here waits only for its exit and not for a delay or a client's destructor.
        finished_.push_back(key);
      }));
    }
  }

  // Counts clients not yet taken for deletion; one whose destructor is running has already left
  // the map and is not included.
  int Pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(waiting_.size());
  }

  // Deletes the waiting clients on the calling thread, whatever is left of their delays. The swap
  // empties the map under the lock, so the possibly slow destructors run without blocking Release
  // or Pending.
  void DeleteAll() {
    std::map<uint64_t, Entry> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      all.swap(waiting_);
    }
    for (auto& [key, entry] : all) DeleteEntry(entry);
  }

 private:
  struct Entry {
    std::unique_ptr<sio::client> client;
    std::string transport_id;
    std::string address;
  };

  // Ends the waiting threads first, then the clear thread, and last deletes whatever neither of
  // them took. The threads are joined without mutex_ held because each needs it to finish; holding
  // it here would deadlock.
  ~ClientReaper() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex so that a thread between testing the predicate and going to sleep
      // cannot miss the notification.
      shutting_down_ = true;
    }
    cv_.notify_all();
    for (auto& [key, t] : threads_)
      if (t.joinable()) t.join();
    if (clear_thread_) {
      clear_routine_.reset();
      clear_thread_->Stop();
    }
    DeleteAll();
  }

  // Called with mutex_ held, which keeps two releases from both creating the thread. It is created
  // only when a client is first released with on_clear_thread set.
  void EnsureClearThread() {
    if (clear_thread_) return;
    clear_thread_ = rtc::MessageThread::Create();
    clear_thread_->SetName("sio_client_clear_thread");
    clear_thread_->Start();
    clear_routine_ = std::make_unique<zuv::base::RoutineThread>(RTC_FROM_HERE, clear_thread_.get());
  }

  void Delete(uint64_t key) {
    Entry entry;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = waiting_.find(key);
      // A missing key is normal: DeleteAll took the client before this task or thread got to run.
      if (it == waiting_.end()) return;
      // Moving the entry out under the lock gives it exactly one owner, so the client is deleted
      // once, and its destructor runs after the lock is gone.
      entry = std::move(it->second);
      waiting_.erase(it);
    }
    DeleteEntry(entry);
  }

  // Joins the waiting threads that are done (each past its last use of the
  // reaper): an exited thread left joinable keeps its stack.
  void JoinFinished() {
    // Threads are moved here and joined after the lock is released, so other users of the reaper
    // do not wait for a thread to exit.
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const uint64_t key : finished_) {
        auto it = threads_.find(key);
        if (it == threads_.end()) continue;
        done.push_back(std::move(it->second));
        threads_.erase(it);
      }
      finished_.clear();
    }
    for (auto& t : done) t.join();
  }

  // Runs the client's destructor on the calling thread. The pair of log lines shows when a
  // destructor starts and whether it came back; the second can still print the address because it
  // was saved as text.
  static void DeleteEntry(Entry& entry) {
    VELA_LOG(INFO) << "Delete socket client, transport id:" << entry.transport_id
                   << ", socket client:" << entry.address;
    entry.client.reset();
    VELA_LOG(INFO) << "Delete socket client done, transport id:" << entry.transport_id
                   << ", socket client:" << entry.address;
  }

  // Guards the key counter, the shutdown flag, the three containers below and the creation of the
  // clear thread.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool shutting_down_ = false;
  uint64_t next_key_ = 0;
  std::map<uint64_t, Entry> waiting_;
  std::map<uint64_t, std::thread> threads_;  // the waiting threads by key
  std::vector<uint64_t> finished_;            // keys of threads done, to join
  std::unique_ptr<rtc::MessageThread> clear_thread_;
  std::unique_ptr<zuv::base::RoutineThread> clear_routine_;
};

}  // namespace

std::shared_ptr<SocketIOTransport> SocketIOTransport::Create(const std::shared_ptr<vela::media::MvxConfig>& config) {
  return Create(config, TestOptions());
}

// The transport has to be owned by a shared_ptr: without one weak_from_this() would give an empty
// pointer, and the callbacks built from it would do nothing.
std::shared_ptr<SocketIOTransport> SocketIOTransport::Create(const std::shared_ptr<vela::media::MvxConfig>& config,
                                                             const TestOptions& test_options) {
  return std::shared_ptr<SocketIOTransport>(new SocketIOTransport(config, test_options));
}

int SocketIOTransport::PendingClientDeletions() { return ClientReaper::Get().Pending(); }

// Runs on the caller's thread and does not wait for a deletion already in progress on another
// thread.
void SocketIOTransport::FlushClientDeletions() { ClientReaper::Get().DeleteAll(); }

// The fallback is looked up at each call, so without a configuration of its own the transport uses
// whatever GetMvxConfig() returns at that moment.
std::shared_ptr<vela::media::MvxConfig> SocketIOTransport::Config() const {
  return config_ ? config_ : vela::media::GetMvxConfig();
}

// Copies the settings it needs into members, so later changes to them do not affect this
// transport; the proxy settings are the exception and are read in Connect.
SocketIOTransport::SocketIOTransport(const std::shared_ptr<vela::media::MvxConfig>& config,
                                     const TestOptions& test_options)
    : config_(config) {
  // The thread current here becomes the owner; methods such as Connect, Send and Disconnect check
  // that they run on it.
  thread_ = rtc::MessageThread::Current();
  RTC_CHECK(thread_) << "a socket.io transport is created on a message thread";
  thread_proxy_ = std::make_shared<zuv::base::ThreadProxy>(RTC_FROM_HERE, thread_);
  auto cfg = Config();
  const auto signal = cfg->Snapshot(&vela::media::MvxConfig::kSignalConfig);
  const auto trial = cfg->Snapshot(&vela::media::MvxConfig::kSignalTrialConfig);
  const auto pool = cfg->Snapshot(&vela::media::MvxConfig::signal_transport_pool_config_);
  client_ = std::make_unique<sio::client>(false, trial.sio_wspp_log_level);
  clean_up_on_own_thread_ = signal.run_socketio_dtor_on_the_specified_thread;
  // A negative test delay means "not set": -1 takes the configured delay, while 0 is a real value
  // and asks for deletion without a wait.
  release_delay_ms_ = test_options.release_delay_ms >= 0 ? test_options.release_delay_ms
                                                         : signal.release_sio_client_delay_ms;
  reconnect_delay_ms_ = test_options.reconnect_delay_ms;
  global_clear_thread_wanted_ = signal.enable_global_transport_clear_thread;
  disable_reconnect_ = signal.disable_socketio_reconnect;
  reconnection_optimize_ = pool.reconnection_optimize;
  support_signaling_migration_ = trial.support_signaling_migration;
  print_socketio_log_ = cfg->GetSwitchValue("print_socketio_log", false);
  // Only the lifetime of this object counts, not its value: callbacks hold weak pointers to it and
  // stop once it is released.
  callback_flag_ = std::make_shared<bool>(true);

  const uint32_t number = ++g_transport_counter;
  transport_id_ = std::to_string(number);
  // The first transport of the process is "1", or "sio-1" when the link client is enabled.
  if (cfg->GetLinkClientConfig().enable) transport_id_ = "sio-" + transport_id_;
  VELA_LOG(INFO) << "SocketIOTransport::ctor, transport id:" << transport_id_;
}

SocketIOTransport::~SocketIOTransport() {
  VELA_LOG(INFO) << "SocketIOTransport::~dtor, transport id:" << transport_id_;
  // Invoke blocks until CleanUp has finished on the transport's thread, which keeps the captured
  // this valid. The client is released only afterwards because CleanUp still uses it.
  if (clean_up_on_own_thread_ && !thread_->IsCurrent())
    thread_->Invoke<void>(RTC_FROM_HERE, [this] { CleanUp(); });
  else
    CleanUp();
  ReleaseClient();
}

void SocketIOTransport::CleanUp() {
  // Under destruction weak_from_this() is already expired, so the report that Disconnect posts
  // does nothing; the call serves to close the client, not to tell listeners.
  if (info_.status != kDisconnected && info_.status != kDisconnecting) Disconnect();
  listeners_.clear();
  cached_.clear();
  thread_proxy_->Clear();
  if (print_socketio_log_) client_->clear_log_listener();
  ClearClientListeners();
  VELA_LOG(INFO) << "Try to delete socket client, transport id:" << transport_id_
                 << ", socket client:" << vela::base::AddressText(client_.get());
}

void SocketIOTransport::ReleaseClient() {
  // The move below leaves client_ null, so a second call returns here.
  if (!client_) return;
  ClientReaper::Get().Release(std::move(client_), release_delay_ms_, global_clear_thread_wanted_, transport_id_);
}

// Also drops the handlers added through RegistReceivedEvent, which have to be registered again if
// the client is to deliver events after this.
void SocketIOTransport::ClearClientListeners() {
  client_->clear_con_listeners();
  client_->clear_socket_listeners();
  if (auto socket = client_->socket("")) socket->off_all();
}

std::string SocketIOTransport::GetUri() { return uri_; }

void SocketIOTransport::AddListener(std::weak_ptr<SignalTransportListener> listener) {
  RTC_CHECK(thread_->IsCurrent()) << "thread_->IsCurrent()";
  AddTransportListener(listeners_, std::move(listener));
}

void SocketIOTransport::RemoveListener(std::weak_ptr<SignalTransportListener> listener) {
  RTC_CHECK(thread_->IsCurrent()) << "thread_->IsCurrent()";
  RemoveTransportListener(listeners_, listener);
}

void SocketIOTransport::NotifyDisconnected(const std::string& kind) {
  // Works on a copy because a listener may add or remove listeners from inside its callback, which
  // would invalidate the iteration. Listeners that no longer exist are skipped.
  auto listeners = listeners_;
  for (const auto& l : listeners)
    if (auto locked = l.lock()) locked->OnDisconnected(transport_id_, kind, "");
}

// A return of 0 means only that the attempt has started; the outcome comes later through the
// callbacks and listeners. With -1 the failure callback is still delivered, by a posted task.
int32_t SocketIOTransport::Connect(const std::string& uri, const NetInterfaceInfo& net,
                                   ConnectedCallback on_connected, FailedCallback on_failed) {
  RTC_CHECK(thread_->IsCurrent()) << "thread_->IsCurrent()";
  uri_ = uri;
  info_.net_interface = net;
  // Any name other than "default" counts as a bound interface, which turns off the client's own
  // reconnection below.
  bound_to_interface_ = net.name != "default";
  on_connected_ = std::move(on_connected);
  on_failed_ = std::move(on_failed);

  auto socket = client_->socket("");
  if (!socket) {
    std::weak_ptr<SocketIOTransport> weak = weak_from_this();
    // Posted rather than called directly, so the caller has its return value before the failure
    // callback runs.
    thread_proxy_->PostClosure(RTC_FROM_HERE, [weak] {
      auto self = weak.lock();
      if (!self) return;
      VELA_LOG(ERROR) << "transport connect error" << ", transport id:" << self->transport_id_;
      if (auto failed = std::move(self->on_failed_)) failed(MakeException(3009, "transport connect failed"));
    });
    return -1;
  }

  // The socket.io client's own lines when asked for; its errors (events it
  // dropped, say) always.
  {
    const std::string id = transport_id_;
    const bool print_all = print_socketio_log_;
    // Captures copies and not the transport, since the client can outlive it in the reaper and may
    // still write log lines.
    client_->set_log_listener([id, print_all](const std::string& text) {
      if (text.rfind("Error:", 0) == 0)
        VELA_LOG(ERROR) << "transport id:" << id << ", socketio log:" << text;
      else if (print_all)
        VELA_LOG(INFO) << "transport id:" << id << ", socketio log:" << text;
    });
  }

  if (!bound_to_interface_ && !disable_reconnect_) {
    client_reconnect_attempts_ = reconnect_attempts_;
    client_->set_reconnect_attempts(reconnect_attempts_);
    client_->set_reconnect_delay(static_cast<unsigned>(reconnect_delay_ms_));
    VELA_LOG(INFO) << "set reconnect attempts:" << reconnect_attempts_ << " reconnect delay:" << reconnect_delay_ms_
                   << ", transport id:" << transport_id_;
  } else {
    client_reconnect_attempts_ = 0;
    client_->set_reconnect_attempts(0);
    VELA_LOG(INFO) << "set reconnect attempts:0, transport id:" << transport_id_;
  }

  // Installed before connect() so that an early open or failure is not missed.
  InstallClientListeners();

  const auto proxy = Config()->GetProxyConfig();
  std::string scheme;
  if (proxy.type == rtc::PROXY_HTTPS)
    scheme = "https://";
  else if (proxy.type == rtc::PROXY_SOCKS5)
    scheme = "socks5://";
  if (!scheme.empty() && (!proxy.address.hostname().empty() || !proxy.address.IsNil())) {
    const std::string host =
        proxy.address.hostname().empty() ? proxy.address.ipaddr().ToString() : proxy.address.hostname();
    const std::string proxy_uri = scheme + host + ":" + std::to_string(proxy.address.port());
    if (tcp_proxy_enabled_) {
      client_->set_proxy_url(proxy_uri);
      VELA_LOG(INFO) << "signal enable tcp proxy " << proxy_uri << ", transport id:" << transport_id_;
    } else {
      VELA_LOG(INFO) << "signal disable tcp proxy " << proxy_uri << ", transport id:" << transport_id_;
    }
  }
  if (!proxy.username.empty() && !proxy.password.empty() && tcp_proxy_enabled_)
    client_->set_proxy_credentials(proxy.username, UrlEncode(proxy.password));

  VELA_LOG(INFO) << "transport is connecting, uri=" << uri_ << ", transport id:" << transport_id_
                 << ", sequence:" << info_.connect_sequence;
  info_.status = kConnecting;
  // Start of the elapsed time logged on open: 5000 here and 5230 there logs 230. A reconnection
  // does not renew it, so its figure also counts from this call.
  info_.connect_ms = rtc::TimeMillis();
  client_->connect(uri_);
  return 0;
}

void SocketIOTransport::InstallClientListeners() {
  std::weak_ptr<SocketIOTransport> weak = weak_from_this();
  std::weak_ptr<bool> flag = callback_flag_;
  std::weak_ptr<zuv::base::ThreadProxy> proxy = thread_proxy_;
  const std::string id = transport_id_;

  // Runs `work` on the transport's thread while the transport exists.
  auto post = [weak, proxy](std::function<void(SocketIOTransport*)> work) {
    // The locked pointer keeps the transport alive while work runs, so the raw pointer passed to
    // it stays valid even if the last other owner lets go meanwhile.
    zuv::base::PostHoldingProxy(proxy, RTC_FROM_HERE, [weak, work = std::move(work)] {
      if (auto self = weak.lock()) work(self.get());
    });
  };

  client_->set_open_listener([flag, post] {
    if (!flag.lock()) {
      VELA_LOG(ERROR) << "SioOpenListener: callback is disabled";
      return;
    }
    post([](SocketIOTransport* self) {
      self->info_.status = kConnected;
      self->info_.connected_ms = rtc::TimeMillis();
      // A successful open clears the count, so a later loss of the connection starts with the full
      // number of attempts.
      self->reconnect_attempts_made_ = 0;
      VELA_LOG(INFO) << "transport connect success! uri:: " << self->uri_ << ", transport id:" << self->transport_id_
                     << ", elapse:" << (self->info_.connected_ms - self->info_.connect_ms);
      // The callback is kept, not moved out, so it runs again after each successful reconnection.
      if (self->on_connected_) self->on_connected_();
    });
  });

  client_->set_fail_listener([flag, post, id] {
    if (!flag.lock()) {
      VELA_LOG(ERROR) << "transport id:" << id << ", SioFailListener: callback is disabled";
      return;
    }
    post([](SocketIOTransport* self) {
      VELA_LOG(ERROR) << "transport connect failed! uri:: " << self->uri_ << ", transport id:" << self->transport_id_;
      self->info_.status = kDisconnected;
      // Decides whether the failure is final. With reconnection_optimize_ and 3 allowed attempts,
      // a failure after 2 made is reported only to the listeners, while one after 3 also runs the
      // failure callback.
      if (self->disable_reconnect_ ||
          (self->reconnection_optimize_ && self->reconnect_attempts_made_ >= self->reconnect_attempts_)) {
        if (auto failed = std::move(self->on_failed_)) {
          // A moved-from std::function has an unspecified state, so it is emptied explicitly; the
          // callback runs at most once for this connection request.
          self->on_failed_ = nullptr;
          failed(MakeException(3009, "transport connect failed"));
        }
      }
      self->NotifyDisconnected("disconnect");
    });
  });

  client_->set_reconnecting_listener([flag, post, id] {
    if (!flag.lock()) {
      VELA_LOG(ERROR) << "transport id:" << id << ", SioReconnectingListener: callback is disabled";
      return;
    }
    post([](SocketIOTransport* self) {
      self->info_.status = kReconnecting;
      self->info_.connected_ms = rtc::TimeMillis();
      ++self->reconnect_attempts_made_;
      self->has_tried_to_reconnect_ = true;
      VELA_LOG(INFO) << "transport start reconnect. uri:: " << self->uri_ << ", transport id:" << self->transport_id_;
      self->NotifyDisconnected("reconnecting");
      // Only marks that cached requests need sending again; the open listener does not send them,
      // OnTransportReady does when it is called.
      self->resend_pending_ = true;
    });
  });

  client_->set_close_listener([flag, post, id](sio::client::close_reason reason) {
    if (!flag.lock()) {
      VELA_LOG(ERROR) << "transport id:" << id << ", SioCloseListener: callback is disabled";
      return;
    }
    post([reason](SocketIOTransport* self) {
      // One loss of connection can reach both this listener and the socket close listener; the
      // first to run sets kDisconnected and the other stops here, so listeners are not told twice.
      if (self->info_.status == kDisconnected) return;
      if (reason == sio::client::close_reason_drop)
        VELA_LOG(WARNING) << "transport is closed. uri:: " << self->uri_ << ", reason=" << static_cast<int>(reason)
                          << "(drop)" << ", transport id:" << self->transport_id_;
      else
        VELA_LOG(INFO) << "transport is closed. uri:: " << self->uri_ << ", reason=" << static_cast<int>(reason)
                       << "(normal)" << ", transport id:" << self->transport_id_;
      self->info_.status = kDisconnected;
      self->NotifyDisconnected("disconnect");
    });
  });

  client_->set_socket_close_listener([flag, post, id](const std::string& nsp) {
    if (!flag.lock()) {
      VELA_LOG(ERROR) << "transport id:" << id << ", SioSocketCloseListener: callback is disabled";
      return;
    }
    post([nsp](SocketIOTransport* self) {
      if (self->info_.status == kDisconnected) return;
      // The "reason" in this line is the namespace of the closed socket, not a close code.
      VELA_LOG(INFO) << "transport sio socket is closed. uri:: " << self->uri_ << ", reason=" << nsp
                     << ", transport id:" << self->transport_id_;
      self->info_.status = kDisconnected;
      self->NotifyDisconnected("disconnect");
    });
  });
}

// Returns -1 when the client is not open, and such a message is not cached, so it is not sent
// later either. A return of 0 means sent or already waiting for its ack.
int32_t SocketIOTransport::Send(const SignalMessage& message, SignalAckCallback ack) {
  RTC_CHECK(thread_->IsCurrent()) << "thread_->IsCurrent()";
  info_.last_send_ms = rtc::TimeMillis();
  if (!client_->opened()) {
    VELA_LOG(ERROR) << "transport id:" << transport_id_ << ", Failed to send event(" << message.event
                    << "), tid:" << message.tid << ", message:" << RenderArgs(message.event, message.args);
    return -1;
  }
  // The tid identifies a request: a second one with the same tid is not sent while the first
  // waits, and its own ack callback is not kept.
  for (const auto& c : cached_) {
    if (c->message.tid == message.tid) {
      VELA_LOG(INFO) << "transport id:" << transport_id_ << ", send(" << message.event
                     << ") is abort, because it's already in sending context, tid:" << message.tid;
      return 0;
    }
  }
  auto envelope = BuildEnvelope(message.tid, message.args);
  VELA_LOG(INFO) << "transport id:" << transport_id_ << ", send(" << message.event << "), tid:" << message.tid
                   << ", " << RenderArgs(message.event, envelope);

  // Caches the message as given and not the envelope, because a resend goes through Send again,
  // which builds the envelope anew.
  cached_.push_back(std::make_shared<CachedRequest>(CachedRequest{message, ack}));

  std::weak_ptr<SocketIOTransport> weak = weak_from_this();
  std::weak_ptr<bool> flag = callback_flag_;
  std::weak_ptr<zuv::base::ThreadProxy> proxy = thread_proxy_;
  const std::string id = transport_id_;
  const int64_t send_time = rtc::TimeMillis();
  const std::string tid = message.tid;
  const std::string event = message.event;
  auto socket = client_->socket("");
  socket->emit(event, envelope,
               [weak, flag, proxy, id, send_time, tid, event, ack](const sio::message::list& server_ack) {
                 // Runs in the client's callback, so it touches no transport state; converting and
                 // logging happen here, and the rest is posted.
                 if (!flag.lock()) {
                   VELA_LOG(ERROR) << "transport id:" << id << ", EmitAck: callback is disabled";
                   return;
                 }
                 if (weak.expired()) return;
                 VELA_LOG(INFO) << "transport id:" << id << ", ack(" << event << "), tid:" << tid
                                << ", elapse:" << (rtc::TimeMillis() - send_time) << ", "
                                << RenderArgs(event, server_ack, true);
                 std::string received_tid;
                 SignalMessage converted{tid, event, ConvertAck(server_ack, &received_tid, id)};
                 // Acks with fewer than three elements are not compared. A differing tid is only
                 // logged: the result keeps the tid that was sent, and the cache is searched by
                 // it.
                 if (server_ack.size() >= 3 && received_tid != tid)
                   VELA_LOG(INFO) << "Ack tid is different from send_message tid, send tid=" << tid
                                  << ", recv tid=" << received_tid << ", transport id:" << id;
                 zuv::base::PostHoldingProxy(proxy, RTC_FROM_HERE, [weak, ack, converted = std::move(converted)] {
                   auto self = weak.lock();
                   if (!self) return;
                   self->info_.last_recv_ack_ms = rtc::TimeMillis();
                   // Removed before the ack callback runs, so the callback can send the same tid
                   // again without it being taken for a duplicate.
                   std::erase_if(self->cached_,
                                 [&](const std::shared_ptr<CachedRequest>& c) { return c->message.tid == converted.tid; });
                   if (ack) ack(converted);
                   auto listeners = self->listeners_;
                   for (const auto& l : listeners)
                     if (auto locked = l.lock())
                       locked->OnReceiveAckOrEvent(self->transport_id_, converted.tid, converted.event);
                 });
               });
  return 0;
}

// Sends the arguments without an envelope and does not cache them, so the message is not repeated
// after a reconnection; any reply is ignored.
int32_t SocketIOTransport::SendWithoutAck(const SignalMessage& message) {
  RTC_CHECK(thread_->IsCurrent()) << "thread_->IsCurrent()";
  if (!client_->opened()) return -1;
  client_->socket("")->emit(message.event, message.args, [](const sio::message::list&) {});
  return 0;
}

void SocketIOTransport::RegistReceivedEvent(const std::string& event, SignalEventHandler handler) {
  RTC_CHECK(thread_->IsCurrent()) << "thread_->IsCurrent()";
  auto socket = client_->socket("");
  if (!socket) {
    VELA_LOG(WARNING) << "Register " << event << " failed";
    return;
  }
  std::weak_ptr<SocketIOTransport> weak = weak_from_this();
  std::weak_ptr<bool> flag = callback_flag_;
  std::weak_ptr<zuv::base::ThreadProxy> proxy = thread_proxy_;
  const std::string id = transport_id_;
  socket->on(event, [weak, flag, proxy, id, handler](const std::string& name, const sio::message::ptr& data,
                                                      bool need_ack, sio::message::list& ack_out) {
    const std::string tid = EventTid(data);
    // The ack is filled in during the call because ack_out is a reference that belongs to the
    // caller. It therefore confirms receipt, not handling, and is set even when callbacks are
    // disabled or the transport is gone.
    if (need_ack) {
      if (tid.empty() && name != "stream" && name != "sync")
        VELA_LOG(ERROR) << "transport id:" << id << ", parse event(" << name << ") error, need ack without tid.";
      ack_out = MakeEventAck(tid);
    }
    if (!flag.lock()) {
      VELA_LOG(ERROR) << "transport id:" << id << ", receive(" << name << "), tid:" << tid << ", callback is disabled";
      return;
    }
    if (weak.expired()) return;
    // Capturing data shares ownership of the message tree, which keeps it alive until the handler
    // has run on the transport's thread.
    zuv::base::PostHoldingProxy(proxy, RTC_FROM_HERE, [weak, handler, name, tid, data] {
      auto self = weak.lock();
      if (!self) return;
      VELA_LOG(INFO) << "transport id:" << self->transport_id_ << ", receive(" << name << "), tid:" << tid << ", "
                     << RenderMessage(data);
      self->info_.last_recv_notification_ms = rtc::TimeMillis();
      if (handler) handler(SignalMessage{tid, name, {data}});
      auto listeners = self->listeners_;
      for (const auto& l : listeners)
        if (auto locked = l.lock()) locked->OnReceiveAckOrEvent(self->transport_id_, tid, name);
    });
  });
}

void SocketIOTransport::DisableEventCallback() {
  VELA_LOG(WARNING) << "transport id:" << transport_id_ << ", disable event callback";
  // Cannot be undone: listeners and acks set up later take a weak pointer from an empty flag and
  // are disabled too. Work that was posted before this call still runs, apart from the
  // notification in Disconnect, which tests the flag again.
  callback_flag_.reset();
}

int32_t SocketIOTransport::Disconnect() {
  RTC_CHECK(thread_->IsCurrent()) << "thread_->IsCurrent()";
  if (info_.status == kDisconnected || info_.status == kDisconnecting) return 0;
  info_.status = kDisconnecting;
  // The client's own close events are cut off here, which leaves the report below as the one
  // source of the disconnect notification.
  ClearClientListeners();
  // The end is reported once the close is under way, whether or not the
  // connection was ever open; the close itself does not wait for the peer.
  std::weak_ptr<SocketIOTransport> weak = weak_from_this();
  std::weak_ptr<bool> flag = callback_flag_;
  auto report = [weak, flag] {
    auto self = weak.lock();
    // Does nothing if the status has moved on since, for example because Stop has set
    // kDisconnected or a new Connect has begun.
    if (!self || self->info_.status != kDisconnecting) return;
    self->info_.status = kDisconnected;
    // With callbacks disabled the status still reaches kDisconnected; only the notification is
    // left out.
    if (flag.lock()) self->NotifyDisconnected("disconnect");
  };
  if (!client_->opened()) {
    VELA_LOG(INFO) << (has_tried_to_reconnect_ ? "transport is not connected and has tried to reconnect"
                                                : "transport is not connected and not tried to reconnect")
                   << ", transport id:" << transport_id_;
    client_->close();
    thread_proxy_->PostClosure(RTC_FROM_HERE, report);
    // Tells the caller that the connection was not open; the close and the posted report happen
    // all the same.
    return -1;
  }
  client_->close();
  VELA_LOG(INFO) << "transport is disconnecting, uri:: " << uri_ << ", transport id:" << transport_id_;
  thread_proxy_->PostClosure(RTC_FROM_HERE, report);
  return 0;
}

// Unlike Disconnect, stops the client synchronously and tells no listener.
int32_t SocketIOTransport::Stop() {
  RTC_CHECK(thread_->IsCurrent()) << "thread_->IsCurrent()";
  if (info_.status == kDisconnected) return 0;
  // With signalling migration a disconnect under way is cut short: the status set next turns its
  // pending report into a no-op.
  if (info_.status == kDisconnecting && !support_signaling_migration_) return 0;
  info_.status = kDisconnected;
  ClearClientListeners();
  if (client_->opened()) {
    VELA_LOG(INFO) << "transport is stopping, transport id:" << transport_id_;
    client_->sync_stop();
    VELA_LOG(INFO) << "transport is stopped, uri:" << uri_ << ", transport id:" << transport_id_;
    return 0;
  }
  VELA_LOG(INFO) << (has_tried_to_reconnect_ ? "transport is not connected and has tried to reconnect, transport id:"
                                              : "transport is not connected and not tried to reconnect, transport id:")
                 << transport_id_;
  return -1;
}

void SocketIOTransport::OnTransportReady() {
  if (!resend_pending_) return;
  VELA_LOG(INFO) << "transport id:" << transport_id_ << ", resend cached messages after send ready";
  // The cache must be empty before the loop, or Send would find each tid in it and drop the
  // message as a duplicate. Send puts each message it accepts back.
  auto taken = std::move(cached_);
  cached_.clear();
  for (const auto& c : taken) Send(c->message, c->ack);
  resend_pending_ = false;
}

// Keeps the request from being sent again but does not recall it: the emit callback holds its own
// copy of the ack, which still runs if the server answers.
void SocketIOTransport::ClearCachedMessage(const std::string& tid) {
  const size_t removed =
      std::erase_if(cached_, [&](const std::shared_ptr<CachedRequest>& c) { return c->message.tid == tid; });
  if (removed)
    VELA_LOG(INFO) << "transport id:" << transport_id_ << ", remove cached message, tid:" << tid;
}

}  // namespace zuv::signal

/*
 * Asks a selection service which TURN servers each local address should use, pings the servers
 * named in the answer and hands those of the first responder to the network manager. An ask starts
 * on the network thread, is queued for the request thread, which runs the blocking transfers, and
 * its answer is posted back to the network thread for parsing, pinging and hand-over. The tables
 * of servers, check ports and selections belong to the network thread; mutex_ guards what both
 * threads touch, such as the queue, the option fields and the published counts. A selection that
 * was begun is closed through EndSelection on success and on failure alike, unless a clearing
 * drops it first. Posted tasks carry a flag that a clearing or the destructor turns off, which
 * makes late ones harmless.
 */
#include "media_engine/turn/turn_manager.h"

#include <algorithm>
#include <sstream>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/message_thread.h"
#include "rtc_base/checks.h"
#include "rtc_base/time_utils.h"

namespace vela::media {

// Read on the network thread; kept by posted tasks so that they can tell, after the
// fact, whether the tables were cleared or the manager went.
struct TurnManager::Shared {
  // Goes from true to false once and is never set back; a new object takes over instead. Atomic
  // because the writer holds mutex_ but the posted task reads it without.
  std::atomic<bool> alive{true};
};

namespace {

// Unix milliseconds from the injected clock, else the system clock.
int64_t UnixMs(const std::function<int64_t()>& clock_ms) { return clock_ms ? clock_ms() : rtc::TimeUTCMillis(); }

}  // namespace

// The network manager may be null, in which case nothing asks by signal and RequestTurns is the
// way in. The pointers are not owned and must outlive the manager.
TurnManager::TurnManager(std::shared_ptr<MvxConfig> config, TurnNetworkAdditions* network_manager,
                         rtc::PacketSocketFactory* socket_factory, rtc::Thread* network_thread, Options options)
    : config_(std::move(config)),
      network_manager_(network_manager),
      socket_factory_(socket_factory),
      network_thread_(network_thread),
      options_(std::move(options)),
      shared_(std::make_shared<Shared>()) {
  RTC_CHECK(options_.fetcher) << "TurnManager needs a fetcher";
  if (network_manager_) {
    // Connected before Manage, so that a signal raised from within that call already finds its
    // handler.
    network_manager_->SignalTurnServersRequested.connect(this, &TurnManager::OnTurnsRequested);
    network_manager_->SignalTurnServerShutdown.connect(this, &TurnManager::OnTurnServerShutdown);
    network_manager_->Manage(config_, network_thread_);
  }
  turn_request_thread_ = rtc::MessageThread::Create();
  turn_request_thread_->SetName("turn_request_thread");
  RTC_CHECK(turn_request_thread_->Start()) << "Failed to start turn request thread";
  VELA_LOG(INFO) << this << ": TurnManager ctor, network_manager: " << network_manager_
                 << ", socket_factory: " << socket_factory_ << ", network_thread: " << network_thread_;
}

// The order is what makes this work: first the request thread ends, so that it posts nothing more,
// then the tables are emptied on the thread that owns them, and the pointers are cleared last.
TurnManager::~TurnManager() {
  VELA_LOG(INFO) << this << ": TurnManager dtor";
  // A batch in progress sees the flag and ends at once.
  stopping_ = true;
  turn_request_thread_->Stop();
  turn_request_thread_.reset();
  if (network_thread_) {
    // Blocking, because the lambda uses this object and must have finished before the members go.
    network_thread_->BlockingCall([this] {
      ClearOnNetworkThread();
      std::lock_guard<std::mutex> lock(mutex_);
      // ClearOnNetworkThread has just put a fresh, live flag in place, so that one has to be
      // turned off too. The lock is taken after the clearing, which locks mutex_ itself and would
      // deadlock under it.
      shared_->alive = false;
      if (network_manager_) {
        network_manager_->Unmanage();
        network_manager_->SignalTurnServersRequested.disconnect(this);
        network_manager_->SignalTurnServerShutdown.disconnect(this);
      }
    });
  } else if (network_manager_) {
    network_manager_->Unmanage();
  }
  network_thread_ = nullptr;
  socket_factory_ = nullptr;
  network_manager_ = nullptr;
  VELA_LOG(INFO) << this << ": TurnManager dtor, done";
}

MvxConfig* TurnManager::config() const { return GetMvxConfig(config_.get()); }

// Callable from either thread. Calls that arrive before the task runs share one batch: after three
// quick calls the first task takes all three addresses and the other two find the queue empty.
void TurnManager::RequestTurns(const std::string& ip) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_ips_.push_back(ip);
  }
  turn_request_thread_->PostTask([this] { SendTurnRequests(); });
}

// Replaces all fields and gives each address its full allowance of clock corrections again. The
// fields are stored before the clearing, so a request prompted by it already carries the new ones.
void TurnManager::UpdateOptionFields(const std::map<std::string, std::string>& fields) {
  VELA_LOG(INFO) << this << ": UpdateOptionFields, size: " << fields.size();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    option_fields_ = fields;
    resyncs_.clear();
  }
  ClearTurnServers();
}

// Runs on the request thread and blocks it until the batch ends, so batches never overlap. Queue
// and fields are copied out under the lock, which is not held during the transfers.
void TurnManager::SendTurnRequests() {
  std::vector<std::string> ips;
  std::map<std::string, std::string> fields;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ips.swap(queued_ips_);
    fields = option_fields_;
  }
  // An empty queue is normal here, since an earlier task may have taken this task's address.
  if (ips.empty() || stopping_) return;
  // One transfer per address: duplicates would share one answer buffer.
  std::vector<std::string> unique;
  // Keeps the first occurrence and the order: a, b, a becomes a, b. The linear search is fine for
  // the few local addresses of a machine.
  for (auto& ip : ips) {
    if (std::find(unique.begin(), unique.end(), ip) == unique.end()) unique.push_back(std::move(ip));
  }
  MvxConfig* mvx = config();
  const TurnRequestConfig request_config = mvx->GetTurnRequestConfig();
  const TurnSelectConfig select = mvx->GetTurnSelectConfig();

  TurnRequestBatch batch;
  batch.ips = std::move(unique);
  // The same corrected time goes into the body and the signature; computing it twice could make
  // the two disagree by a millisecond.
  batch.ts = UnixMs(options_.clock_ms) + time_offset_ms_;
  batch.url = select.url;
  batch.body = BuildTurnRequestBody(batch.ts, fields);
  batch.authorization = SignTurnTimestamp(select.privateKey, batch.ts);
  // Points at the member, so the destructor can end a batch that is already running.
  batch.stop = &stopping_;
  if (request_config.supportProxy) {
    const ProxyConfig proxy = mvx->GetProxyConfig();
    if (!proxy.address.IsNil()) {
      // A proxy of another type gives no scheme, and the request then goes out directly.
      const char* scheme = proxy.type == rtc::PROXY_HTTPS ? "https://" : proxy.type == rtc::PROXY_SOCKS5 ? "socks5://" : nullptr;
      if (scheme) {
        batch.proxy_url = std::string(scheme) + proxy.address.HostAsURIString() + ":" + std::to_string(proxy.address.port());
        // Both parts are needed; a user name without a password is not passed on, and the proxy is
        // used without credentials.
        if (!proxy.username.empty() && !proxy.password.empty()) {
          // Passed apart and unencoded: libcurl takes them as they are.
          batch.proxy_username = proxy.username;
          batch.proxy_password = proxy.password;
        }
      }
    }
  }
  // A time-out of zero would mean none at all to the fetcher, so zero and negative settings fall
  // back to the default.
  batch.timeout_ms = request_config.requestTimeout > 0 ? request_config.requestTimeout : kDefaultTurnRequestTimeoutMs;
  VELA_LOG(INFO) << "multi https request [" << batch.url << "] with interfaces " << batch.ips.size()
                 << ", fields: " << batch.body << ", timeout: " << batch.timeout_ms;
  // Starts with every address and loses those that got a response; what is left must have its
  // selection closed, or it would stay pending.
  std::set<std::string> unanswered(batch.ips.begin(), batch.ips.end());
  for (const auto& response : options_.fetcher(batch)) {
    // Leaves the remaining selections open, which does no harm: the flag is set in the destructor,
    // and that empties the tables anyway.
    if (stopping_) return;
    unanswered.erase(response.ip);
    OnTurnResponse(response);
  }
  // A transfer that never completed brings no server.
  for (const auto& ip : unanswered) PostToNetwork([this, ip] { EndSelection(ip, false); });
}

// Runs on the request thread and sorts an answer into three paths: use it, correct the clock and
// ask again, or give up. The body is masked before it is logged because it can carry credentials.
void TurnManager::OnTurnResponse(const TurnResponse& r) {
  VELA_LOG(INFO) << this << ": OnTurnResponse, ip: " << r.ip << ", code: " << r.code
                 << ", data: " << MaskTurnSecrets(r.data) << ", time_offset: " << r.time_offset
                 << ", time_detail: { namelookup: " << r.namelookup << ", time_connect: " << r.time_connect
                 << ", time_appconnect: " << r.time_appconnect << ", time_redirect: " << r.time_redirect
                 << ", time_pretransfer: " << r.time_pretransfer << ", time_starttransfer: " << r.time_starttransfer
                 << ", time_total: " << r.time_total << " }" << ", local_ip: " << r.local_ip
                 << ", primary_ip: " << r.primary_ip;
  const TurnAnswerAction action = ClassifyTurnAnswer(r);
  switch (action.kind) {
    case TurnAnswerAction::kUse: {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // A usable answer ends the series of refusals, so the limit applies to refusals in a row
        // and not over the manager's life.
        resyncs_.erase(r.ip);
      }
      // The response is captured by value, since the fetcher's vector may be gone by the time the
      // network thread runs the task.
      PostToNetwork([this, r] { HandleTurnResponse(r); });
      return;
    }
    case TurnAnswerAction::kResync: {
      bool allowed;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // A new address starts at zero and is counted before the comparison. With a limit of 3,
        // refusals one to three are retried and the fourth gives up.
        allowed = ++resyncs_[r.ip] <= kMaxTurnClockResyncs;
      }
      if (!allowed) {
        // A service that refuses every timestamp would be asked for ever.
        VELA_LOG(WARNING) << this << ": Too many timestamp refusals, ip: " << r.ip;
        PostToNetwork([this, ip = r.ip] { EndSelection(ip, false); });
        return;
      }
      // The clock is corrected before the address is queued again. The retry is a later task on
      // this same thread, so it runs after this batch and already uses the new offset; its
      // selection stays pending meanwhile.
      SyncTimestamp(action.server_time_ms);
      RequestTurns(r.ip);
      return;
    }
    case TurnAnswerAction::kDrop:
      PostToNetwork([this, ip = r.ip] { EndSelection(ip, false); });
      if (action.reason.empty()) return;
      if (action.warning) {
        VELA_LOG(WARNING) << this << ": " << action.reason;
      } else {
        VELA_LOG(ERROR) << this << ": " << action.reason;
      }
      return;
  }
}

// Measured against the raw clock, not the already corrected one, so a new offset replaces the old
// and does not add to it. With a server time of 605000 and a local time of 600000 the offset is
// 5000.
void TurnManager::SyncTimestamp(int64_t server_ms) {
  time_offset_ms_ = server_ms - UnixMs(options_.clock_ms);
  VELA_LOG(INFO) << this << ": Sync timestamp, offset: " << time_offset_ms_;
}

// Takes the flag that is current at the time of posting. A clearing afterwards turns that flag off
// and the task does nothing, which is also why tasks may capture this and raw port pointers.
void TurnManager::PostToNetwork(std::function<void()> task) {
  if (!network_thread_) return;
  std::shared_ptr<Shared> shared;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shared = shared_;
  }
  network_thread_->PostTask([shared, task = std::move(task)] {
    if (shared->alive) task();
  });
}

// ---- Network thread ---------------------------------------------------------------

void TurnManager::OnTurnsRequested(const std::string& ip) {
  ++asks_;
  if (turn_infos_.count(ip)) {
    PublishSelections(true);
    return;
  }
  VELA_LOG(INFO) << this << ": Request new turns, ip: " << ip;
  // The empty entry is what marks the address as asked, so it has to be there before the request
  // goes out.
  turn_infos_[ip] = TurnInfo();
  BeginSelection(ip);
  PublishSelections(true);
  RequestTurns(ip);
}

// Operator[] makes the entry if there is none, as after a direct RequestTurns or a server
// shutdown. Each way out that starts no ping ends the selection, because no port signal will do it
// later.
void TurnManager::HandleTurnResponse(const TurnResponse& response) {
  TurnInfo& info = turn_infos_[response.ip];
  std::ostringstream prefix;
  prefix << this << ": ";
  if (!ParseTurnResponse(response.data, &info, config(), prefix.str())) {
    EndSelection(response.ip, false);
    return;
  }
  if (TurnCheckPort* port = CreateCheckPort(response.ip)) {
    port->StartPing();
  } else {
    EndSelection(response.ip, false);
  }
}

// Maps a local address to its network, or null if there is none. The two wildcard addresses are
// resolved just when the configuration allows them.
const rtc::Network* TurnManager::FindNetwork(const std::string& ip) {
  if (!network_manager_) return nullptr;
  if (config()->GetTurnRequestConfig().supportAnyAddress) {
    if (ip == "0.0.0.0") return network_manager_->GetAnyAddressNetwork(AF_INET);
    if (ip == "::") return network_manager_->GetAnyAddressNetwork(AF_INET6);
  }
  for (const rtc::Network* network : network_manager_->TurnNetworks()) {
    // Wildcard networks are handled above and must not match here, where the setting is not looked
    // at.
    if (network->type() == rtc::ADAPTER_TYPE_ANY) continue;
    if (network->GetBestIP().ToString() == ip) return network;
  }
  return nullptr;
}

// Returns a pointer that check_ports_ owns, or null if the address has no entry, no network or no
// port could be made; the caller then ends the selection.
TurnCheckPort* TurnManager::CreateCheckPort(const std::string& ip) {
  auto it = turn_infos_.find(ip);
  if (it == turn_infos_.end()) return nullptr;
  const rtc::Network* network = FindNetwork(ip);
  if (!network) {
    VELA_LOG(ERROR) << this << ": Can't find network, ip: " << ip;
    return nullptr;
  }
  auto port = TurnCheckPort::Create(network_thread_, socket_factory_, network, it->second.stun_servers,
                                    options_.check_keepalive_ms, config_.get(), options_.check_timing);
  if (!port) {
    VELA_LOG(ERROR) << this << ": CreateCheckPort fail, ip: " << ip;
    return nullptr;
  }
  // The signals are connected here, before the caller starts the pings, so the first result cannot
  // be missed.
  port->SignalFirstPingSuccessed.connect(this, &TurnManager::OnFirstPingSuccessed);
  port->SignalAllPingsFailed.connect(this, &TurnManager::OnAllPingsFailed);
  TurnCheckPort* raw = port.get();
  check_ports_.push_back(std::move(port));
  VELA_LOG(INFO) << this << ": CreateCheckPort success, ip: " << ip << ", port: " << raw->ToString();
  return raw;
}

void TurnManager::DestroyCheckPort(TurnCheckPort* port) {
  if (!port) return;
  // Compares addresses without touching the port, so a pointer that is no longer in the list is
  // reported and not followed.
  auto it = std::find_if(check_ports_.begin(), check_ports_.end(), [port](const auto& p) { return p.get() == port; });
  if (it == check_ports_.end()) {
    VELA_LOG(ERROR) << this << ": Unexpected DestroyCheckPort for nonexistent port, " << static_cast<const void*>(port);
    return;
  }
  VELA_LOG(INFO) << this << ": DestroyCheckPort, port: " << port->ToString();
  check_ports_.erase(it);
}

// The first server to answer wins. Both follow-ups are posted because this runs inside the port's
// own signal, and destroying the port here would free the object that is still executing.
void TurnManager::OnFirstPingSuccessed(TurnCheckPort* port, const rtc::SocketAddress& server) {
  const std::string ip = port->Network()->GetBestIP().ToString();
  VELA_LOG(INFO) << this << ": OnFirstPingSuccessed, ip: " << ip << ", turn: " << server.ToString();
  auto it = turn_infos_.find(ip);
  if (it != turn_infos_.end()) {
    // Keeps the address without its port, the form in which HandleTurnSelected and
    // OnTurnServerShutdown compare it.
    it->second.selected_turn = server.ipaddr().ToString();
    PostToNetwork([this, ip] { HandleTurnSelected(ip); });
  }
  PostToNetwork([this, port] { DestroyCheckPort(port); });
}

void TurnManager::OnAllPingsFailed(TurnCheckPort* port) {
  const std::string ip = port->Network()->GetBestIP().ToString();
  VELA_LOG(INFO) << this << ": OnAllPingsFailed, ip: " << ip;
  // Closing the selection does not touch the port and can run in place, unlike the port's
  // destruction.
  EndSelection(ip, false);
  PostToNetwork([this, port] { DestroyCheckPort(port); });
}

// Keeps the server entries whose first port has the address that answered; entries without ports
// are passed over. With no match, the selection ends as not selected.
void TurnManager::HandleTurnSelected(const std::string& ip) {
  auto it = turn_infos_.find(ip);
  if (it == turn_infos_.end()) return;
  std::vector<cricket::RelayServerConfig> selected;
  for (const auto& server : it->second.turn_servers) {
    if (!server.ports.empty() && server.ports.front().address.ipaddr().ToString() == it->second.selected_turn) {
      selected.push_back(server);
    }
  }
  const bool handed_over = !selected.empty() && network_manager_;
  // Handed over before the selection is closed, so a listener told of the end finds the servers
  // already in place.
  if (handed_over) network_manager_->SetTurnServers(ip, selected);
  EndSelection(ip, handed_over);
}

// Moves the address from selected to pending, so it is never in both sets. The counts are updated
// without a call to the listeners.
void TurnManager::BeginSelection(const std::string& ip) {
  pending_selections_.insert(ip);
  selected_ips_.erase(ip);
  PublishSelections(false);
}

void TurnManager::EndSelection(const std::string& ip, bool selected) {
  // Makes a second end a no-op: erase returns 0 for an address that is not pending, so nothing is
  // counted or announced twice.
  if (!pending_selections_.erase(ip)) return;
  if (selected) selected_ips_.insert(ip);
  PublishSelections(true);
}

// Copies the sizes of the network thread's sets into a snapshot under mutex_, which other threads
// can read through GetSelections.
void TurnManager::PublishSelections(bool notify) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    selections_.pending = pending_selections_.size();
    selections_.selected = selected_ips_.size();
    selections_.asks = asks_;
  }
  if (!notify) return;
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard<std::mutex> lock(listeners_mutex_);
    for (const auto& entry : selection_listeners_) listeners.push_back(entry.second);
  }
  // Called on copies with neither mutex held, so a listener may read the selections or remove
  // itself without a deadlock.
  for (const auto& listener : listeners) listener();
}

TurnManager::Selections TurnManager::GetSelections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return selections_;
}

int TurnManager::AddSelectionListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(listeners_mutex_);
  const int id = next_listener_id_++;
  selection_listeners_[id] = std::move(listener);
  return id;
}

void TurnManager::RemoveSelectionListener(int id) {
  std::lock_guard<std::mutex> lock(listeners_mutex_);
  selection_listeners_.erase(id);
}

void TurnManager::OnTurnServerShutdown(const std::string& server) {
  VELA_LOG(INFO) << this << ": turn server shutdown:" << server;
  // Collected first, because the second loop erases from turn_infos_, which would break the
  // iteration.
  std::vector<std::string> hit;
  for (const auto& [ip, info] : turn_infos_) {
    if (info.selected_turn != server) {
      VELA_LOG(INFO) << this << ": network:" << ip << " selected_turn:" << info.selected_turn;
    } else {
      hit.push_back(ip);
      VELA_LOG(INFO) << this << ": network:" << ip << " selected_turn:" << info.selected_turn << " is shutdown";
    }
  }
  for (const auto& ip : hit) {
    VELA_LOG(INFO) << this << ": Request new turns and clear old turns, ip: " << ip
                   << ", for turnserver shutdown:" << server;
    // The entry goes together with its selected_turn, so a repeated shutdown signal for the same
    // server no longer matches this address. HandleTurnResponse makes a new one when the answer
    // arrives.
    turn_infos_.erase(ip);
    network_manager_->RemoveTurnServers(ip);
    BeginSelection(ip);
    RequestTurns(ip);
  }
}

void TurnManager::ClearTurnServers() {
  if (!network_thread_) return;
  // What is queued on the network thread now is dropped when it runs, even
  // ahead of the clearing itself.
  RetireQueuedTasks();
  if (!network_thread_->IsCurrent()) {
    network_thread_->BlockingCall([this] { ClearOnNetworkThread(); });
    return;
  }
  ClearOnNetworkThread();
}

// Swaps in a new flag after turning off the old one: tasks posted before hold the old flag and are
// dropped, tasks posted afterwards hold the new one and run.
void TurnManager::RetireQueuedTasks() {
  std::lock_guard<std::mutex> lock(mutex_);
  shared_->alive = false;
  shared_ = std::make_shared<Shared>();
}

void TurnManager::ClearOnNetworkThread() {
  // Needed again although ClearTurnServers did it already: tasks posted while that call waited for
  // this thread carry the newer flag. It also covers the destructor, which comes here directly.
  RetireQueuedTasks();
  check_ports_.clear();
  turn_infos_.clear();
  if (network_manager_) network_manager_->ClearAllTurnServers();
  pending_selections_.clear();
  selected_ips_.clear();
  PublishSelections(true);
}

// Returns a copy made on the network thread, so the caller can keep it while the table changes.
// Needs a network thread, and blocks until it has run the lookup.
std::optional<TurnInfo> TurnManager::TurnInfoFor(const std::string& ip) {
  return network_thread_->BlockingCall([&]() -> std::optional<TurnInfo> {
    auto it = turn_infos_.find(ip);
    if (it == turn_infos_.end()) return std::nullopt;
    return it->second;
  });
}

size_t TurnManager::CheckPortCount() {
  return network_thread_->BlockingCall([&] { return check_ports_.size(); });
}

}  // namespace vela::media

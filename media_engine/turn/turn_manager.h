// TurnManager: per local address, asks the TURN selection service for TURN
// servers, pings them from that address with a check port, selects the first
// to answer and hands its relay configurations to the network manager for
// that address only.
//
// Threads: "turn_request_thread" (request batches, answer handling, the clock
// offset); the network thread (answers' parsing, check ports, selection,
// clearing); any thread for RequestTurns and UpdateOptionFields, which blocks
// while the network thread clears. The network thread never waits on another.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/packet_socket_factory.h"
#include "media_engine/turn/turn_check_port.h"
#include "media_engine/turn/turn_network.h"
#include "media_engine/turn/turn_request.h"
#include "rtc_base/third_party/sigslot/sigslot.h"
#include "rtc_base/thread.h"

namespace rtc {
class MessageThread;
}

namespace vela::media {

class MvxConfig;

// One batch of requests, one per address, all sent together.
struct TurnRequestBatch {
  std::string url;
  std::string body;
  std::string authorization;  // the signature
  std::vector<std::string> ips;
  int64_t ts = 0;
  int timeout_ms = 0;
  std::string proxy_url;  // empty: no proxy
  std::string proxy_username;
  std::string proxy_password;
  const std::atomic<bool>* stop = nullptr;  // set when the manager goes: end at once
};
// Runs a batch on the request thread and returns one response per completed
// transfer.
using TurnFetcher = std::function<std::vector<TurnResponse>(const TurnRequestBatch&)>;

class TurnManager : public ::sigslot::has_slots<> {
 public:
  struct Options {
    TurnFetcher fetcher;                 // required
    TurnCheckTiming check_timing;        // shorter only in tests
    int check_keepalive_ms = -1;         // default: the check port's
    std::function<int64_t()> clock_ms;   // Unix milliseconds; default: the system clock
  };

  TurnManager(std::shared_ptr<MvxConfig> config, TurnNetworkAdditions* network_manager,
              ::rtc::PacketSocketFactory* socket_factory, ::rtc::Thread* network_thread, Options options);
  ~TurnManager() override;

  // Any thread: queues `ip` for the next batch.
  void RequestTurns(const std::string& ip);
  // Any thread: replaces the option fields and clears every address.
  void UpdateOptionFields(const std::map<std::string, std::string>& fields);
  // Any thread; returns when the network thread has cleared.
  void ClearTurnServers();

  // Where the selections stand: the addresses asked for whose selection has
  // not ended yet, those whose selected relays were handed over, and how
  // often the port allocator has asked for an address without relays.
  struct Selections {
    size_t pending = 0;
    size_t selected = 0;
    uint64_t asks = 0;
  };
  // Any thread.
  Selections GetSelections();
  // Any thread: `listener` runs on the network thread on every such ask,
  // each time a selection ends (with or without a server) and after every
  // clearing, until removed.
  int AddSelectionListener(std::function<void()> listener);
  void RemoveSelectionListener(int id);

  // Test inspection, any thread (runs on the network thread).
  std::optional<TurnInfo> TurnInfoFor(const std::string& ip);
  size_t CheckPortCount();

 private:
  struct Shared;
  void SendTurnRequests();
  void OnTurnResponse(const TurnResponse& response);
  void SyncTimestamp(int64_t server_ms);

  // Network thread.
  void OnTurnsRequested(const std::string& ip);
  void OnTurnServerShutdown(const std::string& server);
  void HandleTurnResponse(const TurnResponse& response);
  const ::rtc::Network* FindNetwork(const std::string& ip);
  TurnCheckPort* CreateCheckPort(const std::string& ip);
  void DestroyCheckPort(TurnCheckPort* port);
  void OnFirstPingSuccessed(TurnCheckPort* port, const ::rtc::SocketAddress& server);
  void OnAllPingsFailed(TurnCheckPort* port);
  void HandleTurnSelected(const std::string& ip);
  // The selection of `ip` is under way / has ended.
  void BeginSelection(const std::string& ip);
  void EndSelection(const std::string& ip, bool selected);
  void PublishSelections(bool notify);
  void ClearOnNetworkThread();
  // Switches off every task posted so far (a fresh flag for later ones).
  void RetireQueuedTasks();
  // Posts `task` to the network thread; dropped when the tables were cleared
  // meanwhile or the manager is gone.
  void PostToNetwork(std::function<void()> task);

  MvxConfig* config() const;

  const std::shared_ptr<MvxConfig> config_;
  TurnNetworkAdditions* network_manager_;
  ::rtc::PacketSocketFactory* socket_factory_;
  ::rtc::Thread* network_thread_;
  const Options options_;
  std::unique_ptr<::rtc::MessageThread> turn_request_thread_;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::map<std::string, std::string> option_fields_;  // guarded by mutex_
  std::vector<std::string> queued_ips_;               // guarded by mutex_
  std::map<std::string, int> resyncs_;                // guarded by mutex_
  Selections selections_;                             // guarded by mutex_

  std::mutex listeners_mutex_;
  std::map<int, std::function<void()>> selection_listeners_;  // guarded by listeners_mutex_
  int next_listener_id_ = 1;                                  // guarded by listeners_mutex_

  int64_t time_offset_ms_ = 0;  // request thread

  // Network thread.
  std::map<std::string, TurnInfo> turn_infos_;
  std::list<std::unique_ptr<TurnCheckPort>> check_ports_;
  std::set<std::string> pending_selections_;
  std::set<std::string> selected_ips_;
  uint64_t asks_ = 0;
  // Replaced (the old one switched off) by every clearing, so that tasks
  // posted for the old tables are dropped. Swapped under mutex_.
  std::shared_ptr<Shared> shared_;
};

}  // namespace vela::media

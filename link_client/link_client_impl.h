// LinkClientImpl: signal channels over link connections (one connection per
// channel), the data-sync transport carried by one of them, the data-sync
// switcher made by the data-sync client's factory, and the reliable mode's
// reaction to an unplanned loss.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link_client/ds_channel_impl.h"
#include "link_client/ds_interfaces.h"
#include "link_client/link_client.h"
#include "link_client/link_connection.h"
#include "link_client/signal_channel_impl.h"
#include "mvx_common/connection.h"
#include "mvx_common/worker.h"

namespace mvx {

// LinkClientListener::OnError code after InitDS replaced the data-sync
// client for a new participant: the sessions of the earlier one are over,
// the new one is ready once the service attached it.
constexpr int32_t kLinkErrorDataSyncRebound = -1002;

// What a link client is built from besides its options. The defaults are
// the shipped ones; tests inject their trust anchors and short delays.
struct LinkClientEnvironment {
  // Trust anchors for TLS (empty: the system's store).
  std::string ca_file;
  // Name the server certificate must carry (empty: the address).
  std::string server_name;
  std::string ws_path = "/link";
  link::LinkTiming timing;
  // Makes the connection-layer client of a connection type on the link
  // thread's worker; null for a type that is not available. Unset: the QUIC
  // client for type 0, the WebSocket client for type 1 (both verify the
  // server's certificate against `ca_file`).
  std::function<std::unique_ptr<mvx_common::IClient>(int32_t connection_type,
                                                     std::shared_ptr<mvx_common::WorkerThread> worker)>
      make_transport_client;
  // The data-sync client's switcher factory; unset: no data sync.
  velaRtc_ds::ClientSwitcherFactory make_switcher;
};

class LinkClientImpl : public LinkClient, public std::enable_shared_from_this<LinkClientImpl> {
 public:
  static std::shared_ptr<LinkClientImpl> Create(const LinkClientOptions& options,
                                                LinkClientEnvironment environment = {});
  ~LinkClientImpl() override;

  void SetConfig(const LinkClientOptions& options) override;
  void InitDS(const std::string& participant_id) override;
  std::shared_ptr<SignalChannel> CreateSignalChannel(const SignalChannelOptions& options) override;
  void SetListener(LinkClientListener* listener) override;
  std::shared_ptr<DsChannel> CreateDsChannel(int32_t type, const std::string& id,
                                             const std::string& user_data) override;
  int32_t DestroyDsChannel(int32_t type, const std::string& id) override;
  void Destroy() override;

  // The link thread.
  mvx_common::WorkerThread& worker() { return *worker_; }
  std::shared_ptr<LinkTransport> data_transport() const;

 private:
  class SwitcherCallback;

  LinkClientImpl(const LinkClientOptions& options, LinkClientEnvironment environment);
  bool Start();
  // The connection-layer client of a type (made on first use; QUIC's
  // already as the client starts); null for a type that is not available.
  // Any thread.
  std::shared_ptr<mvx_common::IClient> TransportClient(int32_t connection_type);
  // The client of the type, made when there is none yet (QUIC's on the link
  // thread only).
  std::shared_ptr<mvx_common::IClient> MadeTransportClient(int32_t connection_type);
  static std::unique_ptr<mvx_common::IClient> MakeTransportClient(const LinkClientEnvironment& env,
                                                                  int32_t connection_type,
                                                                  std::shared_ptr<mvx_common::WorkerThread> worker);
  std::shared_ptr<link::LinkConnection> MakeConnection(const SignalChannelOptions& options, bool bind_signal,
                                                       link::LinkConnection::Events events);
  void CreateDs();
  // The data-sync log sink: "tag, text" into the engine's log at one level.
  static void DsLogSink(const char* tag, int level, const char* text);
  // Link-thread events of the connections.
  int32_t OnConnectionDown(const SignalChannelOptions& options, const std::shared_ptr<link::LinkConnection>& c,
                           int32_t code);
  bool ClaimDataSync(const std::shared_ptr<link::LinkConnection>& connection);
  void OnDataSyncBound(const std::shared_ptr<link::LinkConnection>& connection, bool bound);
  void OnDataSyncRefused(const std::string& pid, uint32_t code);
  void OnDataSyncRebound(const std::string& pid);
  // Adds the data-sync pid and bind answers of this client to a
  // connection's events.
  void AddDataSyncEvents(link::LinkConnection::Events& events);
  void OnData(const std::string& payload);
  void OnDataRead(uint64_t serial, uint64_t seq);
  // A new transport that reports what it drops or gives up.
  std::shared_ptr<LinkTransport> MakeTransport();
  // False when no connection could be made: nothing takes over from the
  // lost binding.
  bool RebuildDataSync(const SignalChannelOptions& options);
  // Where a binding lost with `lost` is rebuilt: towards another signal
  // channel that is up (a WebSocket one beside a dead QUIC path), else
  // along `options`, the lost connection's own.
  SignalChannelOptions RebuildTarget(const SignalChannelOptions& options,
                                     const std::shared_ptr<link::LinkConnection>& lost);
  // The connection carrying data sync was closed on purpose: the binding is
  // rebuilt towards another up signal channel, if there is one (true).
  bool MoveDataSync(const std::shared_ptr<link::LinkConnection>& closed);
  template <typename F>
  void Notify(F&& f) {
    std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
    if (listener_) f(*listener_);
  }
  // Switcher events of the switcher made as number `generation`; those of
  // an earlier switcher (cleaned up, a late call) are dropped.
  bool CurrentSwitcher(uint64_t generation);
  void OnSwitcherReady(uint64_t generation);
  void OnSwitcherError(uint64_t generation, int code);
  void OnSwitcherSessionCreate(uint64_t generation, const velaRtc_ds::SessionKey& key, const std::string& user_data);
  void OnSwitcherSessionClose(uint64_t generation, const velaRtc_ds::SessionKey& key, int reason);
  void ReportSwitcherError(int code);

  const LinkClientEnvironment env_;
  std::shared_ptr<mvx_common::WorkerThread> worker_;
  // The QUIC client made ahead on the link thread as the client starts:
  // whether that making is under way (the destructor waits for it).
  struct PreMake {
    std::mutex mutex;
    std::condition_variable done;
    bool running = false;
  };
  const std::shared_ptr<PreMake> premake_ = std::make_shared<PreMake>();

  std::recursive_mutex listener_mutex_;
  LinkClientListener* listener_ = nullptr;

  mutable std::mutex mutex_;
  LinkClientOptions options_;
  bool destroyed_ = false;
  std::shared_ptr<mvx_common::IClient> clients_[2];
  std::vector<std::weak_ptr<SignalChannelImpl>> channels_;
  std::string pid_;
  // What a data-sync bind names: pid_, and the epoch of its frames'
  // numbering, drawn afresh for each participant so that the server tells a
  // new binding of a pid from one rebuilt or moved. Taken up by InitDS once
  // the replaced participant's switcher is gone and the transport numbers
  // anew, so that no bind names the new epoch while frames of the old
  // numbering may still go out under it.
  link::DataSyncBinding ds_binding_;
  std::shared_ptr<LinkTransport> transport_;
  std::shared_ptr<velaRtc_ds::ClientSwitcher> switcher_;
  // The live channel of each session of switcher_: a second CreateDsChannel
  // of a key returns it instead of a second wrapper of the same session.
  // Guarded by ds_channels_mutex_, held across a creation so that two
  // callers of one key get one channel.
  std::mutex ds_channels_mutex_;
  std::map<velaRtc_ds::SessionKey, std::weak_ptr<DsChannel>> ds_channels_;
  // Counts the switchers made; switcher_ is number ds_generation_.
  uint64_t ds_generation_ = 0;
  bool ds_ready_ = false;
  std::weak_ptr<link::LinkConnection> ds_connection_;
  // The data-sync-only connection of a rebuilt binding.
  std::shared_ptr<link::LinkConnection> ds_rebuild_;
};

}  // namespace mvx

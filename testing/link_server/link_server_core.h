// The link protocol's server side of the loopback link server, independent
// of the transport: hello and bind answers, pings, rpc in both directions,
// close frames and the data-sync relay. A transport (WebSocket or QUIC)
// derives from it, reports its connections as peers on its own thread and
// carries the bytes. Built as C++17 as well (the WebSocket transport).
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "link_client/link_frame.h"
#include "testing/link_server/ds_service.h"
#include "testing/link_server/link_test_server.h"

namespace vela::testing {

// The bytes of Frame{data{priority, payload}} with their length prefix, as
// mvx::link::EncodeFrame writes them, made without copying the payload into
// a Frame first.
std::string DataFrameBytes(uint32_t priority, const std::string& payload);

class LinkServerCore : public LinkTestServer {
 public:
  LinkServerCore();
  ~LinkServerCore() override;
  void SetScript(const Script& script) override;
  void CloseAll(uint32_t code, const std::string& reason) override;
  void KillAll() override;
  void SendRawAll(const std::string& bytes) override;
  void RequestAll(uint64_t id, const std::string& method, const std::string& payload,
                  bool need_response) override;

  int open() const override { return open_.load(); }
  int accepted() const override { return accepted_.load(); }
  int signal_bound() const override;
  int ds_bound() const override;
  uint64_t pings() const override { return pings_.load(); }
  uint64_t data_repeats() const override { return data_repeats_.load(); }
  std::vector<Hello> hellos() const override { return Locked(hellos_); }
  std::vector<Rpc> requests() const override { return Locked(requests_); }
  std::vector<Rpc> answers() const override { return Locked(answers_); }
  std::vector<uint32_t> client_closes() const override { return Locked(closes_); }

  void SetDsScript(const DsScript& script) override;
  std::vector<DsRecord> ds_records() const override { return ds_->records(); }
  void ClearDsRecords() override { ds_->ClearRecords(); }
  uint32_t DsCreateSession(int type, const std::string& key, const std::string& custom_data,
                           const std::vector<std::string>& pids) override;
  bool DsCloseSession(int type, const std::string& key) override;
  bool DsServiceStatus(int type, const std::string& key, int status, const std::string& data) override;
  bool DsCreateGroup(int type, const std::string& key, const std::string& group) override;
  bool DsDestroyGroup(int type, const std::string& key, const std::string& group) override;
  bool DsSwitcherUpdate(int type, const std::string& key) override;
  bool DsSendRaw(const std::string& pid, const std::string& envelope, uint32_t priority) override;
  bool DsKill(const std::string& pid) override;
  std::vector<DsMember> ds_members(int type, const std::string& key) const override;
  uint32_t ds_endpoint(int type, const std::string& key) const override;
  uint64_t ds_node_id(const std::string& pid) const override;
  std::vector<std::string> ds_attached() const override;
  void DsRun(const std::function<void(DsService&)>& fn) override {
    RunOnThread([&] { fn(*ds_); });
  }

  // The identity a hello token gives: the Base64 JSON token's "tokenId",
  // "user" and "properties"."__nick"; any other token is the identity
  // itself.
  static DsService::Identity IdentityOfToken(const std::string& token);

 protected:
  // The transport's thread reports its connections: a new one, its bytes in
  // order, its end (once; unknown peers are ignored).
  void OnOpen(uint64_t peer);
  void OnBytes(uint64_t peer, const uint8_t* data, size_t size);
  void OnGone(uint64_t peer);

  // The conference mode ends: the conference is detached and the outlet
  // lent to it does nothing any more. A transport calls it first when it
  // stops, while its thread still runs.
  void StopConference();

  // Implemented by the transport, called on its thread. Send queues bytes
  // behind those sent before; Close ends the connection after what was
  // queued; Drop ends it at once. Close and Drop may report OnGone at once
  // or later.
  virtual void Send(uint64_t peer, const std::string& bytes) = 0;
  virtual void Close(uint64_t peer) = 0;
  virtual void Drop(uint64_t peer) = 0;
  // Runs fn on the transport's thread and returns once it ran.
  virtual void RunOnThread(const std::function<void()>& fn) const = 0;
  // Runs fn on the transport's thread after delay_ms; never once the
  // transport has stopped.
  virtual void PostDelayed(int delay_ms, std::function<void()> fn) = 0;
  // Runs fn on the transport's thread after what was posted before (from
  // any thread); never once the transport has stopped.
  virtual void Post(std::function<void()> fn) = 0;
  // Runs `readable` on the transport's thread whenever `fd` has input, until
  // UnwatchFd (on that thread); false where the transport's loop takes no
  // descriptors.
  virtual bool WatchFd(int /*fd*/, std::function<void()> /*readable*/) { return false; }
  virtual void UnwatchFd(int /*fd*/) {}

 private:
  struct Peer {
    mvx::link::FrameDecoder decoder;
    bool hello = false;
    bool signal = false;
    bool ds = false;
    bool client_closed = false;  // the client sent its Close frame
    // Dropped by the server: the transport ends it after the callback in
    // progress, and nothing it still carries is read.
    bool dropped = false;
    // Of the latest accepted data-sync bind: the numbering its data frames
    // are of.
    std::string ds_pid;
    uint64_t ds_epoch = 0;
    std::string hello_token;
    // The hello token's identity first, then those of the tokens its
    // "login" requests carried.
    std::vector<DsService::Identity> identities;
  };

  template <typename T>
  T Locked(const T& value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value;
  }
  // The link conference's way back: posts to the transport's thread until
  // StopConference.
  struct ConferenceGate {
    std::mutex mutex;
    LinkServerCore* core = nullptr;
  };
  LinkConference::Outlet MakeOutlet();
  // Drops the peer, if it is still here: what follows on its connection
  // (a ping behind the frame that ended it) is not read, let alone answered.
  void Kill(uint64_t peer);
  // The script's conference, attached (the one before detached) when it is
  // not the attached one yet.
  LinkConference& TakeConference(const std::shared_ptr<LinkConference>& conference);
  void ConferenceAnswer(uint64_t peer, uint64_t id, const std::string& method, const std::string& payload);
  void ConferencePush(uint64_t peer, const std::string& method, const std::string& payload, bool need_response);
  std::vector<uint64_t> PeerIds() const;
  void SendFrame(uint64_t peer, const vela::link::Frame& frame);
  // False when the peer is gone afterwards.
  bool OnFrame(uint64_t peer, const vela::link::Frame& frame);
  // A data-sync numbering: the pid and epoch of a bind, and for epoch 0
  // (numbered per connection) the connection.
  using Numbering = std::tuple<std::string, uint64_t, uint64_t>;
  Numbering NumberingOf(uint64_t id, const Peer& peer) const;
  // False for a numbered data frame at or below the highest read in its
  // numbering (a copy sent again), which is dropped.
  bool FreshData(uint64_t id, const Peer& peer, uint64_t seq);

  std::map<uint64_t, Peer> peers_;  // transport thread
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<uint64_t> pings_{0};
  std::atomic<uint64_t> data_repeats_{0};
  // The highest data frame number read per numbering; transport thread.
  std::map<Numbering, uint64_t> data_read_;
  mutable std::mutex mutex_;
  Script script_;
  size_t attach_count_ = 0;
  std::vector<Hello> hellos_;
  std::vector<Rpc> requests_;
  std::vector<Rpc> answers_;
  std::vector<uint32_t> closes_;
  std::unique_ptr<DsService> ds_;  // state on the transport thread
  std::shared_ptr<ConferenceGate> gate_ = std::make_shared<ConferenceGate>();
  std::shared_ptr<LinkConference> conference_;  // attached; transport thread
  uint64_t next_push_id_ = uint64_t{1} << 40;   // ids of the conference's pushes
};

}  // namespace vela::testing

// An in-process data-sync service for the remote-channel tests: the sessions
// of every FakeDataSyncService made over one FakeDataSyncHub with the same
// (kind, id) reach each other. Everything a session sends is recorded and
// delivered to the other joined members on the hub's RelayLine (delay,
// jitter, loss and duplicate knobs); join, leave and close confirmations go
// the same way to the session itself, delayed but never lost. Any thread.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sdk/base/rmcc/data_sync_session.h"
#include "testing/ds_fake/relay_line.h"

namespace vela::testing {

class FakeDataSyncSession;

class FakeDataSyncHub : public std::enable_shared_from_this<FakeDataSyncHub> {
 public:
  enum class Kind { kSend, kBroadcast, kResource };
  struct Sent {
    std::string from;
    Kind kind;
    std::string key;  // the receiver (kSend) or the resource (kResource)
    int32_t action = 0;
    std::string data;
  };

  explicit FakeDataSyncHub(RelayKnobs knobs = {}) : line_(knobs) {}

  // Answers of the sessions' operations (0 accepts).
  void set_join_confirm(int32_t result) { join_confirm_ = result; }
  void set_send_result(int32_t result) { send_result_ = result; }
  void set_create_sessions(bool create) { create_sessions_ = create; }

  std::vector<Sent> sent() const;
  void ClearSent();
  RelayLine& line() { return line_; }
  bool WaitIdle(int timeout_ms = 5000) { return line_.WaitIdle(timeout_ms); }

 private:
  friend class FakeDataSyncSession;
  friend class FakeDataSyncService;
  using Key = std::pair<int32_t, std::string>;

  void Record(Sent sent);
  // The other joined members of `key`.
  std::vector<std::weak_ptr<FakeDataSyncSession>> Others(const Key& key, const FakeDataSyncSession* self) const;
  void SetMember(const Key& key, const std::shared_ptr<FakeDataSyncSession>& session, bool joined);

  RelayLine line_;
  std::atomic<int32_t> join_confirm_{0};
  std::atomic<int32_t> send_result_{0};
  std::atomic<bool> create_sessions_{true};
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;                                                  // guarded by mutex_
  std::map<Key, std::vector<std::weak_ptr<FakeDataSyncSession>>> members_;  // guarded by mutex_
};

// One participant's data-sync proxy.
class FakeDataSyncService : public zuv::base::DataSyncService {
 public:
  FakeDataSyncService(std::shared_ptr<FakeDataSyncHub> hub, std::string participant_id)
      : hub_(std::move(hub)), participant_id_(std::move(participant_id)) {}

  std::shared_ptr<zuv::base::DataSyncSession> CreateSession(int32_t kind,
                                                            const std::string& id,
                                                            const std::string& text) override;
  // The sessions made so far, with their (kind, id, text).
  struct Created {
    int32_t kind;
    std::string id, text;
  };
  std::vector<Created> created() const;

 private:
  const std::shared_ptr<FakeDataSyncHub> hub_;
  const std::string participant_id_;
  mutable std::mutex mutex_;
  std::vector<Created> created_;  // guarded by mutex_
};

class FakeDataSyncSession : public zuv::base::DataSyncSession,
                            public std::enable_shared_from_this<FakeDataSyncSession> {
 public:
  FakeDataSyncSession(std::shared_ptr<FakeDataSyncHub> hub, std::string participant_id, int32_t kind, std::string id)
      : hub_(std::move(hub)), participant_id_(std::move(participant_id)), key_(kind, std::move(id)) {}

  void SetListener(zuv::base::DataSyncSessionListener* listener) override;
  int32_t Join() override;
  int32_t Leave() override;
  int32_t Close() override;
  int32_t Send(const std::string& receiver, std::string data) override;
  int32_t Broadcast(std::string data) override;
  int32_t SetResource(const std::string& resource_id, int32_t action, std::string data) override;

  const std::string& participant_id() const { return participant_id_; }
  // Calls the listener (on the hub's line), holding the listener lock.
  void Deliver(const std::function<void(zuv::base::DataSyncSessionListener*)>& call);

 private:
  void DeliverLater(std::function<void(zuv::base::DataSyncSessionListener*)> call);
  void ToOthers(std::function<void(zuv::base::DataSyncSessionListener*)> call);

  const std::shared_ptr<FakeDataSyncHub> hub_;
  const std::string participant_id_;
  const FakeDataSyncHub::Key key_;
  std::recursive_mutex listener_mutex_;
  zuv::base::DataSyncSessionListener* listener_ = nullptr;  // guarded by listener_mutex_
};

}  // namespace vela::testing

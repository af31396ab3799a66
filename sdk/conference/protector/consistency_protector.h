// ConferenceInfoConsistencyProtector: keeps the conference client's picture
// (ConferenceInfo) in step with the signalling server by version numbers.
// Every versioned participant and stream event passes through it with the
// callback that applies it; it applies events in order, skips stale ones,
// holds early ones for a while and, when the picture has fallen behind, asks
// the server for the current state and reconciles through the client's
// callbacks. It also sends the "sync-data" requests for the client.
//
// All work runs on the queue "zuv-sdk-consistency-protector"; the public
// operations only post (Stop excepted). Server requests block that queue
// until acknowledged, failed, timed out (3 s) or cancelled by Stop.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/streams/conference_info.h"
#include "sio_client/sio_message.h"

namespace zuv::conference {

class ConferenceInfoConsistencyProtector {
 public:
  using Callback = std::function<void()>;
  using Ids = std::vector<std::string>;

  virtual ~ConferenceInfoConsistencyProtector() = default;

  // The server announced participant version `participants_ver` and stream
  // version `streams_ver`; each kind whose picture is behind is reconciled.
  virtual void DoSync(int64_t participants_ver,
                      int64_t streams_ver,
                      const Ids& participant_ids,
                      const Ids& stream_ids) = 0;
  // "sync-data" request; "id" is sent only for type 4.
  virtual void DoSyncData(int32_t type,
                          int64_t ver,
                          const std::string& id,
                          bool force_full_sync,
                          bool support_paging_sync) = 0;
  // "sync-data-by-ids" request.
  virtual void DoSyncDataByIds(int32_t type,
                               const std::map<std::string, int64_t>& ids,
                               bool force_full_sync,
                               bool support_paging_sync) = 0;
  // `data` carries the event's version as integer "total_ver". The first
  // pair refreshes as soon as a gap shows; the second pair holds early
  // events for the hold time-out first. `on_skip` (may be empty) runs when a
  // stream event is dropped.
  virtual void ProtectForParticipantEvent(Callback callback,
                                          const std::string& task_name,
                                          sio::message::ptr data,
                                          const Ids& ids) = 0;
  virtual void ProtectForStreamEvent(Callback callback,
                                     const std::string& task_name,
                                     sio::message::ptr data,
                                     const Ids& ids,
                                     Callback on_skip) = 0;
  virtual void ProtectForParticipantEvent2(Callback callback,
                                           const std::string& task_name,
                                           sio::message::ptr data,
                                           const Ids& ids) = 0;
  virtual void ProtectForStreamEvent2(Callback callback,
                                      const std::string& task_name,
                                      sio::message::ptr data,
                                      const Ids& ids,
                                      Callback on_skip) = 0;
  // Any thread. The current and every later server request ends at once as
  // cancelled; local version checks and held events keep working.
  virtual void Stop() = 0;
};

class ConferenceInfoConsistencyProtectorImpl
    : public ConferenceInfoConsistencyProtector,
      public std::enable_shared_from_this<ConferenceInfoConsistencyProtectorImpl> {
 public:
  using MessageCallback = std::function<void(sio::message::ptr)>;
  using FailureCallback = std::function<void(std::unique_ptr<zuv::base::Exception>)>;
  // Sends one named request; later calls exactly one of the two callbacks,
  // on any thread.
  using SendMessageFunction = std::function<
      void(const std::string&, sio::message::ptr, MessageCallback, FailureCallback)>;
  using InfoFunction = std::function<void(sio::message::ptr)>;
  using IdFunction = std::function<void(const std::string&)>;
  using StreamUpdateFunction = std::function<void(const std::string&, sio::message::ptr)>;

  // On the SDK thread (fatal check otherwise). Always owned by a shared
  // pointer. An empty `config` reads the process-wide configuration.
  ConferenceInfoConsistencyProtectorImpl(std::shared_ptr<ConferenceInfo> info,
                                         SendMessageFunction send_message,
                                         InfoFunction on_participant_added,
                                         IdFunction on_participant_removed,
                                         InfoFunction on_stream_added,
                                         StreamUpdateFunction on_stream_updated,
                                         IdFunction on_stream_removed,
                                         InfoFunction on_sync_data,
                                         InfoFunction on_sync_data_by_ids,
                                         const std::shared_ptr<vela::media::MvxConfig>& config);
  ~ConferenceInfoConsistencyProtectorImpl() override;

  ConferenceInfoConsistencyProtectorImpl(const ConferenceInfoConsistencyProtectorImpl&) = delete;
  ConferenceInfoConsistencyProtectorImpl& operator=(const ConferenceInfoConsistencyProtectorImpl&) =
      delete;

  void DoSync(int64_t participants_ver,
              int64_t streams_ver,
              const Ids& participant_ids,
              const Ids& stream_ids) override;
  void DoSyncData(int32_t type,
                  int64_t ver,
                  const std::string& id,
                  bool force_full_sync,
                  bool support_paging_sync) override;
  void DoSyncDataByIds(int32_t type,
                       const std::map<std::string, int64_t>& ids,
                       bool force_full_sync,
                       bool support_paging_sync) override;
  void ProtectForParticipantEvent(Callback callback,
                                  const std::string& task_name,
                                  sio::message::ptr data,
                                  const Ids& ids) override;
  void ProtectForStreamEvent(Callback callback,
                             const std::string& task_name,
                             sio::message::ptr data,
                             const Ids& ids,
                             Callback on_skip) override;
  void ProtectForParticipantEvent2(Callback callback,
                                   const std::string& task_name,
                                   sio::message::ptr data,
                                   const Ids& ids) override;
  void ProtectForStreamEvent2(Callback callback,
                              const std::string& task_name,
                              sio::message::ptr data,
                              const Ids& ids,
                              Callback on_skip) override;
  void Stop() override;

  // How long the oldest held event may wait (maxProtectDelay, at least 100).
  int32_t protect_timeout_ms() const { return protect_timeout_ms_; }
  // Time limit of one acknowledged request (3000 ms unless changed).
  void set_ack_timeout_ms(int32_t ms) { ack_timeout_ms_.store(ms); }
  // Events currently held per kind (read on the protector's queue only).
  size_t held_participant_events() const;
  size_t held_stream_events() const;

  // One event waiting for the versions before it.
  struct HeldInfoEvent {
    Callback callback;
    std::string task_name;
    sio::message::ptr data;
    Ids ids;
    Callback on_skip;
  };

 private:
  enum class Kind { kParticipants, kStreams };
  struct KindState;
  struct Snapshot;
  struct Diff;

  // Every task: the weak self turned strong, nothing when gone.
  void PostTask(const char* function, std::function<void(ConferenceInfoConsistencyProtectorImpl&)> task);
  void PostDelayedTask(const char* function,
                       std::function<void(ConferenceInfoConsistencyProtectorImpl&)> task,
                       int delay_ms);

  // Blocks until the answer, a failure, the time-out or Stop; empty unless
  // acknowledged with an answer.
  sio::message::ptr SendMessageWithAck(const std::string& name, sio::message::ptr message);

  KindState& StateOf(Kind kind);
  std::atomic<int64_t>& VersionOf(Kind kind);
  bool OptRegularConf() const;
  bool UseKeyedContainer() const;
  Snapshot TakeSnapshot(Kind kind, bool keyed) const;

  bool stopped() const;
  // Every event task: retries an owed refresh first, then decides.
  void HandleEvent(Kind kind, HeldInfoEvent event, bool hold_first);
  void HandleEventRefreshFirst(Kind kind, HeldInfoEvent event);
  void HandleEventHoldFirst(Kind kind, HeldInfoEvent event);
  void Protect(Kind kind, HeldInfoEvent event, bool keyed);
  void ApplyVersioned(Kind kind, HeldInfoEvent event, int64_t v);
  void Drain(Kind kind);
  void CheckTimeout(Kind kind, int64_t t);
  void ArmCheck(Kind kind, int64_t t);
  void Apply(HeldInfoEvent& event);
  void Skip(Kind kind, HeldInfoEvent& event, int64_t v);
  void SetVersion(Kind kind, int64_t v, const char* label);
  // Keeps an event that a failed refresh could not settle, at most 64 per
  // kind (the oldest go first).
  void HoldAfterFailedRefresh(Kind kind, HeldInfoEvent event, int64_t v);
  // A refresh owed by an earlier failure, retried before the next event.
  void RetryOwedRefresh(Kind kind, const HeldInfoEvent& next);

  // `ids`: held locally (removals in protocol 2 come from them); the version
  // query also names `subject` and the entries the held events are about.
  bool RefreshConferenceInfo(Kind kind,
                             bool keyed,
                             const Ids& ids,
                             const char* version_label,
                             const std::string& subject = std::string());
  Diff CalculateInfoVersionDiff(const sio::message::ptr& entries,
                                const Snapshot& snapshot,
                                const Ids& ids) const;
  sio::message::ptr QueryInfo(const std::string& kind_name,
                              const char* purpose,
                              const Ids& ids,
                              int64_t latest,
                              int64_t* answer_total);
  void UpdateStreamInfo(const sio::message::ptr& info);

  void DoSyncTask(int64_t participants_ver, int64_t streams_ver, const Ids& pids, const Ids& sids);
  void DoSyncDataTask(int32_t type, int64_t ver, const std::string& id, bool force, bool paging);
  void DoSyncDataByIdsTask(int32_t type,
                           const std::map<std::string, int64_t>& ids,
                           bool force,
                           bool paging);

  std::shared_ptr<ConferenceInfo> info_;
  SendMessageFunction send_message_;
  InfoFunction on_participant_added_;
  IdFunction on_participant_removed_;
  InfoFunction on_stream_added_;
  StreamUpdateFunction on_stream_updated_;
  IdFunction on_stream_removed_;
  InfoFunction on_sync_data_;
  InfoFunction on_sync_data_by_ids_;
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::unique_ptr<KindState> participant_state_;
  std::unique_ptr<KindState> stream_state_;
  int32_t protect_timeout_ms_ = 200;
  std::atomic<int32_t> ack_timeout_ms_{3000};
  bool stopped_ = false;
  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<std::condition_variable> ack_waiter_;
};

}  // namespace zuv::conference

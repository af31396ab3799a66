// ParticipantsTracker: participants that the application server reported as
// gone, each given a time-out for the signalling server to confirm the
// departure with a participant-left event. A participant still present when
// its time-out expires is removed locally, without a participant-left
// notification. SDK thread only.
#pragma once

#include <stdint.h>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace zuv::conference {

class ParticipantsTracker : public std::enable_shared_from_this<ParticipantsTracker> {
 public:
  // What the tracker asks of its client; both answer harmlessly (false,
  // nothing) once the client is gone.
  struct Client {
    std::function<bool(const std::string& participant_id)> has_participant;
    std::function<void(const std::vector<std::string>& participant_ids)> cleanup_timed_out;
  };
  // Monotonic milliseconds.
  using Clock = std::function<int64_t()>;
  // Runs `task` once on the SDK thread after `delay_ms`.
  using Scheduler = std::function<void(const char* location, std::function<void()> task, int64_t delay_ms)>;

  static constexpr int64_t kMinFirstDelayMs = 10000;
  static constexpr int64_t kMaxFirstDelayMs = 600000;
  static constexpr int64_t kRecheckDelayMs = 10000;

  // Empty clock or scheduler: the media engine's clock, SdkThread::PostDelayed.
  static std::shared_ptr<ParticipantsTracker> Create(Client client,
                                                     uint32_t timeout_ms,
                                                     Clock clock = nullptr,
                                                     Scheduler scheduler = nullptr);

  // Tracks the listed participants that the client holds (a participant
  // tracked already keeps its first report time); arms the first check
  // when the tracker was empty.
  void OnParticipantsLeftFromAppServer(const std::vector<std::string>& participant_ids, int64_t report_time_ms);
  // Expires the entries whose time-out has passed, re-arms while entries
  // remain, and has the client clean the expired participants up.
  void OnTimeout();
  // The signalling server confirmed the departure.
  void Remove(const std::string& participant_id);

  uint32_t timeout_ms() const { return timeout_ms_; }
  size_t size() const { return entries_.size(); }
  bool Tracks(const std::string& participant_id) const { return index_.count(participant_id) != 0; }
  // Tracked ids, oldest report first.
  std::vector<std::string> TrackedIds() const;

 private:
  struct Entry {
    std::string participant_id;
    int64_t report_time_ms = 0;
  };
  ParticipantsTracker(Client client, uint32_t timeout_ms, Clock clock, Scheduler scheduler);
  void Arm(const char* location, int64_t delay_ms);

  Client client_;
  const uint32_t timeout_ms_;
  Clock clock_;
  Scheduler scheduler_;
  // List iterators stay valid when other entries are erased.
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace zuv::conference

// ConferenceInfo: the conference client's picture of the conference
// (participants, remote streams and the versions the picture has reached),
// shared between the client, which adds and removes entries under the
// containers' mutexes, and the consistency protector, which copies the
// containers under those mutexes and reads and advances the versions on its
// own queue.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zuv::conference {

class ParticipantImpl;

// What the picture's reconciliation reads of a remote stream: its id and the
// version it was created with. Both never change. Remote stream classes that
// the client keeps in the picture implement it.
class VersionedRemoteStream {
 public:
  virtual ~VersionedRemoteStream() = default;
  virtual std::string Id() const = 0;
  virtual int64_t CreationVersion() const = 0;
};

class ConferenceInfo {
 public:
  using ParticipantPtr = std::shared_ptr<ParticipantImpl>;
  using StreamPtr = std::shared_ptr<VersionedRemoteStream>;

  // Guarded by participants_mutex.
  std::vector<ParticipantPtr> participants;
  std::unordered_map<std::string, ParticipantPtr> participants_by_id;
  std::mutex participants_mutex;

  // Guarded by streams_mutex.
  std::vector<StreamPtr> streams;
  std::unordered_map<std::string, StreamPtr> streams_by_id;
  std::mutex streams_mutex;

  // Last applied versions. Advanced only by the protector's queue; readable
  // from any thread.
  std::atomic<int64_t> participant_version{0};
  std::atomic<int64_t> stream_version{0};

  // Set by the client at join.
  std::atomic<bool> conf_protocol_v2{false};
  std::atomic<bool> keyed_refresh{false};
  std::atomic<bool> precheck_total_version{false};
};

}  // namespace zuv::conference

// ConferenceRoomInfo: the conference-information store of the conference
// client, handed to the application when a join succeeds and shared with the
// consistency protector. On top of the participant and stream containers and
// the versions that the protector reconciles (ConferenceInfo) it carries the
// room identity, the local participant, the remaining time and the group
// list, and the store operations of the client.
//
// The index flags of the store: keyed_refresh ("lookup by index": finds go
// through the id maps) and precheck_total_version ("insert by index": inserts
// are deduplicated through the id maps); both are set at every join. The id
// maps are kept in step with the lists whatever the flags, so that the flags
// choose only the way of looking up, never what is found.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/base/streams/conference_info.h"
#include "sdk/conference/protector/participant.h"

namespace zuv::conference {

class ConferenceRoomInfo : public ConferenceInfo {
 public:
  explicit ConferenceRoomInfo(std::string room_id = {}, int64_t participants_ver = 0, int64_t streams_ver = 0);
  ConferenceRoomInfo(const ConferenceRoomInfo&) = delete;
  ConferenceRoomInfo& operator=(const ConferenceRoomInfo&) = delete;

  // ---- Room (written by the join on the SDK thread) ---------------------------
  std::string id;
  std::shared_ptr<ParticipantImpl> self_participant;
  int64_t time_left = -1;
  // Guarded by groups_mutex.
  std::mutex groups_mutex;
  std::vector<std::string> group_ids;
  int64_t group_list_ver = 0;

  bool lookup_by_index() const { return keyed_refresh.load(); }
  bool insert_by_index() const { return precheck_total_version.load(); }
  bool protocol_v2() const { return conf_protocol_v2.load(); }
  int64_t participants_ver() const { return participant_version.load(); }
  int64_t streams_ver() const { return stream_version.load(); }

  // ---- Participants (any thread; each under the participant mutex) -------------
  // The stored participant with that id, or empty.
  std::shared_ptr<ParticipantImpl> FindParticipant(const std::string& participant_id);
  // The stored participant with the argument's id: the argument when it was
  // added, the earlier one otherwise; empty for an empty argument.
  std::shared_ptr<ParticipantImpl> AddOrGetParticipant(std::shared_ptr<ParticipantImpl> participant);
  // Removes every stored participant with that id (and its index entry).
  void RemoveParticipant(const std::string& participant_id);
  std::vector<std::shared_ptr<ParticipantImpl>> Participants();
  size_t ParticipantCount();

  // ---- Remote streams (any thread; each under the stream mutex) ----------------
  StreamPtr FindRemoteStream(const std::string& stream_id);
  // Appends unless a stream with that id is stored; true when appended. An
  // empty pointer is ignored.
  bool AddRemoteStream(StreamPtr stream);
  // Removes every stored stream with that id (and its index entry).
  void RemoveStream(const std::string& stream_id);
  std::vector<StreamPtr> Streams();
  size_t StreamCount();
};

}  // namespace zuv::conference

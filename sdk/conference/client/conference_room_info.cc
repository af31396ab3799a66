/*
 * Keeps participants and streams in two parallel stores, each a list in arrival order plus a map
 * from id to the same objects, guarded by a mutex of its own. The public methods take the mutex
 * and hand the list, the map and the index flags to the shared templates, which do no locking
 * themselves. Additions and removals change list and map under one lock, so switching a flag later
 * still finds the same objects.
 */
#include "sdk/conference/client/conference_room_info.h"

#include <algorithm>
#include <utility>

namespace zuv::conference {
namespace {

// Add-or-get over one list and its id map, under the caller's lock.
template <class Ptr, class IdOf>
Ptr AddOrGet(std::vector<Ptr>& list,
             std::unordered_map<std::string, Ptr>& index,
             bool insert_by_index,
             bool lookup_by_index,
             Ptr item,
             IdOf id_of) {
  const std::string id = id_of(*item);
  if (insert_by_index || lookup_by_index) {
    // emplace leaves an existing entry alone, so the first arrival with an id wins. The map gets a
    // copy of the pointer before the list takes it by move; item is then empty, hence the return
    // through the map entry.
    auto [it, inserted] = index.emplace(id, item);
    if (inserted) list.push_back(std::move(item));
    return it->second;
  }
  auto found = std::find_if(list.begin(), list.end(), [&](const Ptr& p) { return id_of(*p) == id; });
  if (found != list.end()) return *found;
  // The map is filled even though both flags are off, so a later lookup by index finds this item
  // too.
  index.emplace(id, item);
  list.push_back(item);
  return item;
}

template <class Ptr, class IdOf>
Ptr Find(const std::vector<Ptr>& list,
         const std::unordered_map<std::string, Ptr>& index,
         bool lookup_by_index,
         const std::string& id,
         IdOf id_of) {
  if (lookup_by_index) {
    auto it = index.find(id);
    return it == index.end() ? nullptr : it->second;
  }
  for (const Ptr& p : list) {
    if (id_of(*p) == id) return p;
  }
  return nullptr;
}

// remove_if keeps the order of the remaining items; an id that is not stored leaves list and map
// unchanged.
template <class Ptr, class IdOf>
void Remove(std::vector<Ptr>& list, std::unordered_map<std::string, Ptr>& index, const std::string& id, IdOf id_of) {
  index.erase(id);
  list.erase(std::remove_if(list.begin(), list.end(), [&](const Ptr& p) { return id_of(*p) == id; }), list.end());
}

const auto kParticipantId = [](const ParticipantImpl& p) { return p.Id(); };
const auto kStreamId = [](const VersionedRemoteStream& s) { return s.Id(); };

}  // namespace

ConferenceRoomInfo::ConferenceRoomInfo(std::string room_id, int64_t participants_ver, int64_t streams_ver)
    : id(std::move(room_id)) {
  // The versions are members of the base class, so they cannot be set in the initializer list.
  participant_version.store(participants_ver);
  stream_version.store(streams_ver);
}

// The returned pointer shares ownership, so the participant stays alive for the caller even if it
// is removed right after the lock is released.
std::shared_ptr<ParticipantImpl> ConferenceRoomInfo::FindParticipant(const std::string& participant_id) {
  std::lock_guard<std::mutex> lock(participants_mutex);
  return Find(participants, participants_by_id, lookup_by_index(), participant_id, kParticipantId);
}

std::shared_ptr<ParticipantImpl> ConferenceRoomInfo::AddOrGetParticipant(
    std::shared_ptr<ParticipantImpl> participant) {
  // Must come before the add, which dereferences the pointer to read its id.
  if (!participant) return nullptr;
  std::lock_guard<std::mutex> lock(participants_mutex);
  return AddOrGet(participants, participants_by_id, insert_by_index(), lookup_by_index(), std::move(participant),
                  kParticipantId);
}

void ConferenceRoomInfo::RemoveParticipant(const std::string& participant_id) {
  std::lock_guard<std::mutex> lock(participants_mutex);
  Remove(participants, participants_by_id, participant_id, kParticipantId);
}

// Returns a copy of the list, so callers can iterate without the mutex; later additions and
// removals do not show in it.
std::vector<std::shared_ptr<ParticipantImpl>> ConferenceRoomInfo::Participants() {
  std::lock_guard<std::mutex> lock(participants_mutex);
  return participants;
}

size_t ConferenceRoomInfo::ParticipantCount() {
  std::lock_guard<std::mutex> lock(participants_mutex);
  return participants.size();
}

ConferenceInfo::StreamPtr ConferenceRoomInfo::FindRemoteStream(const std::string& stream_id) {
  std::lock_guard<std::mutex> lock(streams_mutex);
  return Find(streams, streams_by_id, lookup_by_index(), stream_id, kStreamId);
}

bool ConferenceRoomInfo::AddRemoteStream(StreamPtr stream) {
  if (!stream) return false;
  std::lock_guard<std::mutex> lock(streams_mutex);
  // The stream is copied in, not moved, because the comparison below still needs it. A different
  // object stored under the same id makes the result false.
  StreamPtr stored = AddOrGet(streams, streams_by_id, insert_by_index(), lookup_by_index(), stream, kStreamId);
  return stored == stream;
}

void ConferenceRoomInfo::RemoveStream(const std::string& stream_id) {
  std::lock_guard<std::mutex> lock(streams_mutex);
  Remove(streams, streams_by_id, stream_id, kStreamId);
}

std::vector<ConferenceInfo::StreamPtr> ConferenceRoomInfo::Streams() {
  std::lock_guard<std::mutex> lock(streams_mutex);
  return streams;
}

size_t ConferenceRoomInfo::StreamCount() {
  std::lock_guard<std::mutex> lock(streams_mutex);
  return streams.size();
}

}  // namespace zuv::conference

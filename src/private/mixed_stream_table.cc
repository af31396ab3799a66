/*
 * Turns the frames of a stream into change events for their source SSRC, and stores the records
 * that own such watchers. Storing, erasing and emptying move old records into storage the caller
 * holds, so the table's own entries are empty shells by the time they are overwritten or freed.
 */
#include "src/private/mixed_stream_table.h"

#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/frame_callback_sink.h"
#include "sdk/base/streams/stream.h"
#include "sdk/conference/protector/subscription.h"
#include "src/private/video_sink_proxy.h"

namespace vela::rtc::priv {

McuVideoSink::McuVideoSink(std::weak_ptr<zuv::base::RemoteStream> stream, OnChange on_change)
    : stream_(std::move(stream)),
      on_change_(std::move(on_change)),
      frame_sink_(std::make_unique<zuv::base::FrameCallbackSink>()) {
  // The speaker is the source the server names in the frames' packets.
  frame_sink_->SetSourceSsrcWanted(true);
  // The callback holds a bare this, so the frame sink must be gone before the other members are.
  frame_sink_->SetCallback([this](const zuv::base::VideoFrame& frame) { OnFrame(frame); });
}

McuVideoSink::~McuVideoSink() {
  // Removal precedes the reset so that the stream no longer holds the sink's pointer when it is
  // freed. The locked pointer keeps the stream alive during the call.
  if (auto stream = stream_.lock()) stream->RemoveVideoSink(frame_sink_.get());
  // The frame sink's destructor waits for a delivery in progress.
  frame_sink_.reset();
}

void McuVideoSink::OnFrame(const zuv::base::VideoFrame& frame) {
  // Source SSRCs 7, 7, 0, 7, 9 report 7 and then 9: the 0 leaves last_ssrc_ alone, so the 7 after
  // it is no change.
  if (!frame.has_source_ssrc || frame.source_ssrc == 0 || frame.source_ssrc == last_ssrc_) return;
  last_ssrc_ = frame.source_ssrc;
  if (on_change_) on_change_(frame.source_ssrc);
}

McuStreamRecord::McuStreamRecord() = default;
McuStreamRecord::~McuStreamRecord() = default;
McuStreamRecord::McuStreamRecord(McuStreamRecord&&) noexcept = default;
McuStreamRecord& McuStreamRecord::operator=(McuStreamRecord&&) noexcept = default;

MixedStreamTable::~MixedStreamTable() {
  // Records go after the lock, as everywhere else.
  std::vector<McuStreamRecord> records = TakeAll();
}

bool MixedStreamTable::Put(const std::string& id, McuStreamRecord&& record, McuStreamRecord* replaced) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = records_.find(id);
  // Looked up before the size check, so a known id is replaced even in a full table. The caller
  // should pass an empty *replaced, because whatever it held is destroyed by the assignment, under
  // the lock.
  if (it != records_.end()) {
    *replaced = std::move(it->second);
    it->second = std::move(record);
    return true;
  }
  if (records_.size() >= kMaxRecords) {
    VELA_LOG(WARNING) << "mixed stream table full (" << kMaxRecords << "), not recorded, stream_id:" << id;
    return false;
  }
  // The record is moved from only here or in the replacement above, which leaves it intact for the
  // caller after a refusal.
  records_.emplace(id, std::move(record));
  return true;
}

bool MixedStreamTable::Erase(const std::string& id, McuStreamRecord* erased) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end()) return false;
  *erased = std::move(it->second);
  records_.erase(it);
  return true;
}

std::vector<McuStreamRecord> MixedStreamTable::TakeAll() {
  std::map<std::string, McuStreamRecord> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap keeps the lock short: the records are moved into the vector after it is released.
    taken.swap(records_);
  }
  std::vector<McuStreamRecord> out;
  out.reserve(taken.size());
  for (auto& [id, record] : taken) out.push_back(std::move(record));
  return out;
}

size_t MixedStreamTable::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.size();
}

// Returns copies in map order, which other threads' changes may outdate at once.
std::vector<std::string> MixedStreamTable::ids() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& entry : records_) out.push_back(entry.first);
  return out;
}

}  // namespace vela::rtc::priv

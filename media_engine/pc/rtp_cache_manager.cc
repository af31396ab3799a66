/*
 * Maps stream ids to their SSRC lists and states behind two layers of locking. A call on the
 * transport's side copies the shared manager pointer under that side's own lock, gives the lock
 * up, and then changes the map under the manager's lock. Release alone holds both, its own first,
 * so code that takes them together must keep that order.
 */
#include "media_engine/pc/rtp_cache_manager.h"

#include <utility>

#include "media_engine/rtc_base/log.h"

namespace vela::media {

namespace {

// A space follows each SSRC, the last included: {11, 12} gives "[11 12 ]", which the tests compare
// exactly.
std::string SsrcText(const std::vector<uint32_t>& ssrcs) {
  std::string text = "[";
  for (uint32_t ssrc : ssrcs) text += std::to_string(ssrc) + " ";
  return text + "]";
}

}  // namespace

RtpCache::RtpCache(std::string stream_id, std::vector<uint32_t> ssrcs)
    : stream_id_(std::move(stream_id)), ssrcs_(std::move(ssrcs)) {}

void RtpCache::ChangeState(int32_t state) {
  VELA_LOG_T(INFO) << "[RtpCache::ChangeState] old: " << state_ << ", new: " << state;
  state_ = state;
}

int32_t RtpCacheManager::CreateOrUpdate(const std::string& stream_id, const std::vector<uint32_t>& ssrcs) {
  // Refused before the lock and the log, so a known stream keeps its SSRCs and state.
  if (stream_id.empty() || ssrcs.empty()) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = caches_.find(stream_id);
  if (it == caches_.end()) {
    VELA_LOG_T(INFO) << "[RtpCacheManager] Create stream_id: " << stream_id << ", ssrcs: " << SsrcText(ssrcs);
    it = caches_.insert_or_assign(stream_id, std::make_shared<RtpCache>(stream_id, ssrcs)).first;
  } else {
    VELA_LOG_T(INFO) << "[RtpCacheManager] Update stream_id: " << stream_id << ", ssrcs: " << SsrcText(ssrcs);
    it->second->set_ssrcs(ssrcs);
  }
  // Reached from both branches: updating a marked stream takes it from 2 back to 1.
  it->second->ChangeState(RtpCache::kSet);
  return 0;
}

int32_t RtpCacheManager::Mark(const std::string& stream_id) {
  // The release's line names a creation here too.
  VELA_LOG_T(INFO) << "[RtpCacheManager] Create stream_id: " << stream_id;
  std::lock_guard<std::mutex> lock(mutex_);
  // An unknown id is not added, and the result is 0 all the same.
  if (auto it = caches_.find(stream_id); it != caches_.end()) it->second->ChangeState(RtpCache::kMarked);
  return 0;
}

void RtpCacheManager::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  caches_.clear();
}

bool RtpCacheManager::Find(const std::string& stream_id, int32_t* state, std::vector<uint32_t>* ssrcs) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = caches_.find(stream_id);
  if (it == caches_.end()) return false;
  // Either output may be null; an unknown id leaves both untouched.
  if (state) *state = it->second->state();
  if (ssrcs) *ssrcs = it->second->ssrcs();
  return true;
}

size_t RtpCacheManager::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return caches_.size();
}

RtpCacheStreams::~RtpCacheStreams() { Release(); }

void RtpCacheStreams::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Emptied before the pointer is dropped, so a holder of a copy from manager() sees no streams
  // either.
  if (manager_) manager_->Clear();
  manager_.reset();
}

int32_t RtpCacheStreams::SetRtpCacheStream(const std::string& stream_id, const std::vector<uint32_t>& ssrcs) {
  std::shared_ptr<RtpCacheManager> manager;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Made before the arguments are checked, so a refused first call still leaves an empty
    // manager.
    if (!manager_) manager_ = std::make_shared<RtpCacheManager>();
    // The copy keeps the manager alive once the lock is given up.
    manager = manager_;
  }
  return manager->CreateOrUpdate(stream_id, ssrcs);
}

int32_t RtpCacheStreams::MarkRtpCacheStream(const std::string& stream_id) {
  std::shared_ptr<RtpCacheManager> manager = this->manager();
  return manager ? manager->Mark(stream_id) : -1;
}

std::shared_ptr<RtpCacheManager> RtpCacheStreams::manager() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return manager_;
}

}  // namespace vela::media

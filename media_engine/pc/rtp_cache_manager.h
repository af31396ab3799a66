// RtpCacheManager: per-stream bookkeeping, by stream id, of the SSRCs a
// stream sends and a cache state, for RTP that arrives while DTLS is set up.
// Only the bookkeeping exists: nothing stores packets in a stream's cache or
// acts on its state. RtpCacheStreams is a transport's side of it, making the
// manager on first use.
//
// Threads: any; the manager's map is under its lock.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc_base/buffer.h"

namespace vela::media {

class RtpCache {
 public:
  // 0 made, 1 created or updated, 2 marked.
  static constexpr int32_t kMade = 0;
  static constexpr int32_t kSet = 1;
  static constexpr int32_t kMarked = 2;

  RtpCache(std::string stream_id, std::vector<uint32_t> ssrcs);

  // Logs "[RtpCache::ChangeState] old: ..., new: ..." and stores `state`.
  void ChangeState(int32_t state);
  int32_t state() const { return state_; }
  const std::string& stream_id() const { return stream_id_; }
  const std::vector<uint32_t>& ssrcs() const { return ssrcs_; }
  void set_ssrcs(std::vector<uint32_t> ssrcs) { ssrcs_ = std::move(ssrcs); }

 private:
  std::vector<std::shared_ptr<rtc::Buffer>> packets_;  // nothing fills it
  const std::string stream_id_;
  std::vector<uint32_t> ssrcs_;
  int32_t state_ = kMade;
};

class RtpCacheManager {
 public:
  // -1 for an empty id or SSRC list; else the stream is made (logged
  // "Create") or its SSRCs replaced (logged "Update"), in state 1: 0.
  int32_t CreateOrUpdate(const std::string& stream_id, const std::vector<uint32_t>& ssrcs);
  // Logged; a known stream goes to state 2. 0.
  int32_t Mark(const std::string& stream_id);
  void Clear();

  // The stream's state and SSRCs; false for an unknown one.
  bool Find(const std::string& stream_id, int32_t* state, std::vector<uint32_t>* ssrcs) const;
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<RtpCache>> caches_;  // guarded by mutex_
};

class RtpCacheStreams {
 public:
  ~RtpCacheStreams();
  // Makes the manager when there is none, then CreateOrUpdate.
  int32_t SetRtpCacheStream(const std::string& stream_id, const std::vector<uint32_t>& ssrcs);
  // -1 without a manager; else Mark.
  int32_t MarkRtpCacheStream(const std::string& stream_id);
  // Null before the first SetRtpCacheStream.
  std::shared_ptr<RtpCacheManager> manager() const;
  // Clears the manager and lets it go (the destructor does too).
  void Release();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<RtpCacheManager> manager_;  // guarded by mutex_
};

}  // namespace vela::media

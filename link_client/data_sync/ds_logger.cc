/*
 * Filters log lines by a process-wide level and hands them to at most one installed callback. The
 * level is an atomic read without a lock, while the callback lives in a shared pointer guarded by
 * a mutex. dsLog does not test the level itself, so a caller that skips dsLogEnabled gets its line
 * through at any level.
 */
#include "link_client/data_sync/ds_logger.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace velaRtc_ds {

const std::string kTagSwitcher = "velaRtc_ds.ClientSwitcherImpl";
const std::string kTagSession = "velaRtc_ds.SessionImpl";
const std::string kTagNodeMap = "velaRtc_ds.NodeMap";
const std::string kTagGroup = "velaRtc_ds.MessageGroupImpl";
const std::string kTagNodeId = "velaRtc_hx.nodeid";

namespace {

std::atomic<int> g_level{4};

// The sink is swapped as a whole under the mutex and called outside it, so a
// replacement never destroys a callback that another thread is running.
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const DsLogCallback>& sinkSlot() {
  static std::shared_ptr<const DsLogCallback> slot;
  return slot;
}

}  // namespace

bool dsLogEnabled(int level) {
  return level >= 1 && level <= 5 && level <= g_level.load(std::memory_order_seq_cst);
}

void dsSetLogLevel(int level) { g_level.store(level, std::memory_order_seq_cst); }

int dsLogLevel() { return g_level.load(std::memory_order_seq_cst); }

void dsSetLogCallback(DsLogCallback callback) {
  std::shared_ptr<const DsLogCallback> fresh;
  if (callback) fresh = std::make_shared<const DsLogCallback>(std::move(callback));
  // Declared outside the locked block so that the previous callback, if this was its last
  // reference, is destroyed after the mutex is released.
  std::shared_ptr<const DsLogCallback> old;
  {
    std::lock_guard<std::mutex> lock(sinkMutex());
    old = std::move(sinkSlot());
    sinkSlot() = std::move(fresh);
  }
}

void dsLog(const std::string& tag, int level, const std::string& text) {
  std::shared_ptr<const DsLogCallback> sink;
  {
    std::lock_guard<std::mutex> lock(sinkMutex());
    sink = sinkSlot();
  }
  if (sink) (*sink)(tag.c_str(), level, text.c_str());
}

}  // namespace velaRtc_ds

/*
 * Keeps one process-wide link behind a mutex; callers get a shared_ptr copy, so a replaced link
 * lives until its last holder lets go.
 */
#include "src/session/log_manager_link.h"

#include <mutex>

namespace vela::rtc {
namespace {

std::mutex& LinkMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

std::shared_ptr<LogManagerLink>& Installed() {
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static auto* link = new std::shared_ptr<LogManagerLink>(std::make_shared<LogManagerLink>());
  return *link;
}

}  // namespace

void InstallLogManagerLink(std::shared_ptr<LogManagerLink> link) {
  std::lock_guard<std::mutex> lock(LinkMutex());
  Installed() = link ? std::move(link) : std::make_shared<LogManagerLink>();
}

std::shared_ptr<LogManagerLink> GetLogManagerLink() {
  std::lock_guard<std::mutex> lock(LinkMutex());
  return Installed();
}

}  // namespace vela::rtc

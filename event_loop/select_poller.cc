/*
 * Polls descriptors with select(2). Registrations sit in the dense list pfds_, items_ is indexed
 * by descriptor and records each one's position there, and three fd_sets mirror the event masks.
 * Registering, updating and unregistering must keep all three in step, since wait() passes the
 * sets to select and then walks the list to dispatch what fired.
 */
#include "event_loop/select_poller.h"

#include "event_loop/kev_log.h"

namespace kev {

SelectPoll::SelectPoll() : notifier_(std::make_unique<EventNotifier>()) {
  FD_ZERO(&readSet_);
  FD_ZERO(&writeSet_);
  FD_ZERO(&exceptSet_);
}

SelectPoll::~SelectPoll() {
  // Entries go before the notifier, because init() registers a callback that holds a raw pointer
  // to it.
  items_.clear();
  pfds_.clear();
  notifier_.reset();
}

bool SelectPoll::init() {
  if (notifier_->isOpen()) return true;
  if (!notifier_->open()) return false;
  Notifier* notifier = notifier_.get();
  registerFd(notifier->fd(), kIORead | kIOError, [notifier](unsigned int, void*, unsigned long) {
    notifier->clear();
  });
  return true;
}

// Replaces the descriptor's membership in all three sets rather than adding to it. FD_SET does no
// portable range check, so fd must lie in 0 to FD_SETSIZE - 1.
void SelectPoll::applyBits(int fd, uint32_t events) {
  if (events == 0) {
    FD_CLR(fd, &readSet_);
    FD_CLR(fd, &writeSet_);
    FD_CLR(fd, &exceptSet_);
    return;
  }
  if (events & kIORead) FD_SET(fd, &readSet_); else FD_CLR(fd, &readSet_);
  if (events & kIOWrite) FD_SET(fd, &writeSet_); else FD_CLR(fd, &writeSet_);
  if (events & kIOError) FD_SET(fd, &exceptSet_); else FD_CLR(fd, &exceptSet_);
  // Only ever raises the maximum; unregisterFd() lowers it.
  if (fd > maxFd_) maxFd_ = fd;
}

uint32_t SelectPoll::setBits(int fd) const {
  if (fd < 0 || fd >= FD_SETSIZE) return 0;
  uint32_t bits = 0;
  if (FD_ISSET(fd, &readSet_)) bits |= kIORead;
  if (FD_ISSET(fd, &writeSet_)) bits |= kIOWrite;
  if (FD_ISSET(fd, &exceptSet_)) bits |= kIOError;
  return bits;
}

std::vector<int> SelectPoll::descriptors() const {
  std::vector<int> fds;
  for (const auto& p : pfds_) fds.push_back(p.first);
  return fds;
}

int SelectPoll::registerFd(int fd, uint32_t events, IOCallback callback) {
  if (fd < 0) return kPollBadFd;
  KEV_LOG(kLogInfo) << "SelectPoll::registerFd, fd=" << fd;
  if (fd >= FD_SETSIZE) {
    KEV_LOG(kLogError) << "SelectPoll::registerFd, failed, fd=" << fd << ", limit=" << FD_SETSIZE;
    return kPollBadFd;
  }
  growTable(fd);
  Item& item = items_[static_cast<size_t>(fd)];
  // A descriptor already in the list is overwritten in place, so it never appears there twice.
  if (item.fd == -1 || item.index == -1) {
    pfds_.emplace_back(fd, events);
    item.index = static_cast<int>(pfds_.size()) - 1;
  } else {
    pfds_[static_cast<size_t>(item.index)].second = events;
  }
  item.fd = fd;
  item.events = events;
  setCallback(item, std::move(callback));
  applyBits(fd, events);
  return kPollOk;
}

int SelectPoll::unregisterFd(int fd) {
  const long last = static_cast<long>(items_.size()) - 1;
  KEV_LOG(kLogInfo) << "SelectPoll::unregisterFd, fd=" << fd << ", max_fd=" << last;
  if (fd < 0 || fd > last) {
    KEV_LOG(kLogWarn) << "SelectPoll::unregisterFd, failed, max_fd=" << last;
    return kPollBadFd;
  }
  if (fd < FD_SETSIZE) applyBits(fd, 0);
  // Read before freeEntry() gives up the entry.
  const int index = items_[static_cast<size_t>(fd)].index;
  freeEntry(fd);
  if (index < 0 || static_cast<size_t>(index) >= pfds_.size()) return kPollOk;
  const size_t lastIndex = pfds_.size() - 1;
  // Fills the gap with the last element to keep the list dense: removing index 1 of 4 moves the
  // element at 3 to 1, and its item must then record 1.
  if (static_cast<size_t>(index) != lastIndex) {
    pfds_[static_cast<size_t>(index)] = pfds_[lastIndex];
    const int moved = pfds_[static_cast<size_t>(index)].first;
    if (static_cast<size_t>(moved) < items_.size()) items_[static_cast<size_t>(moved)].index = index;
  }
  pfds_.pop_back();
  // A rescan is needed only when the highest descriptor leaves; an empty list gives 0.
  if (fd == maxFd_) {
    maxFd_ = 0;
    for (const auto& p : pfds_) maxFd_ = std::max(maxFd_, p.first);
  }
  return kPollOk;
}

int SelectPoll::updateFd(int fd, uint32_t events) {
  int rc = kPollOk;
  Item* entry = entryForUpdate("SelectPoll", fd, pfds_.size(), &rc);
  if (!entry) return rc;
  Item& item = *entry;
  auto& p = pfds_[static_cast<size_t>(item.index)];
  // A stale index would otherwise change another descriptor's events.
  if (p.first != fd) {
    KEV_LOG(kLogWarn) << "SelectPoll::updateFd, failed, fd=" << fd << ", pfds_fd=" << p.first;
    return kPollBadFd;
  }
  p.second = events;
  applyBits(fd, events);
  item.events = events;
  return kPollOk;
}

// 2500 ms becomes 2 s and 500000 us. 0xffffffff leaves tv unset, and wait() then blocks without
// limit.
bool SelectPoll::toTimeval(uint32_t timeoutMs, struct timeval* tv) {
  if (timeoutMs == 0xffffffffu) return false;
  tv->tv_sec = static_cast<time_t>(timeoutMs / 1000);
  tv->tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
  return true;
}

int SelectPoll::wait(uint32_t timeoutMs) {
  // select overwrites the sets it is given, so it works on copies.
  fd_set readCopy = readSet_;
  fd_set writeCopy = writeSet_;
  fd_set exceptCopy = exceptSet_;
  struct timeval tv;
  const bool limited = toTimeval(timeoutMs, &tv);
  int r = ::select(maxFd_ + 1, &readCopy, &writeCopy, &exceptCopy, limited ? &tv : nullptr);
  // Timeout and error both end here; after an error the copies hold nothing usable.
  if (r <= 0) return 0;
  // Callbacks may change pfds_ during dispatch, so the loop walks a snapshot.
  ready_.assign(pfds_.begin(), pfds_.end());
  DispatchScope scope(this);
  // r counts set bits, not descriptors: one both readable and writable uses up two. The walk stops
  // once all are found.
  for (size_t i = 0; i < ready_.size() && r > 0; ++i) {
    const int fd = ready_[i].first;
    uint32_t fired = 0;
    if (FD_ISSET(fd, &readCopy)) {
      fired |= kIORead;
      --r;
    }
    if (r > 0 && FD_ISSET(fd, &writeCopy)) {
      fired |= kIOWrite;
      --r;
    }
    if (r > 0 && FD_ISSET(fd, &exceptCopy)) {
      fired |= kIOError;
      --r;
    }
    if (fired) dispatch(fd, fired);
  }
  return 0;
}

}  // namespace kev

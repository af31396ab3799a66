/*
 * Watches descriptors with poll(2) using two linked structures: items_, indexed by descriptor, and
 * pfds_, the dense array given to the kernel. An item's index names its slot in pfds_, and
 * registering, updating and removing must keep the two in step. wait() polls, copies the results
 * and passes each ready descriptor to dispatch(). init() registers the notifier like any other
 * descriptor, so that wakeup() can end a wait.
 */
#include "event_loop/poll_poller.h"

#include <errno.h>

#include "event_loop/kev_log.h"

namespace kev {

VPoll::VPoll() : notifier_(std::make_unique<EventNotifier>()) {}

VPoll::~VPoll() {
  // The notifier's callback in items_ holds a raw pointer to it, so callbacks go first.
  items_.clear();
  pfds_.clear();
  notifier_.reset();
}

short VPoll::toPoll(uint32_t events) {
  short flags = 0;
  if (events & kIORead) flags |= POLLIN | POLLPRI;
  if (events & kIOWrite) flags |= POLLOUT | POLLWRBAND;
  // poll(2) reports these three whether requested or not.
  if (events & kIOError) flags |= POLLERR | POLLHUP | POLLNVAL;
  return flags;
}

uint32_t VPoll::fromPoll(short revents) {
  uint32_t events = 0;
  if (revents & (POLLIN | POLLPRI)) events |= kIORead;
  if (revents & (POLLOUT | POLLWRBAND)) events |= kIOWrite;
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) events |= kIOError;
  return events;
}

void VPoll::setRequest(struct pollfd& p, int fd, uint32_t events) {
  // The complement also works for descriptor 0, which becomes -1; a minus sign would leave it 0.
  p.fd = events != 0 ? fd : ~fd;
  p.events = toPoll(events);
  p.revents = 0;
}

std::vector<int> VPoll::descriptors() const {
  std::vector<int> fds;
  for (const struct pollfd& p : pfds_) fds.push_back(pfdFd(p));
  return fds;
}

int VPoll::requestedEvents(int fd) const {
  const Item* it = item(fd);
  // A descriptor registered for nothing returns 0, distinct from -1.
  if (it == nullptr || it->fd != fd || it->index < 0) return -1;
  return pfds_[static_cast<size_t>(it->index)].events;
}

bool VPoll::init() {
  if (notifier_->isOpen()) return true;
  if (!notifier_->open()) return false;
  Notifier* notifier = notifier_.get();
  registerFd(notifier->fd(), kIORead | kIOError, [notifier](unsigned int, void*, unsigned long) {
    notifier->clear();
  });
  return true;
}

int VPoll::registerFd(int fd, uint32_t events, IOCallback callback) {
  if (fd < 0) return kPollBadFd;
  growTable(fd);
  Item& item = items_[static_cast<size_t>(fd)];
  // Stays -1 when an existing slot is reused, and is logged that way.
  int newIndex = -1;
  if (item.fd == -1 || item.index == -1) {
    struct pollfd p;
    setRequest(p, fd, events);
    pfds_.push_back(p);
    newIndex = static_cast<int>(pfds_.size()) - 1;
    item.index = newIndex;
  } else {
    setRequest(pfds_[static_cast<size_t>(item.index)], fd, events);
  }
  item.fd = fd;
  item.events = events;
  setCallback(item, std::move(callback));
  KEV_LOG(kLogInfo) << "VPoll::registerFd, fd=" << fd << ", events=" << events
                    << ", index=" << newIndex;
  return kPollOk;
}

int VPoll::unregisterFd(int fd) {
  const long last = static_cast<long>(items_.size()) - 1;
  KEV_LOG(kLogInfo) << "VPoll::unregisterFd, fd=" << fd << ", max_fd=" << last;
  if (fd < 0 || fd > last) {
    KEV_LOG(kLogWarn) << "VPoll::unregisterFd, failed, max_fd=" << last;
    return kPollBadFd;
  }
  // Read before freeEntry, which resets the index.
  const int index = items_[static_cast<size_t>(fd)].index;
  freeEntry(fd);
  if (index < 0 || static_cast<size_t>(index) >= pfds_.size()) return kPollOk;
  const size_t lastIndex = pfds_.size() - 1;
  // The last slot fills the hole, so removal shifts nothing: {7, 9, 11} without 7 becomes {11, 9},
  // and the item of 11 must then point to slot 0.
  if (static_cast<size_t>(index) != lastIndex) {
    pfds_[static_cast<size_t>(index)] = pfds_[lastIndex];
    const int moved = pfdFd(pfds_[static_cast<size_t>(index)]);
    if (moved >= 0 && static_cast<size_t>(moved) < items_.size())
      items_[static_cast<size_t>(moved)].index = index;
  }
  pfds_.pop_back();
  return kPollOk;
}

int VPoll::updateFd(int fd, uint32_t events) {
  int rc = kPollOk;
  Item* entry = entryForUpdate("VPoll", fd, pfds_.size(), &rc);
  if (!entry) return rc;
  Item& item = *entry;
  struct pollfd& p = pfds_[static_cast<size_t>(item.index)];
  if (pfdFd(p) != fd) {
    KEV_LOG(kLogWarn) << "VPoll::updateFd, failed, fd=" << fd << ", pfds_fd=" << pfdFd(p);
    return kPollBadFd;
  }
  setRequest(p, fd, events);
  item.events = events;
  return kPollOk;
}

int VPoll::wait(uint32_t timeoutMs) {
  // The cast turns 4294967295 into -1, which makes poll wait without limit.
  const int n = ::poll(pfds_.data(), pfds_.size(), static_cast<int>(timeoutMs));
  if (n < 0) {
    const int err = errno;
    if (err == EINTR) {
      // An interrupted wait is not logged and leaves errno at 0, but still returns
      // kPollInconsistent.
      errno = 0;
    } else {
      KEV_LOG(kLogError) << "VPoll::wait, err=" << err;
    }
    return kPollInconsistent;
  }
  if (n == 0) return 0;
  // Callbacks may reorder pfds_, so the walk goes over a copy.
  ready_.assign(pfds_.begin(), pfds_.end());
  DispatchScope scope(this);
  // Counting the ready entries ends the walk once all n have been met.
  int seen = 0;
  for (size_t i = 0; i < ready_.size() && seen < n; ++i) {
    const struct pollfd& p = ready_[i];
    if (p.revents == 0) continue;
    ++seen;
    dispatch(pfdFd(p), fromPoll(p.revents));
  }
  return 0;
}

}  // namespace kev

/*
 * Keeps descriptors in a table indexed by fd and turns kernel readiness into callbacks; each
 * kernel event carries its fd back, which finds the table entry. A wait first delivers events left
 * over from an interrupted pass, then asks the kernel for new ones. Readiness is edge-triggered,
 * so a callback has to read or write until the call would block. init() must succeed before
 * descriptors are registered.
 */
#include "event_loop/epoll_poller.h"

#include <errno.h>
#include <unistd.h>

#include "event_loop/kev_log.h"

namespace kev {

EPoll::EPoll() : notifier_(std::make_unique<EventNotifier>()) {}

EPoll::~EPoll() {
  if (epfd_ != -1) {
    ::close(epfd_);
    epfd_ = -1;
  }
  notifier_.reset();
}

uint32_t EPoll::toEpoll(uint32_t events) {
  uint32_t flags = EPOLLET;
  if (events & kIORead) flags |= EPOLLIN;
  if (events & kIOWrite) flags |= EPOLLOUT;
  if (events & kIOError) flags |= EPOLLERR | EPOLLHUP;
  return flags;
}

uint32_t EPoll::fromEpoll(uint32_t flags) {
  uint32_t events = 0;
  if (flags & EPOLLIN) events |= kIORead;
  if (flags & EPOLLOUT) events |= kIOWrite;
  if (flags & (EPOLLERR | EPOLLHUP)) events |= kIOError;
  return events;
}

bool EPoll::init() {
  if (epfd_ != -1) return true;
  epfd_ = epoll_create(5000);
  if (epfd_ < 0) {
    epfd_ = -1;
    return false;
  }
  if (notifier_->isOpen()) return true;
  if (!notifier_->open()) {
    ::close(epfd_);
    epfd_ = -1;
    return false;
  }
  Notifier* notifier = notifier_.get();
  // The raw pointer is enough, because notifier_ is released only in the destructor. The callback
  // just clears the signal: the wakeup has done its work once epoll_wait returns.
  registerFd(notifier->fd(), kIORead | kIOError, [notifier](unsigned int, void*, unsigned long) {
    notifier->clear();
  });
  return true;
}

int EPoll::registerFd(int fd, uint32_t events, IOCallback callback) {
  if (fd < 0) return kPollBadFd;
  growTable(fd);
  Item& item = items_[static_cast<size_t>(fd)];
  // A second registration of the same fd takes MOD and replaces mask and callback, since ADD would
  // fail with EEXIST; -1 marks a free entry.
  const int op = item.fd != -1 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  item.fd = fd;
  item.events = events;
  setCallback(item, std::move(callback));
  struct epoll_event ev;
  ev.events = toEpoll(events);
  ev.data.u64 = static_cast<uint64_t>(fd);
  if (epoll_ctl(epfd_, op, fd, &ev) != 0) {
    const int err = errno;
    KEV_LOG(kLogError) << "EPoll::registerFd error, fd=" << fd << ", ev=" << ev.events
                       << ", errno=" << err;
    return kPollRefused;
  }
  KEV_LOG(kLogInfo) << "EPoll::registerFd, fd=" << fd << ", ev=" << ev.events;
  return kPollOk;
}

int EPoll::unregisterFd(int fd) {
  const long last = static_cast<long>(items_.size()) - 1;
  KEV_LOG(kLogInfo) << "EPoll::unregisterFd, fd=" << fd << ", max_fd=" << last;
  if (fd < 0 || fd > last) {
    KEV_LOG(kLogWarn) << "EPoll::unregisterFd, failed, max_fd=" << last;
    return kPollBadFd;
  }
  struct epoll_event ev = {};
  epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, &ev);
  freeEntry(fd);
  return kPollOk;
}

int EPoll::updateFd(int fd, uint32_t events) {
  if (fd < 0 || static_cast<size_t>(fd) >= items_.size()) return kPollRefused;
  Item& item = items_[static_cast<size_t>(fd)];
  if (item.fd == -1) return kPollRefused;
  struct epoll_event ev;
  ev.events = toEpoll(events);
  ev.data.u64 = static_cast<uint64_t>(fd);
  if (epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) != 0) {
    const int err = errno;
    KEV_LOG(kLogError) << "EPoll::updateFd error, fd=" << fd << ", errno=" << err;
    return kPollRefused;
  }
  // Stored only after the kernel has accepted the mask, so a refused change leaves the old one
  // recorded.
  item.events = events;
  return kPollOk;
}

void EPoll::dispatchEvents(const struct epoll_event* events, int count) {
  DispatchScope scope(this);
  int i = 0;
  try {
    for (; i < count; ++i) {
      dispatch(static_cast<int>(events[i].data.u64 & 0xffffffffu), fromEpoll(events[i].events));
    }
  } catch (...) {
    // With five events and a throw at i = 1, events 2 to 4 are kept and event 1 is not delivered
    // again.
    deferred_.insert(deferred_.begin(), events + i + 1, events + count);
    throw;
  }
}

int EPoll::wait(uint32_t timeoutMs) {
  if (!deferred_.empty()) {
    std::vector<struct epoll_event> pending;
    // Emptied before dispatching, so that a callback that throws again can put the remainder back
    // without duplicating events.
    pending.swap(deferred_);
    dispatchEvents(pending.data(), static_cast<int>(pending.size()));
    timeoutMs = 0;
  }
  struct epoll_event events[kMaxEvents];
  const int n = epoll_wait(epfd_, events, kMaxEvents, static_cast<int>(timeoutMs));
  if (n < 0) {
    const int err = errno;
    if (err != EINTR) KEV_LOG(kLogError) << "EPoll::wait, errno=" << err;
    KEV_LOG(kLogInfo) << "EPoll::wait, nfds=" << n << ", errno=" << err;
    return 0;
  }
  dispatchEvents(events, n);
  return 0;
}

}  // namespace kev

/*
 * Holds what the pollers share: a wakeup descriptor built on eventfd, the table of registrations
 * indexed by descriptor, and the factory that picks a poller. dispatch() calls a callback in place
 * from the table. A callback may replace or remove itself meanwhile, so setCallback() and
 * freeEntry() pass the old object to retire(), which keeps it while a dispatch is in progress.
 */
#include "event_loop/io_poll.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "event_loop/epoll_poller.h"
#include "event_loop/kev_log.h"
#include "event_loop/poll_poller.h"
#include "event_loop/select_poller.h"

namespace kev {

EventNotifier::~EventNotifier() {
  if (fd_ != -1) ::close(fd_);
}

bool EventNotifier::open() {
  if (fd_ != -1) {
    ::close(fd_);
    fd_ = -1;
  }
  // Non-blocking, so that clear() returns at once when nothing was notified.
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) fd_ = -1;
  return fd_ >= 0;
}

void EventNotifier::notify() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  while (::write(fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

int EventNotifier::clear() {
  uint64_t value = 0;
  // One read returns the sum and resets the counter to zero: after three notify() calls it yields
  // 3, and a single clear() is enough.
  while (::read(fd_, &value, sizeof(value)) < 0 && errno == EINTR) {
  }
  return 0;
}

IOPoll::~IOPoll() = default;

const IOPoll::Item* IOPoll::item(int fd) const {
  if (fd < 0 || static_cast<size_t>(fd) >= items_.size()) return nullptr;
  return &items_[static_cast<size_t>(fd)];
}

void IOPoll::growTable(int fd) {
  const size_t size = items_.size();
  if (static_cast<size_t>(fd) < size) return;
  // Grows by at least 1024 entries: an empty table gets 1024 for fd 5 but 3001 for fd 3000.
  // Resizing may move the items, so Item pointers don't survive it.
  items_.resize(std::max(size + 1024, static_cast<size_t>(fd) + 1));
}

void IOPoll::retire(std::unique_ptr<IOCallback> callback) {
  if (!callback) return;
  if (dispatchDepth_ > 0) {
    retired_.push_back(std::move(callback));
  }
  // Otherwise it dies here.
}

void IOPoll::setCallback(Item& item, IOCallback callback) {
  std::unique_ptr<IOCallback> old = std::move(item.callback);
  item.callback = std::make_unique<IOCallback>(std::move(callback));
  retire(std::move(old));
}

IOPoll::Item* IOPoll::entryForUpdate(const char* poller, int fd, size_t slots, int* rc) {
  const long last = static_cast<long>(items_.size()) - 1;
  if (items_.empty() || fd > last || fd < 0) {
    KEV_LOG(kLogWarn) << poller << "::updateFd, failed, fd=" << fd << ", max_fd=" << last;
    *rc = kPollBadFd;
    return nullptr;
  }
  Item& item = items_[static_cast<size_t>(fd)];
  // A freed entry holds fd -1 and therefore never matches.
  if (item.fd != fd) {
    KEV_LOG(kLogWarn) << poller << "::updateFd, failed, fd=" << fd << ", item_fd=" << item.fd;
    *rc = kPollBadFd;
    return nullptr;
  }
  if (item.index < 0 || static_cast<size_t>(item.index) >= slots) {
    KEV_LOG(kLogWarn) << poller << "::updateFd, failed, index=" << item.index;
    *rc = kPollInconsistent;
    return nullptr;
  }
  return &item;
}

void IOPoll::freeEntry(int fd) {
  const size_t n = static_cast<size_t>(fd);
  // Moved out first, since pop_back() would otherwise destroy a callback that may be running.
  std::unique_ptr<IOCallback> old = std::move(items_[n].callback);
  if (n + 1 == items_.size()) {
    items_.pop_back();
  } else {
    Item& item = items_[n];
    item.fd = -1;
    item.index = -1;
    item.events = 0;
  }
  retire(std::move(old));
}

void IOPoll::dispatch(int fd, uint32_t reported) {
  if (fd < 0 || static_cast<size_t>(fd) >= items_.size()) return;
  Item& item = items_[static_cast<size_t>(fd)];
  uint32_t fired = reported & item.events;
  // An error nobody subscribed to is reported as read, or else as write: with read and write
  // registered, an error alone fires just kIORead.
  if ((reported & kIOError) && !(item.events & kIOError)) {
    if (item.events & kIORead) {
      fired |= kIORead;
    } else if (item.events & kIOWrite) {
      fired |= kIOWrite;
    }
  }
  if (fired == 0 || !item.callback || !*item.callback) return;
  // The callback object stays where it is for the whole pass: table growth
  // moves only the pointer and removals retire it (DispatchScope).
  IOCallback* callback = item.callback.get();
  (*callback)(fired, nullptr, 0);
}

std::unique_ptr<IOPoll> createPoller(int type) {
  switch (type) {
    case kPollTypePoll:
      return std::make_unique<VPoll>();
    case kPollTypeSelect:
      return std::make_unique<SelectPoll>();
    default:
      return std::make_unique<EPoll>();
  }
}

}  // namespace kev

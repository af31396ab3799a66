// Edge-triggered epoll poller (type 2), the default.
#pragma once

#include <sys/epoll.h>

#include <memory>
#include <vector>

#include "event_loop/io_poll.h"

namespace kev {

class EPoll : public IOPoll {
 public:
  static constexpr int kMaxEvents = 500;

  EPoll();
  ~EPoll() override;
  EPoll(const EPoll&) = delete;
  EPoll& operator=(const EPoll&) = delete;

  bool init() override;
  int registerFd(int fd, uint32_t events, IOCallback callback) override;
  int unregisterFd(int fd) override;
  int updateFd(int fd, uint32_t events) override;
  int wait(uint32_t timeoutMs) override;
  void wakeup() override { notifier_->notify(); }
  int type() const override { return kPollTypeEpoll; }
  int isLevelTriggered() const override { return 0; }

  static uint32_t toEpoll(uint32_t events);
  static uint32_t fromEpoll(uint32_t flags);

 private:
  void dispatchEvents(const struct epoll_event* events, int count);

  int epfd_ = -1;
  std::unique_ptr<Notifier> notifier_;
  // Events of a pass that a throwing callback cut short; edges are not
  // reported twice, so the next wait delivers them first.
  std::vector<struct epoll_event> deferred_;
};

}  // namespace kev

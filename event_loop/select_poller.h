// Level-triggered select(2) poller (type 4); descriptors below FD_SETSIZE only.
#pragma once

#include <sys/select.h>

#include <memory>
#include <utility>
#include <vector>

#include "event_loop/io_poll.h"

namespace kev {

class SelectPoll : public IOPoll {
 public:
  SelectPoll();
  ~SelectPoll() override;
  SelectPoll(const SelectPoll&) = delete;
  SelectPoll& operator=(const SelectPoll&) = delete;

  bool init() override;
  // Descriptors of FD_SETSIZE (1024) and up are refused with -8.
  int registerFd(int fd, uint32_t events, IOCallback callback) override;
  int unregisterFd(int fd) override;
  int updateFd(int fd, uint32_t events) override;
  int wait(uint32_t timeoutMs) override;
  void wakeup() override { notifier_->notify(); }
  int type() const override { return kPollTypeSelect; }
  int isLevelTriggered() const override { return 1; }

  int highestFd() const { return maxFd_; }
  // Membership of fd in the read, write and exception sets as event bits.
  uint32_t setBits(int fd) const;
  std::vector<int> descriptors() const;
  // The time limit handed to select(2) for a timeout; false for none.
  static bool toTimeval(uint32_t timeoutMs, struct timeval* tv);

 private:
  void applyBits(int fd, uint32_t events);

  std::unique_ptr<Notifier> notifier_;
  std::vector<std::pair<int, uint32_t>> pfds_;
  fd_set readSet_;
  fd_set writeSet_;
  fd_set exceptSet_;
  int maxFd_ = 0;
  std::vector<std::pair<int, uint32_t>> ready_;
};

}  // namespace kev

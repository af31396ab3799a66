// Level-triggered poll(2) poller (type 1).
#pragma once

#include <poll.h>

#include <memory>
#include <vector>

#include "event_loop/io_poll.h"

namespace kev {

class VPoll : public IOPoll {
 public:
  VPoll();
  ~VPoll() override;
  VPoll(const VPoll&) = delete;
  VPoll& operator=(const VPoll&) = delete;

  bool init() override;
  int registerFd(int fd, uint32_t events, IOCallback callback) override;
  int unregisterFd(int fd) override;
  int updateFd(int fd, uint32_t events) override;
  int wait(uint32_t timeoutMs) override;
  void wakeup() override { notifier_->notify(); }
  int type() const override { return kPollTypePoll; }
  int isLevelTriggered() const override { return 1; }

  static short toPoll(uint32_t events);
  static uint32_t fromPoll(short revents);
  // Descriptors in the order handed to poll(2).
  std::vector<int> descriptors() const;
  // Requested poll events of fd, or -1 when it is not registered.
  int requestedEvents(int fd) const;

 private:
  // A descriptor watched for nothing is stored negated (~fd) so that poll(2)
  // skips it instead of reporting its errors over and over.
  static int pfdFd(const struct pollfd& p) { return p.fd >= 0 ? p.fd : ~p.fd; }
  static void setRequest(struct pollfd& p, int fd, uint32_t events);

  std::unique_ptr<Notifier> notifier_;
  std::vector<struct pollfd> pfds_;
  std::vector<struct pollfd> ready_;  // reused copy of pfds_ for the dispatch walk
};

}  // namespace kev

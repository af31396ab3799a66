// Poller interface of kev: a descriptor-indexed registration table, the
// wake-up notifier, and the factory that maps poller type numbers to pollers.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <vector>

namespace kev {

// Event bits, used both for interest and for what fired.
enum IOEvent : uint32_t { kIORead = 1, kIOWrite = 2, kIOError = 4 };

// Called with (fired bits, null, 0) on the loop thread.
using IOCallback = std::function<void(unsigned int, void*, unsigned long)>;

// Poller type numbers.
enum : int { kPollTypePoll = 1, kPollTypeEpoll = 2, kPollTypeSelect = 4 };

// Result codes of the poller operations.
enum : int { kPollOk = 0, kPollRefused = -1, kPollInconsistent = -7, kPollBadFd = -8 };

// Wake-up source of a poller.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual bool open() = 0;
  virtual bool isOpen() const = 0;
  virtual void notify() = 0;
  virtual int fd() const = 0;
  virtual int clear() = 0;
};

// An eventfd (close-on-exec, non-blocking); notifies coalesce in its counter.
class EventNotifier : public Notifier {
 public:
  EventNotifier() = default;
  ~EventNotifier() override;
  EventNotifier(const EventNotifier&) = delete;
  EventNotifier& operator=(const EventNotifier&) = delete;

  bool open() override;
  bool isOpen() const override { return fd_ >= 0; }
  void notify() override;
  int fd() const override { return fd_; }
  int clear() override;

 private:
  int fd_ = -1;
};

class IOPoll {
 public:
  // Entry n of the table describes descriptor n. The callback sits behind a
  // pointer of its own so that it neither moves when the table grows nor dies
  // while it runs (see retire()).
  struct Item {
    int fd = -1;
    int index = -1;
    uint32_t events = 0;
    std::unique_ptr<IOCallback> callback;
  };

  virtual ~IOPoll();

  virtual bool init() = 0;
  virtual int registerFd(int fd, uint32_t events, IOCallback callback) = 0;
  virtual int unregisterFd(int fd) = 0;
  virtual int updateFd(int fd, uint32_t events) = 0;
  // Waits at most timeoutMs (4294967295: no limit) and calls the callbacks
  // of the ready descriptors.
  virtual int wait(uint32_t timeoutMs) = 0;
  virtual void wakeup() = 0;
  virtual int type() const = 0;
  virtual int isLevelTriggered() const = 0;

  size_t tableSize() const { return items_.size(); }
  // The entry of fd, or null when fd lies outside the table.
  const Item* item(int fd) const;

 protected:
  IOPoll() = default;

  // Grows the table to max(size + 1024, fd + 1) when fd is not below its size.
  void growTable(int fd);
  // Stores a new callback in the entry, retiring the previous one.
  void setCallback(Item& item, IOCallback callback);
  // Frees entry fd in place, or drops it when it is the table's last entry.
  void freeEntry(int fd);
  // The entry registered for fd whose slot index lies below `slots`, for an
  // update; otherwise null, the code in *rc and a "<poller>::updateFd, failed"
  // warning.
  Item* entryForUpdate(const char* poller, int fd, size_t slots, int* rc);
  // Calls the callback of fd when its registered bits meet the reported
  // ones. An error or hang-up that the descriptor did not ask for is
  // reported as readable (or writable) so that the callback sees it.
  void dispatch(int fd, uint32_t reported);

  // Marks a dispatch pass; callbacks removed or replaced during it are kept
  // alive until it ends.
  class DispatchScope {
   public:
    explicit DispatchScope(IOPoll* poll) : poll_(poll) { ++poll_->dispatchDepth_; }
    ~DispatchScope() {
      if (--poll_->dispatchDepth_ == 0) poll_->retired_.clear();
    }
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;

   private:
    IOPoll* poll_;
  };

  std::vector<Item> items_;

 private:
  void retire(std::unique_ptr<IOCallback> callback);

  int dispatchDepth_ = 0;
  std::vector<std::unique_ptr<IOCallback>> retired_;
};

// Poller for a type number: 1 poll, 4 select, any other value epoll.
std::unique_ptr<IOPoll> createPoller(int type);

}  // namespace kev

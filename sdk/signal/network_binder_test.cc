/*
 * Checks the address map of NetworkBinder through its public methods, its fixed binding result,
 * and how NetworkMonitor forwards calls with and without a platform monitor attached.
 */
#include "sdk/signal/network_binder.h"

#include <gtest/gtest.h>

namespace zuv::signal {
namespace {

rtc::IPAddress Ip(const char* text) {
  rtc::IPAddress ip;
  // A non-fatal check: bad text fails the test, but the helper still returns an address.
  EXPECT_TRUE(rtc::IPFromString(text, &ip));
  return ip;
}

NetInterfaceInfo Interface(int64_t handle, std::vector<rtc::IPAddress> ips) {
  NetInterfaceInfo info;
  info.handle = handle;
  info.name = "if" + std::to_string(handle);
  info.ips = std::move(ips);
  return info;
}

TEST(NetworkBinderTest, KeepsFirstHandleAndRemovesLowestAddressPerCall) {
  NetworkBinder binder;
  // The higher address comes first on purpose, so the removal below shows address order and not
  // insertion order.
  binder.AddNetInterface(Interface(1, {Ip("10.0.0.2"), Ip("10.0.0.1")}));
  binder.AddNetInterface(Interface(2, {Ip("10.0.0.1"), Ip("192.168.1.5")}));
  EXPECT_EQ(binder.size(), 3u);
  EXPECT_EQ(binder.HandleOf(Ip("10.0.0.1")), 1);  // the old handle stays
  EXPECT_EQ(binder.HandleOf(Ip("192.168.1.5")), 2);

  binder.RemoveNetInterface(1);  // only 10.0.0.1 goes
  EXPECT_EQ(binder.HandleOf(Ip("10.0.0.1")), -1);
  EXPECT_EQ(binder.HandleOf(Ip("10.0.0.2")), 1);
  binder.RemoveNetInterface(1);
  EXPECT_EQ(binder.HandleOf(Ip("10.0.0.2")), -1);
  binder.RemoveNetInterface(7);  // unknown: nothing
  EXPECT_EQ(binder.size(), 1u);
}

TEST(NetworkBinderTest, NeverBinds) {
  NetworkBinder binder;
  binder.AddNetInterface(Interface(3, {Ip("127.0.0.1")}));
  EXPECT_EQ(binder.BindSocketToNetwork(5, Ip("127.0.0.1")), rtc::NetworkBindingResult::NOT_IMPLEMENTED);
  EXPECT_EQ(binder.BindSocketToNetwork(-1, Ip("8.8.8.8")), rtc::NetworkBindingResult::NOT_IMPLEMENTED);
}

// Start adds 1 and Stop adds 10, so the total shows how often each ran: 11 means once each, while
// two starts would give 2.
class CountingMonitor : public PlatformNetworkMonitor {
 public:
  explicit CountingMonitor(int* counter) : counter_(counter) {}
  void Start() override { *counter_ += 1; }
  void Stop() override { *counter_ += 10; }

 private:
  int* counter_;
};

TEST(NetworkMonitorTest, StartAndStopReachOnlyAnAttachedMonitor) {
  // A null config works because the constructor does not read it.
  NetworkMonitor monitor(nullptr);
  EXPECT_EQ(monitor.GetPlatformMonitor(), nullptr);
  monitor.StartPlatformMonitor();  // ignored
  monitor.StopPlatformMonitor();
  int counter = 0;
  monitor.SetPlatformMonitor(std::make_unique<CountingMonitor>(&counter));
  monitor.StartPlatformMonitor();
  monitor.StopPlatformMonitor();
  EXPECT_EQ(counter, 11);
}

}  // namespace
}  // namespace zuv::signal

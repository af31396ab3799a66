/*
 * Checks the Linux device monitor at three levels. Detection and Init run against a fake sysfs
 * folder and an injected interface list, so the results do not depend on the host. A forked child
 * with its own network namespace then exercises the default options, getifaddrs and the real
 * sysfs, and hands its result back as an exit code. The link reader is tested on temporary
 * symlinks. Tests that care about timing hold the task thread busy, release it, then drain it
 * before they compare the recorded calls.
 */
#include "src/linux/engine_device_monitor_linux.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "src/dispatcher/engine_internal_type_define.h"
#include "testing/common/wait_until.h"

namespace vela::rtc {
namespace {

using vela::testing::WaitUntil;

// Records the observer calls in order.
class Recorder : public DeviceMonitorObserver {
 public:
  void OnHardwareInfoReady(const DeviceHardwareInfo& info) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("hardware");
    info_ = info;
  }
  // Folds both arguments into one text, so a test can compare order, type and origin at once: type
  // 2 from the first detection is recorded as "network 2 init".
  void OnNetworkTypeChanged(int network_type, bool is_init) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("network " + std::to_string(network_type) + (is_init ? " init" : " change"));
  }
  // Returns a copy taken under the lock, because tests poll it while the monitor's thread may
  // still be appending.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  DeviceHardwareInfo info() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return info_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  DeviceHardwareInfo info_;
};

// Holds `thread` busy from construction until Release (or destruction), so
// tasks posted meanwhile stay queued.
class ThreadBlock {
 public:
  explicit ThreadBlock(ThreadWrapper& thread) {
    std::promise<void> blocked;
    // The shared future is captured by value, so the waiting task keeps its own hold on the state
    // and does not reach into this object.
    thread.PostClosure(RTC_FROM_HERE, [&blocked, released = released_] {
      blocked.set_value();
      released.wait();
    });
    // Waits until the task is actually running; otherwise a test could go on while the thread was
    // still free.
    blocked.get_future().wait();
  }
  ~ThreadBlock() { Release(); }
  void Release() {
    // Setting a promise twice throws, and the destructor calls Release again after an explicit
    // call, hence the flag.
    if (!done_) release_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> release_;
  // Initialised from release_, so it must stay declared after it.
  std::shared_future<void> released_ = release_.get_future().share();
  bool done_ = false;
};

// Posts a marker and waits for it, counting on the thread to run tasks in posting order: once the
// marker has run, so has what was queued before it. A timeout is recorded as a fatal failure but
// returns from this helper only, not from the calling test.
void Drain(ThreadWrapper& thread) {
  std::promise<void> done;
  thread.PostClosure(RTC_FROM_HERE, [&done] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// Asks uname directly, so the expected release and node name fit whatever machine runs the test.
// The two empty texts at the end are the application and package names, which Linux collection
// leaves unset.
DeviceHardwareInfo ExpectedInfo() {
  struct utsname names;
  EXPECT_EQ(uname(&names), 0);
  return {"Linux", names.release, "linux", "unknown", names.nodename, "", ""};
}

// A folder laid out like /sys/class/net, removed at the end.
class FakeSysfs {
 public:
  // mkdtemp writes the final name over the X's, so the pattern has to be a writable array and not
  // a string literal.
  FakeSysfs() {
    char pattern[] = "/tmp/vela-sysfs-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  ~FakeSysfs() { std::filesystem::remove_all(root_); }

  // Files of one interface; a null text leaves the file out.
  void Add(const std::string& name, const char* carrier, const char* operstate, const char* type,
           const char* uevent) {
    std::filesystem::create_directories(root_ + "/" + name);
    Write(name, "carrier", carrier);
    Write(name, "operstate", operstate);
    Write(name, "type", type);
    Write(name, "uevent", uevent);
  }
  const std::string& root() const { return root_; }

 private:
  void Write(const std::string& name, const char* file, const char* text) {
    if (!text) return;
    // The text goes in exactly as given. Cases with and without a trailing newline both occur, and
    // the monitor must read "1\n" and "1" alike.
    std::ofstream(root_ + "/" + name + "/" + file) << text;
  }
  std::string root_;
};

DeviceMonitorLinuxOptions OptionsFor(const std::string& root, std::vector<std::string> names, bool listed = true) {
  DeviceMonitorLinuxOptions options;
  options.sysfs_net_root = root;
  // Captures copies, because the monitor keeps the function longer than this call lasts. The names
  // are filled in even when listed is false, so a failing case also shows that they are ignored.
  options.list_up_interfaces = [names, listed](std::vector<std::string>* out) {
    *out = names;
    return listed;
  };
  return options;
}

TEST(DeviceMonitorLinuxTest, InitReportsTheSystemThenTheNetworkTypeOnce) {
  auto thread = std::make_shared<ThreadWrapper>("device-monitor-linux-test");
  FakeSysfs sysfs;
  sysfs.Add("eth0", "1\n", "up\n", "1\n", "INTERFACE=eth0\nIFINDEX=2\n");
  Recorder recorder;
  DeviceMonitorLinux monitor(OptionsFor(sysfs.root(), {"eth0"}));
  EXPECT_FALSE(monitor.IsBackground());
  {
    // Until the collection task runs, only the system name is known.
    ThreadBlock block(*thread);
    // With the thread held, Init can only store the system name and queue the collection. The
    // version is therefore still empty and the network type still unknown when they are read
    // below.
    monitor.Init(thread, &recorder);
    DeviceHardwareInfo early = monitor.GetHardwareInfo();
    EXPECT_EQ(early.os_name, "Linux");
    EXPECT_EQ(early.os_version, "");
    EXPECT_EQ(monitor.GetNetworkType(), kNetworkTypeUnknown);
    block.Release();
  }
  ASSERT_TRUE(WaitUntil([&] { return recorder.calls().size() >= 2; }));
  // The wait ends at two calls. Draining afterwards gives a third one that is already queued the
  // chance to appear and break the exact comparison.
  Drain(*thread);
  EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"hardware", "network 2 init"}));
  EXPECT_EQ(recorder.info(), ExpectedInfo());
  EXPECT_EQ(monitor.GetHardwareInfo(), ExpectedInfo());
  EXPECT_EQ(monitor.GetNetworkType(), kNetworkTypeEthernet);
  EXPECT_FALSE(monitor.IsBackground());
  monitor.Uninit();
}

TEST(DeviceMonitorLinuxTest, WithoutThreadInitCollectsOnTheCallersThread) {
  FakeSysfs sysfs;
  sysfs.Add("wlan0", "1", "up", "1", "DEVTYPE=wlan");
  Recorder recorder;
  DeviceMonitorLinux monitor(OptionsFor(sysfs.root(), {"wlan0"}));
  // With no thread the collection has finished when Init returns, so the stored values can be
  // checked without waiting.
  monitor.Init(nullptr, &recorder);
  EXPECT_EQ(monitor.GetHardwareInfo(), ExpectedInfo());
  EXPECT_EQ(monitor.GetNetworkType(), kNetworkTypeWifi);
  EXPECT_TRUE(recorder.calls().empty());  // observer calls never run on the caller's thread
  monitor.Uninit();
}

TEST(DeviceMonitorLinuxTest, DeletionWithTheCollectionQueuedRunsNothing) {
  auto thread = std::make_shared<ThreadWrapper>("device-monitor-linux-test");
  Recorder recorder;
  for (bool uninit_first : {true, false}) {
    SCOPED_TRACE(uninit_first ? "uninit, then delete" : "delete only");
    ThreadBlock block(*thread);
    auto monitor = std::make_unique<DeviceMonitorLinux>();
    monitor->Init(thread, &recorder);
    // The second pass leaves Uninit out, so there the destructor alone has to invalidate the
    // queued collection.
    if (uninit_first) monitor->Uninit();
    monitor.reset();  // the collection task is still queued
    block.Release();
    // The marker queues behind the collection task, so by the time Drain returns that task has had
    // its turn and would have left its calls in the recorder.
    Drain(*thread);
    EXPECT_TRUE(recorder.calls().empty());
  }
}

TEST(DeviceMonitorLinuxTest, NetworkTypeDetection) {
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kInfo);
  FakeSysfs sysfs;
  sysfs.Add("lo", "1", "unknown", "772", "INTERFACE=lo");
  sysfs.Add("eth0", "1\n", "up\n", "1\n", "INTERFACE=eth0\nIFINDEX=2\n");
  sysfs.Add("wlan0", "1\n", "up\n", "1\n", "DEVTYPE=wlan\nINTERFACE=wlan0\n");
  // The first line is "INTERFACE=wlan_late", which names no wlan device type, so the type line "1"
  // decides and the answer is Ethernet.
  sysfs.Add("wlan_late", "1", "up", "1", "INTERFACE=wlan_late\nDEVTYPE=wlan\n");  // only the first line counts
  sysfs.Add("eth_nocarrier", "0\n", "up\n", "1\n", "INTERFACE=eth_nocarrier\n");
  sysfs.Add("eth_down", "1", "down", "1", "INTERFACE=eth_down");
  sysfs.Add("eth_dormant", "1", "up dormant", "1", "INTERFACE=eth_dormant");
  sysfs.Add("tun0", "1", "up", "65534", "DEVTYPE=tun");
  sysfs.Add("no_carrier_file", nullptr, "up", "1", "INTERFACE=no_carrier_file");
  sysfs.Add("empty_carrier", "", "up", "1", "INTERFACE=empty_carrier");
  sysfs.Add("no_type_files", "1", "up", nullptr, nullptr);
  // A folder where the carrier file should be reads as an empty line.
  sysfs.Add("carrier_is_folder", nullptr, "up", "1", "INTERFACE=carrier_is_folder");
  std::filesystem::create_directories(sysfs.root() + "/carrier_is_folder/carrier");

  // Each row gives the interfaces in the order they are examined. The rows for a name leaving the
  // root and for a failed listing both point at the eth0 folder, which would qualify as Ethernet;
  // the unknown result therefore comes from the slash check and from the false return, not from
  // missing files.
  struct Case {
    const char* name;
    std::vector<std::string> interfaces;
    bool listed;
    int type;
    const char* log;  // a line that must be logged, or null
  } cases[] = {
      {"loopback only", {"lo"}, true, kNetworkTypeUnknown, nullptr},
      {"wired", {"lo", "eth0"}, true, kNetworkTypeEthernet, "Active connection type: Ethernet"},
      {"wireless", {"wlan0"}, true, kNetworkTypeWifi, "Active connection type: WiFi"},
      {"first qualifying interface decides", {"wlan0", "eth0"}, true, kNetworkTypeWifi, nullptr},
      {"DEVTYPE on a later uevent line", {"wlan_late"}, true, kNetworkTypeEthernet, nullptr},
      {"carrier 0 skipped", {"eth_nocarrier"}, true, kNetworkTypeUnknown, nullptr},
      {"carrier 0 skipped, next examined", {"eth_nocarrier", "wlan0"}, true, kNetworkTypeWifi, nullptr},
      {"operstate down", {"eth_down"}, true, kNetworkTypeUnknown, nullptr},
      {"operstate not exactly up", {"eth_dormant"}, true, kNetworkTypeUnknown, nullptr},
      {"unknown type logged and skipped", {"tun0", "eth0"}, true, kNetworkTypeEthernet,
       "Active connection of unknown type: 65534, interface: tun0"},
      {"unknown type alone", {"tun0"}, true, kNetworkTypeUnknown, nullptr},
      {"missing carrier file", {"no_carrier_file"}, true, kNetworkTypeUnknown, nullptr},
      {"empty carrier", {"empty_carrier"}, true, kNetworkTypeUnknown, nullptr},
      {"unreadable carrier", {"carrier_is_folder"}, true, kNetworkTypeUnknown, nullptr},
      {"missing type and uevent files", {"no_type_files"}, true, kNetworkTypeUnknown,
       "Active connection of unknown type: , interface: no_type_files"},
      {"interface without folder", {"veth9"}, true, kNetworkTypeUnknown, nullptr},
      {"name leaving the root", {"../" + std::filesystem::path(sysfs.root()).filename().string() + "/eth0"}, true,
       kNetworkTypeUnknown, nullptr},
      {"no interfaces", {}, true, kNetworkTypeUnknown, nullptr},
      {"listing fails", {"eth0"}, false, kNetworkTypeUnknown, "getifaddrs failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, a line logged by an earlier row could satisfy this row's check.
    sink.Reset();
    DeviceMonitorLinux monitor(OptionsFor(sysfs.root(), c.interfaces, c.listed));
    // Detection is called directly, without Init, so the table needs no thread and no observer.
    EXPECT_EQ(monitor.DetectNetworkType(), c.type);
    if (c.log) {
      EXPECT_TRUE(sink.Contains(c.log));
    }
  }

  // Init detects through the same options.
  auto thread = std::make_shared<ThreadWrapper>("device-monitor-linux-test");
  Recorder recorder;
  // tun0 is up but of unknown type, so it is logged and passed over; wlan0 then gives type 3,
  // expected below as "network 3 init".
  DeviceMonitorLinux monitor(OptionsFor(sysfs.root(), {"tun0", "wlan0"}));
  monitor.Init(thread, &recorder);
  ASSERT_TRUE(WaitUntil([&] { return recorder.calls().size() >= 2; }));
  EXPECT_EQ(recorder.calls().back(), "network 3 init");
  monitor.Uninit();
}

// Runs a DeviceMonitorLinux with its default options in a child process
// inside a new network namespace (with its own sysfs view), after `setup`
// commands; the child's exit code is the network type it detected.
struct NamespaceRun {
  // False when the environment could not be prepared; reason then says why, and the caller skips
  // instead of failing.
  bool available = false;
  std::string reason;
  int type = -1;
};

// Exit codes for the child, kept clear of the network types 0, 2 and 3 that share the same
// channel. The first three lead to a skip. kNoReport has no case in the switch, so it arrives as
// type 93 and fails the comparison.
constexpr int kNoNamespace = 90;
constexpr int kNoSysfs = 91;
constexpr int kSetupFailed = 92;
constexpr int kNoReport = 93;

bool WriteText(const char* path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  // The stream buffers its text, so a refusal by the kernel shows up only once the flush has
  // written it.
  return static_cast<bool>(file.flush());
}

NamespaceRun RunInNetworkNamespace(const std::vector<std::string>& setup) {
  NamespaceRun run;
  // Writes out pending stdio text before the fork, so the child does not inherit a copy it could
  // print again.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    run.reason = "fork failed";
    return run;
  }
  if (pid == 0) {
    // Both ids are read before unshare: in a new user namespace without a mapping they would read
    // as the overflow id.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (uid == 0) {
      if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) _exit(kNoNamespace);
    } else {
      // An ordinary user needs a user namespace as well, since that is what grants the rights to
      // create the other two.
      if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) _exit(kNoNamespace);
      // The kernel accepts an unprivileged gid_map only after setgroups has been denied. The
      // result is not checked here; a refusal shows up at the gid_map write.
      WriteText("/proc/self/setgroups", "deny");
      // Maps a single id: for user 1000 the line is "0 1000 1", so the child counts as root inside
      // the namespace and can mount and configure links.
      if (!WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        _exit(kNoNamespace);
    }
    // /sys/class/net shows the namespace of whoever mounted sysfs: mount a
    // fresh one, private to this child.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
      _exit(kNoSysfs);
    for (const std::string& command : setup) {
      if (system((command + " >/dev/null 2>&1").c_str()) != 0) _exit(kSetupFailed);
    }
    // A veth pair's carrier comes up a moment after its link.
    for (int i = 0; i < 200; ++i) {
      // Polls for up to 200 times 10 ms, about two seconds. In the loopback case vela_m0 does not
      // exist, the file fails to open and the loop ends at once. Running out of time is no error
      // here; detection simply goes ahead.
      std::ifstream state("/sys/class/net/vela_m0/operstate");
      std::string line;
      if (!state || (std::getline(state, line) && line == "up")) break;
      usleep(10000);
    }
    int type = -1;
    {
      // Created after the fork, because a child inherits only the thread that called fork. The
      // inner scope destroys the monitor and this thread before the process exits.
      auto thread = std::make_shared<ThreadWrapper>("device-monitor-netns");
      std::promise<int> reported;
      struct Observer : DeviceMonitorObserver {
        std::promise<int>* reported;
        // A promise takes one value, so this observer counts on a single network report per run.
        void OnNetworkTypeChanged(int network_type, bool) override { reported->set_value(network_type); }
      } observer;
      observer.reported = &reported;
      DeviceMonitorLinux monitor;
      monitor.Init(thread, &observer);
      std::future<int> future = reported.get_future();
      if (future.wait_for(std::chrono::seconds(10)) == std::future_status::ready) type = future.get();
      monitor.Uninit();
    }
    // _exit leaves without running the exit handlers and static destructors inherited from the
    // test binary. A detected Ethernet link ends the child with code 2.
    _exit(type < 0 ? kNoReport : type);
  }
  int status = 0;
  // Waits again when a signal interrupts the call, so the status is not read before the child has
  // ended.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal is given 128 plus the signal number, for example 139 for signal 11.
  // The default branch takes that as a type, so a crash fails the test instead of skipping it.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  switch (code) {
    case kNoNamespace:
      run.reason = "network namespaces are not available here";
      break;
    case kNoSysfs:
      run.reason = "cannot mount sysfs in the new namespace";
      break;
    case kSetupFailed:
      run.reason = "cannot set up the namespace's links (ip, veth)";
      break;
    default:
      run.available = true;
      run.type = code;
  }
  return run;
}

TEST(DeviceMonitorLinuxNamespaceTest, LoopbackOnlyThenAVethPair) {
  if (system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "the ip program is not installed";
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    int type;
  } cases[] = {
      // Loopback's operstate reads "unknown", never "up".
      {"loopback only", {"ip link set lo up"}, kNetworkTypeUnknown},
      {"veth pair up",
       {"ip link set lo up", "ip link add vela_m0 type veth peer name vela_m1", "ip link set vela_m0 up",
        "ip link set vela_m1 up"},
       kNetworkTypeEthernet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NamespaceRun run = RunInNetworkNamespace(c.setup);
    // Skipping returns from the whole test, so the remaining cases are not tried either.
    if (!run.available) GTEST_SKIP() << run.reason;
    EXPECT_EQ(run.type, c.type);
  }
}

TEST(ExecutablePathTest, ReadsTheLinkTarget) {
  EXPECT_EQ(GetExecutablePath(), std::filesystem::read_symlink("/proc/self/exe").string());

  char pattern[] = "/tmp/vela-exe-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  // The longest target a link can hold comes back whole, with nothing after it.
  const std::string longest(kExecutablePathMaxBytes, 'x');
  // The targets need not exist: symlink stores the text as it is, and ReadLinkTarget reads it
  // without following it.
  ASSERT_EQ(symlink(longest.c_str(), (dir + "/longest").c_str()), 0);
  ASSERT_EQ(symlink("/opt/app/bin/tool", (dir + "/short").c_str()), 0);
  EXPECT_EQ(ReadLinkTarget(dir + "/longest"), longest);
  EXPECT_EQ(ReadLinkTarget(dir + "/short"), "/opt/app/bin/tool");
  // Not a link, or not there: "./".
  EXPECT_EQ(ReadLinkTarget(dir), "./");
  // readlink fails both for a folder and for a missing path, and the two failures give the same
  // fallback.
  EXPECT_EQ(ReadLinkTarget(dir + "/missing"), "./");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vela::rtc

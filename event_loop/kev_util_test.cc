/*
 * Checks the kev utility functions one test at a time: bit scans, elapsed time, time text, URL
 * parsing, lists and trimming, socket addresses, socket options, thread names, module paths and
 * random bytes. Most tests feed fixed inputs and compare results directly. The module path test is
 * different: it takes the expected path from /proc/self and then starts this same binary again
 * through RunChild from several directories. An environment variable tells the second process to
 * print its paths and stop, and the parent compares the marked lines it wrote to a file.
 */
#include "event_loop/kev_util.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

extern char** environ;

namespace kev {
namespace {

TEST(KevUtilTest, LowestBitScans) {
  // A bit of -1 stands for "no bit set". Rows above 32 bits put -1 in bit32, which is not
  // compared. With bits 63 and 33 set the answer is 33, the lower one.
  const struct {
    uint64_t value;
    int bit32;
    int bit64;
  } cases[] = {{0, -1, -1}, {1, 0, 0}, {2, 1, 1}, {0x80000000u, 31, 31}, {0x00f0, 4, 4},
               {1ull << 40, -1, 40}, {(1ull << 63) | (1ull << 33), -1, 33}, {0xfffffffffffffff0ull, -1, 4}};
  for (const auto& c : cases) {
    // The cast would cut a wider value: 1 << 40 would arrive as 0 and test something other than
    // the row says.
    if (c.value <= 0xffffffffu) {
      EXPECT_EQ(lowestBit32(static_cast<uint32_t>(c.value)), c.bit32) << c.value;
    }
    EXPECT_EQ(lowestBit64(c.value), c.bit64) << c.value;
  }
  for (int i = 0; i < 32; ++i) EXPECT_EQ(lowestBit32(1u << i), i);
}

TEST(KevUtilTest, ElapsedMsMovesAFutureMarkToNow) {
  uint64_t mark = 1000;
  EXPECT_EQ(elapsedMs(1250, mark), 250u);
  EXPECT_EQ(mark, 1000u);
  // The mark is passed by reference and may be rewritten. Here it lies 5 ms after now, so the
  // result is 0 instead of a wrapped unsigned difference, and the mark drops to 2000. The call at
  // 2003 then counts 3 from there.
  mark = 2005;
  EXPECT_EQ(elapsedMs(2000, mark), 0u);
  EXPECT_EQ(mark, 2000u);
  EXPECT_EQ(elapsedMs(2003, mark), 3u);
  const uint64_t a = nowMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Only a lower bound is checked, with 1 ms of slack, because a sleep may last far longer than
  // asked on a busy machine.
  EXPECT_GE(nowMs() - a, 4u);
}

TEST(KevUtilTest, FormatTime) {
  // 2024-05-06T07:08:09.123Z
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714979289123LL));
  EXPECT_EQ(formatTime(t, true), "2024-05-06T07:08:09.123Z");
  const std::string local = formatTime(t, false);
  // Day, hour and minute stay open because they depend on the time zone of the machine: 07:08 UTC
  // is still 5 May in zones far enough west. Seconds and milliseconds do not move with an offset
  // given in hours and minutes.
  EXPECT_TRUE(std::regex_match(local, std::regex(R"(2024-05-0\dT\d\d:\d\d:09\.123[+-]\d{4})"))) << local;
  EXPECT_TRUE(std::regex_match(nowString(true), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

TEST(KevUtilTest, ParseUrl) {
  // A colon counts as a port separator only before the first slash, so "a/b:9" gives host "a" and
  // port 0. Brackets are stripped from an IPv6 host, and a missing closing bracket makes the parse
  // fail. A URL without scheme or port yields "" and 0.
  const struct {
    const char* url;
    int result;
    const char* scheme;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"quic://[::1]:4433/path", 0, "quic", "::1", 4433},
      {"host:80", 0, "", "host", 80},
      {"a/b:9", 0, "", "a", 0},
      {"https://example.org/x:1", 0, "https", "example.org", 0},
      {"ws://[fe80::1]/p", 0, "ws", "fe80::1", 0},
      {"tcp://[::1:99", -1, "tcp", "", 0},
      {"plain", 0, "", "plain", 0},
  };
  for (const auto& c : cases) {
    // The scheme and port start with wrong values, so a row expecting "" or 0 passes only if
    // parseUrl really writes them.
    char scheme[16] = "junk";
    char host[64] = "";
    uint16_t port = 12345;
    EXPECT_EQ(parseUrl(c.url, scheme, sizeof(scheme), host, sizeof(host), &port), c.result) << c.url;
    // After a failure the outputs are not compared, so the last three columns of such a row have
    // no effect.
    if (c.result != 0) continue;
    EXPECT_STREQ(scheme, c.scheme) << c.url;
    EXPECT_STREQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
  }
  // Four bytes hold three characters and the terminator. The host is cut to "lon" and the call
  // still reports success. A null scheme or port pointer means that part is not wanted, whereas a
  // null URL or host buffer is an error.
  char host[4];
  EXPECT_EQ(parseUrl("longhostname:1", nullptr, 0, host, sizeof(host), nullptr), 0);
  EXPECT_STREQ(host, "lon");
  EXPECT_EQ(parseUrl(nullptr, nullptr, 0, host, sizeof(host), nullptr), -1);
  EXPECT_EQ(parseUrl("x", nullptr, 0, nullptr, 0, nullptr), -1);
}

TEST(KevUtilTest, ListsAndStrings) {
  std::string list = "a; B ;c";
  EXPECT_TRUE(listContains(list, "C", ';'));
  EXPECT_FALSE(listContains(list, "d", ';'));
  // A successful removal rewrites the whole list: the remaining items are trimmed and joined with
  // ", " even though the input was split at ';'. That is why the next call splits at ','. Without
  // a match the text stays as it was.
  EXPECT_TRUE(listRemove(list, "b", ';'));
  EXPECT_EQ(list, "a, c");
  EXPECT_FALSE(listRemove(list, "zz", ','));
  EXPECT_EQ(list, "a, c");

  EXPECT_TRUE(equalsIgnoreCase("HeLLo", "hello"));
  EXPECT_TRUE(equalsIgnoreCase(std::string("abc"), std::string("ABC")));
  EXPECT_FALSE(equalsIgnoreCase(std::string("abc"), std::string("ABCD")));
  EXPECT_TRUE(equalsIgnoreCase("abc", std::string("ABC")));
  EXPECT_TRUE(equalsIgnoreCase(std::string("abc"), "ABC"));
  // The count limits the comparison: the first three characters agree, while a count of 4 also
  // compares 'd' with 'x'.
  EXPECT_TRUE(equalsIgnoreCase("abcdef", "ABCxyz", 3));
  EXPECT_FALSE(equalsIgnoreCase(std::string("abcdef"), std::string("ABCxyz"), 4));

  EXPECT_STREQ(skipChar("   x ", ' '), "x ");
  EXPECT_STREQ(skipChar("    ", ' '), "");
  char buf[] = "value///";
  EXPECT_STREQ(trimRight(buf, '/'), "value");
  std::string s = "--x--";
  // trimLeft changes s itself, so trimRight starts from "x--" and ends with "x".
  EXPECT_EQ(trimLeft(s, '-'), "x--");
  EXPECT_EQ(trimRight(s, '-'), "x");
  std::string only = "----";
  EXPECT_EQ(trimLeft(only, '-'), "");
  // Filled again because the trim above emptied it.
  only = "----";
  EXPECT_EQ(trimRight(only, '-'), "");
}

TEST(KevUtilTest, AddressesOnLoopback) {
  sockaddr_storage ss{};
  addrinfo hints{};
  // AI_NUMERICHOST keeps the resolver from looking up names, so the test needs no name server.
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_NUMERICHOST;
  ASSERT_EQ(resolveAddress("127.0.0.1", 4433, &hints, reinterpret_cast<sockaddr*>(&ss), sizeof(ss)), 0);
  ASSERT_EQ(ss.ss_family, AF_INET);
  EXPECT_EQ(sockaddrLength(reinterpret_cast<sockaddr*>(&ss)), 16);
  std::string text;
  uint16_t port = 0;
  EXPECT_EQ(sockaddrToString(reinterpret_cast<sockaddr*>(&ss), text, &port), 0);
  EXPECT_EQ(text, "127.0.0.1");
  EXPECT_EQ(port, 4433);
  EXPECT_EQ(setSockaddrPort(80, reinterpret_cast<sockaddr*>(&ss)), 0);
  char host[64];
  EXPECT_EQ(sockaddrToHostPort(reinterpret_cast<sockaddr*>(&ss), 16, host, sizeof(host), &port), 0);
  EXPECT_EQ(port, 80);
  // A destination too small for the address.
  EXPECT_EQ(resolveAddress("127.0.0.1", 1, &hints, reinterpret_cast<sockaddr*>(&ss), 8), EAI_BADFLAGS);

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  EXPECT_EQ(sockaddrLength(reinterpret_cast<sockaddr*>(&v6)), 28);
  EXPECT_EQ(setSockaddrPort(5, reinterpret_cast<sockaddr*>(&v6)), 0);
  EXPECT_EQ(ntohs(v6.sin6_port), 5);
  sockaddr other{};
  other.sa_family = AF_UNIX;
  // A family other than IPv4 and IPv6 gets 128, the size of sockaddr_storage on Linux, instead of
  // the exact 16 or 28. It has no port field either, so setting one fails.
  EXPECT_EQ(sockaddrLength(&other), 128);
  EXPECT_EQ(setSockaddrPort(5, &other), -1);

  EXPECT_TRUE(isIPv6Literal("::1"));
  EXPECT_FALSE(isIPv6Literal("127.0.0.1"));
  EXPECT_TRUE(isIpLiteral("127.0.0.1"));
  EXPECT_FALSE(isIpLiteral("localhost"));
  EXPECT_TRUE(isMulticastAddress("224.0.0.251"));
  EXPECT_TRUE(isMulticastAddress("239.255.255.250"));
  EXPECT_FALSE(isMulticastAddress("127.0.0.1"));
  EXPECT_FALSE(isMulticastAddress("not-an-address"));

  char out[64];
  EXPECT_EQ(getHostAddress("127.0.0.1", out, sizeof(out), 1), 0);
  EXPECT_STREQ(out, "127.0.0.1");
  EXPECT_EQ(getHostAddress(nullptr, out, sizeof(out), 0), -1);
  EXPECT_EQ(getHostAddress("127.0.0.1", nullptr, 0, 0), -1);
}

TEST(KevUtilTest, SocketOptions) {
  const int tcp = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(tcp, 0);
  EXPECT_EQ(setNonBlocking(tcp), 0);
  EXPECT_TRUE(fcntl(tcp, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(setTcpNoDelay(tcp), 0);
  // Starts at 0, so a getsockopt that fails and writes nothing also fails the check below.
  int on = 0;
  socklen_t len = sizeof(on);
  getsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &on, &len);
  EXPECT_EQ(on, 1);
  close(tcp);
}

// Set in the environment of a copy of this binary that only prints its
// module paths (see ThreadNamesAndModulePaths).
constexpr char kModulePathsChild[] = "KEV_UTIL_MODULE_PATHS_CHILD";

std::string Resolved(const std::string& path) {
  // With a null buffer realpath allocates the result, which must be freed after copying. A path
  // that cannot be resolved gives an empty string.
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string out(resolved);
  free(resolved);
  return out;
}

// The file mapped at `address` in this process, by its real path: the
// loader's own record of the module, apart from dladdr.
std::string MappedFile(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long start = 0, end = 0;
    char path[4096] = {};
    // The format skips permissions, offset, device and inode. Anonymous mappings have no path and
    // convert two fields instead of three, so they drop out. The end address is the first one past
    // the mapping, hence the strict comparison.
    if (sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %4095s", &start, &end, path) == 3 && at >= start &&
        at < end)
      return Resolved(path);
  }
  return std::string();
}

// Runs this binary again as `program` from `dir` with only the running test
// selected, in child mode; the lines it printed that start with `marker`
// (the marker cut off).
std::vector<std::string> RunChild(const std::string& dir, const std::string& program, const std::string& out_file,
                                  const std::string& marker) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::string name = program;
  char* argv[] = {name.data(), filter.data(), nullptr};
  std::vector<std::string> env_items = {std::string(kModulePathsChild) + "=1"};
  for (char** e = environ; *e != nullptr; ++e) env_items.emplace_back(*e);
  // Pointers are taken once env_items is complete, because adding another string could reallocate
  // the vector and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : env_items) envp.push_back(e.data());
  envp.push_back(nullptr);
  // O_CLOEXEC closes this descriptor at exec, but the copy dup2 puts on descriptor 1 does not
  // inherit the flag and stays open as the child's stdout.
  const int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << out_file;
  if (fd < 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // The chdir comes before execve so that a relative program name is looked up from dir. _exit
    // avoids flushing output buffers inherited from the parent a second time, and 126 and 127 tell
    // a failed setup from a failed exec.
    if (chdir(dir.c_str()) != 0 || dup2(fd, 1) < 0) _exit(126);
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  close(fd);
  EXPECT_GT(pid, 0);
  // If fork fails, -1 remains here, which does not read as a normal exit, so the check below fails
  // too.
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program << " in " << dir << ": status " << status;
  std::vector<std::string> lines;
  std::ifstream in(out_file);
  // The test framework prints to the same stdout, so lines without the marker are dropped.
  for (std::string line; std::getline(in, line);)
    if (line.rfind(marker, 0) == 0) lines.push_back(line.substr(marker.size()));
  return lines;
}

TEST(KevUtilTest, ThreadNamesAndModulePaths) {
  const std::string marker = "kev-module-path ";
  // This branch has to come first: a child that went on would start children of its own.
  if (getenv(kModulePathsChild) != nullptr) {
    // Child mode: the paths from the working directory it was started in,
    // then from another one.
    printf("%s%s\n%s%s\n", marker.c_str(), modulePath(reinterpret_cast<const void*>(&nowMs)).c_str(),
           marker.c_str(), moduleDir().c_str());
    ASSERT_EQ(chdir("/"), 0);
    printf("%s%s\n%s%s\n", marker.c_str(), modulePath(reinterpret_cast<const void*>(&nowMs)).c_str(),
           marker.c_str(), moduleDir().c_str());
    fflush(stdout);
    return;
  }

  std::string name;
  std::thread t([&] {
    // Linux limits a thread name to 16 bytes with the terminator, so the first 15 characters
    // remain.
    EXPECT_EQ(setThreadName("kev-worker-thread-long"), 0);
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    name = buf;
  });
  t.join();
  EXPECT_EQ(name, "kev-worker-thre");

  const std::string exe = Resolved("/proc/self/exe");
  ASSERT_FALSE(exe.empty());
  const std::string exe_dir = exe.substr(0, exe.rfind('/'));
  const std::string exe_name = exe.substr(exe.rfind('/') + 1);
  const std::string dir = executableDir();
  ASSERT_FALSE(dir.empty());
  // executableDir ends with a slash, while moduleDir, checked below, does not.
  EXPECT_EQ(dir, exe_dir + "/");

  EXPECT_EQ(modulePath(nullptr), "");
  // kev's module: the test executable, which links it statically, or in a
  // sanitizer tree the shared object the test programs share.
  const std::string module = MappedFile(reinterpret_cast<const void*>(&nowMs));
  ASSERT_FALSE(module.empty());
  const std::string module_dir = module.substr(0, module.rfind('/'));
  EXPECT_EQ(modulePath(reinterpret_cast<const void*>(&nowMs)), module);
  EXPECT_EQ(moduleDir(), module_dir);
  // A shared library's path resolved as well (the loader names libc by its
  // search path, which may run through a linked directory).
  const std::string libc = modulePath(dlsym(RTLD_DEFAULT, "gnu_get_libc_version"));
  ASSERT_FALSE(libc.empty());
  EXPECT_EQ(libc.front(), '/') << libc;
  // Resolving a path that is already real must change nothing.
  EXPECT_EQ(Resolved(libc), libc);
  EXPECT_NE(libc.find("libc"), std::string::npos) << libc;

  // Started by a relative name or through links, from various directories,
  // the program still finds itself by its real path, also after it changed
  // its working directory.
  char tmpl[] = "/tmp/kev-module-paths-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl;
  ASSERT_EQ(symlink(exe.c_str(), (tmp + "/kev-link").c_str()), 0);
  ASSERT_EQ(symlink(exe_dir.c_str(), (tmp + "/bin").c_str()), 0);
  const struct {
    const char* how;
    std::string dir;
    std::string program;
  } cases[] = {
      {"by its name from its folder", exe_dir, "./" + exe_name},
      {"through a link by its absolute name", "/", tmp + "/kev-link"},
      {"through a link by a relative name", tmp, "./kev-link"},
      {"through a linked folder", tmp, "bin/" + exe_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const std::vector<std::string> printed = RunChild(c.dir, c.program, tmp + "/out", marker);
    // Each child prints path and directory twice, before and after its chdir to "/", so four lines
    // are expected.
    EXPECT_EQ(printed, (std::vector<std::string>{module, module_dir, module, module_dir}))
        << c.program << " in " << c.dir;
  }
  std::error_code ec;
  // remove_all deletes the "bin" link itself and does not follow it into the folder of the test
  // program. With an error code passed, a failed cleanup is not reported by an exception.
  std::filesystem::remove_all(tmp, ec);
}

TEST(KevUtilTest, RandomBytesFillExactlyTheBuffer) {
  for (size_t len : {0u, 1u, 5u, 8u, 63u}) {
    // Larger than the longest length, so at least 9 marker bytes follow the filled part and reveal
    // a write past its end.
    unsigned char buf[72];
    memset(buf, 0xAB, sizeof(buf));
    EXPECT_EQ(randomBytes(buf, len), len);
    for (size_t i = len; i < sizeof(buf); ++i) ASSERT_EQ(buf[i], 0xAB) << len;
  }
  unsigned char a[64], b[64];
  randomBytes(a, sizeof(a));
  randomBytes(b, sizeof(b));
  EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
  int distinct = 0;
  bool seen[256] = {};
  for (unsigned char c : a) {
    if (!seen[c]) ++distinct;
    seen[c] = true;
  }
  // 64 uniform random bytes hold about 57 distinct values on average, so 32 leaves wide room for
  // chance but catches constant or briefly repeating output.
  EXPECT_GT(distinct, 32);
}

}  // namespace
}  // namespace kev

/*
 * Checks that test processes keep their state directories apart, by running this same program
 * again as a child in several roles. The variable kPeerEnv picks the role in main: unset runs the
 * tests, "print" writes the state directory and ends, "cases" runs two extra cases, and other
 * values serve commands through Serve. StartPeer starts the serving kind by way of PeerProcess,
 * while RunSelf starts the others directly. The directory is settled before main, so each role
 * finds it already in place.
 */
#include "testing/common/private_state_home.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "src/linux/local_config_store.h"
#include "testing/common/child_process.h"
#include "testing/peer_process/peer_process.h"

namespace vela::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kPeerEnv[] = "VELA_STATE_HOME_TEST_PEER";
constexpr char kSettings[] = "rtc_config";
constexpr int kWaitMs = 10000;

// An unset variable and an empty one both read as "".
std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// A file that cannot be opened reads as "", which the peer test relies on before the peer's first
// save.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The peer's side: where its store is, and a save there.
std::string Serve(std::istringstream& args, const std::string& command) {
  if (command == "state") return Env(kStateHomeEnv);
  if (command == "path") return rtc::LocalConfigStore().PathOf(kSettings);
  if (command == "save") {
    std::string text;
    // Takes one word, up to the next white space, so a test's settings text must hold no blanks.
    args >> text;
    return rtc::LocalConfigStore().Save(kSettings, text) ? "1" : "0";
  }
  return "unknown";
}

std::unique_ptr<PeerProcess> StartPeer(std::vector<std::string> env = {}) {
  // "1" is neither "print" nor "cases", so main in the child goes on to serve commands.
  env.push_back(std::string(kPeerEnv) + "=1");
  std::string why;
  auto peer = PeerProcess::Start(env, nullptr, nullptr, &why);
  EXPECT_NE(peer, nullptr) << why;
  return peer;
}

TEST(PrivateStateHomeTest, ThisProcessHasAFreshDirectoryOfItsOwnForTheStore) {
  const std::string dir = ProcessStateHome();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(ProcessStateHomeIsOwn());
  EXPECT_EQ(Env(kStateHomeEnv), dir);
  EXPECT_EQ(Env(kStateHomeOwnerEnv), dir);
  EXPECT_TRUE(fs::is_directory(dir));
  // Searching backwards from position 0 can match only at the start, so the result is 0 or npos: a
  // prefix test.
  EXPECT_NE(dir.rfind(fs::temp_directory_path().string(), 0), std::string::npos) << dir;
  const std::string home = Env("HOME");
  if (!home.empty()) {
    EXPECT_NE(dir.rfind(home + "/", 0), 0u) << dir;
  }
  EXPECT_EQ(rtc::LocalConfigStore().PathOf(kSettings).rfind(dir + "/velartc/", 0), 0u);
}

TEST(PrivateStateHomeTest, AParentsOwnDirectoryIsNotTakenOverButOneItGaveIs) {
  struct Row {
    const char* name;
    const char* value;
    const char* parents_own;
    bool given;
  } rows[] = {
      {"nothing set", nullptr, nullptr, false},
      {"the user's own, no parent", "/home/u/.local/state", nullptr, true},
      {"inherited from the parent unchanged", "/tmp/vela-state-a", "/tmp/vela-state-a", false},
      {"named by the parent", "/tmp/peer-state", "/tmp/vela-state-a", true},
      {"relative", "state", "/tmp/vela-state-a", false},
  };
  // Null and relative values are turned down before the two paths are compared, so the last row is
  // false although its paths differ.
  for (const Row& r : rows) EXPECT_EQ(StateHomeGivenByParent(r.value, r.parents_own), r.given) << r.name;
}

// Two test processes: the peer's store file is not this process's, a save
// on one side leaves the other's alone, and the peer's directory is gone
// once the peer is.
TEST(PrivateStateHomeTest, APeerProcessKeepsItsSettingsApart) {
  rtc::LocalConfigStore mine;
  // Saved before the peer starts: if the two shared a directory, the peer's file would already
  // hold this text.
  ASSERT_TRUE(mine.Save(kSettings, R"({"server":"parent"})"));
  auto peer = StartPeer();
  ASSERT_NE(peer, nullptr);
  const std::string peer_dir = peer->Call("state", kWaitMs);
  const std::string peer_file = peer->Call("path", kWaitMs);
  ASSERT_FALSE(peer_dir.empty());
  EXPECT_NE(peer_dir, ProcessStateHome());
  EXPECT_NE(peer_file, mine.PathOf(kSettings));
  EXPECT_EQ(peer_file.rfind(peer_dir + "/velartc/", 0), 0u) << peer_file;
  EXPECT_TRUE(ReadFile(peer_file).empty());
  ASSERT_EQ(peer->Call(std::string("save ") + R"({"server":"peer"})", kWaitMs), "1");
  EXPECT_EQ(ReadFile(peer_file), R"({"server":"peer"})");
  EXPECT_EQ(mine.Load(kSettings), R"({"server":"parent"})");
  // A second peer starts empty as well.
  auto second = StartPeer();
  ASSERT_NE(second, nullptr);
  const std::string second_file = second->Call("path", kWaitMs);
  EXPECT_NE(second_file, peer_file);
  EXPECT_FALSE(fs::exists(second_file));
  // The peer removes its directory as its static objects are destroyed, so it has to end before
  // the directory is looked for.
  EXPECT_TRUE(peer->Quit());
  EXPECT_TRUE(second->Quit());
  EXPECT_FALSE(fs::exists(peer_dir));
  EXPECT_EQ(mine.Load(kSettings), R"({"server":"parent"})");
}

TEST(PrivateStateHomeTest, ADirectoryTheTestNamesIsKept) {
  // Lies inside this process's own directory, so it is removed along with that one at exit.
  const std::string named = ProcessStateHome() + "/peer-state";
  auto peer = StartPeer({std::string(kStateHomeEnv) + "=" + named});
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->Call("state", kWaitMs), named);
  ASSERT_EQ(peer->Call("save {}", kWaitMs), "1");
  EXPECT_TRUE(peer->Quit());
  // The peer was given this directory and did not make it, so its exit leaves it and the saved
  // store in place.
  EXPECT_TRUE(fs::is_directory(named + "/velartc"));
}

// Runs this program again with `mode` and `args`, inheriting this
// environment as it is (no launcher): its standard output and exit status.
struct SelfRun {
  std::string out;
  // Until waitpid fills it in, -1 does not count as a normal exit under WIFEXITED, so a child that
  // never started cannot pass for a success.
  int status = -1;
};
SelfRun RunSelf(const std::string& mode, const std::vector<std::string>& args = {}) {
  SelfRun run;
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  char self[4096];
  // readlink writes no terminating zero; the byte kept free here takes it below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  EXPECT_GT(n, 0);
  if (n <= 0) return run;
  self[n] = 0;
  std::vector<std::string> argv = {self};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildFds fds;
  fds.out = out[1];
  // Errors go to this process's own standard error; only standard output is collected.
  fds.err = 2;
  pid_t pid = -1;
  std::string why;
  const std::vector<std::string> env = EnvironmentWith({std::string(kPeerEnv) + "=" + mode});
  const bool started = SpawnChild(argv, fds, &pid, &why, &env);
  // The read loop ends when no write end of the pipe is open; with this copy left open it would
  // wait forever.
  close(out[1]);
  EXPECT_TRUE(started) << why;
  char buffer[4096];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof(buffer))) > 0) run.out.append(buffer, got);
  close(out[0]);
  // Waited for only after the output is drained: a child blocked on a full pipe would never exit.
  if (started) {
    EXPECT_EQ(waitpid(pid, &run.status, 0), pid);
  }
  return run;
}

// A child that inherits this environment as it is (a test program run again
// without the launcher) still gets a directory of its own, removed at its
// exit.
TEST(PrivateStateHomeTest, AChildInheritingTheEnvironmentMakesItsOwn) {
  SelfRun run = RunSelf("print");
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
  ASSERT_FALSE(run.out.empty());
  // Drops the newline that main prints after the path, so that the rest can be compared and looked
  // up as a path.
  if (run.out.back() == '\n') run.out.pop_back();
  EXPECT_NE(run.out, ProcessStateHome());
  EXPECT_EQ(run.out.rfind(fs::temp_directory_path().string(), 0), 0u) << run.out;
  EXPECT_FALSE(fs::exists(run.out));
}

// Cases of one run of a child, registered only there: the first unsets the
// variable (as a test that set one of its own and unset it afterwards), the
// second must find the process's directory again.
class UnsetsTheStateHome : public ::testing::Test {
  void TestBody() override { unsetenv(kStateHomeEnv); }
};
class FindsTheStateHome : public ::testing::Test {
  void TestBody() override {
    // Without this check, two empty strings would satisfy the comparison below.
    EXPECT_FALSE(ProcessStateHome().empty());
    // The listener in private_state_home.cc sets the variable again as each test starts, before
    // this body runs.
    EXPECT_EQ(Env(kStateHomeEnv), ProcessStateHome());
  }
};
void RegisterChildCases() {
  ::testing::RegisterTest("StateHomeChildCases", "First", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new UnsetsTheStateHome; });
  ::testing::RegisterTest("StateHomeChildCases", "Second", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new FindsTheStateHome; });
}

TEST(PrivateStateHomeTest, ACaseThatUnsetsItLeavesItForTheNext) {
  // The filter also keeps the child from running this very test, which would start a further
  // child, and so on without end.
  SelfRun run = RunSelf("cases", {"--gtest_filter=StateHomeChildCases.*"});
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.out;
  // A run whose filter matches no test can exit with 0 too, so the count shows that both cases
  // ran.
  EXPECT_NE(run.out.find("[  PASSED  ] 2 tests."), std::string::npos) << run.out;
}

}  // namespace
}  // namespace vela::testing

int main(int argc, char** argv) {
  const std::string mode = vela::testing::Env(vela::testing::kPeerEnv);
  // Answered before GoogleTest is initialised, so the path is the only thing main writes to
  // standard output.
  if (mode == "print") {
    printf("%s\n", vela::testing::Env(vela::testing::kStateHomeEnv).c_str());
    return 0;
  }
  if (!mode.empty() && mode != "cases") return vela::testing::ServePeerCommands(vela::testing::Serve) == 0 ? 0 : 1;
  ::testing::InitGoogleTest(&argc, argv);
  // Registration has to come before RUN_ALL_TESTS, and happens in this role only, so an ordinary
  // run does not contain the two cases.
  if (mode == "cases") vela::testing::RegisterChildCases();
  return RUN_ALL_TESTS();
}

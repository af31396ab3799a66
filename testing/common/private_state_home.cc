#include "testing/common/private_state_home.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace vela::testing {
namespace {

struct StateHome {
  StateHome() {
    const char* inherited = getenv(kStateHomeEnv);
    if (StateHomeGivenByParent(inherited, getenv(kStateHomeOwnerEnv))) {
      dir = inherited;
    } else {
      // The user's own (or the parent process's own) directory: not ours.
      dir = MakeStateHomeDir();
      own = !dir.empty();
      if (own) {
        setenv(kStateHomeEnv, dir.c_str(), 1);
      } else {
        fprintf(stderr, "private_state_home: no temporary state directory, XDG_STATE_HOME left as it was\n");
      }
    }
    // Our children see which directory is this process's own.
    if (!dir.empty()) setenv(kStateHomeOwnerEnv, dir.c_str(), 1);
    maker = getpid();
  }
  ~StateHome() {
    // A forked child that exits without exec leaves its parent's directory.
    if (own && getpid() == maker) RemoveStateHomeDir(dir);
  }
  std::string dir;
  bool own = false;
  pid_t maker = 0;
};

StateHome& Instance() {
  static StateHome home;
  return home;
}

// A case that cleared the variable (a test that set one of its own and
// unset it afterwards) does not send the next case into the user's home.
class RestoreStateHome : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    const std::string& dir = Instance().dir;
    if (!dir.empty() && !getenv(kStateHomeEnv)) setenv(kStateHomeEnv, dir.c_str(), 1);
  }
};

// Before main: the environment is settled before any code of the program
// reads it or starts a thread.
const bool kSettled = [] {
  Instance();
  ::testing::UnitTest::GetInstance()->listeners().Append(new RestoreStateHome);
  return true;
}();

}  // namespace

const std::string& ProcessStateHome() { return Instance().dir; }
bool ProcessStateHomeIsOwn() { return Instance().own; }

}  // namespace vela::testing

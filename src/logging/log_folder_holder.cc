// Test helper: a second process on a shared log root. It opens a session
// folder below the root given as its argument, starts its file log there,
// records a session for it (so the folder counts as waiting), prints the
// folder's path and holds it until its standard input closes.
#include <stdio.h>
#include <unistd.h>

#include "media_engine/rtc_base/log.h"
#include "src/logging/log_manager.h"

int main(int argc, char** argv) {
  if (argc < 2)
    return 2;
  if (vela::rtc::SetLogDirPath(argv[1]) != 0)
    return 3;
  vela::rtc::InitLogFile("{}");
  vela::rtc::RecordLogSessionInfo({"c9", "a9", "u9"});
  VELA_LOG(INFO) << "a line of the holding process";
  printf("%s\n", vela::rtc::CurrentLogFolder().c_str());
  fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

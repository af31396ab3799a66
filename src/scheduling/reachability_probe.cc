/*
 * Runs the ping utility as a child process and turns its output into bounded per-host text and,
 * from time to time, a JSON event. A pass finds the program, starts it with its standard output on
 * a pipe, hands on the date line and then each piece read, and ends with an empty finished piece.
 * The report context appends those pieces under the host's name, keeps the newest part, and
 * returns an event only at the end of a pass and after a minimum interval.
 */
#include "src/scheduling/reachability_probe.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "src/scheduling/gslb_client_support.h"

extern char** environ;

namespace vela::rtc {

namespace {

// Directories can carry the execute bit too, so the regular-file check is needed besides access().
bool IsExecutable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string FindProgram(const std::string& name) {
  if (name.empty())
    return std::string();
  // A name with a slash is a path already and is not searched for in PATH.
  if (name.find('/') != std::string::npos)
    return IsExecutable(name) ? name : std::string();
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The comparison is <= so that an empty last entry counts. For "/a:" the first round ends at 2
  // and sets start to 3, which equals the size; the second round then yields "" and looks in ".".
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos)
      end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (IsExecutable(candidate))
      return candidate;
    start = end + 1;
  }
  return std::string();
}

std::string DateLine() {
  time_t now = time(nullptr);
  // localtime_r fills this local struct, whereas localtime shares one buffer between the probing
  // threads.
  struct tm local;
  localtime_r(&now, &local);
  char buffer[128];
  size_t n = strftime(buffer, sizeof(buffer), "%a %b %e %H:%M:%S %Z %Y\n", &local);
  return std::string(buffer, n);
}

void RunPingPass(const std::string& host, const PingProbeSettings& settings,
                 const std::function<void(const std::string& piece, bool finished)>& deliver) {
  std::string program = FindProgram(settings.program);
  int fds[2];
  // The program is looked up first, so no descriptors are open on this return if it is missing.
  // O_CLOEXEC keeps both ends out of children started by other threads; an inherited write end
  // would hold back the end of this pipe.
  if (program.empty() || pipe2(fds, O_CLOEXEC) != 0) {
    deliver("error: cannot open pipe", true);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 1 does not carry the close-on-exec flag, so it is the one pipe end
  // the child keeps.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // argv needs writable characters, so the arguments are local strings that live until posix_spawn
  // has returned.
  std::string count = std::to_string(settings.count);
  std::string dashes = "--";
  std::string argv0 = settings.program;
  std::string target = host;
  char* argv[] = {argv0.data(), const_cast<char*>("-c"), count.data(), dashes.data(), target.data(), nullptr};
  pid_t pid = -1;
  // Takes the full path found above, with no shell in between. The "--" before the host keeps a
  // host that starts with a dash from being read as an option.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end, read() below could never return 0 and the pass would not
  // end.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    deliver("error: cannot open pipe", true);
    return;
  }
  deliver(DateLine(), false);
  char buffer[128];
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    deliver(std::string(buffer, static_cast<size_t>(n)), false);
  }
  close(fds[0]);
  // Collects the child so it does not stay behind as a zombie. Its exit status is not looked at: a
  // ping without replies finishes like any other.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  deliver(std::string(), true);
}

std::string BuildPingEvent(const PingEventNames& names, const std::string& host, const std::string& output,
                           int64_t nowMs) {
  return CompactJsonObject()
      .Add("logCatgory", "room_stats")
      .Add("module", "network")
      .Add("event", "ping")
      .Add("apid", names.appId)
      .Add("roomName", names.channelId)
      .Add("usrid", names.userId)
      .Add("attr_host", host)
      .Add("attr_result", ReplaceQuotes(output))
      .Add("date", std::to_string(nowMs))
      .Finish();
}

std::optional<std::string> PingReportContext::Append(const std::string& host, bool finished,
                                                     const std::string& piece, int64_t nowMs,
                                                     const PingEventNames& names) {
  std::string output;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, inserted] = hosts_.try_emplace(host);
    // The first piece starts the interval, so a host's first event also has to wait for more than
    // 2000 ms.
    if (inserted)
      it->second.lastReportMs = nowMs;
    output = it->second.output;
  }
  if (output.size() + piece.size() > kOutputLimit) {
    // Makes room before appending. With 2000 characters held and a piece of 100, keep is 1948 and
    // the oldest 52 go; a piece of 2048 or more keeps nothing of the old text.
    size_t keep = piece.size() >= kOutputLimit ? 0 : kOutputLimit - piece.size();
    output.erase(0, output.size() - keep);
  }
  output += piece;
  if (output.size() > kOutputLimit)
    output.erase(0, output.size() - kOutputLimit);
  std::lock_guard<std::mutex> lock(mutex_);
  Record& record = hosts_[host];
  record.output = output;
  // The text is stored before this test, so output that is not reported now is part of a later
  // event. The interval must be exceeded: after a report at 1000, 3000 is too early and 3001 is
  // enough.
  if (!finished || nowMs - record.lastReportMs <= kMinReportIntervalMs)
    return std::nullopt;
  record.lastReportMs = nowMs;
  return BuildPingEvent(names, host, output, nowMs);
}

std::string PingReportContext::Output(const std::string& host) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Looks up without inserting; an entry made here would keep its report time of 0 and skip the
  // first interval.
  auto it = hosts_.find(host);
  return it == hosts_.end() ? std::string() : it->second.output;
}

}  // namespace vela::rtc

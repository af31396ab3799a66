/* vela-case-meter LOG COMMAND [ARG...]: runs COMMAND and appends to LOG one
 * line of its wall seconds and the CPU seconds (user, system) of its whole
 * process tree: every descendant, the orphaned ones too, as this process is
 * their subreaper. The line:
 *   <wall>\t<user>\t<system>\t<status>\t<left>\t<arg0>\t<arg1>...
 * <status> is the exit code, or "signal N"; <left> counts the descendants
 * still running when COMMAND ended (their CPU is not in the figures); each
 * argument has its backslashes, tabs and newlines escaped (\\ \t \n).
 * COMMAND keeps this process's standard streams; its exit code, or the
 * signal that ended it, is this process's. A signal that asks this process
 * to end goes to COMMAND, and COMMAND is killed if this process dies. An
 * empty LOG runs COMMAND in its place and records nothing. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile pid_t child = -1;

static void forward(int sig) {
  if (child > 0) kill(child, sig);
}

static double seconds(struct timeval t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

/* Appends s to buf (of capacity cap, used *len), escaped; false when full. */
static int append_escaped(char* buf, size_t cap, size_t* len, const char* s) {
  for (; *s; ++s) {
    const char* out = NULL;
    char one[2] = {*s, 0};
    switch (*s) {
      case '\\': out = "\\\\"; break;
      case '\t': out = "\\t"; break;
      case '\n': out = "\\n"; break;
      default: out = one;
    }
    size_t n = strlen(out);
    if (*len + n + 2 > cap) return 0;
    memcpy(buf + *len, out, n);
    *len += n;
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s LOG COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  const char* log = argv[1];
  if (!*log) {
    execvp(argv[2], argv + 2);
    fprintf(stderr, "%s: %s: %s\n", argv[0], argv[2], strerror(errno));
    return 127;
  }
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    fprintf(stderr, "%s: cannot become a subreaper: %s\n", argv[0], strerror(errno));
    return 2;
  }
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "%s: fork: %s\n", argv[0], strerror(errno));
    return 2;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) _exit(127);
    execvp(argv[2], argv + 2);
    fprintf(stderr, "%s: %s: %s\n", argv[0], argv[2], strerror(errno));
    _exit(127);
  }
  child = pid;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = forward;
  sigemptyset(&sa.sa_mask);
  const int forwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
  for (size_t i = 0; i < sizeof forwarded / sizeof forwarded[0]; ++i) sigaction(forwarded[i], &sa, NULL);

  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, 0);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      fprintf(stderr, "%s: waitpid: %s\n", argv[0], strerror(errno));
      return 2;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  /* Descendants orphaned on the way and already ended. */
  while (waitpid(-1, NULL, WNOHANG) > 0) {
  }
  /* Those still running: children of this process now. */
  int left = 0;
  {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/children", (int)getpid());
    FILE* f = fopen(path, "r");
    if (f) {
      int p;
      while (fscanf(f, "%d", &p) == 1) ++left;
      fclose(f);
    }
  }
  struct rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  double wall = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;

  static char line[65536];
  size_t len = 0;
  char code[32];
  if (WIFSIGNALED(status))
    snprintf(code, sizeof code, "signal %d", WTERMSIG(status));
  else
    snprintf(code, sizeof code, "%d", WEXITSTATUS(status));
  len = (size_t)snprintf(line, sizeof line, "%.3f\t%.3f\t%.3f\t%s\t%d", wall, seconds(ru.ru_utime),
                         seconds(ru.ru_stime), code, left);
  int whole = 1;
  for (int i = 2; i < argc && whole; ++i) {
    line[len++] = '\t';
    whole = append_escaped(line, sizeof line, &len, argv[i]);
  }
  if (whole) {
    line[len++] = '\n';
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    /* One write: lines of concurrent cases do not interleave. */
    if (fd < 0 || write(fd, line, len) != (ssize_t)len)
      fprintf(stderr, "%s: %s: %s\n", argv[0], log, strerror(errno));
    if (fd >= 0) close(fd);
  } else {
    fprintf(stderr, "%s: command line too long to record\n", argv[0]);
  }

  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    /* No core file of this process in place of the command's. */
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}

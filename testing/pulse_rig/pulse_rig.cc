/*
 * Runs a PulseAudio server of its own in a temporary directory and gives tests devices, tones,
 * recordings and an echo path on it. Audio passes through pacat and parec child processes joined
 * to this one by sockets, control through pactl runs or the server's command-line socket. Launch
 * checks the options, makes the directory, starts the server and points PULSE_SERVER at it;
 * Restart repeats just the server part at the same address. Start-up counts as done only when the
 * server answers, lists the wanted devices and its sinks run at short latency. Stop undoes all of
 * it and may run on a half-started rig.
 */
#include "testing/pulse_rig/pulse_rig.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <random>
#include <sstream>

#include "testing/common/child_process.h"

namespace vela::testing {
namespace pulse_rig_detail {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The environment of every process the rig starts: the rig's directory as
// home and runtime directory, no display and a session bus that does not
// exist (nothing gets autolaunched), no inherited PulseAudio settings.
std::vector<std::string> ChildEnvironment(const std::string& dir, const std::string& server) {
  // Entries ending in "=" match one variable; "PULSE_" matches all that begin so, PULSE_SERVER and
  // PULSE_SINK among them. Dropping them first leaves no duplicates of the values appended below;
  // the two display variables get no replacement.
  static const char* const kDropped[] = {"HOME=", "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=",
                                         "DISPLAY=", "WAYLAND_DISPLAY=",
                                         "DBUS_SESSION_BUS_ADDRESS=", "PULSE_"};
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const bool dropped = std::any_of(std::begin(kDropped), std::end(kDropped),
                                     [&](const char* p) { return entry.rfind(p, 0) == 0; });
    if (!dropped) env.push_back(entry);
  }
  env.push_back("HOME=" + dir);
  env.push_back("XDG_RUNTIME_DIR=" + dir);
  env.push_back("XDG_CONFIG_HOME=" + dir + "/.config");
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir + "/no-session-bus");
  env.push_back("PULSE_SERVER=" + server);
  return env;
}

// The given standard descriptors (-1: /dev/null); the child dies with the
// starting thread.
bool Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, ChildFds fds,
           pid_t* pid, std::string* error) {
  return SpawnChild(args, fds, pid, error, &env);
}

// The exit status once |pid| exited within |timeout| (reaped), else empty.
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // This is the raw wait status, which StatusText decodes; only 0 means a normal exit with code
    // 0.
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;  // not our child (any more)
    // Checked after waitpid, so even a zero timeout notices a process that has already ended.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// Asks with SIGTERM, forces with SIGKILL after the grace, and reaps the process either way. The
// guard matters because kill treats 0 and negative ids as process groups, and -1 as every process
// it may signal. WaitExit's -1 for a process that is not a child also counts as an answer, so no
// SIGKILL goes to a foreign id.
void Terminate(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (WaitExit(pid, grace)) return;
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The last form covers what is neither an exit nor a signal, such as the -1 that WaitExit and
// alive store when there was no child to wait for: "status -1".
std::string StatusText(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Runs |args| to completion with its standard output captured.
std::optional<std::string> RunCapture(const std::vector<std::string>& args,
                                      const std::vector<std::string>& env,
                                      std::chrono::milliseconds timeout, std::string* error) {
  // Output is read to its end before the exit is awaited; the other way round, a child with more
  // output than the pipe holds would block and never exit. The wait for the exit gets the full
  // timeout again, so a call can take about twice that.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    if (error) *error = std::string("pipe: ") + strerror(errno);
    return std::nullopt;
  }
  pid_t pid = -1;
  const bool started = Spawn(args, env, {-1, out[1], -1}, &pid, error);
  // While this copy of the write end stayed open, the read below would not report the end of the
  // output.
  close(out[1]);
  if (!started) {
    close(out[0]);
    return std::nullopt;
  }
  std::string text;
  const auto deadline = Clock::now() + timeout;
  bool timed_out = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    // Both a poll time-out and an error go back to the top, where the deadline check ends the
    // loop.
    if (n <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A read error ends the capture like the end of output does; the exit status then decides
    // whether the text is returned.
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(out[0]);
  if (timed_out) {
    Terminate(pid, 500ms);
    if (error) *error = args[0] + " did not finish in time";
    return std::nullopt;
  }
  const auto status = WaitExit(pid, timeout);
  if (!status) {
    Terminate(pid, 500ms);
    if (error) *error = args[0] + " did not exit in time";
    return std::nullopt;
  }
  if (*status != 0) {
    if (error) *error = args[0] + " failed: " + StatusText(*status);
    return std::nullopt;
  }
  return text;
}

// Names are pasted into module arguments, where a space starts the next argument, and are searched
// for between tabs in pactl's lists. The lambda takes unsigned char because isalnum is undefined
// for negative values.
bool ValidName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c == '.';
  });
}

std::string TailLines(const std::string& text, size_t lines) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  std::string out;
  // With 10 lines and a limit of 8 this starts at index 2. The comparison comes first because the
  // unsigned subtraction would wrap for a shorter text.
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
    out += all[i] + "\n";
  return out;
}

// The directory adds 18 characters ("/vela-pulse-" and six more) and the socket 7 ("/native"), so
// a base of 60 gives a path of 85.
std::string TempBase() {
  std::error_code ec;
  std::string base = std::filesystem::temp_directory_path(ec).string();
  // The socket path must fit sockaddr_un (108 bytes).
  if (ec || base.empty() || base.size() > 60) base = "/tmp";
  return base;
}

}  // namespace pulse_rig_detail

namespace prd = pulse_rig_detail;

// ---- TonePlayer ----------------------------------------------------------

TonePlayer::~TonePlayer() { Stop(); }

// Runs on the feeder thread until Stop or the end of the player. It has no timer: send blocks once
// the small socket buffer is full, so the player's reading sets the pace. At 48000 Hz a block is
// 480 frames, and a 480 Hz tone advances by a hundredth of a turn per frame.
void TonePlayer::Feed(ToneSpec tone, int rate_hz, int channels) {
  const size_t frames = static_cast<size_t>(rate_hz) / 100;  // 10 ms blocks
  const double step = 2 * std::numbers::pi * tone.hz / rate_hz;
  const double scale = std::clamp(tone.amplitude, 0.0, 1.0) * 32767;
  const double noise_scale = std::clamp(tone.noise, 0.0, 1.0) * 32767;
  // The fixed seed gives every player the same noise sequence, so a test hears the same signal on
  // each run.
  std::minstd_rand random(20270101);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<int16_t> block(frames * channels);
  double phase = 0;
  // A recording takes the place of both sine and noise and loops. The raw pointer stays valid
  // because tone is this call's own copy.
  const std::vector<int16_t>* recorded = tone.samples && !tone.samples->empty() ? tone.samples.get() : nullptr;
  // Amplitude 0.5 plays the recording as it is, 0.25 at half its level and 1.0 at double, with
  // peaks clamped below.
  const double recorded_scale = std::clamp(tone.amplitude, 0.0, 1.0) / 0.5;
  size_t next = 0;
  while (!stop_.load()) {
    for (size_t i = 0; i < frames; ++i) {
      double sample = scale * std::sin(phase);
      if (noise_scale > 0) sample += noise_scale * uniform(random);
      if (recorded) {
        sample = recorded_scale * (*recorded)[next];
        if (++next == recorded->size()) next = 0;
      }
      // Sine and noise at full scale can add up to 65534, outside int16_t, so the sum is clamped
      // to 32767 before the conversion.
      const auto v = static_cast<int16_t>(std::lround(std::clamp(sample, -32768.0, 32767.0)));
      // Channels are interleaved and carry the same value: with two channels, frame 3 fills
      // entries 6 and 7.
      for (int c = 0; c < channels; ++c) block[i * channels + c] = v;
      // The phase carries over from block to block, so there is no jump at a block's edge; keeping
      // it within one turn preserves its precision in a long run.
      phase = std::fmod(phase + step, 2 * std::numbers::pi);
    }
    const char* data = reinterpret_cast<const char*>(block.data());
    size_t left = block.size() * sizeof(int16_t);
    while (left > 0 && !stop_.load()) {
      // send may take only part of a block, hence the loop. MSG_NOSIGNAL turns a closed player
      // into an error return instead of a SIGPIPE that would end the test.
      const ssize_t sent = send(to_player_, data, left, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return;  // the player went away
      data += sent;
      left -= static_cast<size_t>(sent);
    }
  }
}

// The descriptor is closed only after the join, because the feeder uses it until then and the
// number could be reused. The player is terminated last. Each field is reset, so the destructor
// can call this again after an explicit Stop.
void TonePlayer::Stop() {
  stop_ = true;
  if (to_player_ >= 0) shutdown(to_player_, SHUT_RDWR);  // wakes a blocked send
  if (feeder_.joinable()) feeder_.join();
  if (to_player_ >= 0) close(to_player_);
  to_player_ = -1;
  if (pid_ > 0) prd::Terminate(pid_, std::chrono::milliseconds(1000));
  pid_ = -1;
}

bool TonePlayer::running() const {
  if (pid_ <= 0 || stop_.load()) return false;
  // A zombie still answers signals: look without reaping.
  siginfo_t info{};
  // WNOWAIT leaves an ended player to be reaped by Terminate. With WNOHANG the call also succeeds
  // when nothing has ended, and si_pid then stays 0, which is how a running player is told apart.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return false;
  return info.si_pid == 0;
}

// ---- EchoPathFilter / EchoPath --------------------------------------------

namespace {

// The echo path's thread and its two processes run before what else loads
// their cores: at the default priority, beside a loaded suite, pacat ran dry
// (up to 18 times in 2.5 s) and each time the path's delay grew by a step.
// Without the privilege to raise a priority (CAP_SYS_NICE) it stays as it is.
constexpr int kEchoPathNice = -10;

void RaiseToEchoPathPriority(id_t thread_or_process) {
  // On Linux PRIO_PROCESS with a thread id changes that thread alone. The result is ignored, as a
  // refusal only leaves the priority unchanged.
  setpriority(PRIO_PROCESS, thread_or_process, kEchoPathNice);
}

}  // namespace

// Builds the path as a sparse list of delayed, weighted copies: the direct sound first, then an
// optional decaying tail.
EchoPathFilter::EchoPathFilter(const EchoPathSpec& spec, int rate_hz, std::chrono::milliseconds latency) {
  const auto samples_of = [rate_hz](double ms) { return static_cast<size_t>(std::max(0.0, ms) * rate_hz / 1000.0); };
  // The streams already take up latency, so only the rest is added: a delay of 100 ms with a
  // latency of 40 ms at 48000 Hz leaves 60 ms, or 2880 samples. A delay shorter than the latency
  // gives 0.
  const size_t direct = samples_of(static_cast<double>((spec.delay - latency).count()));
  taps_.push_back({direct, static_cast<float>(spec.gain)});
  // With any of the three at zero the path is the direct sound alone; the test also keeps the
  // density from being a zero divisor.
  if (spec.t60.count() > 0 && spec.density > 0 && spec.tail_to_direct > 0) {
    const double t60_s = static_cast<double>(spec.t60.count()) / 1000.0;
    const size_t length = samples_of(static_cast<double>(spec.t60.count()));
    // One tap falls in each window of this many samples: 1000 taps a second at 48000 Hz makes
    // windows of 48. The minimum of 1 keeps the loop below advancing at higher densities.
    const size_t step = std::max<size_t>(1, static_cast<size_t>(rate_hz / spec.density));
    std::minstd_rand random(spec.seed);
    std::uniform_int_distribution<size_t> offset(0, step - 1);
    std::bernoulli_distribution sign(0.5);
    std::vector<Tap> tail;
    double energy = 0;
    // 60 dB of amplitude: a factor of 1000 over t60.
    const double decay = std::log(1000.0) / t60_s;
    // Starting at 1 keeps the tail off the direct tap. Each tap sits at a random place in its own
    // window, so the lags rise from tap to tap; the last one is held inside the length.
    for (size_t start = 1; start < length; start += step) {
      const size_t at = std::min(length - 1, start + offset(random));
      // The amplitude is 1 at the start, about 0.032 after half of t60 and 0.001 at its end.
      // Random signs keep the taps from all adding up in one direction.
      const double a = std::exp(-decay * static_cast<double>(at) / rate_hz) * (sign(random) ? 1.0 : -1.0);
      tail.push_back({direct + at, static_cast<float>(a)});
      energy += a * a;
    }
    // Sets the tail's summed squares to tail_to_direct times the direct tap's square. With gain
    // 0.5, ratio 0.25 and energy 4 the scale is 0.125: the tail then holds 4 * 0.015625 = 0.0625,
    // a quarter of the direct 0.25.
    const double scale = spec.gain * std::sqrt(spec.tail_to_direct / energy);
    for (Tap& t : tail) t.gain = static_cast<float>(t.gain * scale);
    taps_.insert(taps_.end(), tail.begin(), tail.end());
  }
  // The last tap has the largest lag, as the tail is in rising order, so this length just reaches
  // the oldest sample needed. One more than the lag makes room for the current sample.
  history_.assign(taps_.back().lag + 1, 0.0f);
}

// The echo path's thread runs this in real time, some 400 taps a sample at
// 48 kHz: without a division per tap, and (its state being that thread's
// alone) without ThreadSanitizer's check of each access, which made it
// fall behind real time in a thread tree and the room's echo break up. On
// plain pointers, with no call in the loop: test code compiles at -O0,
// where each vector or iterator operator is a call of its own, compiled
// with the sanitizer's checks whatever this function's attribute says.
__attribute__((no_sanitize("thread"))) void EchoPathFilter::Process(int16_t* samples, size_t count) {
  float* const history = history_.data();
  const Tap* const taps = taps_.data();
  const size_t size = history_.size(), tap_count = taps_.size();
  // Kept across calls together with the history, so a signal cut into blocks of any size is
  // filtered as one.
  size_t position = position_;
  for (size_t i = 0; i < count; ++i) {
    // Stored before the sum, so a tap with lag 0 reads the current sample; it also saves the input
    // before samples[i] is overwritten in place.
    history[position] = samples[i];
    float sum = 0;
    for (size_t k = 0; k < tap_count; ++k) {
      const size_t lag = taps[k].lag;
      // The history is a ring: with size 5, position 1 and lag 3 the index is 1 + 5 - 3 = 3.
      // Adding size before subtracting keeps the unsigned value from wrapping.
      sum += taps[k].gain * history[position >= lag ? position - lag : position + size - lag];
    }
    sum = sum < -32768.0f ? -32768.0f : (sum > 32767.0f ? 32767.0f : sum);
    samples[i] = static_cast<int16_t>(std::lround(sum));
    position = position + 1 == size ? 0 : position + 1;
  }
  position_ = position;
}

EchoPath::EchoPath(const EchoPathSpec& spec, int rate_hz) : filter_(spec, rate_hz, kStreamsDelay) {}

EchoPath::~EchoPath() { Stop(); }

// Passes audio from the reader process through the filter to the writer process, in whatever
// amounts the reads return. It ends on stop_ or when either process closes its side.
void EchoPath::Run() {
  RaiseToEchoPathPriority(static_cast<id_t>(syscall(SYS_gettid)));
  std::vector<int16_t> block(480);
  size_t held = 0;  // bytes of a sample split across reads
  char* bytes = reinterpret_cast<char*>(block.data());
  while (!stop_.load()) {
    pollfd p{from_reader_, POLLIN, 0};
    // The 100 ms limit lets the loop notice stop_ while no audio arrives, since Stop does not shut
    // down the reader's socket before the join.
    const int ready = poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t got = read(from_reader_, bytes + held, block.size() * sizeof(int16_t) - held);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // the reader went away
    held += static_cast<size_t>(got);
    // A read of 5 bytes gives 2 whole samples; the fifth byte moves to the front of the block
    // below and the next read continues after it. At most one byte is held, so there is room to
    // read.
    const size_t whole = held / sizeof(int16_t);
    filter_.Process(block.data(), whole);
    const char* data = bytes;
    size_t left = whole * sizeof(int16_t);
    while (left > 0 && !stop_.load()) {
      const ssize_t sent = send(to_writer_, data, left, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return;  // the writer went away
      data += sent;
      left -= static_cast<size_t>(sent);
    }
    samples_.fetch_add(whole);
    const size_t rest = held - whole * sizeof(int16_t);
    if (rest > 0) memmove(bytes, bytes + whole * sizeof(int16_t), rest);
    held = rest;
  }
}

// The thread is joined before the descriptors it uses are closed, and the processes are ended
// after that. Each field is tested for itself because StartEchoPath may drop a path with only its
// reader started.
void EchoPath::Stop() {
  stop_ = true;
  if (to_writer_ >= 0) shutdown(to_writer_, SHUT_RDWR);  // wakes a blocked send
  if (thread_.joinable()) thread_.join();
  for (int* fd : {&from_reader_, &to_writer_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  for (pid_t* pid : {&reader_, &writer_}) {
    if (*pid > 0) prd::Terminate(*pid, std::chrono::milliseconds(1000));
    *pid = -1;
  }
}

// True only while both processes run, as the path is broken without either. The check does not
// reap, which leaves that to Stop.
bool EchoPath::running() const {
  if (stop_.load()) return false;
  for (pid_t pid : {reader_, writer_}) {
    siginfo_t info{};
    if (pid <= 0 || waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0) {
      return false;
    }
  }
  return true;
}

// ---- PulseRig ------------------------------------------------------------

std::unique_ptr<PulseRig> PulseRig::Start(const PulseRigOptions& options, std::string* why) {
  std::unique_ptr<PulseRig> rig(new PulseRig(options));
  std::string reason;
  if (!rig->Launch(&reason)) {
    // Launch can fail with the directory, the server or some keepers already there; Stop clears
    // whichever exist. The reason is collected in a local string, so the caller may pass a null
    // why.
    rig->Stop();
    if (why) *why = reason;
    return nullptr;
  }
  return rig;
}

PulseRig::~PulseRig() { Stop(); }

// All names and frequencies are checked before anything is created, so a bad option leaves nothing
// to clean up.
bool PulseRig::Launch(std::string* why) {
  for (const auto* names : {&options_.sinks, &options_.microphones}) {
    for (const auto& name : *names) {
      if (!prd::ValidName(name)) {
        *why = "invalid device name '" + name + "'";
        return false;
      }
    }
  }
  for (const auto* sines : {&options_.sine_sources, &options_.tone_microphones}) {
    for (const auto& sine : *sines) {
      // A tone must lie below half the sample rate: at 48000 Hz, 23999 passes and 24000 is
      // refused.
      if (!prd::ValidName(sine.name) || sine.hz <= 0 || sine.hz >= options_.rate_hz / 2) {
        *why = "invalid sine source '" + sine.name + "' at " + std::to_string(sine.hz) + " Hz";
        return false;
      }
    }
  }
  const std::string parent =
      options_.temp_parent.empty() ? prd::TempBase() : options_.temp_parent;
  std::string pattern = parent + "/vela-pulse-XXXXXX";
  // mkdtemp writes the chosen name over the X's in pattern and creates the directory for this user
  // alone.
  if (!mkdtemp(pattern.data())) {
    *why = std::string("mkdtemp: ") + strerror(errno);
    return false;
  }
  // Set before the server starts, so that Stop finds and removes the directory when the start
  // fails.
  dir_ = pattern;
  server_ = "unix:" + dir_ + "/native";
  if (!LaunchServer(why)) return false;

  // The test's own environment changes only once the server serves, so a failed start leaves it
  // alone. The earlier value is kept for Stop; env_set_ tells Stop whether there is anything to
  // restore.
  if (const char* previous = getenv("PULSE_SERVER")) saved_pulse_server_ = previous;
  setenv("PULSE_SERVER", server_.c_str(), 1);
  env_set_ = true;
  return true;
}

// Shared by the first start and Restart. It builds everything from options_, so a restarted server
// has the configured devices but not those added later by LoadNullSink, nor defaults chosen since.
bool PulseRig::LaunchServer(std::string* why) {
  const auto env = prd::ChildEnvironment(dir_, server_);
  // A socket left by a killed server would look like a running one.
  std::error_code ignored;
  std::filesystem::remove(dir_ + "/native", ignored);
  // alive() answers false as long as a status is stored, so the previous server's must go before
  // the new one is watched.
  exit_status_.reset();

  const std::string log_path = dir_ + "/pulseaudio.log";
  // Appending keeps an earlier server's log in place across a restart.
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    *why = "cannot create " + log_path + ": " + strerror(errno);
    return false;
  }
  if (options_.default_rate_hz > 0) {
    // The server reads its user configuration from XDG_CONFIG_HOME, which
    // the rig's environment points into its directory.
    const std::string conf_dir = dir_ + "/.config/pulse";
    std::error_code ignored;
    std::filesystem::create_directories(conf_dir, ignored);
    // The stream goes out of scope with this block, which closes the file before the server starts
    // and reads it.
    std::ofstream conf(conf_dir + "/daemon.conf", std::ios::trunc);
    conf << "default-sample-rate = " << options_.default_rate_hz << "\n";
    if (!conf) {
      close(log_fd);
      *why = "cannot write " + conf_dir + "/daemon.conf";
      return false;
    }
  }
  // "-n" skips the default script, so only the modules named here load. The idle time of -1 keeps
  // the server up without clients, having no pid file lets it run beside another server, and
  // anonymous access spares clients the cookie.
  std::vector<std::string> args = {
      options_.binary, "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
      "--disable-shm=yes", "--system=no",
      options_.realtime ? "--high-priority=yes" : "--high-priority=no",
      options_.realtime ? "--realtime=yes" : "--realtime=no",
      "--log-target=stderr",
      "-L", "module-native-protocol-unix socket=" + dir_ + "/native auth-anonymous=1",
      "-L", "module-cli-protocol-unix socket=" + dir_ + "/cli"};
  const std::string format = " rate=" + std::to_string(options_.rate_hz) +
                             " channels=" + std::to_string(options_.channels);
  auto add_sink = [&](const std::string& sink) {
    args.push_back("-L");
    args.push_back("module-null-sink sink_name=" + sink + format +
                   " sink_properties=device.description=" + sink);
  };
  for (const auto& sink : options_.sinks) add_sink(sink);
  // A microphone is a source that reads the monitor of its own feed sink, so what is played into
  // the feed is heard on it. The feed comes first because modules load in order and the source
  // needs its master to exist.
  auto add_microphone = [&](const std::string& mic) {
    add_sink(FeedOf(mic));
    args.push_back("-L");
    args.push_back("module-remap-source source_name=" + mic + " master=" + FeedOf(mic) +
                   ".monitor" + format + " source_properties=device.description=" + mic);
  };
  for (const auto& mic : options_.microphones) add_microphone(mic);
  // The sine is a stream into the feed, so it plays at the feed's pace (kept
  // at a short latency by its keeper, below).
  for (const auto& tone : options_.tone_microphones) {
    add_microphone(tone.name);
    args.push_back("-L");
    args.push_back("module-sine sink=" + FeedOf(tone.name) + " frequency=" + std::to_string(tone.hz));
  }
  // These sources make their tone themselves and need no feed sink; PlayTone therefore does not
  // count them as microphones.
  for (const auto& sine : options_.sine_sources) {
    args.push_back("-L");
    args.push_back("module-sine-source source_name=" + sine.name +
                   " rate=" + std::to_string(options_.rate_hz) +
                   " frequency=" + std::to_string(sine.hz) +
                   " source_properties=device.description=" + sine.name);
  }
  std::string spawn_error;
  const bool started = prd::Spawn(args, env, {-1, log_fd, log_fd}, &pid_, &spawn_error);
  // The server has its own copy by now; this one is closed whether or not the start worked.
  close(log_fd);
  if (!started) {
    *why = spawn_error;
    return false;
  }

  // Covers both the wait for the server to answer and the later wait for the keepers to connect.
  const auto deadline = prd::Clock::now() + options_.start_timeout;
  std::string last_error = "the socket never appeared";
  for (;;) {
    // alive() stores the exit status when it answers false here, which is why the message may read
    // it.
    if (!alive()) {
      *why = options_.binary + " exited (" + prd::StatusText(*exit_status_) +
             "); its log ends:\n" + prd::TailLines(Log(), 8);
      return false;
    }
    // The socket file can exist before the server answers, so a real pactl query has to succeed
    // too. A failed query is retried until the deadline, except "cannot start", which ends the
    // wait at once.
    if (std::filesystem::exists(dir_ + "/native")) {
      std::string error;
      if (prd::RunCapture({"pactl", "--server=" + server_, "info"}, env, std::chrono::seconds(2),
                          &error)) {
        break;
      }
      last_error = error;
      if (error.find("cannot start") != std::string::npos) {
        *why = error;
        return false;
      }
    }
    if (prd::Clock::now() >= deadline) {
      *why = options_.binary + " did not accept clients within " +
             std::to_string(options_.start_timeout.count()) + " ms (" + last_error +
             "); its log ends:\n" + prd::TailLines(Log(), 8);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // A module the server refuses leaves the server running without it.
  for (const char* kind : {"sinks", "sources"}) {
    std::string error;
    const auto listed = prd::RunCapture({"pactl", "--server=" + server_, "list", "short", kind},
                                        env, std::chrono::seconds(5), &error);
    if (!listed) {
      *why = std::string("cannot list the ") + kind + ": " + error;
      return false;
    }
    std::vector<std::string> wanted;
    // kind is a char pointer; comparing it with a std::string compares the text rather than the
    // address.
    if (kind == std::string("sinks")) {
      wanted = options_.sinks;
      for (const auto& mic : options_.microphones) wanted.push_back(FeedOf(mic));
      for (const auto& tone : options_.tone_microphones) wanted.push_back(FeedOf(tone.name));
    } else {
      wanted = options_.microphones;
      for (const auto& sine : options_.sine_sources) wanted.push_back(sine.name);
      for (const auto& tone : options_.tone_microphones) wanted.push_back(tone.name);
    }
    for (const auto& name : wanted) {
      // The tabs on both sides make the whole name column match: "mic" is found neither in "mic2"
      // nor in "mic.monitor".
      if (listed->find("\t" + name + "\t") == std::string::npos) {
        *why = "the server did not create " + name + "; its log ends:\n" +
               prd::TailLines(Log(), 8);
        return false;
      }
    }
  }

  std::vector<std::string> all_sinks = options_.sinks;
  for (const auto& mic : options_.microphones) all_sinks.push_back(FeedOf(mic));
  for (const auto& tone : options_.tone_microphones) all_sinks.push_back(FeedOf(tone.name));
  // Each sink gets a parec that reads its monitor at 10 ms and discards the audio, so the sink
  // stays awake and renders in short steps even with no test stream on it.
  for (const auto& sink : all_sinks) {
    pid_t keeper = -1;
    std::string error;
    if (!prd::Spawn({"parec", "--server=" + server_, "--device=" + sink + ".monitor", "--raw",
                     "--latency-msec=10", "--client-name=vela-pulse-rig",
                     "--stream-name=keep-awake"},
                    env, {-1, -1, -1}, &keeper, &error)) {
      *why = error;
      return false;
    }
    // Recorded at once, so that Stop also ends the earlier keepers when a later one does not
    // start.
    keepers_.push_back(keeper);
  }
  // A sink takes the keepers' 10 ms only from the end of the idle 2 s block
  // it is rendering, so a first read could wait up to 2 s. Resuming a
  // suspended sink restarts its clock, at the pace of the streams it then
  // has: once every keeper is connected, each sink is suspended and resumed.
  if (!keepers_.empty()) {
    bool connected = false;
    // Running into the deadline here is not a failure: the suspend and resume are skipped and the
    // start goes on.
    while (!connected && prd::Clock::now() < deadline) {
      const auto outputs = Pactl({"list", "short", "source-outputs"});
      connected = outputs && static_cast<size_t>(std::count(outputs->begin(), outputs->end(), '\n')) >=
                                 keepers_.size();
      if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (connected) {
      for (const auto& sink : all_sinks) {
        Pactl({"suspend-sink", sink, "1"});
        Pactl({"suspend-sink", sink, "0"});
      }
    }
  }
  // Then a tone microphone serves once a first read of it returns (without
  // the restart above, after up to one idle block).
  for (const auto& tone : options_.tone_microphones) {
    std::string error;
    // The samples are dropped; only the success counts. Record allows 5 s beyond the 20 ms asked
    // for, so a microphone that delivers nothing fails the start after about that time.
    if (!Record(tone.name, std::chrono::milliseconds(20), 1, &error)) {
      *why = "the tone microphone " + tone.name + " does not serve: " + error;
      return false;
    }
  }
  return true;
}

// Ends the server without any chance to tidy up, as a crash would, but keeps the directory and the
// address for Restart. The stored status keeps a second call from signalling a process id that was
// already reaped.
void PulseRig::Kill() {
  if (pid_ > 0 && !exit_status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_status_ = status;
  }
  for (pid_t keeper : keepers_) prd::Terminate(keeper, std::chrono::milliseconds(500));
  keepers_.clear();
}

// Clients can reconnect to the same address, as directory and socket name stay. After a failed
// restart the rig has no server, but its directory and log remain until Stop.
bool PulseRig::Restart(std::string* why) {
  std::string reason;
  if (dir_.empty()) {
    reason = "the rig was stopped";
  } else {
    Kill();
    if (LaunchServer(&reason)) return true;
    StopServer();
  }
  if (why) *why = reason;
  return false;
}

// Reaps the server when it finds it ended and stores the status, so later calls answer without
// waiting again. A status of -1 means waitpid no longer knew the process.
bool PulseRig::alive() const {
  if (pid_ <= 0 || exit_status_) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  exit_status_ = r == pid_ ? status : -1;
  return false;
}

// Puts back the environment, ends the processes, then removes the directory they write to. Each
// step clears its own mark, so a second call, such as the destructor's, does nothing.
void PulseRig::Stop() {
  if (env_set_) {
    if (saved_pulse_server_) {
      setenv("PULSE_SERVER", saved_pulse_server_->c_str(), 1);
    } else {
      unsetenv("PULSE_SERVER");
    }
    env_set_ = false;
    saved_pulse_server_.reset();
  }
  StopServer();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

void PulseRig::StopServer() {
  // Keepers are clients of the server, so they go first.
  for (pid_t keeper : keepers_) prd::Terminate(keeper, options_.stop_grace);
  keepers_.clear();
  if (pid_ > 0 && !exit_status_) {
    prd::Terminate(pid_, options_.stop_grace);
    // Marks the server as gone, since Terminate does not hand back the real status; Kill and
    // alive() then leave the process id alone.
    exit_status_ = 0;
  }
}

std::string PulseRig::Log() const {
  // After Stop the directory is gone and the log with it, so a test that wants the text must take
  // it earlier.
  if (dir_.empty()) return {};
  std::ifstream in(dir_ + "/pulseaudio.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each call runs one pactl process to its end. Any failure, from the start to a non-zero exit,
// gives an empty result without a reason, as a null error is passed on.
std::optional<std::string> PulseRig::Pactl(const std::vector<std::string>& args,
                                           std::chrono::milliseconds timeout) {
  std::vector<std::string> full = {"pactl", "--server=" + server_};
  full.insert(full.end(), args.begin(), args.end());
  return prd::RunCapture(full, prd::ChildEnvironment(dir_, server_), timeout, nullptr);
}

namespace {
constexpr char kCliPrompt[] = ">>> ";
}  // namespace

// Connects to the server's command-line socket, which lies in the rig's directory beside the
// native one. Each failure goes through one lambda, which accepts a null why.
std::unique_ptr<PulseCli> PulseRig::OpenCli(std::string* why) {
  auto fail = [why](const std::string& text) -> std::unique_ptr<PulseCli> {
    if (why) *why = text;
    return nullptr;
  };
  if (dir_.empty() || !alive()) return fail("the server is not running");
  const std::string path = dir_ + "/cli";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit as well: of the 108 bytes in Linux's sun_path, 107 are left for
  // the path.
  if (path.size() >= sizeof(address.sun_path)) return fail("socket path too long: " + path);
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + strerror(errno));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const std::string error = std::string("connect ") + path + ": " + strerror(errno);
    close(fd);
    return fail(error);
  }
  // From here the PulseCli owns the descriptor, so the failure below closes it through the
  // destructor.
  std::unique_ptr<PulseCli> cli(new PulseCli(fd));
  // "hello" makes the connection interactive: the server answers with a
  // welcome line and then ends every answer with its prompt.
  if (!cli->Run("hello")) return fail("no prompt on " + path);
  return cli;
}

PulseCli::~PulseCli() {
  if (fd_ >= 0) close(fd_);
}

std::optional<std::string> PulseCli::Run(const std::string& command,
                                         std::chrono::milliseconds timeout) {
  // A newline inside the command would make it two commands with two prompts; this call would
  // return at the first and leave the second answer for the next one.
  if (fd_ < 0 || command.find('\n') != std::string::npos) return std::nullopt;
  const std::string line = command + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<size_t>(n);
  }
  return ReadToPrompt(timeout);
}

// Collects text until it ends with the prompt, then cuts the prompt off: "ok\n>>> " gives "ok\n".
// The tail of the whole text is tested, not of one read, because the prompt can arrive in pieces.
std::optional<std::string> PulseCli::ReadToPrompt(std::chrono::milliseconds timeout) {
  const auto deadline = prd::Clock::now() + timeout;
  std::string text;
  const std::string prompt = kCliPrompt;
  while (text.size() < prompt.size() || text.compare(text.size() - prompt.size(), prompt.size(), prompt) != 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - prd::Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // Time-out and error alike give an empty result, and the text read so far is dropped.
    if (ready <= 0) return std::nullopt;
    char buffer[1024];
    const ssize_t n = read(fd_, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    text.append(buffer, static_cast<size_t>(n));
  }
  text.resize(text.size() - prompt.size());
  return text;
}

std::optional<uint32_t> PulseRig::LoadNullSink(const std::string& name) {
  if (!prd::ValidName(name)) return std::nullopt;
  // The new sink has the rate and channel count of the configured ones.
  const auto out = Pactl({"load-module", "module-null-sink", "sink_name=" + name,
                          "rate=" + std::to_string(options_.rate_hz),
                          "channels=" + std::to_string(options_.channels),
                          "sink_properties=device.description=" + name});
  if (!out) return std::nullopt;
  try {
    // pactl prints the new module's index on a line; stoul stops at the newline, so "23\n" gives
    // 23. Output without a leading number throws and becomes an empty result.
    return static_cast<uint32_t>(std::stoul(*out));
  } catch (...) {
    return std::nullopt;
  }
}

bool PulseRig::UnloadModule(uint32_t index) {
  return Pactl({"unload-module", std::to_string(index)}).has_value();
}

bool PulseRig::SetDefaultSink(const std::string& name) {
  return Pactl({"set-default-sink", name}).has_value();
}

bool PulseRig::SetDefaultSource(const std::string& name) {
  return Pactl({"set-default-source", name}).has_value();
}

namespace {
std::string Trimmed(std::optional<std::string> text) {
  // A failed pactl call and an empty answer both come out as "". Otherwise the newline that ends
  // pactl's line is removed, so the name compares equal to the configured one.
  if (!text) return {};
  while (!text->empty() && std::isspace(static_cast<unsigned char>(text->back()))) text->pop_back();
  return *text;
}
}  // namespace

std::string PulseRig::DefaultSink() { return Trimmed(Pactl({"get-default-sink"})); }

std::string PulseRig::DefaultSource() { return Trimmed(Pactl({"get-default-source"})); }

std::unique_ptr<TonePlayer> PulseRig::PlayTone(const std::string& target, const ToneSpec& tone,
                                               std::string* error) {
  // For a microphone the tone must go into its feed sink, as a source cannot be played to. Any
  // other target is taken as a sink's name and not checked here.
  const bool microphone =
      std::find(options_.microphones.begin(), options_.microphones.end(), target) != options_.microphones.end() ||
      std::any_of(options_.tone_microphones.begin(), options_.tone_microphones.end(),
                  [&](const PulseRigOptions::SineSource& tone) { return tone.name == target; });
  const std::string sink = microphone ? FeedOf(target) : target;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    if (error) *error = std::string("socketpair: ") + strerror(errno);
    return nullptr;
  }
  // A small buffer keeps the feeder close to what is being played.
  const int buffer_bytes = 8192;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
  std::unique_ptr<TonePlayer> player(new TonePlayer());
  const std::vector<std::string> args = {
      "pacat", "--server=" + server_, "--playback", "--device=" + sink, "--raw",
      "--format=s16le", "--rate=" + std::to_string(options_.rate_hz),
      "--channels=" + std::to_string(options_.channels), "--latency-msec=40",
      "--client-name=vela-pulse-rig", "--stream-name=tone"};
  const bool started = prd::Spawn(args, prd::ChildEnvironment(dir_, server_), {sv[1], -1, -1},
                                  &player->pid_, error);
  // While this process held the player's end, a send after the player's death would block instead
  // of failing, and the feeder would not notice.
  close(sv[1]);
  if (!started) {
    close(sv[0]);
    return nullptr;
  }
  player->to_player_ = sv[0];
  // The thread gets copies of the tone and format, so it does not depend on the rig's options. It
  // holds the player by raw pointer, which works because the destructor joins it first.
  player->feeder_ = std::thread([p = player.get(), tone, rate = options_.rate_hz,
                                 channels = options_.channels] { p->Feed(tone, rate, channels); });
  return player;
}

std::unique_ptr<EchoPath> PulseRig::StartEchoPath(const std::string& source, const std::string& target,
                                                  const EchoPathSpec& spec, std::string* error) {
  const bool microphone =
      std::find(options_.microphones.begin(), options_.microphones.end(), target) != options_.microphones.end() ||
      std::any_of(options_.tone_microphones.begin(), options_.tone_microphones.end(),
                  [&](const PulseRigOptions::SineSource& tone) { return tone.name == target; });
  const std::string sink = microphone ? FeedOf(target) : target;
  std::unique_ptr<EchoPath> path(new EchoPath(spec, options_.rate_hz));
  // One channel, because the filter treats consecutive samples as one signal; interleaved channels
  // would be mixed into each other.
  const std::vector<std::string> common = {"--server=" + server_, "--raw", "--format=s16le",
                                           "--rate=" + std::to_string(options_.rate_hz), "--channels=1",
                                           "--client-name=vela-pulse-rig", "--stream-name=echo-path"};
  const auto latency = [](std::chrono::milliseconds ms) { return "--latency-msec=" + std::to_string(ms.count()); };
  const auto env = prd::ChildEnvironment(dir_, server_);
  int in[2], out[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    if (error) *error = std::string("socketpair: ") + strerror(errno);
    return nullptr;
  }
  // The source is used as given, without the feed lookup made for the target; to pick up what a
  // sink plays, the caller names its monitor.
  std::vector<std::string> reader = {"parec", "--device=" + source, latency(EchoPath::kReadLatency)};
  reader.insert(reader.end(), common.begin(), common.end());
  const bool read_started = prd::Spawn(reader, env, {-1, in[1], -1}, &path->reader_, error);
  close(in[1]);
  // Stored before the result is checked: from here path owns the socket, and an early return
  // closes it and ends any started process through the destructor.
  path->from_reader_ = in[0];
  if (!read_started) return nullptr;
  RaiseToEchoPathPriority(static_cast<id_t>(path->reader_));  // parec and pacat run one thread
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
    if (error) *error = std::string("socketpair: ") + strerror(errno);
    return nullptr;
  }
  // A small buffer keeps the path's delay what the filter makes it.
  const int buffer_bytes = 4096;
  setsockopt(out[0], SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
  std::vector<std::string> writer = {"pacat", "--playback", "--device=" + sink, latency(EchoPath::kWriteLatency)};
  writer.insert(writer.end(), common.begin(), common.end());
  const bool write_started = prd::Spawn(writer, env, {out[1], -1, -1}, &path->writer_, error);
  close(out[1]);
  path->to_writer_ = out[0];
  if (!write_started) return nullptr;
  RaiseToEchoPathPriority(static_cast<id_t>(path->writer_));
  // Started last, since Run uses both descriptors and must not find one still unset.
  path->thread_ = std::thread([p = path.get()] { p->Run(); });
  return path;
}

std::optional<std::vector<int16_t>> PulseRig::Record(const std::string& source,
                                                     std::chrono::milliseconds duration,
                                                     int channels, std::string* error,
                                                     prd::Clock::time_point* first_sample) {
  int sv[2];
  // The channel count is tested first, so a refusal opens no sockets.
  if (channels < 1 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    if (error)
      *error = channels < 1 ? "no channels" : std::string("socketpair: ") + strerror(errno);
    return std::nullopt;
  }
  const std::vector<std::string> args = {
      "parec", "--server=" + server_, "--device=" + source, "--raw", "--format=s16le",
      "--rate=" + std::to_string(options_.rate_hz), "--channels=" + std::to_string(channels),
      "--latency-msec=20", "--client-name=vela-pulse-rig", "--stream-name=record"};
  pid_t pid = -1;
  const bool started =
      prd::Spawn(args, prd::ChildEnvironment(dir_, server_), {-1, sv[1], -1}, &pid, error);
  close(sv[1]);
  if (!started) {
    close(sv[0]);
    return std::nullopt;
  }
  // For 20 ms of one channel at 48000 Hz this is 960 frames, or 1920 bytes. The division comes
  // before the channel count, so the amount is a whole number of frames.
  const size_t wanted_bytes = static_cast<size_t>(options_.rate_hz) * duration.count() / 1000 *
                              channels * sizeof(int16_t);
  std::string bytes;
  bytes.reserve(wanted_bytes);
  // The extra 5 s cover parec's start and a source slow to deliver its first audio.
  const auto deadline = prd::Clock::now() + duration + std::chrono::seconds(5);
  bool ended = false;
  prd::Clock::time_point earliest{};
  while (bytes.size() < wanted_bytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - prd::Clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{sv[0], POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    // A poll time-out or an interruption returns to the deadline check above.
    if (n <= 0) continue;
    char buffer[8192];
    // The limit keeps the total from passing wanted_bytes, so the copy at the end fits exactly.
    const ssize_t got = read(sv[0], buffer, std::min(sizeof buffer, wanted_bytes - bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended = true;
      break;
    }
    bytes.append(buffer, static_cast<size_t>(got));
    const auto played = std::chrono::duration_cast<prd::Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(bytes.size()) / (static_cast<double>(options_.rate_hz) * channels * sizeof(int16_t))));
    // Each read gives an estimate of when the first sample was taken: now minus the playing time
    // of all bytes so far. Late delivery can only push it later, so the earliest is kept. For mono
    // at 48000 Hz, 9600 bytes at 350 ms point to 250 ms; 19200 bytes at 440 ms point to 240 ms,
    // which wins.
    const prd::Clock::time_point start = prd::Clock::now() - played;
    if (first_sample && (earliest == prd::Clock::time_point{} || start < earliest)) earliest = start;
  }
  // Written on failure as well; it is the clock's zero value when no audio came at all.
  if (first_sample) *first_sample = earliest;
  close(sv[0]);
  // parec records until it is stopped, so it is ended here after success and failure alike.
  prd::Terminate(pid, std::chrono::milliseconds(1000));
  if (bytes.size() < wanted_bytes) {
    if (error) {
      *error = "parec from " + source + (ended ? " ended" : " timed out") + " after " +
               std::to_string(bytes.size()) + " of " + std::to_string(wanted_bytes) + " bytes";
    }
    return std::nullopt;
  }
  std::vector<int16_t> samples(wanted_bytes / sizeof(int16_t));
  // Copied as bytes because a string's buffer is not an array of int16_t; the samples are in the
  // s16le order parec was asked for.
  memcpy(samples.data(), bytes.data(), samples.size() * sizeof(int16_t));
  return samples;
}

}  // namespace vela::testing

// Test support: a private PulseAudio server that a test starts and stops
// itself, with the null sinks and microphones it asks for, and the tools to
// play a tone into a sink or microphone and record PCM from a source (a
// microphone, or a sink's "<sink>.monitor") through it.
//
// The server runs without configuration files, listens on a socket in a
// temporary directory that is also its HOME and XDG_RUNTIME_DIR (and on a
// command-line socket beside it, for OpenCli), and never sees a real device. While the rig lives, PULSE_SERVER in this process names
// its socket (so the platform audio module connects there); Stop restores the
// previous value. One rig at a time per process.
//
// Start, Stop, Kill, Restart and the destructor belong to the thread that
// started the rig; PlayTone, Record, Pactl and the pactl helpers may be
// called from any thread while it runs.
//
//   std::string why;
//   auto rig = PulseRig::Start({.sinks = {"vela_speaker"}, .microphones = {"vela_mic"}}, &why);
//   if (!rig) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
//   auto tone = rig->PlayTone("vela_mic", {.hz = 700});
//   auto pcm = rig->Record("vela_speaker.monitor", 1000ms);
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vela::testing {

struct PulseRigOptions {
  // Null sinks by name; each also gives the source "<name>.monitor". The
  // sink's description equals its name.
  std::vector<std::string> sinks;
  // Microphones by name: each is an ordinary source (audio device modules
  // list no monitors) with its name as description, fed by the null sink
  // "<name>_feed"; PlayTone(<name>) plays into that sink.
  std::vector<std::string> microphones;
  // Sources that generate a sine by themselves (module-sine-source), with
  // their name as description: a microphone that needs no player and adds
  // no sink to the lists. Not for a call: that module posts its audio in
  // blocks of 2 s (a fixed latency), so a reader gets 2 s at once, then
  // nothing for 2 s.
  struct SineSource {
    std::string name;
    int hz = 440;
  };
  std::vector<SineSource> sine_sources;
  // Microphones (as `microphones`, fed by "<name>_feed") whose feed plays a
  // sine the server generates (module-sine): the tone comes at the pace
  // and in the short periods of a sound card, for a call's microphone.
  std::vector<SineSource> tone_microphones;
  int rate_hz = 48000;
  int channels = 1;
  // The server's default sample rate, which a platform device module opens
  // its streams at (0 keeps PulseAudio's, 44.1 kHz: the stream is then
  // resampled to the devices' rate, and nothing above about 18 kHz passes).
  int default_rate_hz = 0;
  // The server's threads at a desktop's sound server priorities (its device
  // threads real-time, SCHED_RR 5; the rest at nice -11), where the process
  // may grant them (root, or CAP_SYS_NICE; else it runs time-shared and logs
  // why). A time-shared server is starved by the processes of a busy call:
  // in the eight-engine call on four CPUs each server's null-sink thread
  // waited runnable for 40-80 % of the join and its speaker's monitor
  // trailed the engine's playout by up to 1.5 s. A real sound card's server
  // is not.
  bool realtime = true;
  // Where the rig's directory is made (empty: the temporary directory).
  std::string temp_parent;
  // The server binary (looked up in PATH when it has no slash).
  std::string binary = "pulseaudio";
  // How long the server may take to accept clients.
  std::chrono::milliseconds start_timeout{10000};
  // Between SIGTERM and SIGKILL on Stop.
  std::chrono::milliseconds stop_grace{3000};
};

struct ToneSpec {
  double hz = 440;
  double amplitude = 0.5;  // of full scale
  // White noise added to the sine: its peak as a fraction of full scale
  // (uniform, the same sequence every time). A broad spectrum under a tone,
  // which an echo canceller's delay estimate and filter can lock onto and a
  // steady sine alone does not give them; amplitude 0 plays the noise alone.
  double noise = 0;
  // Recorded sound played in place of the sine and the noise: mono samples
  // at the rig's rate, scaled by `amplitude` / 0.5 (as given at the
  // default), from the start again after the last.
  std::shared_ptr<const std::vector<int16_t>> samples;
};

// A tone streaming into a sink until Stop or destruction (pacat fed from a
// thread of this object).
class TonePlayer {
 public:
  ~TonePlayer();
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;

  void Stop();
  // False once the player process exited (or Stop ran).
  bool running() const;
  pid_t pid() const { return pid_; }

 private:
  friend class PulseRig;
  TonePlayer() = default;
  void Feed(ToneSpec tone, int rate_hz, int channels);

  pid_t pid_ = -1;
  int to_player_ = -1;
  std::atomic<bool> stop_{false};
  std::thread feeder_;
};

// A room between a speaker and a microphone, as a sparse impulse response:
// the direct sound after `delay`, then a tail of signed impulses at random
// positions, about `density` a second, whose envelope decays by 60 dB in
// `t60` (the tail ends there). Deterministic: one seed, one room.
struct EchoPathSpec {
  // Of the direct sound, from what plays into the source to what the sink
  // gets, the two streams' requested latencies included.
  std::chrono::milliseconds delay{150};
  std::chrono::milliseconds t60{200};  // 0: the direct sound alone
  double gain = 0.5;                   // of the direct sound
  double tail_to_direct = 1.0;         // the tail's energy over the direct sound's
  int density = 2000;                  // tail impulses a second
  uint32_t seed = 20270102;
};

// The impulse response of `spec` at `rate_hz` (as sparse taps) and the
// filter that plays it, a sample at a time, through a history as long as
// the response.
class EchoPathFilter {
 public:
  struct Tap {
    size_t lag;  // samples
    float gain;
  };
  // `latency` is taken off the direct sound's delay (the streams' share).
  EchoPathFilter(const EchoPathSpec& spec, int rate_hz, std::chrono::milliseconds latency = {});
  // In place; saturates to 16 bits.
  void Process(int16_t* samples, size_t count);
  const std::vector<Tap>& taps() const { return taps_; }

 private:
  std::vector<Tap> taps_;
  std::vector<float> history_;  // a ring of the last inputs
  size_t position_ = 0;
};

// What plays into a source (a sink's "<sink>.monitor") streamed through an
// EchoPathFilter into a sink (a microphone's feed), until Stop or
// destruction: parec, a thread of this object, pacat.
class EchoPath {
 public:
  ~EchoPath();
  EchoPath(const EchoPath&) = delete;
  EchoPath& operator=(const EchoPath&) = delete;

  void Stop();
  // False once either stream's process exited (or Stop ran).
  bool running() const;
  // Samples the thread has passed on.
  uint64_t samples() const { return samples_.load(); }

  // The streams' requested latencies. The writer's holds what a late turn
  // of the thread or of pacat needs: each time pacat ran dry the path's
  // delay grew by a step (at 20 ms, in a call of two engines on two cores,
  // six steps in 22 s, each a burst of echo while the canceller followed).
  static constexpr std::chrono::milliseconds kReadLatency{10};
  static constexpr std::chrono::milliseconds kWriteLatency{60};
  // What the two streams add to the filter's delay, as measured (noise
  // through the path, read at the target sink's monitor: see the rig's
  // case): the filter delays by EchoPathSpec::delay less this.
  static constexpr std::chrono::milliseconds kStreamsDelay{26};

 private:
  friend class PulseRig;
  EchoPath(const EchoPathSpec& spec, int rate_hz);
  void Run();

  EchoPathFilter filter_;
  pid_t reader_ = -1, writer_ = -1;
  int from_reader_ = -1, to_writer_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> samples_{0};
  std::thread thread_;
};

// A connection to the server's command line (module-cli-protocol-unix) for
// a change that must reach the server at a chosen moment: a command is one
// write on a connection already open, where pactl first starts a process
// and shakes hands (several milliseconds, and they vary). One thread at a
// time.
class PulseCli {
 public:
  ~PulseCli();
  PulseCli(const PulseCli&) = delete;
  PulseCli& operator=(const PulseCli&) = delete;

  // Runs one command ("unload-module 12") and returns what the server
  // printed for it (empty for a command that succeeds silently, an error
  // line otherwise); nothing when the connection fails or the answer does
  // not come within |timeout|.
  std::optional<std::string> Run(const std::string& command,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  friend class PulseRig;
  explicit PulseCli(int fd) : fd_(fd) {}
  // Reads up to the server's prompt; the text before it.
  std::optional<std::string> ReadToPrompt(std::chrono::milliseconds timeout);

  int fd_ = -1;
};

class PulseRig {
 public:
  // Null when PulseAudio cannot run here; |why| then says why (binary
  // missing, the server exited with its last log lines, no answer in time).
  static std::unique_ptr<PulseRig> Start(const PulseRigOptions& options, std::string* why);
  ~PulseRig();
  PulseRig(const PulseRig&) = delete;
  PulseRig& operator=(const PulseRig&) = delete;

  // SIGTERM, then SIGKILL after the grace time; removes the directory and
  // restores PULSE_SERVER. Idempotent.
  void Stop();

  static std::string FeedOf(const std::string& microphone) { return microphone + "_feed"; }

  // "unix:<dir>/native".
  const std::string& server() const { return server_; }
  const std::string& directory() const { return dir_; }
  pid_t pid() const { return pid_; }
  const PulseRigOptions& options() const { return options_; }
  // True while the server process has not exited.
  bool alive() const;

  // SIGKILL to the server (and its keep-awake readers), as a crash would:
  // clients lose their connection at once. The directory and PULSE_SERVER
  // stay, so Restart serves the same socket.
  void Kill();
  // Starts the server again on the same socket with the devices of the
  // options (modules loaded later through pactl are gone). Kills a running
  // server first. False with |why| when it does not come up.
  bool Restart(std::string* why);

  // pactl helpers; each answers false / empty when pactl fails.
  // Loads a null sink named |name| (description = name); its module index.
  std::optional<uint32_t> LoadNullSink(const std::string& name);
  bool UnloadModule(uint32_t index);
  bool SetDefaultSink(const std::string& name);
  bool SetDefaultSource(const std::string& name);
  // The server's default sink / source names ("" when pactl fails).
  std::string DefaultSink();
  std::string DefaultSource();

  // Streams |tone| into |target| (a sink, or the feed of a microphone or a
  // tone microphone, where it mixes with the server's sine) at the rig's rate
  // and channel count. Null (with |error|) when pacat cannot be
  // started.
  std::unique_ptr<TonePlayer> PlayTone(const std::string& target, const ToneSpec& tone,
                                       std::string* error = nullptr);
  // Starts a reverberant echo path from |source| into |target| (a sink, or
  // a microphone whose feed it plays into), at the rig's rate, mono. Null
  // (with |error|) when its streams cannot be started.
  std::unique_ptr<EchoPath> StartEchoPath(const std::string& source, const std::string& target,
                                          const EchoPathSpec& spec, std::string* error = nullptr);
  // |duration| of 16-bit PCM from |source| at the rig's rate, as
  // |channels| interleaved channels. Empty on failure (with |error|); waits
  // at most duration + 5 s. |first_sample|, when given, gets when the first
  // sample would have reached this process had every read come at once: the
  // earliest over the reads of the read's time less the time the samples so
  // far last, which a late read only lifts. Two recordings of one rig with
  // the same channels line up by it, however far apart their processes
  // started, save that a microphone hands its samples on one of its feed's
  // 10-ms blocks after the feed's monitor: by it, a microphone's recording
  // trails its feed's monitor's by that block.
  std::optional<std::vector<int16_t>> Record(const std::string& source,
                                             std::chrono::milliseconds duration,
                                             int channels = 1, std::string* error = nullptr,
                                             std::chrono::steady_clock::time_point* first_sample = nullptr);
  // Runs pactl against the rig; its standard output, or empty when it fails.
  std::optional<std::string> Pactl(const std::vector<std::string>& args,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // A command-line connection to the running server (null with |why| when
  // it cannot be opened). It lasts until the server stops or is killed.
  std::unique_ptr<PulseCli> OpenCli(std::string* why = nullptr);

  // The server's log so far.
  std::string Log() const;

 private:
  explicit PulseRig(const PulseRigOptions& options) : options_(options) {}
  bool Launch(std::string* why);
  // Starts the server in dir_ and waits until it serves every device.
  bool LaunchServer(std::string* why);
  void StopServer();

  const PulseRigOptions options_;
  std::string dir_;
  std::string server_;
  pid_t pid_ = -1;
  mutable std::optional<int> exit_status_;
  // One low-latency reader per null sink's monitor: an idle null sink works
  // in 2 s blocks, and a stream that arrives then waits for the block's end.
  std::vector<pid_t> keepers_;
  std::optional<std::string> saved_pulse_server_;
  bool env_set_ = false;
};

}  // namespace vela::testing

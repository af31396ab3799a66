// One audio file mixing: its start and stop, the data thread and the pushes
// into the two sides.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/platform_thread_types.h"
#include "sdk/base/audio_decoder/audio_decoder.h"
#include "sdk/base/audio_transport/external_audio_source.h"
#include "src/publish/engine_audio_mixing_manager_impl.h"

namespace vela::rtc {

using zuv::base::AudioDecoder;
using zuv::base::AudioPcmFormat;
using zuv::base::ExternalAudioSource;

namespace {

// Taken from the steady clock, so a change of the system time cannot distort how long a side has
// been full.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The rates the pushed-audio sources take.
bool IsSourceRate(int rate) { return rate == 8000 || rate == 16000 || rate == 32000 || rate == 44100 || rate == 48000; }

// A volume of 0..100; anything else is refused with an error line naming
// the API call.
bool VolumeInRange(const char* call, int id, int volume) {
  // The cast folds both bounds into one comparison: -1 becomes 4294967295 and is refused like 101.
  if (static_cast<uint32_t>(volume) <= 100)
    return true;
  VELA_LOG(ERROR) << call << ", volume out of range, id: " << id << ", volume: " << volume;
  return false;
}

}  // namespace

// Prepares the decoder and the read buffer but opens nothing, so a bad path shows up in Start. Log
// lines use shown_path_, while the decoder and the observer get path_ unchanged.
EngineAudioMixingItem::EngineAudioMixingItem(std::shared_ptr<AudioMixingBackend> backend,
                                             EngineAudioMixingObserver* observer, int id, const std::string& path,
                                             const AudioMixingTiming& timing)
    : backend_(std::move(backend)),
      observer_(observer),
      id_(id),
      path_(path),
      shown_path_(zuv::base::MaskUrlSecrets(path)),
      network_(zuv::base::IsNetworkAudioPath(path)),
      timing_(timing) {
  VELA_LOG(INFO) << "EngineAudioMixingItem ctor, id: " << id_;
  if (network_) {
    VELA_LOG(INFO) << "id: " << id_ << ", the fileUrl is from network! file name: " << shown_path_;
  }
  // Without a backend or decoder the item still exists: Start then fails with the open error, and
  // the position and duration calls return -1.
  decoder_ = backend_ ? backend_->CreateDecoder() : nullptr;
  if (!decoder_) VELA_LOG(ERROR) << "id: " << id_ << ", no audio decoder";
  read_buffer_.resize(kReadBufferBytes);
}

// Stop joins the data thread, which captures this, before the members go away.
EngineAudioMixingItem::~EngineAudioMixingItem() {
  Stop();
  VELA_LOG(INFO) << "EngineAudioMixingItem ~dtor, id: " << id_;
}

void EngineAudioMixingItem::Report(int32_t state, int32_t error) {
  RtcEngineAudioMixingStatusConfig status;
  status.state = state;
  status.errorCode = error;
  status.fileName = path_;
  status.mixingId = id_;
  // The duration stored by Start is used rather than asking the decoder: Pause and Resume report
  // while holding decoder_mutex_, and locking it again here would deadlock.
  status.durationMs = duration_ms_.load();
  // The data thread and the API calls both report, and this lock hands their states over one at a
  // time. It is held during the callback and is not recursive, so a callback must not lead to
  // another report of this item on the same thread.
  std::lock_guard<std::mutex> lock(report_mutex_);
  if (observer_) observer_->OnAudioMixingStateChanged(status);
}

void EngineAudioMixingItem::Fail(int32_t error) {
  Report(kAudioMixingFailed, error);
  VELA_LOG(ERROR) << "id: " << id_ << ", start audio mixing error";
}

// Opens and starts the decoder, checks its format, creates the sources, then launches the data
// thread. Each failure undoes what was done so far, reports one failed state and returns -1 with
// running_ still false, so a later Stop has nothing to do.
int EngineAudioMixingItem::Start(const RtcEngineAudioMixingConfig& config) {
  VELA_LOG(INFO) << "StartAudioMixing, id: " << id_ << ", file_path: " << shown_path_ << ", publish: " << config.publish
                 << ", publish volume: " << config.publishVolume << ", playout: " << config.playout
                 << ", playout volume: " << config.playoutVolume << ", cycles: " << config.cycles
                 << ", start pos ms: " << config.startPosMs;
  // Ends an earlier run first. If one was active, the observer sees its stopped state before
  // anything from this start.
  Stop();
  {
    // Takes both side locks in one step, which avoids a deadlock with code that locks them in
    // another order.
    std::scoped_lock lock(publish_.mutex, playout_.mutex);
    publish_.enabled = config.publish;
    playout_.enabled = config.playout;
  }
  publish_volume_ = config.publishVolume;
  playout_volume_ = config.playoutVolume;
  cycles_ = config.cycles;
  start_pos_ms_ = config.startPosMs;
  empty_reads_ = 0;
  stalled_ = false;

  if (!decoder_) {
    VELA_LOG(INFO) << "id: " << id_ << ", audio file init failed, file name: " << shown_path_;
    Fail(kAudioMixingOpenFailed);
    return -1;
  }
  const AudioPcmFormat requested{2, 16, kSourceRate};
  if (decoder_->Open(path_, AudioDecoder::kCodePcmOutput, requested, start_pos_ms_) != 0) {
    VELA_LOG(INFO) << "id: " << id_ << ", audio file init failed, file name: " << shown_path_;
    Fail(kAudioMixingOpenFailed);
    return -1;
  }
  if (decoder_->Start() < 0) {
    VELA_LOG(INFO) << "id: " << id_ << ", start decoder error";
    // From here on the decoder is open, so each failure path has to close it again.
    decoder_->Close();
    Fail(kAudioMixingOpenFailed);
    return -1;
  }
  AudioPcmFormat format{1, 16, 48000};
  int32_t extra = 0;
  decoder_->GetFormat(&format, &extra);
  // Later reads are sized by the format the decoder reports, not by the one requested above.
  format_.channels = format.channels;
  format_.sampleRate = format.sampleRate;
  duration_ms_ = decoder_->GetDuration();
  VELA_LOG(INFO) << "id: " << id_ << ", audio file info, sample_rate:" << format_.sampleRate
                 << ", channel:" << format_.channels << ", duration ms: " << duration_ms_.load();
  // A 100 ms chunk must fit the read buffer and the sources must take it.
  if (format_.channels < 1 || format_.channels > 2 || !IsSourceRate(format_.sampleRate)) {
    VELA_LOG(INFO) << "id: " << id_ << ", audio format error, not support";
    decoder_->Stop();
    decoder_->Close();
    Fail(kAudioMixingOpenFailed);
    return -1;
  }
  // This has to precede the volume calls below, because ApplyVolume does nothing for a side
  // without a source.
  if (config.publish) CreateSource(&publish_);
  if (config.playout) CreateSource(&playout_);
  // Set before the thread exists, since Run leaves its loop at once when it finds the flag
  // cleared.
  running_ = true;
  // Out-of-range volumes stay stored but are not applied.
  if (static_cast<uint32_t>(publish_volume_.load()) <= 100) ApplyVolume(&publish_);
  if (static_cast<uint32_t>(playout_volume_.load()) <= 100) ApplyVolume(&playout_);
  // Started goes out before the data thread can report anything.
  Report(kAudioMixingStarted, 0);
  thread_ = std::thread([this] { Run(); });
  return 0;
}

int EngineAudioMixingItem::Stop() {
  VELA_LOG(INFO) << "StopAudioMixing, id: " << id_;
  // Makes repeated calls harmless and silent: the stopped state is reported once per successful
  // start. A mixing that played to its end still counts as running, so it passes here and is
  // cleaned up below.
  if (!running_.load()) return 0;
  {
    // The flag changes under the mutex of WaitMs. Otherwise the thread could test it, miss the
    // notify and sleep out its whole timeout.
    std::lock_guard<std::mutex> lock(wait_mutex_);
    running_ = false;
    wait_cv_.notify_all();
  }
  if (thread_.joinable()) {
    // The join comes before the sources and the decoder are released, because the data thread uses
    // both without checking whether they are being torn down.
    thread_.join();
    VELA_LOG(INFO) << "id: " << id_ << ", sending thread joined";
  }
  DestroySource(&publish_);
  DestroySource(&playout_);
  if (decoder_) {
    decoder_->Stop();
    decoder_->Close();
  }
  // Sent last, when the data thread is gone, so none of its states can follow the stopped one.
  Report(kAudioMixingStopped, 0);
  return 0;
}

int EngineAudioMixingItem::Pause() {
  VELA_LOG(INFO) << "PauseAudioMixing, id: " << id_;
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  if (decoder_) decoder_->Pause();
  // Pausing twice, or while nothing runs, reports nothing; the flag is set in either case.
  if (running_.load() && !paused_.load()) Report(kAudioMixingPaused, 0);
  paused_ = true;
  return 0;
}

int EngineAudioMixingItem::Resume() {
  VELA_LOG(INFO) << "ResumeAudioMixing, id: " << id_;
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  // Reported before the flag is cleared, so the resumed state precedes whatever the data thread
  // reports from its next reads.
  if (running_.load() && paused_.load()) Report(kAudioMixingResumed, 0);
  paused_ = false;
  {
    std::lock_guard<std::mutex> wait_lock(wait_mutex_);
    wait_cv_.notify_all();
  }
  return decoder_ ? decoder_->Resume() : -1;
}

int64_t EngineAudioMixingItem::GetDuration() {
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  if (!decoder_) return -1;
  return decoder_->GetDuration();
}

int64_t EngineAudioMixingItem::GetCurrentPosition() {
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  return decoder_ ? decoder_->GetCurrentPosition() : -1;
}

// The return value is the decoder's own result, or -1 without a decoder.
int EngineAudioMixingItem::SetPosition(int64_t position_ms) {
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  return decoder_ ? decoder_->Seek(position_ms) : -1;
}

int EngineAudioMixingItem::SetMixingVolume(int volume) {
  if (!VolumeInRange("SetAudioMixingVolume", id_, volume))
    return -1;
  // The common volume scales both sides, so both are recomputed. The publish and playout setters
  // each touch their own side alone.
  mixing_volume_ = volume;
  ApplyVolume(&publish_);
  ApplyVolume(&playout_);
  return 0;
}

int EngineAudioMixingItem::SetPublishVolume(int volume) {
  if (!VolumeInRange("SetAudioMixingPublishVolume", id_, volume))
    return -1;
  publish_volume_ = volume;
  ApplyVolume(&publish_);
  return 0;
}

int EngineAudioMixingItem::SetPlayoutVolume(int volume) {
  if (!VolumeInRange("SetAudioMixingPlayoutVolume", id_, volume))
    return -1;
  playout_volume_ = volume;
  ApplyVolume(&playout_);
  return 0;
}

void EngineAudioMixingItem::ApplyVolume(Side* side) {
  std::lock_guard<std::mutex> lock(side->mutex);
  // A side that is off or has no source yet is skipped. The stored volume is not lost, since Start
  // applies it again once the sources exist.
  if (!side->enabled || !side->source) return;
  const int own = side->publish ? publish_volume_.load() : playout_volume_.load();
  if (static_cast<uint32_t>(own) > 100) return;
  // Integer percent of percent: a mixing volume of 50 and a side volume of 80 give 50 * 80 / 100 =
  // 40, and fractions are cut off.
  side->source->SetVolume(static_cast<unsigned>(mixing_volume_.load() * own / 100));
}

void EngineAudioMixingItem::CreateSource(Side* side) {
  std::lock_guard<std::mutex> lock(side->mutex);
  if (side->source) return;
  side->source = backend_->CreateSource(kSourceRate);
  // A missing source does not fail the start. PushChunk leaves this side out and the other one
  // plays on.
  if (!side->source) {
    VELA_LOG(ERROR) << "id: " << id_ << ", no " << side->name << " source";
    return;
  }
  side->source->SetParams(kSourceLowLevel, kSourceHeadRoom, kSourceMaxLevel);
  if (side->publish) {
    backend_->AttachPublish(side->source);
  } else {
    backend_->AttachPlayout(side->source);
  }
  // -1 means the side is not full at present; other values are the time at which it was first
  // found full.
  side->full_since_ms = -1;
  side->dropping = false;
}

void EngineAudioMixingItem::DestroySource(Side* side) {
  // Held throughout, so that ApplyVolume on another thread sees either a live source or null.
  std::lock_guard<std::mutex> lock(side->mutex);
  if (side->source) {
    if (side->publish) {
      // The source is detached before it is destroyed, so its user lets go of it first.
      backend_->DetachPublish(side->source);
    } else {
      backend_->DetachPlayout(side->source);
    }
    backend_->DestroySource(side->source);
    side->source = nullptr;
  }
  // Drops the partial frame, which would otherwise be played at the head of the next start.
  side->pending.clear();
}

// Sleeps for up to ms and returns whether the mixing still runs. Clearing running_ ends the wait
// early, which keeps Stop quick even during long pacing waits.
bool EngineAudioMixingItem::WaitMs(int ms) {
  std::unique_lock<std::mutex> lock(wait_mutex_);
  wait_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running_.load(); });
  return running_.load();
}

// Loops over SendAudioData, whose result picks the next step: -1 leaves the thread, 1 reads on at
// once, -2 (paused or no data) takes the idle wait, and 0 takes the busy wait. Leaving does not
// clear running_, so Stop is still needed to join the thread and free the sources.
void EngineAudioMixingItem::Run() {
  ::rtc::SetCurrentThreadName("audio_mixing_thread");
  while (running_.load()) {
    int r = SendAudioData();
    if (r == -1) {
      VELA_LOG(INFO) << "id: " << id_ << ", break from getting data thread";
      return;
    }
    // A chunk every side took at once is followed by the next read at once:
    // the sources' levels pace the thread, and a wait per chunk would only
    // cost wake-ups.
    if (r == 1) continue;
    WaitMs(r == -2 ? timing_.idle_wait_ms : timing_.busy_wait_ms);
  }
}

int EngineAudioMixingItem::SendAudioData() {
  const int cycles = cycles_.load();
  // This is also the normal way out after the last cycle: the pass that reports the end leaves the
  // count at 0, and the next one stops here.
  if (cycles <= 0) {
    VELA_LOG(INFO) << "id: " << id_ << ", SendAudioData: not legal cycles: " << cycles;
    return -1;
  }
  // Returns before the read, so a pause does not add to the empty reads and cannot be reported as
  // a stall.
  if (paused_.load()) return -2;
  // 100 ms of 16-bit audio, never more than the buffer holds.
  const size_t frame_bytes = static_cast<size_t>(format_.channels) * 2;
  // 200 bytes are 100 samples of 16 bits. At 48000 Hz stereo that makes 48 * 200 * 2 = 19200
  // bytes. At 44100 Hz the division gives 44, so 17600 bytes, slightly less than 100 ms.
  size_t want = static_cast<size_t>(format_.sampleRate / 1000) * 200 * format_.channels;
  // The cap is rounded down to whole frames, so a read is never asked to end between two channels.
  want = std::min(want, kReadBufferBytes - kReadBufferBytes % frame_bytes);
  AudioPcmFormat format{1, 16, 48000};
  const int32_t n = decoder_->Read(read_buffer_.data(), static_cast<int32_t>(want), &format);
  if (n == 0) {
    ++empty_reads_;
    // Local files do not report stalls. stalled_ limits it to one report per stall, and with a
    // limit of 20 the 21st counted empty read triggers it.
    if (network_ && !stalled_.load() && empty_reads_ > timing_.stall_reads) {
      Report(kAudioMixingStalled, 0);
      stalled_ = true;
    }
    return -2;
  }
  // Each read that returns something takes one off, so scattered empty reads fade out while a run
  // of them reaches the limit.
  if (empty_reads_ > 0) --empty_reads_;
  if (stalled_.load() && network_) {
    Report(kAudioMixingUnstalled, 0);
    stalled_ = false;
    empty_reads_ = 0;
  }
  // Tested before the check below, so the end of the file is not treated as data or as a failure.
  // With 2 cycles the first end leaves 1 and rewinds; the second leaves 0 and reports the end.
  if (n == AudioDecoder::kReadEnd) {
    int left = cycles_.load();
    if (left > 0) cycles_ = --left;
    if (left != 0) {
      VELA_LOG(INFO) << "id: " << id_ << ", file rewind, start again";
      decoder_->Rewind();
      return 0;
    }
    Report(kAudioMixingEnded, 0);
    return 0;
  }
  // A failure, or data the sources cannot take (never more than asked).
  if (n < 0 || static_cast<size_t>(n) > want || format.channels < 1 || format.channels > 2 ||
      !IsSourceRate(format.sampleRate) || n % (format.channels * 2) != 0) {
    VELA_LOG(ERROR) << "id: " << id_ << ", file read failed, result: " << n;
    Report(kAudioMixingFailed, kAudioMixingReadFailed);
    return -1;
  }
  return PushChunk(format, read_buffer_.data(), static_cast<size_t>(n)) ? 1 : 0;
}

// Offers one chunk to both sides until each has taken or dropped it. A full side is retried, which
// holds back the other side too, but for no longer than side_drop_after_ms; after that it loses
// chunks and the other plays on. Returns true if a side was there and no wait was needed, which
// lets Run read again at once.
bool EngineAudioMixingItem::PushChunk(const AudioPcmFormat& format, const uint8_t* data, size_t bytes) {
  Side* sides[] = {&playout_, &publish_};
  bool pending[2];
  bool taken_by_any = false;
  for (int i = 0; i < 2; ++i) {
    std::lock_guard<std::mutex> lock(sides[i]->mutex);
    // A side that is off or has no source counts as done from the outset. With neither side left
    // the result is false, and Run then waits between the reads.
    pending[i] = sides[i]->enabled && sides[i]->source;
  }
  bool offered = pending[0] || pending[1];
  bool waited = false;
  while (running_.load() && (pending[0] || pending[1])) {
    for (int i = 0; i < 2; ++i) {
      if (!pending[i]) continue;
      Side* side = sides[i];
      if (PushSide(side, format.sampleRate, format.channels, data, bytes) == 0) {
        pending[i] = false;
        taken_by_any = true;
        if (side->dropping) VELA_LOG(INFO) << "id: " << id_ << ", " << side->name << " side takes frames again";
        side->full_since_ms = -1;
        side->dropping = false;
        continue;
      }
      const int64_t now = NowMs();
      // Keeps the first time the side was found full, across retries and chunks, until a push
      // succeeds.
      if (side->full_since_ms < 0) side->full_since_ms = now;
      if (!side->dropping && now - side->full_since_ms >= timing_.side_drop_after_ms) {
        VELA_LOG(WARNING) << "id: " << id_ << ", " << side->name << " side full for " << now - side->full_since_ms
                          << " ms, dropping its audio";
        side->dropping = true;
      }
      // A dropping side is still offered each new chunk once, without retries. The first one it
      // takes ends the dropping.
      if (side->dropping) pending[i] = false;
    }
    if (pending[0] || pending[1]) {
      // No side lock is held here, so volume changes can get in between the retries.
      WaitMs(timing_.full_retry_ms);
      waited = true;
    }
  }
  // With every side dropping nothing paces the reads: keep to real time.
  if (offered && !taken_by_any && running_.load()) {
    // The wait is the playing time of the chunk: 19200 bytes at 48000 Hz stereo are 19200 * 1000 /
    // 192000 = 100 ms.
    WaitMs(static_cast<int>(bytes * 1000 / (static_cast<size_t>(format.sampleRate) * format.channels * 2)));
    waited = true;
  }
  return offered && !waited;
}

// Cuts a chunk into the 10 ms frames the source takes and keeps the rest in pending. Returns 0
// when the chunk was taken, or -2 when the source is full; in that case nothing was consumed, so
// the caller can offer the same chunk again.
int EngineAudioMixingItem::PushSide(Side* side, int sample_rate, int channels, const uint8_t* data, size_t bytes) {
  std::lock_guard<std::mutex> lock(side->mutex);
  if (!side->source) return 0;
  const size_t frame = static_cast<size_t>(sample_rate / 100);
  const size_t frame_bytes = frame * channels * 2;
  // Asks for room for each whole frame this call will push, the kept remainder included, so a
  // chunk goes in completely or not at all. At 44100 Hz stereo a frame is 1764 bytes: 1724 kept
  // plus 17600 new give 10 frames.
  if (side->source->IsBufferFull(static_cast<int>((side->pending.size() + bytes) / frame_bytes))) return -2;
  auto push = [&](const uint8_t* frame_data) {
    side->source->PushAudio(reinterpret_cast<const int16_t*>(frame_data), static_cast<unsigned>(frame), 2,
                            static_cast<unsigned>(channels), sample_rate, 0);
  };
  // Complete the remainder of the last chunk first, then push straight from
  // the chunk; only a new remainder is kept.
  if (!side->pending.empty()) {
    // Takes just enough to fill the kept frame: with 1724 of 1764 bytes pending, 40 come from the
    // new chunk. If the chunk is shorter than that, the bytes are added and nothing is pushed yet.
    const size_t fill = std::min(bytes, frame_bytes - side->pending.size() % frame_bytes);
    side->pending.insert(side->pending.end(), data, data + fill);
    data += fill;
    bytes -= fill;
    if (side->pending.size() >= frame_bytes) {
      push(side->pending.data());
      side->pending.clear();
    }
  }
  while (bytes >= frame_bytes) {
    push(data);
    data += frame_bytes;
    bytes -= frame_bytes;
  }
  // At this point pending is empty or the chunk is used up, so less than one frame is ever kept.
  side->pending.insert(side->pending.end(), data, data + bytes);
  return 0;
}

}  // namespace vela::rtc

/*
 * Fans one stream's decoded frames and 16-bit audio blocks out to the sources its subscribers'
 * tracks read from. A frame or block is measured first, then pushed into each attached outlet
 * while the hub's mutex is held, so attaching, detaching and pausing take effect between frames,
 * not within one. The hub also numbers its pictures and notes per resume key the last one handed
 * over, which lets a sender made again carry on without a repeat. Locks are taken hub first, then
 * source. A layer chooser and a paced tone generator stand beside this.
 */
#include "testing/media_server/stream_hub.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "api/make_ref_counted.h"
#include "api/video/video_frame_buffer.h"
#include "media_engine/pc/video_pattern.h"
#include "rtc_base/time_utils.h"

namespace vela::media_server {

rtc::scoped_refptr<PushedVideoSource> PushedVideoSource::Create() {
  return rtc::make_ref_counted<PushedVideoSource>();
}

void PushedVideoSource::Push(const webrtc::VideoFrame& frame, std::optional<int> counter) {
  // A paused source returns before the counter check, so pictures missed during a pause do not
  // move last_counter_.
  if (paused_ || !frame.video_frame_buffer()) return;
  if (counter) {
    std::lock_guard<std::mutex> lock(counter_mutex_);
    if (rising_after_move_ && last_counter_) {
      constexpr int kModulo = vela::media::SyntheticVideoSource::kCounterModulo;
      // Distance forward around the counter's circle; more than half of it counts as backwards.
      // With 11 handed on last, 11 gives 0 and 9 gives kModulo - 2, both dropped, while 12 gives 1
      // and passes. A drop leaves last_counter_ alone, so later pictures are still measured
      // against 11.
      const int step = (*counter - *last_counter_ + kModulo) % kModulo;
      if (step == 0 || step > kModulo / 2) {
        ++repeats_dropped_;
        return;
      }
    }
    // The first accepted counter ends the check. A picture without a readable counter skips this
    // block and leaves the check armed.
    rising_after_move_ = false;
    last_counter_ = counter;
  }
  const int64_t now_us = rtc::TimeMicros();
  int out_width = 0, out_height = 0, crop_width = 0, crop_height = 0, crop_x = 0, crop_y = 0;
  if (!AdaptFrame(frame.width(), frame.height(), now_us, &out_width, &out_height, &crop_width, &crop_height, &crop_x,
                  &crop_y)) {
    return;
  }
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.video_frame_buffer();
  if (out_width != frame.width() || out_height != frame.height()) {
    buffer = buffer->CropAndScale(crop_x, crop_y, crop_width, crop_height, out_width, out_height);
  }
  // Counted for this sender: a forwarded frame that kept its size stays one,
  // any other is encoded anew.
  buffer = ForwardedFrameBuffer::ForSender(std::move(buffer), tally_);
  // A fresh capture time: the frame is encoded anew.
  OnFrame(webrtc::VideoFrame::Builder()
              .set_video_frame_buffer(buffer)
              .set_timestamp_us(now_us)
              .set_rotation(frame.rotation())
              .build());
  ++pushed_;
}

void PushedVideoSource::ExpectRisingCounter() {
  std::lock_guard<std::mutex> lock(counter_mutex_);
  rising_after_move_ = true;
}

rtc::scoped_refptr<PushedAudioSource> PushedAudioSource::Create() {
  return rtc::make_ref_counted<PushedAudioSource>();
}

void PushedAudioSource::Push(const int16_t* samples, int sample_rate, size_t channels, size_t frames) {
  if (paused_) return;
  // Held while the sinks are called: once RemoveSink returns, the sink gets no further block. A
  // sink must not add or remove sinks from within OnData, as this mutex is not recursive.
  std::lock_guard<std::mutex> lock(mutex_);
  for (webrtc::AudioTrackSinkInterface* sink : sinks_) {
    sink->OnData(samples, 16, sample_rate, channels, frames, absl::nullopt);
  }
  ++pushed_;
}

void PushedAudioSource::AddSink(webrtc::AudioTrackSinkInterface* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_.insert(sink);
}

void PushedAudioSource::RemoveSink(webrtc::AudioTrackSinkInterface* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_.erase(sink);
}

void StreamHub::OnFrame(const webrtc::VideoFrame& frame) {
  const std::optional<int> counter = vela::media::SyntheticVideoSource::DecodeCounter(frame);
  // Recorded before the pause check, so the incoming figures keep counting while the hub is
  // paused.
  video_in_.Record(counter, frame.width(), frame.height());
  const webrtc::VideoFrame out = forward_.Wrap(frame);
  std::lock_guard<std::mutex> lock(mutex_);
  if (video_paused_) return;
  latest_ = out;
  latest_counter_ = counter;
  latest_at_ms_ = rtc::TimeMillis();
  // Numbers start at 1, so the 0 of a new key in handed_ means it has had no picture.
  ++latest_number_;
  for (auto& [id, outlet] : outlets_) {
    if (!outlet.video) continue;
    outlet.video->Push(out, counter);
    if (auto key = resume_keys_.find(id); key != resume_keys_.end()) handed_[key->second] = latest_number_;
  }
}

// Each tally belongs to its source, so the sum can fall when a subscription detaches.
ForwardSum StreamHub::ForwardFigures() const {
  ForwardSum sum;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, outlet] : outlets_) {
    if (outlet.video) sum.Add(outlet.video->forward_tally());
  }
  return sum;
}

void StreamHub::OnData(const void* audio_data,
                       int bits_per_sample,
                       int sample_rate,
                       size_t number_of_channels,
                       size_t number_of_frames) {
  if (bits_per_sample != 16 || !audio_data) return;
  audio_in_.OnData(audio_data, bits_per_sample, sample_rate, number_of_channels, number_of_frames);
  std::lock_guard<std::mutex> lock(mutex_);
  if (audio_paused_) return;
  for (auto& [id, outlet] : outlets_) {
    if (outlet.audio) {
      outlet.audio->Push(static_cast<const int16_t*>(audio_data), sample_rate, number_of_channels, number_of_frames);
    }
  }
}

void StreamHub::Attach(const std::string& subscription, Outlet outlet, const std::string& resume_key,
                       bool from_latest) {
  std::lock_guard<std::mutex> lock(mutex_);
  Outlet& attached = outlets_[subscription] = std::move(outlet);
  // Set under the hub's lock, before this hub can push a picture into the source.
  if (!from_latest && attached.video) attached.video->ExpectRisingCounter();
  if (resume_key.empty()) return;
  resume_keys_[subscription] = resume_key;
  // As a forwarding server sends a new subscriber the newest picture: the
  // sender need not wait up to a frame interval for the next one.
  int64_t& handed = handed_[resume_key];
  // After two pictures the number is 2: a new key holds 0, is sent the picture and then holds 2; a
  // sender made again for that key finds 2 >= 2 and waits for picture 3. An age of exactly
  // kLatestPictureMs still passes.
  if (!from_latest || !attached.video || video_paused_ || !latest_ || handed >= latest_number_ ||
      rtc::TimeMillis() - latest_at_ms_ > kLatestPictureMs) {
    return;
  }
  attached.video->Push(*latest_, latest_counter_);
  handed = latest_number_;
}

void StreamHub::Detach(const std::string& subscription) {
  Outlet gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = outlets_.find(subscription);
    if (it == outlets_.end()) return;
    gone = std::move(it->second);
    outlets_.erase(it);
    // Erased before the purge below, so this subscription no longer keeps its key in use. A purged
    // key starts again at 0 and could be sent the latest picture once more.
    resume_keys_.erase(subscription);
    // What was handed to receivers gone for good is forgotten, the keys in
    // use kept.
    if (handed_.size() > kMaxHandedKeys) {
      std::set<std::string> in_use;
      for (const auto& [id, key] : resume_keys_) in_use.insert(key);
      std::erase_if(handed_, [&](const auto& entry) { return !in_use.count(entry.first); });
    }
  }
  // The sources are released outside the lock: their last reference may
  // tear down a track.
}

void StreamHub::SetPaused(MediaKind kind, bool paused) {
  std::lock_guard<std::mutex> lock(mutex_);
  (kind == MediaKind::kAudio ? audio_paused_ : video_paused_) = paused;
}

bool StreamHub::paused(MediaKind kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kind == MediaKind::kAudio ? audio_paused_ : video_paused_;
}

size_t ChooseLayer(const std::vector<LayerSize>& layers, int width, int height) {
  if (layers.empty()) return 0;
  if (width <= 0 || height <= 0) return layers.size() - 1;
  // Widened to 64 bits before multiplying, so large sizes do not overflow int.
  const int64_t wanted = static_cast<int64_t>(width) * height;
  size_t chosen = 0;
  for (size_t i = 0; i < layers.size(); ++i) {
    if (layers[i].width == width && layers[i].height == height) return i;
    // The last fit wins, which relies on the ascending order. For 320x180, 640x360 and 1280x720, a
    // request of 800x450 (360000 pixels) gets index 1 (230400); 100x100 fits none and keeps index
    // 0.
    if (static_cast<int64_t>(layers[i].width) * layers[i].height <= wanted) chosen = i;
  }
  return chosen;
}

ToneFeeder::ToneFeeder(webrtc::AudioTrackSinkInterface* sink, int tone_hz, double amplitude)
    : sink_(sink), tone_hz_(tone_hz), amplitude_(amplitude) {
  thread_ = std::thread([this] { Run(); });
}

ToneFeeder::~ToneFeeder() {
  // The thread sees this after its current block and sleep, so the join normally takes about 10
  // ms. The sink must outlive the feeder.
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

void ToneFeeder::Run() {
  constexpr int kRate = 48000;
  constexpr size_t kBlock = kRate / 100;
  const double step = 2 * std::numbers::pi * tone_hz_ / kRate;
  // Clamped so that the rounded samples stay within int16_t.
  const double peak = std::clamp(amplitude_, 0.0, 1.0) * 32767;
  std::vector<int16_t> block(kBlock);
  double phase = 0;
  auto next = std::chrono::steady_clock::now();
  while (running_) {
    for (auto& s : block) {
      s = static_cast<int16_t>(std::lround(peak * std::sin(phase)));
      phase += step;
      // The phase runs on across blocks, so the sine has no jump at their edges; wrapping keeps it
      // small and precise.
      if (phase > 2 * std::numbers::pi) phase -= 2 * std::numbers::pi;
    }
    sink_->OnData(block.data(), 16, kRate, 1, kBlock);
    // Deadlines advance from the previous deadline, so the time spent in the sink does not slow
    // the pace.
    next += std::chrono::milliseconds(10);
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // fell behind: no burst
    std::this_thread::sleep_until(next);
  }
}

}  // namespace vela::media_server

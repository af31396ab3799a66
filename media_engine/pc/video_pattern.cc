/*
 * Numbers synthetic video frames so that a receiver can tell which ones arrived. A dedicated
 * thread paces itself, asks the base class for the adapted size, paints the counter as bright and
 * dark cells, adds an optional texture and hands the frame on. At the far end the sink averages
 * each cell back into a bit and records the counter under its mutex. Painting and reading share
 * the same cell geometry and word layout, so a change to either must serve both directions.
 */
#include "media_engine/pc/video_pattern.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "api/make_ref_counted.h"
#include "api/video/video_rotation.h"
#include "rtc_base/time_utils.h"

namespace vela::media {
namespace {

constexpr int kCols = 8;
constexpr int kRows = 4;
constexpr uint8_t kLumaOne = 208;
constexpr uint8_t kLumaZero = 48;
// (208 + 48) / 2 = 128, which leaves 80 levels of margin on either side.
constexpr int kLumaThreshold = (kLumaOne + kLumaZero) / 2;

struct Cell {
  int x0, x1, y0, y1;
};

Cell CellRect(int index, int width, int height) {
  const int c = index % kCols;
  const int r = index / kCols;
  // Multiplying before dividing makes neighbours share an edge and the grid cover sizes that do
  // not divide evenly: at width 100 the first cells span 0..12 and 12..25, and the last ends at
  // 100.
  return {c * width / kCols, (c + 1) * width / kCols, r * height / kRows, (r + 1) * height / kRows};
}

// Bits 0..15: the counter; bits 16..31: its complement.
uint32_t PatternWord(int counter) {
  const uint32_t value = static_cast<uint32_t>(counter) & 0xffffu;
  // Counter 5 gives 0xfffa0005.
  return value | ((~value & 0xffffu) << 16);
}

}  // namespace

rtc::scoped_refptr<SyntheticVideoSource> SyntheticVideoSource::Create(int width, int height,
                                                                      int fps, Texture texture) {
  return rtc::make_ref_counted<SyntheticVideoSource>(width, height, fps, texture);
}

// A zero or negative fps becomes 1, since Run() divides by it.
SyntheticVideoSource::SyntheticVideoSource(int width, int height, int fps, Texture texture)
    : width_(width), height_(height), fps_(fps > 0 ? fps : 1), texture_(texture) {}

// The thread uses this object, and destroying a joinable std::thread would terminate the process.
SyntheticVideoSource::~SyntheticVideoSource() { Stop(); }

void SyntheticVideoSource::Start() {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  // A second Start() is a no-op. After Stop() thread_ has been joined, so it can be assigned
  // again.
  if (running_.exchange(true)) return;
  thread_ = std::thread([this] { Run(); });
}

void SyntheticVideoSource::Stop() {
  // Held through the join, so a concurrent Start() or Stop() waits until the old thread is gone.
  // Never call this from the frame thread, which would be joining itself.
  std::lock_guard<std::mutex> lock(thread_mutex_);
  {
    // Clearing the flag under wake_mutex_ keeps it from falling between the waiter's check and its
    // sleep, where the notification would be lost.
    std::lock_guard<std::mutex> wake_lock(wake_mutex_);
    if (!running_.exchange(false)) return;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SyntheticVideoSource::Run() {
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::microseconds(1'000'000 / fps_);
  auto next = Clock::now();
  while (running_.load()) {
    EmitFrame();
    // Advancing from the planned time, not from now, keeps drawing time from adding to the
    // interval.
    next += interval;
    const auto now = Clock::now();
    if (next < now) next = now;  // fell behind: do not burst
    std::unique_lock<std::mutex> lock(wake_mutex_);
    wake_.wait_until(lock, next, [this] { return !running_.load(); });
  }
}

void SyntheticVideoSource::EmitFrame() {
  // Only this thread advances frames_sent_, so the counter has no gaps.
  const int64_t counter = frames_sent_.load();
  const int64_t now_us = rtc::TimeMicros();
  int out_width = 0, out_height = 0, crop_width = 0, crop_height = 0, crop_x = 0, crop_y = 0;
  if (!AdaptFrame(width_, height_, now_us, &out_width, &out_height, &crop_width, &crop_height,
                  &crop_x, &crop_y)) {
    return;  // no sink yet, or the adapter drops this one
  }
  // The pattern scales with the frame, so an adapted size is drawn directly.
  auto buffer = webrtc::I420Buffer::Create(out_width, out_height);
  // Frame 65536 carries 0 again; the textures below do not use this wrapped number.
  DrawCounter(static_cast<int>(counter % kCounterModulo), *buffer);
  if (texture_ == Texture::kMovingGrain) AddMovingGrain(counter, *buffer);
  if (texture_ == Texture::kNoise) AddNoise(*buffer);
  OnFrame(webrtc::VideoFrame::Builder()
              .set_video_frame_buffer(buffer)
              .set_timestamp_us(now_us)
              .set_rotation(webrtc::kVideoRotation_0)
              .build());
  // Counted only after delivery: a frame dropped above leaves its number to the next one.
  frames_sent_.fetch_add(1);
}

// Bit i fills cell i, row by row from the top left, so the upper two rows hold the counter and the
// lower two its complement. Chroma is set to neutral 128.
void SyntheticVideoSource::DrawCounter(int counter, webrtc::I420Buffer& buffer) {
  const int w = buffer.width();
  const int h = buffer.height();
  const uint32_t word = PatternWord(counter);
  for (int i = 0; i < kCols * kRows; ++i) {
    const Cell cell = CellRect(i, w, h);
    const uint8_t luma = (word >> i) & 1u ? kLumaOne : kLumaZero;
    for (int y = cell.y0; y < cell.y1; ++y) {
      std::memset(buffer.MutableDataY() + y * buffer.StrideY() + cell.x0, luma, cell.x1 - cell.x0);
    }
  }
  const int cw = buffer.ChromaWidth();
  for (int y = 0; y < buffer.ChromaHeight(); ++y) {
    std::memset(buffer.MutableDataU() + y * buffer.StrideU(), 128, cw);
    std::memset(buffer.MutableDataV() + y * buffer.StrideV(), 128, cw);
  }
}

int SyntheticVideoSource::RedrawCounter(int previous, int counter, webrtc::I420Buffer& buffer) {
  const uint32_t word = PatternWord(counter);
  // From 7 to 8 four counter bits and their four complements change: 8 cells, or 720 rows at
  // 640x360. Chroma is the same for every counter and stays untouched.
  const uint32_t changed = word ^ PatternWord(previous);
  int rows = 0;
  for (int i = 0; i < kCols * kRows; ++i) {
    if (!((changed >> i) & 1u)) continue;
    const Cell cell = CellRect(i, buffer.width(), buffer.height());
    const uint8_t luma = (word >> i) & 1u ? kLumaOne : kLumaZero;
    for (int y = cell.y0; y < cell.y1; ++y, ++rows) {
      std::memset(buffer.MutableDataY() + y * buffer.StrideY() + cell.x0, luma, cell.x1 - cell.x0);
    }
  }
  return rows;
}

void SyntheticVideoSource::AddMovingGrain(int64_t frame, webrtc::I420Buffer& buffer) {
  // A triangle wave of -12..12 levels along the diagonal, moving 2 levels a
  // frame, and fresh grain of 0..7 levels: no sharp edge of its own, so the
  // lowest layers (where scaling averages the grain away) stay codable at
  // their few tens of kbit/s while the grain costs the large ones bits.
  // Within a cell's inner half the wave averages out, so each cell stays
  // far on its side of the threshold.
  const int w = buffer.width();
  const int h = buffer.height();
  const int shift = static_cast<int>((frame * 2) % 48);
  // Seeded from the frame number alone, so the same frame always gets the same grain.
  uint32_t seed = static_cast<uint32_t>(frame) * 2654435761u + 1;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = buffer.MutableDataY() + y * buffer.StrideY();
    for (int x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      // The ramp is 12 where the inner remainder is 0, -12 at 24, and climbs back towards 12 by
      // 47.
      const int ramp = std::abs(((x + y) / 3 + shift) % 48 - 24) - 12;
      // Taken from the higher bits because the low bits of such a generator repeat quickly.
      const int grain = static_cast<int>((seed >> 16) & 7u);
      // On the flat pattern the result stays within 36..227; the clamp matters only for other
      // content.
      row[x] = static_cast<uint8_t>(std::clamp(row[x] + ramp + grain, 0, 255));
    }
  }
}

void SyntheticVideoSource::AddNoise(webrtc::I420Buffer& buffer) {
  // xorshift64: eight noise bytes a step.
  for (int y = 0; y < buffer.height(); ++y) {
    uint8_t* row = buffer.MutableDataY() + y * buffer.StrideY();
    for (int x = 0; x < buffer.width(); x += 8) {
      // The state carries over from frame to frame, so the noise does not repeat. It must never be
      // zero, or it would stay zero.
      noise_state_ ^= noise_state_ << 13;
      noise_state_ ^= noise_state_ >> 7;
      noise_state_ ^= noise_state_ << 17;
      uint64_t bits = noise_state_;
      for (int i = x; i < std::min(x + 8, buffer.width()); ++i, bits >>= 8) {
        // Adds -24..24 without a clamp, which relies on the flat pattern beneath: 48 - 24 = 24 and
        // 208 + 24 = 232 both fit a byte.
        row[i] = static_cast<uint8_t>(row[i] + static_cast<int>(bits % 49) - 24);
      }
    }
  }
}

std::optional<int> SyntheticVideoSource::DecodeCounter(const webrtc::I420BufferInterface& buffer) {
  const int w = buffer.width();
  const int h = buffer.height();
  // From 32x16 up each cell is at least 4x4, so trimming a quarter from every side still leaves
  // pixels to average.
  if (w < kCols * 4 || h < kRows * 4) return std::nullopt;
  uint32_t word = 0;
  for (int i = 0; i < kCols * kRows; ++i) {
    const Cell cell = CellRect(i, w, h);
    // The inner half of the cell, away from edges the codec may smear.
    const int qx = (cell.x1 - cell.x0) / 4;
    // At 640x360 a cell is 80x90, the margins are 20 and 22, and 40x46 pixels are averaged.
    const int qy = (cell.y1 - cell.y0) / 4;
    int64_t sum = 0;
    int n = 0;
    for (int y = cell.y0 + qy; y < cell.y1 - qy; ++y) {
      const uint8_t* row = buffer.DataY() + y * buffer.StrideY();
      for (int x = cell.x0 + qx; x < cell.x1 - qx; ++x) {
        sum += row[x];
        ++n;
      }
    }
    if (n == 0) return std::nullopt;
    if (sum / n >= kLumaThreshold) word |= 1u << i;
  }
  const uint32_t value = word & 0xffffu;
  // A uniformly dark or bright picture fails here, as both halves read alike. So does a single
  // flipped cell; only a bit flipped together with its complement would pass.
  if ((word >> 16) != (~value & 0xffffu)) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<int> SyntheticVideoSource::DecodeCounter(const webrtc::VideoFrame& frame) {
  if (!frame.video_frame_buffer()) return std::nullopt;
  rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = frame.video_frame_buffer()->ToI420();
  if (!i420) return std::nullopt;
  return DecodeCounter(*i420);
}

void FrameCounterSink::OnFrame(const webrtc::VideoFrame& frame) {
  // Decoded before locking, so getters do not wait for the pixel scan.
  const std::optional<int> counter = SyntheticVideoSource::DecodeCounter(frame);
  std::lock_guard<std::mutex> lock(mutex_);
  ++frames_;
  // The size is updated even when the counter cannot be read.
  width_ = frame.width();
  height_ = frame.height();
  if (counter) {
    counters_.push_back(*counter);
  } else {
    ++undecodable_;
  }
}

int FrameCounterSink::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

int FrameCounterSink::width() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return width_;
}

int FrameCounterSink::height() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return height_;
}

std::vector<int> FrameCounterSink::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

int FrameCounterSink::undecodable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return undecodable_;
}

std::optional<int> FrameCounterSink::last_counter() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Later unreadable frames do not clear the value; it is empty only until the first successful
  // decode.
  if (counters_.empty()) return std::nullopt;
  return counters_.back();
}

}  // namespace vela::media

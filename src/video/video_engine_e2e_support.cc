#include "src/video/video_engine_e2e_support.h"

#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <cstring>

// libjpeg needs stdio first.
#include <jpeglib.h>

#include "libyuv/compare.h"
#include "libyuv/convert.h"
#include "libyuv/convert_from_argb.h"
#include "libyuv/scale.h"
#include "testing/fake_v4l2/fake_v4l2.h"
#include "testing/peer_process/peer_process.h"

namespace vela::video_e2e {

// ---------------------------------------------------------------------------
// The listener.

namespace {
std::string Str(const char* s) { return s ? s : "(null)"; }
std::string Num(int v) { return std::to_string(v); }
}  // namespace

void VideoListener::OnJoinChannelResult(int result, const char*, const char*, int) { log.Add("join:" + Num(result)); }
void VideoListener::OnLeaveChannelResult(int result, vela::rtc::RtcEngineStats) { log.Add("leave:" + Num(result)); }
void VideoListener::OnRemoteUserOnLineNotify(const char* uid, int) { log.Add("online:" + Str(uid)); }
void VideoListener::OnRemoteUserOffLineNotify(const char* uid, vela::rtc::RtcEngineUserOfflineReason) {
  log.Add("offline:" + Str(uid));
}
void VideoListener::OnOccurError(int error, const char* msg) { log.Add("error:" + Num(error) + ":" + Str(msg)); }
void VideoListener::OnVideoPublishStateChanged(vela::rtc::RtcEnginePublishState o, vela::rtc::RtcEnginePublishState n,
                                               int elapse, const char*) {
  log.Add("vpub:" + Num(o) + "->" + Num(n) + ":" + Num(elapse));
}
void VideoListener::OnScreenSharePublishStateChanged(vela::rtc::RtcEnginePublishState o,
                                                     vela::rtc::RtcEnginePublishState n, int elapse, const char*) {
  log.Add("spub:" + Num(o) + "->" + Num(n) + ":" + Num(elapse));
}
void VideoListener::OnVideoSubscribeStateChanged(const char* uid, vela::rtc::RtcEngineSubscribeState o,
                                                 vela::rtc::RtcEngineSubscribeState n, int, const char*) {
  log.Add("video:" + Str(uid) + ":" + Num(o) + "->" + Num(n));
}
void VideoListener::OnScreenShareSubscribeStateChanged(const char* uid, vela::rtc::RtcEngineSubscribeState o,
                                                       vela::rtc::RtcEngineSubscribeState n, int, const char*) {
  log.Add("screen:" + Str(uid) + ":" + Num(o) + "->" + Num(n));
}
void VideoListener::OnFirstLocalVideoFrameDrawn(int width, int height, int) {
  log.Add("first-local:" + Num(width) + "x" + Num(height));
}
void VideoListener::OnFirstRemoteVideoFrameDrawn(const char* uid, vela::rtc::RtcEngineVideoTrack track, int width,
                                                 int height, int) {
  log.Add("first-remote:" + Str(uid) + ":" + Num(track) + ":" + Num(width) + "x" + Num(height));
}
void VideoListener::OnUserVideoMuted(const char* uid, bool mute, vela::rtc::RtcEngineVideoTrack track) {
  log.Add("muted:" + Str(uid) + ":" + Num(track) + ":" + Num(mute ? 1 : 0));
}
void VideoListener::OnVideoDeviceStateChanged(const char* id, vela::rtc::RtcEngineDeviceType type,
                                              vela::rtc::RtcEngineDeviceState state) {
  log.Add("device:" + Str(id) + ":" + Num(type) + ":" + Num(state));
}
void VideoListener::OnSnapshotComplete(const char* uid, vela::rtc::RtcEngineVideoTrack track, const char* path,
                                       int width, int height, bool success) {
  log.Add("snapshot:" + Str(uid) + ":" + Num(track) + ":" + Num(width) + "x" + Num(height) + ":" +
          Num(success ? 1 : 0) + ":" + Str(path));
}
void VideoListener::OnApiCalledExecuted(int error, const char* api, const char*) {
  log.Add("api:" + Str(api) + ":" + Num(error));
}

// ---------------------------------------------------------------------------
// Pictures.

MeanYuv MeanOf(const I420Picture& p) {
  MeanYuv m;
  if (p.width <= 0 || p.height <= 0) return m;
  auto mean = [](const uint8_t* d, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += d[i];
    return n ? sum / n : 0.0;
  };
  const size_t luma = static_cast<size_t>(p.width) * p.height;
  const size_t chroma = static_cast<size_t>(p.chroma_width()) * p.chroma_height();
  m.y = mean(p.y(), luma);
  m.u = mean(p.u(), chroma);
  m.v = mean(p.v(), chroma);
  return m;
}

void PixelRgb(const I420Picture& p, int x, int y, uint8_t rgb[3]) {
  x = std::clamp(x, 0, std::max(0, p.width - 1));
  y = std::clamp(y, 0, std::max(0, p.height - 1));
  const double Y = p.y()[static_cast<size_t>(y) * p.width + x] - 16.0;
  const size_t c = static_cast<size_t>(y / 2) * p.chroma_width() + x / 2;
  const double U = p.u()[c] - 128.0, V = p.v()[c] - 128.0;
  const double values[3] = {1.164 * Y + 1.596 * V, 1.164 * Y - 0.392 * U - 0.813 * V, 1.164 * Y + 2.017 * U};
  for (int i = 0; i < 3; ++i) rgb[i] = static_cast<uint8_t>(std::clamp(std::lround(values[i]), 0L, 255L));
}

double PsnrY(const I420Picture& a, const I420Picture& b) {
  if (a.width != b.width || a.height != b.height || a.width <= 0) return -1;
  return std::min(99.0, libyuv::CalcFramePsnr(a.y(), a.width, b.y(), b.width, a.width, a.height));
}

namespace {

I420Picture NewPicture(int width, int height) {
  I420Picture p;
  p.width = width;
  p.height = height;
  p.bytes.resize(static_cast<size_t>(width) * height + 2 * static_cast<size_t>(p.chroma_width()) * p.chroma_height());
  return p;
}

uint8_t* MutableU(I420Picture& p) { return p.bytes.data() + static_cast<size_t>(p.width) * p.height; }
uint8_t* MutableV(I420Picture& p) { return MutableU(p) + static_cast<size_t>(p.chroma_width()) * p.chroma_height(); }

// libyuv "ARGB" (bytes B G R A): smooth gradients under big blocks, which a
// video codec keeps well.
std::vector<uint8_t> SourceArgb(int width, int height, uint32_t seed) {
  std::vector<uint8_t> argb(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = &argb[(static_cast<size_t>(y) * width + x) * 4];
      const bool block = ((x / 96 + y / 96 + seed) % 2) == 0;
      px[2] = static_cast<uint8_t>(40 + 180 * x / std::max(1, width - 1));   // R
      px[1] = static_cast<uint8_t>(40 + 180 * y / std::max(1, height - 1));  // G
      px[0] = block ? 200 : 60;                                              // B
      px[3] = 255;
    }
  }
  return argb;
}

std::vector<uint8_t> ArgbToRgb(const std::vector<uint8_t>& argb) {
  std::vector<uint8_t> rgb(argb.size() / 4 * 3);
  for (size_t i = 0, j = 0; i < argb.size(); i += 4, j += 3) {
    rgb[j] = argb[i + 2];
    rgb[j + 1] = argb[i + 1];
    rgb[j + 2] = argb[i];
  }
  return rgb;
}

std::vector<uint8_t> EncodeJpeg(const std::vector<uint8_t>& rgb, int width, int height) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  jpeg_mem_dest(&c, &out, &out_size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(&rgb[static_cast<size_t>(c.next_scanline) * width * 3]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> bytes(out, out + out_size);
  free(out);
  return bytes;
}

struct PlaneShape {
  int row = 0;  // bytes of one row
  int rows = 0;
};

// The planes of a raw format; empty for MJPEG and unknown formats.
std::vector<PlaneShape> Planes(int format, int width, int height) {
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  switch (format) {
    case 0:
      return {{width, height}, {cw, ch}, {cw, ch}};
    case 1:
    case 2:
      return {{width, height}, {2 * cw, ch}};
    case 3:
    case 4:
    case 5:
    case 6:
      return {{width * 4, height}};
    default:
      return {};
  }
}

// The raw format's planes converted from the source picture, tight.
std::vector<std::vector<uint8_t>> RawPlanes(int format, int width, int height, const std::vector<uint8_t>& argb) {
  const auto shapes = Planes(format, width, height);
  std::vector<std::vector<uint8_t>> planes;
  for (const auto& s : shapes) planes.emplace_back(static_cast<size_t>(s.row) * s.rows);
  const int src = width * 4;
  switch (format) {
    case 0:
      libyuv::ARGBToI420(argb.data(), src, planes[0].data(), shapes[0].row, planes[1].data(), shapes[1].row,
                         planes[2].data(), shapes[2].row, width, height);
      break;
    case 1:
      libyuv::ARGBToNV12(argb.data(), src, planes[0].data(), shapes[0].row, planes[1].data(), shapes[1].row, width,
                         height);
      break;
    case 2:
      libyuv::ARGBToNV21(argb.data(), src, planes[0].data(), shapes[0].row, planes[1].data(), shapes[1].row, width,
                         height);
      break;
    case 3:
      libyuv::ARGBToBGRA(argb.data(), src, planes[0].data(), shapes[0].row, width, height);
      break;
    case 4:
      planes[0] = argb;
      break;
    case 5:
      libyuv::ARGBToRGBA(argb.data(), src, planes[0].data(), shapes[0].row, width, height);
      break;
    case 6:
      libyuv::ARGBToABGR(argb.data(), src, planes[0].data(), shapes[0].row, width, height);
      break;
  }
  return planes;
}

}  // namespace

I420Picture Scaled(const I420Picture& p, int width, int height) {
  if (p.width <= 0 || width <= 0 || height <= 0) return {};
  I420Picture out = NewPicture(width, height);
  libyuv::I420Scale(p.y(), p.width, p.u(), p.chroma_width(), p.v(), p.chroma_width(), p.width, p.height,
                    out.bytes.data(), width, MutableU(out), out.chroma_width(), MutableV(out), out.chroma_width(),
                    width, height, libyuv::kFilterBox);
  return out;
}

PushedPicture MakePushedPicture(int format, int width, int height, int padding, uint32_t seed) {
  PushedPicture out;
  auto& f = out.frame;
  f.frameType = vela::rtc::RtcEngineVideoFrameRawData;
  f.pixelFormat = static_cast<vela::rtc::RtcEngineVideoPixelFormat>(format);
  f.width = width;
  f.height = height;
  const std::vector<uint8_t> argb = SourceArgb(width, height, seed);
  if (format == vela::rtc::RtcEngineVideoPixelFormatMJPEG) {
    out.bytes = EncodeJpeg(ArgbToRgb(argb), width, height);
    f.count = 1;
    f.data = out.bytes.data();
    f.dataSize = static_cast<int64_t>(out.bytes.size());
    return out;
  }
  const auto shapes = Planes(format, width, height);
  const auto planes = RawPlanes(format, width, height, argb);
  // Planes one after another; with padding `padding` spare bytes per row
  // and, for the planar formats (whose offsets count), a 16-byte lead and a
  // 32-byte gap between the planes.
  const bool offsets_count = padding > 0 && shapes.size() > 1;
  const int lead = offsets_count ? 16 : 0, gap = offsets_count ? 32 : 0;
  size_t at = lead;
  std::vector<size_t> offsets;
  for (size_t i = 0; i < shapes.size(); ++i) {
    offsets.push_back(at);
    at += static_cast<size_t>(shapes[i].row + padding) * shapes[i].rows + gap;
  }
  out.bytes.assign(at, 0xA5);
  for (size_t i = 0; i < shapes.size(); ++i) {
    const int stride = shapes[i].row + padding;
    for (int r = 0; r < shapes[i].rows; ++r) {
      memcpy(&out.bytes[offsets[i] + static_cast<size_t>(r) * stride],
             &planes[i][static_cast<size_t>(r) * shapes[i].row], shapes[i].row);
    }
    f.stride[i] = stride;
    f.offset[i] = static_cast<int32_t>(offsets[i]);
  }
  f.count = offsets_count ? static_cast<int32_t>(shapes.size()) : 1;
  f.data = out.bytes.data();
  f.dataSize = static_cast<int64_t>(out.bytes.size());
  return out;
}

I420Picture ReferenceI420(int format, int width, int height, uint32_t seed) {
  I420Picture p = NewPicture(width, height);
  const std::vector<uint8_t> argb = SourceArgb(width, height, seed);
  uint8_t* y = p.bytes.data();
  uint8_t* u = MutableU(p);
  uint8_t* v = MutableV(p);
  const int cw = p.chroma_width();
  if (format == vela::rtc::RtcEngineVideoPixelFormatMJPEG) {
    const auto jpeg = EncodeJpeg(ArgbToRgb(argb), width, height);
    return libyuv::MJPGToI420(jpeg.data(), jpeg.size(), y, width, u, cw, v, cw, width, height, width, height) == 0
               ? p
               : I420Picture();
  }
  const auto shapes = Planes(format, width, height);
  if (shapes.empty()) return {};
  const auto planes = RawPlanes(format, width, height, argb);
  int rc = -1;
  switch (format) {
    case 0:
      rc = libyuv::I420Copy(planes[0].data(), shapes[0].row, planes[1].data(), shapes[1].row, planes[2].data(),
                            shapes[2].row, y, width, u, cw, v, cw, width, height);
      break;
    case 1:
      rc = libyuv::NV12ToI420(planes[0].data(), shapes[0].row, planes[1].data(), shapes[1].row, y, width, u, cw, v, cw,
                              width, height);
      break;
    case 2:
      rc = libyuv::NV21ToI420(planes[0].data(), shapes[0].row, planes[1].data(), shapes[1].row, y, width, u, cw, v, cw,
                              width, height);
      break;
    case 3:
      rc = libyuv::BGRAToI420(planes[0].data(), shapes[0].row, y, width, u, cw, v, cw, width, height);
      break;
    case 4:
      rc = libyuv::ARGBToI420(planes[0].data(), shapes[0].row, y, width, u, cw, v, cw, width, height);
      break;
    case 5:
      rc = libyuv::RGBAToI420(planes[0].data(), shapes[0].row, y, width, u, cw, v, cw, width, height);
      break;
    case 6:
      rc = libyuv::ABGRToI420(planes[0].data(), shapes[0].row, y, width, u, cw, v, cw, width, height);
      break;
  }
  return rc == 0 ? p : I420Picture();
}

// ---------------------------------------------------------------------------
// PatternSink.

PatternSink::~PatternSink() = default;

void PatternSink::OnFrame(vela::rtc::RtcEngineVideoFrame& frame) {
  if (!frame.data || frame.width <= 0 || frame.height <= 0) return;
  const auto* base = static_cast<const uint8_t*>(frame.data);
  I420Picture p = NewPicture(frame.width, frame.height);
  const uint8_t* src[3] = {base + frame.offset[0], base + frame.offset[1], base + frame.offset[2]};
  libyuv::I420Copy(src[0], frame.stride[0], src[1], frame.stride[1], src[2], frame.stride[2], p.bytes.data(), p.width,
                   MutableU(p), p.chroma_width(), MutableV(p), p.chroma_width(), p.width, p.height);
  const auto pattern = vela::testing::DecodeFakeCameraFrame(p.y(), p.width, p.u(), p.chroma_width(), p.v(),
                                                            p.chroma_width(), p.width, p.height);
  const MeanYuv mean = MeanOf(p);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++figures_.frames;
    figures_.width = p.width;
    figures_.height = p.height;
    if (pattern.valid) {
      ++figures_.valid;
      figures_.counter = pattern.counter;
    }
    figures_.mean = mean;
    last_ = std::move(p);
  }
  changed_.notify_all();
}

SinkFigures PatternSink::figures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return figures_;
}

I420Picture PatternSink::last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

void PatternSink::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  figures_ = SinkFigures();
  last_ = I420Picture();
}

bool PatternSink::WaitMore(int more, int width, int height, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  const int target = figures_.frames + more;
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return figures_.frames >= target && (width == 0 || (figures_.width == width && figures_.height == height));
  });
}

// ---------------------------------------------------------------------------
// PeerProcess.

std::unique_ptr<PeerProcess> PeerProcess::Start(const std::vector<std::string>& extra_env, std::string* why) {
  std::vector<std::string> env = {std::string(kPeerModeEnv) + "=1"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::unique_ptr<PeerProcess> peer(new PeerProcess());
  EventLog* events = &peer->events_;
  peer->process_ = vela::testing::PeerProcess::Start(
      env, [events](const std::string& event) { events->Add(event); }, [events] { events->Add("peer-gone"); }, why);
  if (!peer->process_) return nullptr;
  return peer;
}

PeerProcess::~PeerProcess() = default;

bool PeerProcess::alive() const { return process_->alive(); }

std::string PeerProcess::Call(const std::string& command, int timeout_ms) { return process_->Call(command, timeout_ms); }

}  // namespace vela::video_e2e

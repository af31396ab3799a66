#include "sdk/base/video_dump/video_dumper.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "api/video/i420_buffer.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/encoder_frame_dispatcher.h"
#include "media_engine/rtc_base/log.h"
#include "modules/include/module_common_types_public.h"
#include "modules/video_coding/utility/ivf_file_writer.h"
#include "rtc_base/system/file_wrapper.h"
#include "rtc_base/time_utils.h"

namespace vela::media {

namespace {

std::string PointerText(const void* p) {
  char text[32];
  snprintf(text, sizeof(text), "%p", p);
  return text;
}

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

uint64_t SignExtended(int32_t value) { return static_cast<uint64_t>(static_cast<int64_t>(value)); }

// The planes row by row at their exact width; false on a short write.
bool WritePlanes(FILE* file, const webrtc::I420BufferInterface& i420) {
  const int w = i420.width();
  const int h = i420.height();
  const int cw = i420.ChromaWidth();
  const int ch = i420.ChromaHeight();
  for (int y = 0; y < h; ++y)
    if (fwrite(i420.DataY() + static_cast<ptrdiff_t>(y) * i420.StrideY(), 1, w, file) != static_cast<size_t>(w))
      return false;
  for (int y = 0; y < ch; ++y)
    if (fwrite(i420.DataU() + static_cast<ptrdiff_t>(y) * i420.StrideU(), 1, cw, file) != static_cast<size_t>(cw))
      return false;
  for (int y = 0; y < ch; ++y)
    if (fwrite(i420.DataV() + static_cast<ptrdiff_t>(y) * i420.StrideV(), 1, cw, file) != static_cast<size_t>(cw))
      return false;
  return true;
}

uint64_t I420Size(const webrtc::I420BufferInterface& i420) {
  return static_cast<uint64_t>(i420.width()) * i420.height() +
         2ull * static_cast<uint64_t>(i420.ChromaWidth()) * i420.ChromaHeight();
}

void WriteInt32(FILE* file, int32_t value) { fwrite(&value, sizeof(value), 1, file); }

std::string Kinds(int32_t type) {
  std::string kinds;
  auto add = [&](int32_t bit, const char* what) {
    if (!(type & bit)) return;
    if (!kinds.empty()) kinds += ", ";
    kinds += what;
  };
  add(VideoDumper::kDumpLocalRaw, "local camera and screen frames");
  add(VideoDumper::kDumpLocalEncoded, "local encoded video");
  add(VideoDumper::kDumpRemoteEncoded, "remote participants' encoded video");
  add(VideoDumper::kDumpRemoteDecoded, "remote participants' decoded video");
  return kinds.empty() ? "nothing" : kinds;
}

// The video stream encoder's points (patch 0017 of the engine, through the
// dispatcher), behind the switch as at every call site.
class EncoderPoints final : public EncoderFrameConsumer {
 public:
  void OnEncoderFrameIn(const void* encoder, const void* frame, bool is_screen) override {
    if (!VideoDumper::HookSwitchOn()) return;
    const auto& f = *static_cast<const webrtc::VideoFrame*>(frame);
    // The release's frame carries no second rotation: 0.
    VideoDumper::GetInstance()->OnEncoderInFrame(encoder, f.video_frame_buffer(), is_screen,
                                                 f.timestamp_us() / 1000, static_cast<int32_t>(f.rotation()), 0);
  }
  void OnEncoderImageOut(const void* encoder, const void* image, const void* codec_info) override {
    if (!VideoDumper::HookSwitchOn()) return;
    VideoDumper::GetInstance()->OnEncoderOutFrame(encoder, *static_cast<const webrtc::EncodedImage*>(image),
                                                  static_cast<const webrtc::CodecSpecificInfo*>(codec_info));
  }
};

[[maybe_unused]] const bool kEncoderHooksInstalled = [] {
  static EncoderPoints* const points = new EncoderPoints();  // for the process's life
  EncoderFrameDispatcher::Instance().Add(points);
  return true;
}();

}  // namespace

VideoDumper* VideoDumper::GetInstance() {
  static VideoDumper* const instance = new VideoDumper();
  return instance;
}

bool VideoDumper::HookSwitchOn() { return GetMvxConfig()->GetSwitchValue("enable_video_dump", false); }

VideoDumper::VideoDumper(std::shared_ptr<MvxConfig> config, Clock clock)
    : config_(std::move(config)), clock_(clock) {}

VideoDumper::~VideoDumper() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  CloseFilesLocked();
  CloseTraceFileLocked();
}

std::shared_ptr<MvxConfig> VideoDumper::Config() const { return config_ ? config_ : GetMvxConfig(); }

// ---- control ------------------------------------------------------------------

int32_t VideoDumper::StartVideoDump(const std::string& dir, uint64_t max_raw_data_size,
                                    uint64_t max_encoded_file_size, const std::vector<std::string>& stream_ids) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const VideoDumpConfig cfg = Config()->GetVideoDumpConfig();
  if (cfg.arcrtc_use) {
    CloseTraceFileLocked();
    type_ = kTraceDumpType;
    trace_size_limit_ = static_cast<int64_t>(max_raw_data_size + max_encoded_file_size);
    if (!OpenTraceFileLocked(dir)) return -1;
    started_ = true;
    return 0;
  }
  if (max_raw_data_size == 0 || max_encoded_file_size == 0 || dir.empty()) {
    VELA_LOG(ERROR) << "invaild dump param";
    return -1;
  }
  type_ = cfg.dumpType;
  dir_ = dir;
  max_raw_data_size_ = std::max(SignExtended(cfg.maxRawDataFileSize), max_raw_data_size);
  max_encoded_file_size_ = std::max(SignExtended(cfg.maxEncoderDataFileSize), max_encoded_file_size);
  selected_streams_ = stream_ids;
  max_file_num_ = cfg.maxRawDataFile;
  started_ = true;
  VELA_LOG(INFO) << "Start video dump: type: " << type_ << ", dir: " << dir_
                 << ", max raw data size: " << max_raw_data_size_
                 << ", max encoded file size: " << max_encoded_file_size_ << ", max file num: " << max_file_num_;
  return 0;
}

int32_t VideoDumper::StopVideoDump() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  started_ = false;
  if (Config()->GetVideoDumpConfig().arcrtc_use) {
    CloseTraceFileLocked();
    return 0;
  }
  dir_.clear();
  VELA_LOG(INFO) << "Stop video dump";
  CloseFilesLocked();
  return 0;
}

void VideoDumper::StartDumpOnJoin(const std::string& dir) { GetInstance()->StartOnJoin(dir); }
void VideoDumper::StopDumpOnLeave() { GetInstance()->StopOnLeave(); }

void VideoDumper::StartOnJoin(const std::string& dir) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const VideoDumpConfig cfg = Config()->GetVideoDumpConfig();
  if (!cfg.arcrtc_use || !cfg.autoStart) return;
  if (StartVideoDump(dir, SignExtended(cfg.maxRawDataFileSize), SignExtended(cfg.maxEncoderDataFileSize), {}) == 0)
    VELA_LOG(WARNING) << "Video dump started by configuration at join, recording " << Kinds(type_) << " into "
                      << dir;
}

void VideoDumper::StopOnLeave() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const VideoDumpConfig cfg = Config()->GetVideoDumpConfig();
  if (cfg.arcrtc_use && cfg.autoStart) StopVideoDump();
}

void VideoDumper::SetDumpDirectory(const std::string& dir) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  dump_directory_ = dir;
  told_no_directory_ = false;
}

std::string VideoDumper::dump_directory() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return dump_directory_;
}

bool VideoDumper::StartDumpByConfigLocked() {
  const VideoDumpConfig cfg = Config()->GetVideoDumpConfig();
  if (cfg.arcrtc_use) return started_;
  if (cfg.autoStart && !started_) {
    // The configuration's start had an empty directory, which put the files
    // at the root of the file system: without the log directory, no dump.
    if (dump_directory_.empty()) {
      if (!told_no_directory_) VELA_LOG(WARNING) << "Video dump by config not started: no log directory";
      told_no_directory_ = true;
      return false;
    }
    dir_ = dump_directory_;
    max_raw_data_size_ = SignExtended(cfg.maxRawDataFileSize);
    max_encoded_file_size_ = SignExtended(cfg.maxEncoderDataFileSize);
    type_ = kConfigDumpType;
    started_ = true;
    VELA_LOG(INFO) << "Start video dump by config";
    VELA_LOG(WARNING) << "Video dump started by configuration, recording " << Kinds(type_) << " into " << dir_;
  }
  return started_;
}

int32_t VideoDumper::AddOrUpdateVideoStream(const std::string& stream_id, uint32_t ssrc) {
  if (stream_id.empty()) return -1;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  stream_registry_[stream_id] = ssrc;
  VELA_LOG(INFO) << "add or update video stream: " << stream_id << " with ssrc: " << ssrc;
  return 0;
}

int32_t VideoDumper::RemoveVideoStream(const std::string& stream_id) {
  if (stream_id.empty()) return -1;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (stream_registry_.erase(stream_id) > 0) VELA_LOG(INFO) << "remote video stream: " << stream_id;
  return 0;
}

bool VideoDumper::IsSsrcSelectedLocked(uint32_t ssrc) const {
  if (selected_streams_.empty()) return true;
  for (const std::string& id : selected_streams_) {
    auto it = stream_registry_.find(id);
    if (it != stream_registry_.end() && it->second == ssrc) return true;
  }
  return false;
}

void VideoDumper::CloseFilesLocked() {
  for (auto* table : {&local_raw_files_, &local_encoded_files_, &remote_encoded_files_, &remote_decoded_files_}) {
    for (auto& [key, record] : *table) {
      if (record.file) fclose(record.file);
      record.file = nullptr;
      if (record.ivf) record.ivf->Close();
      record.ivf.reset();
    }
    table->clear();
  }
}

std::string VideoDumper::MakeRawFileName(uint32_t u, int w, int h) const {
  const int64_t now = clock_ ? clock_() : rtc::TimeMillis();
  return std::to_string(u) + "_" + std::to_string(now) + "_" + std::to_string(w) + "x" + std::to_string(h);
}

// ---- hooks --------------------------------------------------------------------

int32_t VideoDumper::OnCapturerOutFrame(const void* source, const webrtc::VideoFrame& frame) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!StartDumpByConfigLocked() || !(type_ & kDumpLocalRaw)) return 0;
  if (!Config()->GetVideoDumpConfig().arcrtc_use || !trace_file_) return 0;
  char text[2048];
  const rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.video_frame_buffer();
  // The release's frame carries no second rotation: exrot is 0.
  snprintf(text, sizeof(text), "FrameCapturerOut date=%ld ts=%ld source=%p type=%d w=%d h=%d rot=%d exrot=%d",
           static_cast<long>(WallMs()), static_cast<long>(frame.timestamp_us() / 1000), source,
           buffer ? static_cast<int>(buffer->type()) : 0, frame.width(), frame.height(),
           static_cast<int>(frame.rotation()), 0);
  WriteTraceRecordLocked(text, nullptr, 0, false);
  return 0;
}

int32_t VideoDumper::OnEncoderInFrame(const void* source, const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer,
                                      bool is_screen, int64_t timestamp_ms, int32_t rotation,
                                      int32_t extra_rotation) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!StartDumpByConfigLocked() || !(type_ & kDumpLocalRaw) || !buffer) return 0;
  const VideoDumpConfig cfg = Config()->GetVideoDumpConfig();
  if (!cfg.arcrtc_use) {
    char prefix[64];
    snprintf(prefix, sizeof(prefix), "%s_%p_", is_screen ? "screen_capture" : "camera_capture", source);
    DumpRawLocked(local_raw_files_, reinterpret_cast<uintptr_t>(source), prefix, 0, buffer);
    return 0;
  }
  if (!trace_file_) return 0;
  const auto [resize_w, resize_h] =
      cfg.allow_downsize_yuv ? TraceResize(buffer->width(), buffer->height()) : std::pair<int, int>{0, 0};
  char text[2048];
  snprintf(text, sizeof(text),
           "FrameEncoderIn date=%ld ts=%ld source=%p track=%s type=%d w=%d h=%d rot=%d exrot=%d resize_w=%d "
           "resize_h=%d",
           static_cast<long>(WallMs()), static_cast<long>(timestamp_ms), source, is_screen ? "screen" : "camera",
           static_cast<int>(buffer->type()), buffer->width(), buffer->height(), rotation, extra_rotation, resize_w,
           resize_h);
  rtc::scoped_refptr<webrtc::I420BufferInterface> image = buffer->ToI420();
  if (image && resize_w >= 1) {
    rtc::scoped_refptr<webrtc::I420Buffer> scaled = webrtc::I420Buffer::Create(resize_w, resize_h);
    scaled->ScaleFrom(*image);
    image = scaled;
  }
  // A frame that does not convert still leaves a readable record: size 0.
  std::vector<uint8_t> planes;
  if (image) {
    planes.reserve(I420Size(*image));
    auto append = [&](const uint8_t* data, int stride, int width, int rows) {
      for (int y = 0; y < rows; ++y)
        planes.insert(planes.end(), data + static_cast<ptrdiff_t>(y) * stride,
                      data + static_cast<ptrdiff_t>(y) * stride + width);
    };
    append(image->DataY(), image->StrideY(), image->width(), image->height());
    append(image->DataU(), image->StrideU(), image->ChromaWidth(), image->ChromaHeight());
    append(image->DataV(), image->StrideV(), image->ChromaWidth(), image->ChromaHeight());
  }
  WriteTraceRecordLocked(text, planes.data(), static_cast<int32_t>(planes.size()), true);
  return 0;
}

int32_t VideoDumper::OnEncoderOutFrame(const void* source, const webrtc::EncodedImage& image,
                                       const webrtc::CodecSpecificInfo* info) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!StartDumpByConfigLocked() || !(type_ & kDumpLocalEncoded) || !info) return 0;
  if (!Config()->GetVideoDumpConfig().arcrtc_use) {
    const uint64_t layer = static_cast<uint64_t>(image.SpatialIndex().value_or(0));
    const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(source)) + layer;
    const std::string name = "enc_" + PointerText(reinterpret_cast<const void*>(static_cast<uintptr_t>(key))) + "_" +
                             std::to_string(layer) + (info->codecType == webrtc::kVideoCodecAV1 ? ".ivf" : ".h264");
    DumpEncodedLocked(local_encoded_files_, key, name, image, *info);
    return 0;
  }
  if (!trace_file_) return 0;
  char text[2048];
  snprintf(text, sizeof(text), "FrameEncoderOut date=%ld ts=%ld source=%p type=%d w=%d h=%d rot=%d qp=%d",
           static_cast<long>(WallMs()), static_cast<long>(image.capture_time_ms_), source,
           static_cast<int>(image._frameType), static_cast<int>(image._encodedWidth),
           static_cast<int>(image._encodedHeight), static_cast<int>(image.rotation_), image.qp_);
  WriteTraceRecordLocked(text, image.data(), static_cast<int32_t>(image.size()), true);
  return 0;
}

int32_t VideoDumper::OnRemoteEncodedFrame(uint32_t ssrc, const webrtc::EncodedImage& image,
                                          const webrtc::CodecSpecificInfo* info, bool* awaits_key_frame) {
  if (awaits_key_frame) *awaits_key_frame = false;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!StartDumpByConfigLocked() || !(type_ & kDumpRemoteEncoded) || !info || !IsSsrcSelectedLocked(ssrc)) return 0;
  if (Config()->GetVideoDumpConfig().arcrtc_use) return 0;
  const std::string name =
      "remote_" + std::to_string(ssrc) + (info->codecType == webrtc::kVideoCodecAV1 ? ".ivf" : ".h264");
  DumpEncodedLocked(remote_encoded_files_, ssrc, name, image, *info, /*decode_order=*/true);
  if (awaits_key_frame) *awaits_key_frame = RemoteAwaitsKeyFrameLocked(ssrc);
  return 0;
}

bool VideoDumper::RemoteAwaitsKeyFrame(uint32_t ssrc) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!StartDumpByConfigLocked() || !(type_ & kDumpRemoteEncoded) || !IsSsrcSelectedLocked(ssrc)) return false;
  if (Config()->GetVideoDumpConfig().arcrtc_use) return false;
  return RemoteAwaitsKeyFrameLocked(ssrc);
}

bool VideoDumper::RemoteAwaitsKeyFrameLocked(uint32_t ssrc) {
  if (Config()->GetVideoDumpConfig().dumpWithoutKeyFrame) return false;
  auto it = remote_encoded_files_.find(ssrc);
  return it != remote_encoded_files_.end() && !it->second.key_frame_seen;
}

int32_t VideoDumper::OnRemoteDecodedFrame(uint32_t ssrc, const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!StartDumpByConfigLocked() || !(type_ & kDumpRemoteDecoded) || !buffer || !IsSsrcSelectedLocked(ssrc)) return 0;
  if (Config()->GetVideoDumpConfig().arcrtc_use) return 0;
  DumpRawLocked(remote_decoded_files_, ssrc, "remote_", ssrc, buffer);
  return 0;
}

// ---- files ----------------------------------------------------------------------

void VideoDumper::DumpRawLocked(std::map<uint64_t, DumpFileRecord>& table, uint64_t key, const std::string& prefix,
                                uint32_t u, const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer) {
  const int w = buffer->width();
  const int h = buffer->height();
  auto it = table.find(key);
  if (it == table.end()) {
    DumpFileRecord record;
    record.key = key;
    record.path = dir_ + "/" + prefix + MakeRawFileName(u, w, h) + "_0.yuv";
    record.file = fopen(record.path.c_str(), "wb");
    record.width = w;
    record.height = h;
    it = table.emplace(key, std::move(record)).first;
  }
  DumpFileRecord& record = it->second;
  // A count below 1 would divide by zero: it counts as 1.
  const int32_t n = std::max(1, max_file_num_);
  const uint64_t per_file = max_raw_data_size_ / static_cast<uint64_t>(n);
  const bool full = record.bytes > per_file;
  if ((w != record.width || h != record.height || full) && record.file) {
    fclose(record.file);
    record.file = nullptr;
    record.closed_files.push_back(record.path);
  }
  if (full && n == 1) return;
  if (!record.file) {
    record.file_index = (record.file_index + 1) % n;
    if (full && record.closed_files.size() >= static_cast<size_t>(n)) {
      unlink(record.closed_files.front().c_str());
      record.closed_files.erase(record.closed_files.begin());
    }
    record.path = dir_ + "/" + prefix + MakeRawFileName(u, w, h) + "_" + std::to_string(record.file_index) + ".yuv";
    record.file = fopen(record.path.c_str(), "wb");
    record.width = w;
    record.height = h;
    if (full) record.bytes = 0;
  }
  rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = buffer->ToI420();
  if (!i420 || !record.file) return;
  if (!WritePlanes(record.file, *i420)) {
    VELA_LOG(VERBOSE) << "dump frame failed";
    return;
  }
  record.bytes += I420Size(*i420);
}

void VideoDumper::DumpEncodedLocked(std::map<uint64_t, DumpFileRecord>& table, uint64_t key, const std::string& name,
                                    const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo& info,
                                    bool decode_order) {
  const bool av1 = info.codecType == webrtc::kVideoCodecAV1;
  if (info.codecType != webrtc::kVideoCodecH264 && !av1) return;
  auto it = table.find(key);
  if (it == table.end()) {
    DumpFileRecord record;
    record.key = key;
    record.path = dir_ + "/" + name;
    if (av1) {
      const int fd = open(record.path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      FILE* file = fd >= 0 ? fdopen(fd, "wb+") : nullptr;
      if (fd >= 0 && !file) close(fd);
      record.ivf = webrtc::IvfFileWriter::Wrap(webrtc::FileWrapper(file), max_encoded_file_size_);
    } else {
      record.file = fopen(record.path.c_str(), "wb");
    }
    it = table.emplace(key, std::move(record)).first;
  }
  DumpFileRecord& record = it->second;
  if (av1 ? !record.ivf : !record.file) return;
  if (record.bytes >= max_encoded_file_size_) return;
  const bool key_frame = image._frameType == webrtc::VideoFrameType::kVideoFrameKey;
  if (!record.key_frame_seen && !key_frame && !Config()->GetVideoDumpConfig().dumpWithoutKeyFrame) return;
  // Received images reach the dump as the receiver assembles them, before it
  // drops repeats (a retransmission completing a frame again) and late
  // ones: an image no newer than the last written would break the H.264
  // stream, whose RTP timestamps rise in decode order. (An AV1 picture's
  // spatial layers share one timestamp, and each IVF frame carries its own.)
  if (decode_order && !av1) {
    if (record.last_timestamp && !webrtc::IsNewerTimestamp(image.Timestamp(), *record.last_timestamp)) return;
    record.last_timestamp = image.Timestamp();
  }
  if (av1) {
    record.ivf->WriteFrame(image, webrtc::kVideoCodecAV1);
  } else {
    fwrite(image.data(), 1, image.size(), record.file);
    fflush(record.file);
  }
  record.bytes += image.size();
  if (key_frame) record.key_frame_seen = true;
}

// ---- trace file -------------------------------------------------------------------

std::pair<int, int> VideoDumper::TraceResize(int width, int height) {
  const int32_t pixels = width * height;
  if (pixels < 10000) return {0, 0};
  if (pixels <= 307200) return {width / 2, height / 2};
  if (pixels <= 921600) return {width / 4, height / 4};
  return {320, 240};
}

bool VideoDumper::OpenTraceFileLocked(const std::string& dir) {
  const std::string path = dir + kTraceFileName;
  trace_file_ = fopen(path.c_str(), "wb");
  return trace_file_ != nullptr;
}

void VideoDumper::CloseTraceFileLocked() {
  if (trace_file_) fclose(trace_file_);
  trace_file_ = nullptr;
}

void VideoDumper::WriteTraceRecordLocked(const std::string& text, const uint8_t* payload, int32_t payload_size,
                                         bool sized) {
  if (!trace_file_) return;
  const int32_t length = static_cast<int32_t>(std::min<size_t>(text.size(), 2047));
  WriteInt32(trace_file_, length);
  fwrite(text.data(), 1, length, trace_file_);
  if (sized) {
    WriteInt32(trace_file_, payload_size);
    if (payload_size > 0) fwrite(payload, 1, payload_size, trace_file_);
  }
  if (ftell(trace_file_) >= trace_size_limit_) WrapTraceFileLocked();
  MarkTraceEndLocked();
}

void VideoDumper::WrapTraceFileLocked() {
  if (!trace_file_) return;
  fwrite(kCutMarker, 1, 16, trace_file_);
  fseek(trace_file_, 0, SEEK_SET);
}

void VideoDumper::MarkTraceEndLocked() {
  if (!trace_file_) return;
  fwrite(kEndMarker, 1, 16, trace_file_);
  fseek(trace_file_, -16, SEEK_CUR);
}

// ---- state ------------------------------------------------------------------------

bool VideoDumper::started() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return started_;
}
int32_t VideoDumper::type() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return type_;
}
std::string VideoDumper::dir() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return dir_;
}
uint64_t VideoDumper::max_raw_data_size() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return max_raw_data_size_;
}
uint64_t VideoDumper::max_encoded_file_size() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return max_encoded_file_size_;
}
int32_t VideoDumper::max_file_num() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return max_file_num_;
}
int64_t VideoDumper::trace_size_limit() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return trace_size_limit_;
}
bool VideoDumper::trace_open() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return trace_file_ != nullptr;
}
size_t VideoDumper::open_file_count() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  size_t n = 0;
  for (auto* table : {&local_raw_files_, &local_encoded_files_, &remote_encoded_files_, &remote_decoded_files_})
    for (const auto& [key, record] : *table) n += (record.file != nullptr) + (record.ivf != nullptr);
  return n;
}

std::map<std::string, uint32_t> VideoDumper::stream_registry() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return stream_registry_;
}
std::vector<std::string> VideoDumper::selected_streams() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return selected_streams_;
}

void RemoteDecodedDumpSink::OnFrame(const webrtc::VideoFrame& frame) {
  if (!VideoDumper::HookSwitchOn()) return;
  const uint32_t ssrc = ssrc_->load(std::memory_order_relaxed);
  if (ssrc == 0) return;
  (dumper_ ? dumper_ : VideoDumper::GetInstance())->OnRemoteDecodedFrame(ssrc, frame.video_frame_buffer());
}

}  // namespace vela::media

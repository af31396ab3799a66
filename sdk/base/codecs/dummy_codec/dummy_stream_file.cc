#include "sdk/base/codecs/dummy_codec/dummy_stream_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "common_video/h264/sps_parser.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/codecs/video_codec_type_mapping.h"

namespace zuv::base {
namespace {

constexpr uint8_t kNalSps = 7;

uint16_t ReadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Reads at most kDummyStreamMaxBytes of a regular file. False (errno kept in
// |error|) when it cannot be opened or is no regular file.
bool ReadRegularFile(const std::string& path, size_t* total_size, std::vector<uint8_t>* out,
                     std::string* error) {
  // O_NONBLOCK: a FIFO named here must not hang the encoder thread in open().
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    ::close(fd);
    return false;
  }
  *total_size = static_cast<size_t>(st.st_size);
  out->resize(std::min(*total_size, kDummyStreamMaxBytes));
  size_t done = 0;
  while (done < out->size()) {
    const ssize_t n = ::read(fd, out->data() + done, out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  out->resize(done);
  ::close(fd);
  return true;
}

void ParseH264Size(DummyStreamFile& file) {
  const uint8_t* data = file.data.data();
  const size_t size = file.data.size();
  // The data must begin with a start code; the first SPS runs from its NAL
  // header to the next start code.
  size_t pos = 0;
  size_t code = H264StartCodeAt(data, size);
  while (code != 0) {
    const size_t header = pos + code - 1;
    size_t next = pos + code;
    size_t next_code = 0;  // 0 at the end of the data
    while (next < size && (next_code = H264StartCodeAt(data + next, size - next)) == 0) ++next;
    if ((data[header] & 0x1F) == kNalSps) {
      // The release's parser takes the unit after its header byte.
      const auto sps = webrtc::SpsParser::ParseSps(data + header + 1, next - header - 1);
      if (!sps) {
        VELA_LOG(WARNING) << "Unable to parse SPS from H264 bitstream.";
        return;
      }
      file.width = static_cast<int32_t>(sps->width);
      file.height = static_cast<int32_t>(sps->height);
      return;
    }
    pos = next;
    code = next_code;
  }
  VELA_LOG(WARNING) << "Unable to find SPS from H264 bitstream.";
}

void CheckIvfHeader(DummyStreamFile& file) {
  const uint8_t* data = file.data.data();
  const size_t size = file.data.size();
  if (size < kIvfFileHeaderSize) {
    VELA_LOG(ERROR) << "Failed to parse IVF header with invalid parameters, buffer: "
                    << static_cast<const void*>(data) << ", size: " << size;
    return;
  }
  if (std::memcmp(data, "DKIF", 4) != 0) {
    VELA_LOG(ERROR) << "File is not in IVF format: DKIF header expected";
    return;
  }
  const std::string fourcc(reinterpret_cast<const char*>(data + 8), 4);
  if (fourcc != "AV01") {
    if (fourcc == "H264") {
      VELA_LOG(ERROR) << "Invalid IVF header: codec type is not AV1";
    } else {
      VELA_LOG(ERROR) << "Unsupport codec type: " << fourcc;
      VELA_LOG(ERROR) << "Invalid IVF header: codec type is invalid";
    }
    return;
  }
  file.width = ReadLe16(data + 12);
  file.height = ReadLe16(data + 14);
  if (file.width == 0 || file.height == 0) {
    VELA_LOG(ERROR) << "Invalid IVF header: width or height is 0";
    return;
  }
  const uint32_t time_scale = ReadLe32(data + 16);
  if (time_scale != 1000 && time_scale != 90000)
    VELA_LOG(WARNING) << "Invalid IVF header: Unknown time scale " << time_scale;
  if (ReadLe32(data + 24) == 0) {
    VELA_LOG(ERROR) << "Invalid IVF header: number of frames 0 or negative";
    return;
  }
  file.first_frame_offset = kIvfFileHeaderSize;
}

struct CacheKey {
  int32_t codec_type;
  std::string id;
  bool operator<(const CacheKey& o) const {
    return codec_type != o.codec_type ? codec_type < o.codec_type : id < o.id;
  }
};

std::mutex& CacheMutex() {
  static std::mutex mutex;
  return mutex;
}
// Guarded by CacheMutex(); lives for the process.
std::map<CacheKey, std::shared_ptr<DummyStreamFile>>& Cache() {
  static auto* cache = new std::map<CacheKey, std::shared_ptr<DummyStreamFile>>();
  return *cache;
}

}  // namespace

size_t H264StartCodeAt(const uint8_t* p, size_t n) {
  if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 4;
  if (n >= 5 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 5;
  return 0;
}

std::shared_ptr<DummyStreamFile> LoadDummyStreamFile(int32_t codec_type,
                                                     const std::string& id,
                                                     const std::string& path) {
  auto file = std::make_shared<DummyStreamFile>();
  file->codec_type = codec_type;
  file->id = id;
  file->path = path;
  size_t total_size = 0;
  std::string error;
  if (!ReadRegularFile(path, &total_size, &file->data, &error)) {
    VELA_LOG(ERROR) << "Open stream fail! type: " << codec_type << ", id: " << id
                    << ", path: " << path << " (" << error << ")";
    file->data.clear();
    return file;
  }
  if (codec_type == kCodecH264 && !file->data.empty()) {
    ParseH264Size(*file);
  } else if (codec_type == kCodecAv1) {
    CheckIvfHeader(*file);
  }
  VELA_LOG(INFO) << "Open stream success! type: " << codec_type << ", id: " << id
                 << ", path: " << path << ", total_size: " << total_size
                 << ", read_size: " << file->data.size() << ", format: " << file->width << "x"
                 << file->height << ", init_offset: " << file->first_frame_offset;
  return file;
}

std::shared_ptr<DummyStreamFile> GetCachedDummyStreamFile(int32_t codec_type,
                                                          const std::string& id,
                                                          const std::string& path) {
  const CacheKey key{codec_type, id};
  {
    std::lock_guard<std::mutex> lock(CacheMutex());
    auto it = Cache().find(key);
    if (it != Cache().end() && it->second->path == path) return it->second;
  }
  // Loaded outside the lock: a large file does not hold up encoders of
  // other streams. Two loads of one file at once both succeed; the first
  // stored wins.
  std::shared_ptr<DummyStreamFile> loaded = LoadDummyStreamFile(codec_type, id, path);
  if (loaded->data.empty()) return loaded;
  std::lock_guard<std::mutex> lock(CacheMutex());
  auto& slot = Cache()[key];
  if (slot && slot->path == path) return slot;
  slot = std::move(loaded);
  return slot;
}

}  // namespace zuv::base

// VideoDumper: the process-wide video dump of the media engine. While it
// runs it records video at four points: local frames as a source delivers
// them and as they enter the encoder, local encoded images, remote encoded
// images and remote decoded frames. The videoDumpConfig flag "arcrtc_use",
// read at every call, picks the mode:
//   - file mode: raw I420 files and H.264 / IVF (AV1) stream files per stream
//     in the dump directory, rotated and bounded;
//   - trace mode: one bounded, wrapping "debug_video.dump" of length-prefixed
//     text records with downscaled images and encoded payloads.
//
// Every dump goes under the directory it is given (the engine's
// "<log dir>/velartc/debug/"); a start by configuration ("autoStart") uses
// the directory last given to SetDumpDirectory and starts nothing without
// one. Such a start records the local camera and remote participants' video
// and says so in a warning line.
//
// The remote hooks dump only the SSRCs of the selected streams (all, with
// no selection); the registry of stream ids to SSRCs is kept whether or not
// a dump runs.
//
// Threads: any; one recursive lock serialises every call and every file
// operation (the configuration's lock is taken inside it).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/scoped_refptr.h"
#include "api/video/encoded_image.h"
#include "api/video/video_frame.h"
#include "api/video/video_frame_buffer.h"
#include "api/video/video_sink_interface.h"
#include "modules/video_coding/include/video_codec_interface.h"

namespace webrtc {
class IvfFileWriter;
}

namespace vela::media {

class MvxConfig;

class VideoDumper {
 public:
  enum DumpType : int32_t {
    kDumpLocalRaw = 1,
    kDumpLocalEncoded = 2,
    kDumpRemoteEncoded = 4,
    kDumpRemoteDecoded = 8,
  };
  static constexpr int32_t kConfigDumpType = 15;
  static constexpr int32_t kTraceDumpType = 3;
  static constexpr int64_t kDefaultTraceLimit = 104857600;
  static constexpr char kTraceFileName[] = "/debug_video.dump";
  static constexpr char kCutMarker[] = "cut from here...";
  static constexpr char kEndMarker[] = "abcddump1234!!!!";

  // The process-wide dumper (made on first use, never destroyed), reading
  // the process-wide configuration.
  static VideoDumper* GetInstance();
  // Whether the media engine's call sites call the hooks: the switch
  // "enable_video_dump" of the process-wide configuration (default off).
  static bool HookSwitchOn();

  using Clock = int64_t (*)();
  // A dumper of its own (tests): `config` (null: the process-wide one), and
  // the monotonic millisecond clock of the raw file names (null: the
  // engine's).
  explicit VideoDumper(std::shared_ptr<MvxConfig> config = nullptr, Clock clock = nullptr);
  ~VideoDumper();
  VideoDumper(const VideoDumper&) = delete;
  VideoDumper& operator=(const VideoDumper&) = delete;

  // 0, or -1: file mode with a size of 0 or an empty directory ("invaild
  // dump param"), trace mode whose file did not open.
  int32_t StartVideoDump(const std::string& dir, uint64_t max_raw_data_size, uint64_t max_encoded_file_size,
                         const std::vector<std::string>& stream_ids);
  int32_t StopVideoDump();
  // At join and leave: a trace-mode dump with "autoStart" (both flags on).
  static void StartDumpOnJoin(const std::string& dir);
  static void StopDumpOnLeave();
  void StartOnJoin(const std::string& dir);
  void StopOnLeave();
  // The directory of a start by configuration; empty: none starts.
  void SetDumpDirectory(const std::string& dir);
  std::string dump_directory();

  int32_t AddOrUpdateVideoStream(const std::string& stream_id, uint32_t ssrc);
  int32_t RemoveVideoStream(const std::string& stream_id);

  // The hooks; each returns 0.
  int32_t OnCapturerOutFrame(const void* source, const webrtc::VideoFrame& frame);
  int32_t OnEncoderInFrame(const void* source, const ::rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer,
                           bool is_screen, int64_t timestamp_ms, int32_t rotation, int32_t extra_rotation);
  int32_t OnEncoderOutFrame(const void* source, const webrtc::EncodedImage& image,
                            const webrtc::CodecSpecificInfo* info);
  // `awaits_key_frame` (when given): what RemoteAwaitsKeyFrame would answer
  // after the frame, found under the same lock.
  int32_t OnRemoteEncodedFrame(uint32_t ssrc, const webrtc::EncodedImage& image,
                               const webrtc::CodecSpecificInfo* info, bool* awaits_key_frame = nullptr);
  int32_t OnRemoteDecodedFrame(uint32_t ssrc, const ::rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer);
  // True while the remote encoded file of `ssrc` holds nothing because no
  // key frame reached it (the tap came onto a running receiver past the
  // stream's first key frame): its receiver should ask the sender for one.
  bool RemoteAwaitsKeyFrame(uint32_t ssrc);

  // The size of a "FrameEncoderIn" image of a w x h frame: 0 x 0 (unscaled)
  // below 10 000 pixels, half up to 307 200, a quarter up to 921 600, 320 x
  // 240 above.
  static std::pair<int, int> TraceResize(int width, int height);

  // State, for tests and logs.
  bool started();
  int32_t type();
  std::string dir();
  uint64_t max_raw_data_size();
  uint64_t max_encoded_file_size();
  int32_t max_file_num();
  int64_t trace_size_limit();
  bool trace_open();
  size_t open_file_count();
  std::map<std::string, uint32_t> stream_registry();
  std::vector<std::string> selected_streams();

 private:
  struct DumpFileRecord {
    uint64_t key = 0;
    FILE* file = nullptr;
    std::unique_ptr<webrtc::IvfFileWriter> ivf;
    std::string path;
    int32_t width = 0;
    int32_t height = 0;
    uint64_t bytes = 0;
    bool key_frame_seen = false;
    // Of the last image written, where images are kept in decode order.
    std::optional<uint32_t> last_timestamp;
    int32_t file_index = 0;
    std::vector<std::string> closed_files;  // oldest first
  };

  std::shared_ptr<MvxConfig> Config() const;
  bool StartDumpByConfigLocked();
  bool IsSsrcSelectedLocked(uint32_t ssrc) const;
  // The remote encoded file of `ssrc` is open and no key frame reached it.
  bool RemoteAwaitsKeyFrameLocked(uint32_t ssrc);
  void CloseFilesLocked();
  std::string MakeRawFileName(uint32_t u, int w, int h) const;

  void DumpRawLocked(std::map<uint64_t, DumpFileRecord>& table, uint64_t key, const std::string& prefix, uint32_t u,
                     const ::rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer);
  // `decode_order`: H.264 images no newer than the last written are dropped.
  void DumpEncodedLocked(std::map<uint64_t, DumpFileRecord>& table, uint64_t key, const std::string& name,
                         const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo& info,
                         bool decode_order = false);

  bool OpenTraceFileLocked(const std::string& dir);
  void CloseTraceFileLocked();
  void WriteTraceRecordLocked(const std::string& text, const uint8_t* payload, int32_t payload_size, bool sized);
  void WrapTraceFileLocked();
  void MarkTraceEndLocked();

  const std::shared_ptr<MvxConfig> config_;
  const Clock clock_;

  std::recursive_mutex lock_;
  bool started_ = false;
  int32_t type_ = 0;
  std::string dir_;
  std::string dump_directory_;  // for starts by configuration
  bool told_no_directory_ = false;
  uint64_t max_raw_data_size_ = 0;
  uint64_t max_encoded_file_size_ = 0;
  int32_t max_file_num_ = 1;
  std::map<uint64_t, DumpFileRecord> local_raw_files_;
  std::map<uint64_t, DumpFileRecord> local_encoded_files_;
  std::map<uint64_t, DumpFileRecord> remote_encoded_files_;
  std::map<uint64_t, DumpFileRecord> remote_decoded_files_;
  std::map<std::string, uint32_t> stream_registry_;
  std::vector<std::string> selected_streams_;
  FILE* trace_file_ = nullptr;
  int64_t trace_size_limit_ = kDefaultTraceLimit;
};

// A remote video track's sink: the video dump's remote decoded point. The
// stream is named by the SSRC its receiver's frames carried before decoding,
// which the receiver's pre-decode reader stores in `stream_ssrc` (0: none
// yet, nothing is dumped). The frame's own packet information is not read:
// that list is shared with the engine's encoded frame, which the engine
// frees on its own threads behind a reference count the thread sanitizer
// does not see.
class RemoteDecodedDumpSink : public ::rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  using StreamSsrc = std::shared_ptr<std::atomic<uint32_t>>;
  // Null `dumper`: the process-wide dumper; null `stream_ssrc`: a cell of
  // its own holding 0.
  explicit RemoteDecodedDumpSink(VideoDumper* dumper = nullptr, StreamSsrc stream_ssrc = nullptr)
      : dumper_(dumper), ssrc_(stream_ssrc ? std::move(stream_ssrc) : std::make_shared<std::atomic<uint32_t>>(0)) {}
  void OnFrame(const webrtc::VideoFrame& frame) override;
  const StreamSsrc& stream_ssrc() const { return ssrc_; }

 private:
  VideoDumper* const dumper_;
  const StreamSsrc ssrc_;
};

}  // namespace vela::media

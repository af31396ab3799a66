/*
 * Makes H.264 and IVF test input and reads it back. Small builders assemble byte vectors for
 * handmade units and containers, and TempDir puts them on disk until it is destroyed.
 * EncodeH264Pattern draws each frame's number into the picture before encoding, so AvH264Decoder
 * can later tell from the pixels which frame it got. RecordingAvDecoder passes arriving frames
 * through that decoder and appends the outcome to a Record shared by its clones and guarded by the
 * record's mutex.
 */
#include "sdk/base/codecs/dummy_codec/dummy_codec_test_util.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/video_encoder.h"
#include "media/base/codec.h"
#include "media/base/media_constants.h"
#include "media_engine/pc/video_pattern.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "rtc_base/checks.h"
#include "sdk/base/codecs/dummy_codec/dummy_stream_file.h"
#include "testing/codecs/h264_encoder.h"


namespace zuv::base::testing {

// ---- Files ----------------------------------------------------------------------

TempDir::TempDir() {
  // mkdtemp replaces the six trailing X characters in place, so the pattern must be a writable
  // string; afterwards it holds the name of the folder created.
  std::string pattern = (std::filesystem::temp_directory_path() / "vela-codecs-XXXXXX").string();
  RTC_CHECK(::mkdtemp(pattern.data()));
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps remove_all from throwing out of the destructor; a folder that
  // can't be removed is left behind silently.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
  const std::string full = path_ + "/" + name;
  // Writing a name again replaces the old contents, and an empty vector leaves a file of zero
  // bytes, which tests use as a failing input.
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  RTC_CHECK(out.good());
  return full;
}

std::vector<uint8_t> AnnexBUnit(uint8_t type, size_t payload, bool long_start_code) {
  std::vector<uint8_t> unit = long_start_code ? std::vector<uint8_t>{0, 0, 0, 1}
                                              : std::vector<uint8_t>{0, 0, 1};
  // 0x60 sets nal_ref_idc to 3 and the mask keeps the type within its five bits: type 5 becomes
  // 0x65, type 7 becomes 0x67.
  unit.push_back(static_cast<uint8_t>(0x60 | (type & 0x1F)));
  unit.insert(unit.end(), payload, 0x5A);
  return unit;
}

std::vector<uint8_t> Concat(const std::vector<std::vector<uint8_t>>& parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

namespace {
void PutLe16(std::vector<uint8_t>& out, uint16_t v) {
  // Low byte first, as IVF stores its numbers: 320 (0x0140) becomes 40 01.
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
}  // namespace

std::vector<uint8_t> IvfFrameHeader(uint32_t size) {
  std::vector<uint8_t> out;
  // The size is written as given, without a payload to compare it with, so a test can claim more
  // bytes than follow.
  PutLe32(out, size);
  out.insert(out.end(), 8, 0);  // time stamp, not read
  return out;
}

std::vector<uint8_t> IvfFile(const IvfHeader& header, const std::vector<std::vector<uint8_t>>& payloads) {
  std::vector<uint8_t> out = {'D', 'K', 'I', 'F'};
  PutLe16(out, 0);   // version
  PutLe16(out, 32);  // header size
  // Copies exactly four characters, so fourcc must hold at least four; a shorter string would be
  // read past its end.
  out.insert(out.end(), header.fourcc.begin(), header.fourcc.begin() + 4);
  PutLe16(out, header.width);
  PutLe16(out, header.height);
  PutLe32(out, header.time_scale);
  PutLe32(out, 1);  // time-base numerator
  // Taken from the header struct and not from payloads.size(), so the two may differ on purpose.
  PutLe32(out, header.frame_count);
  PutLe32(out, 0);  // unused
  for (const auto& payload : payloads) {
    const auto frame_header = IvfFrameHeader(static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), frame_header.begin(), frame_header.end());
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

std::vector<uint8_t> NalTypes(const uint8_t* data, size_t size) {
  std::vector<uint8_t> types;
  for (size_t pos = 0; pos < size; ++pos) {
    const size_t code = H264StartCodeAt(data + pos, size - pos);
    if (code == 0) continue;
    // The value found counts the start code and the header byte after it, so the header is at code
    // - 1. For 00 00 01 65 the value is 4, data[pos + 3] is 0x65 and the type is 5.
    types.push_back(data[pos + code - 1] & 0x1F);
    // Together with the loop's ++pos this moves just past the header byte, so the tail of a long
    // start code isn't counted as a second unit.
    pos += code - 1;
  }
  return types;
}

// ---- OpenH264 fixtures ----------------------------------------------------------

namespace {

// Keeps a copy of the newest encoded frame only; the growing count tells the caller whether an
// Encode call delivered something.
class Collect : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    last.assign(image.data(), image.data() + image.size());
    ++count;
    return Result(Result::OK);
  }
  std::vector<uint8_t> last;
  int count = 0;
};

// SEI, user data unregistered: 16 bytes of UUID, then the RBSP trailing bits.
std::vector<uint8_t> SeiUnit() {
  // Header byte of type 6, payload type 5, then the payload size 0x10, which has to match the 16
  // bytes the loop adds. Those run from 0x11 to 0x20, so no zero byte can imitate a start code.
  std::vector<uint8_t> unit = {0, 0, 0, 1, 0x06, 0x05, 0x10};
  for (uint8_t i = 0; i < 16; ++i) unit.push_back(static_cast<uint8_t>(0x11 + i));
  unit.push_back(0x80);
  return unit;
}

}  // namespace

H264Stream EncodeH264Pattern(int width, int height, int frames, int sei_before_frame) {
  std::unique_ptr<webrtc::VideoEncoder> encoder = vela::testing::CreateH264Encoder(width, height, 2000, 4000);
  Collect collect;
  encoder->RegisterEncodeCompleteCallback(&collect);
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, 2000000);
  encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, 30.0));

  H264Stream stream;
  auto buffer = webrtc::I420Buffer::Create(width, height);
  for (int i = 0; i < frames; ++i) {
    vela::media::SyntheticVideoSource::DrawCounter(i, *buffer);
    // At 30 frames per second one frame lasts 3000 ticks of the 90 kHz RTP clock, and 33 ms in
    // whole milliseconds.
    const webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                         .set_video_frame_buffer(buffer)
                                         .set_timestamp_rtp(static_cast<uint32_t>(i * 3000))
                                         .set_timestamp_ms(i * 33)
                                         .build();
    std::vector<webrtc::VideoFrameType> types = {i == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                        : webrtc::VideoFrameType::kVideoFrameDelta};
    // Comparing the count right after Encode relies on the callback having run before Encode
    // returns.
    const int before = collect.count;
    RTC_CHECK_EQ(encoder->Encode(frame, &types), WEBRTC_VIDEO_CODEC_OK);
    if (collect.count == before) continue;  // skipped by the encoder
    // Taken before an SEI is added, so the SEI belongs to this frame's range. A skipped frame gets
    // no entry: were frame 2 skipped, counters would read 0, 1, 3.
    stream.frame_offsets.push_back(stream.bytes.size());
    stream.counters.push_back(i);
    if (i == sei_before_frame) {
      const auto sei = SeiUnit();
      stream.bytes.insert(stream.bytes.end(), sei.begin(), sei.end());
    }
    stream.bytes.insert(stream.bytes.end(), collect.last.begin(), collect.last.end());
  }
  // Released while collect still exists; as the later local, collect is destroyed before the
  // encoder that points to it.
  encoder->Release();
  return stream;
}

// ---- The independent decoder ----------------------------------------------------------

std::optional<std::vector<AvH264Decoder::Picture>> AvH264Decoder::Decode(const uint8_t* data, size_t size) {
  auto decoded = av_.Decode(data, size);
  // A decoding error gives nullopt, whereas a unit that completes no picture gives an empty
  // vector.
  if (!decoded) return std::nullopt;
  std::vector<Picture> pictures;
  for (const auto& d : *decoded) {
    Picture picture;
    picture.width = d.width;
    picture.height = d.height;
    if (d.i420) picture.counter = vela::media::SyntheticVideoSource::DecodeCounter(*d.i420);
    pictures.push_back(picture);
  }
  return pictures;
}

// ---- The application decoder ----------------------------------------------------

RecordingAvDecoder::RecordingAvDecoder(std::shared_ptr<Record> record, bool decode)
    : record_(std::move(record)), decode_(decode) {}

bool RecordingAvDecoder::Init(int32_t codec_type) {
  std::lock_guard<std::mutex> lock(record_->mutex);
  record_->inits.push_back(codec_type);
  // Only type 3, H.264, gets a decoder. Other types are accepted too, but their frames are
  // recorded with decoded left false.
  if (decode_ && codec_type == 3) av_ = std::make_unique<AvH264Decoder>();
  return true;
}

bool RecordingAvDecoder::Release() {
  std::lock_guard<std::mutex> lock(record_->mutex);
  ++record_->releases;
  av_.reset();
  return true;
}

bool RecordingAvDecoder::DecodeFrame(std::unique_ptr<EncodedVideoFrame> frame) {
  Arrival arrival;
  arrival.rtp_timestamp = frame->rtp_timestamp;
  arrival.key_frame = frame->key_frame;
  if (decode_) {
    // Decoding is done before the lock is taken, so clones sharing the record can decode in
    // parallel.
    const auto types = NalTypes(frame->data, static_cast<size_t>(frame->length));
    arrival.has_idr = std::find(types.begin(), types.end(), 5) != types.end();
    if (av_) {
      const auto pictures = av_->Decode(frame->data, static_cast<size_t>(frame->length));
      // An error, no picture or several pictures all leave decoded false and the size 0x0.
      if (pictures && pictures->size() == 1) {
        arrival.decoded = true;
        arrival.counter = pictures->front().counter;
        arrival.width = pictures->front().width;
        arrival.height = pictures->front().height;
      }
    }
  }
  std::lock_guard<std::mutex> lock(record_->mutex);
  record_->arrivals.push_back(arrival);
  // True even if decoding failed; the failure shows only in the recorded arrival.
  return true;
}

std::unique_ptr<ExternalVideoDecoder> RecordingAvDecoder::Clone() {
  {
    std::lock_guard<std::mutex> lock(record_->mutex);
    ++record_->clones;
  }
  // The clone shares the record but starts without a decoder, so it needs its own Init before it
  // can decode.
  return std::make_unique<RecordingAvDecoder>(record_, decode_);
}

}  // namespace zuv::base::testing

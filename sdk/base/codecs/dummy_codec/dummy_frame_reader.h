// Frame readers of the dummy encoders: each hands out the next pre-encoded
// frame of a shared DummyStreamFile, looping over the file. H264FrameReader
// cuts an Annex B stream into access units (parameter sets with their IDR
// form one key frame, every other slice one delta frame); IvfFrameReader
// reads the frames of an AV1 IVF file.
//
// A reader keeps its own read offset (two encoders on one file read
// independently) and belongs to one encoder: one thread at a time.
//
// GetFrame results: 0 a frame; -1 no file or no usable file; -2 no frame
// found at the read offset (the reader has rewound to the first frame).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "api/video/encoded_image.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "sdk/base/codecs/dummy_codec/dummy_stream_file.h"

namespace zuv::base {

// The bytes of one frame inside a loaded file: the encoded image's buffer.
// Holds the file, so the bytes outlive every image that points into them.
class DummyFrameBuffer : public webrtc::EncodedImageBufferInterface {
 public:
  DummyFrameBuffer(std::shared_ptr<DummyStreamFile> file, size_t offset, size_t size)
      : file_(std::move(file)), offset_(offset), size_(size) {}
  const uint8_t* data() const override { return file_->data.data() + offset_; }
  // The engine's interface asks for a writable view; nothing downstream of
  // an encoder writes into its output.
  uint8_t* data() override { return file_->data.data() + offset_; }
  size_t size() const override { return size_; }

 private:
  const std::shared_ptr<DummyStreamFile> file_;
  const size_t offset_;
  const size_t size_;
};

class DummyFrameReader {
 public:
  virtual ~DummyFrameReader() = default;

  // Reads |file| from its first frame on. -1 (nothing attached) for a null
  // file or one without bytes, else 0.
  int Attach(std::shared_ptr<DummyStreamFile> file);
  // The next frame into |image| (size, buffer, frame type, rotation,
  // content type, timing) and |info| (codec type and key flag). A key-frame
  // request first rewinds to the first frame.
  virtual int GetFrame(webrtc::EncodedImage* image,
                       webrtc::CodecSpecificInfo* info,
                       bool key_frame_requested) = 0;
  // The next read starts at the first frame.
  void Reset();

  const std::shared_ptr<DummyStreamFile>& file() const { return file_; }
  size_t read_offset() const { return read_offset_; }

 protected:
  void FillImage(webrtc::EncodedImage* image, size_t offset, size_t size, bool key) const;

  std::shared_ptr<DummyStreamFile> file_;
  size_t read_offset_ = 0;
};

class H264FrameReader : public DummyFrameReader {
 public:
  // Units of one frame at most.
  static constexpr size_t kMaxNalUnits = 10;
  int GetFrame(webrtc::EncodedImage* image,
               webrtc::CodecSpecificInfo* info,
               bool key_frame_requested) override;
};

class IvfFrameReader : public DummyFrameReader {
 public:
  // Frame header: 32-bit little-endian payload size, 64-bit time stamp.
  static constexpr size_t kFrameHeaderSize = 12;
  int GetFrame(webrtc::EncodedImage* image,
               webrtc::CodecSpecificInfo* info,
               bool key_frame_requested) override;
};

// The reader of a system codec number: H.264 (3) or AV1 (5); null for others.
std::unique_ptr<DummyFrameReader> CreateDummyFrameReader(int32_t codec_type);

}  // namespace zuv::base

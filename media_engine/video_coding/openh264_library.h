// Debian's OpenH264 2.x decoder (libopenh264.so.7), loaded once per process
// on first use with its own symbol scope: the media engine's archive links
// OpenH264 1.9.0 under the same names, so the library is opened local and
// deep-bound and reached only through the pointers looked up here. This
// header and its unit are the only place that sees the 2.x headers; the
// types below are our own.
//
// Threads: Get() is safe from any thread; a Decoder belongs to its caller.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

namespace vela::media {

class OpenH264Library {
 public:
  static constexpr const char* kSoname = "libopenh264.so.7";

  // The loaded library, or null when it cannot be loaded or is not 2.x
  // (the reason logged once).
  static const OpenH264Library* Get();

  // "major.minor.revision.reserved" of the loaded library.
  const std::string& version() const { return version_; }

  // OpenH264's trace callback shape: context, level, message.
  using TraceSink = void (*)(void* context, int level, const char* message);

  struct Picture {
    const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int width = 0;
    int height = 0;
    int stride_y = 0;
    int stride_uv = 0;
    uint64_t timestamp = 0;  // the library's output timestamp
  };

  class Decoder {
   public:
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // DecodeFrameNoDelay of one access unit stamped `timestamp`: the decoding
    // state (0 fine); `*ready` tells whether `*picture` holds a picture, whose
    // planes stay valid until the next call.
    int Decode(const uint8_t* data, int size, uint64_t timestamp, Picture* picture, bool* ready);

   private:
    friend class OpenH264Library;
    Decoder(const OpenH264Library* library, void* decoder) : library_(library), decoder_(decoder) {}
    const OpenH264Library* const library_;
    void* const decoder_;  // ISVCDecoder*
  };

  // A decoder initialised for AVC with all layers and slice-copy error
  // concealment; with `trace`, OpenH264's messages of levels 1 to 4 go to it
  // with `context`. Null when the library cannot make or initialise one.
  std::unique_ptr<Decoder> CreateDecoder(TraceSink trace, void* context) const;

 private:
  OpenH264Library() = default;
  void* handle_ = nullptr;
  long (*create_)(void**) = nullptr;
  void (*destroy_)(void*) = nullptr;
  std::string version_;
};

}  // namespace vela::media

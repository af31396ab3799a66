// The one unit that includes OpenH264 2.x's headers (libopenh264-dev, under
// /usr/include/wels); nothing of the media engine's OpenH264 1.9.0 is
// visible here. Its types are kept in a namespace of their own so that they
// never meet the archive's same-named ones.
#include "media_engine/video_coding/openh264_library.h"

#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

#include <mutex>

namespace vela_openh264_2 {
#include <wels/codec_api.h>
}  // namespace vela_openh264_2

#include "media_engine/rtc_base/libc_dlopen.h"
#include "media_engine/rtc_base/log.h"

namespace vela::media {
namespace {

namespace wels = ::vela_openh264_2;

wels::ISVCDecoder* Isvc(void* decoder) { return static_cast<wels::ISVCDecoder*>(decoder); }

}  // namespace

const OpenH264Library* OpenH264Library::Get() {
  static OpenH264Library* const library = []() -> OpenH264Library* {
    dlerror();
    // Deep binding: the library's own references resolve inside it, not to
    // the archive's OpenH264 1.9.0 of the same names. Not under a sanitizer:
    // the library is not instrumented, and deep-bound it takes libc's malloc
    // and free and libstdc++'s new and delete ahead of the runtime's, two
    // heaps under one decoder (AddressSanitizer: its delete of a block its
    // new took from the runtime). Loaded plainly, its references bind to
    // itself, libc, libstdc++ and the runtime, none to the archive's names.
    const int deep = vela::base::kUnderSanitizer ? 0 : RTLD_DEEPBIND;
    void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL | deep);
    if (!handle) {
      const char* why = dlerror();
      VELA_LOG(WARNING) << "OpenH264 decoder unavailable: cannot load " << kSoname << ": "
                        << (why ? why : "unknown error");
      return nullptr;
    }
    auto* lib = new OpenH264Library();
    lib->handle_ = handle;
    lib->create_ = reinterpret_cast<long (*)(void**)>(dlsym(handle, "WelsCreateDecoder"));
    lib->destroy_ = reinterpret_cast<void (*)(void*)>(dlsym(handle, "WelsDestroyDecoder"));
    auto version_ex = reinterpret_cast<void (*)(wels::OpenH264Version*)>(dlsym(handle, "WelsGetCodecVersionEx"));
    if (!lib->create_ || !lib->destroy_ || !version_ex) {
      VELA_LOG(WARNING) << "OpenH264 decoder unavailable: " << kSoname << " lacks its decoder entry points";
      delete lib;
      return nullptr;  // the handle stays open: dlclose of a deep-bound library is not worth its risks
    }
    wels::OpenH264Version v{};
    version_ex(&v);
    lib->version_ = std::to_string(v.uMajor) + "." + std::to_string(v.uMinor) + "." + std::to_string(v.uRevision) +
                    "." + std::to_string(v.uReserved);
    if (v.uMajor != 2) {
      VELA_LOG(WARNING) << "OpenH264 decoder unavailable: " << kSoname << " is version " << lib->version_
                        << ", not 2.x";
      delete lib;
      return nullptr;
    }
    VELA_LOG(INFO) << "OpenH264 decoder library " << kSoname << " version " << lib->version_;
    return lib;
  }();
  return library;
}

std::unique_ptr<OpenH264Library::Decoder> OpenH264Library::CreateDecoder(TraceSink trace, void* context) const {
  void* raw = nullptr;
  if (create_(&raw) != 0 || !raw) return nullptr;
  std::unique_ptr<Decoder> decoder(new Decoder(this, raw));
  wels::SDecodingParam param;
  memset(&param, 0, sizeof(param));
  param.uiTargetDqLayer = 255;
  param.eEcActiveIdc = wels::ERROR_CON_SLICE_COPY;
  param.sVideoProperty.size = sizeof(param.sVideoProperty);
  param.sVideoProperty.eVideoBsType = wels::VIDEO_BITSTREAM_AVC;
  if (trace) {
    // Set before Initialize, so that its own lines are routed too.
    wels::WelsTraceCallback callback = trace;
    Isvc(raw)->SetOption(wels::DECODER_OPTION_TRACE_CALLBACK, reinterpret_cast<void*>(&callback));
    Isvc(raw)->SetOption(wels::DECODER_OPTION_TRACE_CALLBACK_CONTEXT, reinterpret_cast<void*>(&context));
    int level = wels::WELS_LOG_ERROR | wels::WELS_LOG_WARNING | wels::WELS_LOG_INFO;
    Isvc(raw)->SetOption(wels::DECODER_OPTION_TRACE_LEVEL, &level);
  }
  if (Isvc(raw)->Initialize(&param) != 0) return nullptr;
  return decoder;
}

OpenH264Library::Decoder::~Decoder() {
  Isvc(decoder_)->Uninitialize();
  library_->destroy_(decoder_);
}

int OpenH264Library::Decoder::Decode(const uint8_t* data, int size, uint64_t timestamp, Picture* picture,
                                     bool* ready) {
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  wels::SBufferInfo info;
  memset(&info, 0, sizeof(info));
  info.uiInBsTimeStamp = timestamp;
  const int state = Isvc(decoder_)->DecodeFrameNoDelay(data, size, planes, &info);
  *ready = info.iBufferStatus == 1;
  if (*ready) {
    for (int i = 0; i < 3; ++i) picture->planes[i] = planes[i];
    picture->width = info.UsrData.sSystemBuffer.iWidth;
    picture->height = info.UsrData.sSystemBuffer.iHeight;
    picture->stride_y = info.UsrData.sSystemBuffer.iStride[0];
    picture->stride_uv = info.UsrData.sSystemBuffer.iStride[1];
    picture->timestamp = info.uiOutYuvTimeStamp;
  }
  return state;
}

}  // namespace vela::media

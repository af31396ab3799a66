// StreamBase: render settings (view and window forms, the last-frame cache)
// and the stream mirror.
#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/stream_impl.h"
#include "sdk/base/streams/video_render_linux.h"
#include "sdk/base/streams/webrtc_video_renderer_impl.h"

namespace zuv::base {
namespace {

// Window renderers know modes 0, 1, 2 (stretch) and 5; any other stretches.
int32_t WindowRenderMode(int32_t mode) {
  switch (mode) {
    case VideoRenderLinux::kRenderModeFit:
    case VideoRenderLinux::kRenderModeFill:
    case VideoRenderLinux::kRenderModeAuto:
      return mode;
    default:
      return VideoRenderLinux::kRenderModeStretch;
  }
}

NativeWindow WindowOfView(RenderView view) {
  return reinterpret_cast<NativeWindow>(view);
}

// Runs `apply` on every window renderer attached for the view's handle.
template <class Apply>
void ForEachWindowOfView(const std::vector<std::shared_ptr<VideoRenderLinux>>& renderers, RenderView view,
                         Apply&& apply) {
  for (const std::shared_ptr<VideoRenderLinux>& renderer : renderers) {
    if (renderer->window() == WindowOfView(view))
      apply(*renderer);
  }
}

}  // namespace

bool StreamBase::EffectiveSourceMirror() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto mirror = attributes_.find("mirror");
  if (mirror == attributes_.end() || mirror->second != "1")
    return false;
  return !(is_local_capture_ && mirror_override_);
}

void StreamBase::ApplyWindowSettings(VideoRenderLinux& renderer, const WindowRenderSettings& settings) const {
  renderer.SetMirror(settings.mirror);
  renderer.SetSourceMirror(EffectiveSourceMirror());
  if (settings.render_mode)
    renderer.SetRenderMode(WindowRenderMode(*settings.render_mode));
  if (const std::optional<std::array<uint8_t, 3>>& color = settings.background_color)
    renderer.SetBackgroundColor((*color)[0], (*color)[1], (*color)[2]);
  // A muted stream sends no frame: the window shows black from the start.
  if (video_muted_)
    renderer.SetVideoMuted(true);
}

void StreamBase::SetStreamMirror(bool mirror, bool override_mirror) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    attributes_["mirror"] = mirror ? "1" : "0";
    mirror_override_ = override_mirror;
  }
  VELA_LOG_T(INFO) << "StreamBase::SetStreamMirror, mirror:" << (mirror ? 1 : 0);
  DispatchRenderStep(RTC_FROM_HERE_WITH_FUNCTION("SetStreamMirror"),
                     [mirror](StreamBase& core) { core.StreamMirrorStep(mirror); });
}

void StreamBase::StreamMirrorStep(bool mirror) {
  if (VideoTracks().empty())
    return;
  const bool effective = mirror && !(mirror_override() && is_local_capture());
  if (effective != source_mirror_) {
    source_mirror_ = effective;
    TriggerOnStreamSourceMirrorChanged(effective);
  }
  // Every time, changed or not.
  for (const std::shared_ptr<MirrorVideoSink>& sink : video_sinks_)
    sink->SetMirror(effective);
}

void StreamBase::SetRenderMirror(NativeWindow window, bool mirror) {
  VELA_LOG_T(INFO) << "StreamBase::SetRenderMirror, window:" << window << ", mirror:" << (mirror ? 1 : 0);
  PostRenderStep(RTC_FROM_HERE_WITH_FUNCTION("SetRenderMirror"), [window, mirror](StreamBase& core) {
    if (core.VideoTracks().empty())
      return;
    for (const std::shared_ptr<VideoRenderLinux>& renderer : core.window_renderers_) {
      if (renderer->window() != window)
        continue;
      renderer->SetMirror(mirror);
      return;
    }
  });
}

void StreamBase::SetRenderMode(NativeWindow window, int32_t mode) {
  const int32_t mapped = WindowRenderMode(mode);
  VELA_LOG_T(INFO) << "StreamBase::SetRenderMode, window:" << window << ", renderMode:" << mapped;
  PostRenderStep(RTC_FROM_HERE_WITH_FUNCTION("SetRenderMode"), [window, mapped](StreamBase& core) {
    if (core.VideoTracks().empty())
      return;
    for (const std::shared_ptr<VideoRenderLinux>& renderer : core.window_renderers_) {
      if (renderer->window() != window)
        continue;
      renderer->SetRenderMode(mapped);
      return;
    }
  });
}

void StreamBase::ClearRenderCache() {
  PostRenderStep(RTC_FROM_HERE_WITH_FUNCTION("ClearRenderCache"), [](StreamBase& core) {
    if (core.cached_frame_renderer_)
      core.cached_frame_renderer_->ClearCachedFrame();
  });
}

// ---- View forms -----------------------------------------------------------------------
// Each step needs a media stream with a video track. Mirror and mode also
// reach the window renderers attached for the view's handle.

void StreamBase::SetRenderMode(RenderView view, int32_t mode) {
  VELA_LOG_T(INFO) << "StreamBase::SetRenderMode, view:" << view << ", renderMode:" << mode;
  DispatchRenderStep(RTC_FROM_HERE_WITH_FUNCTION("SetRenderMode"), [view, mode](StreamBase& core) {
    if (core.VideoTracks().empty())
      return;
    core.render_mode_ = mode;
    ForEachWindowOfView(core.window_renderers_, view,
                        [mode](VideoRenderLinux& renderer) { renderer.SetRenderMode(WindowRenderMode(mode)); });
  });
}

void StreamBase::SetRenderMirror(RenderView view, bool mirror) {
  VELA_LOG_T(INFO) << "StreamBase::SetRenderMirror, view:" << view << ", mirror:" << (mirror ? 1 : 0);
  DispatchRenderStep(RTC_FROM_HERE_WITH_FUNCTION("SetRenderMirror"), [view, mirror](StreamBase& core) {
    if (core.VideoTracks().empty())
      return;
    ForEachWindowOfView(core.window_renderers_, view,
                        [mirror](VideoRenderLinux& renderer) { renderer.SetMirror(mirror); });
  });
}

void StreamBase::SetRenderRotation(RenderView view, int32_t rotation) {
  VELA_LOG_T(INFO) << "StreamBase::SetRenderRotation, view: " << view << ", rotation: " << rotation;
  DispatchRenderStep(RTC_FROM_HERE_WITH_FUNCTION("SetRenderRotation"), [rotation](StreamBase& core) {
    if (!core.VideoTracks().empty())
      core.render_rotation_ = rotation;
  });
}

void StreamBase::SetBackgroundColor(RenderView view, const uint8_t* rgb) {
  if (!view || !rgb) {
    VELA_LOG_T(WARNING) << "StreamBase::SetBackgroundColor view or bgcolor is null.";
    return;
  }
  // Copied now: the caller's buffer may go when this returns.
  const std::array<uint8_t, 3> color = {rgb[0], rgb[1], rgb[2]};
  VELA_LOG_T(INFO) << "StreamBase::SetBackgroundColor, view=" << view << " bgcolor: (" << static_cast<int>(color[0])
                   << "," << static_cast<int>(color[1]) << "," << static_cast<int>(color[2]) << ")";
  DispatchRenderStep(RTC_FROM_HERE_WITH_FUNCTION("SetBackgroundColor"), [view, color](StreamBase& core) {
    if (core.VideoTracks().empty())
      return;
    core.background_color_ = color;
    // The window's own renderer paints it around the picture.
    ForEachWindowOfView(core.window_renderers_, view, [&color](VideoRenderLinux& renderer) {
      renderer.SetBackgroundColor(color[0], color[1], color[2]);
    });
  });
}

void StreamBase::ClearRenderContent(RenderView view) {
  VELA_LOG_T(INFO) << "StreamBase::ClearRenderContent, view:" << view;
  DispatchRenderStep(RTC_FROM_HERE_WITH_FUNCTION("ClearRenderContent"), [view](StreamBase& core) {
    if (core.VideoTracks().empty())
      return;
    ForEachWindowOfView(core.window_renderers_, view, [](VideoRenderLinux& renderer) { renderer.ClearPicture(); });
  });
}

void StreamBase::SetVideoMuted(bool muted) {
  VELA_LOG_T(INFO) << "StreamBase::SetVideoMuted, id:" << Id() << ", muted:" << (muted ? 1 : 0);
  // Stored also without a media stream: the subscription attaches the
  // windows later.
  DispatchRenderStep(RTC_FROM_HERE_WITH_FUNCTION("SetVideoMuted"), [muted](StreamBase& core) {
    core.video_muted_ = muted;
    for (const std::shared_ptr<VideoRenderLinux>& renderer : core.window_renderers_)
      renderer->SetVideoMuted(muted);
  });
}

void StreamBase::SetWatermark(RenderView view, const uint8_t* rgba, uint64_t width, uint64_t height) {
  VELA_LOG_T(INFO) << "StreamBase::SetWatermark, rgba: " << static_cast<const void*>(rgba) << " width: " << width
                   << " height: " << height << " view: " << view;
  DispatchRenderStep(RTC_FROM_HERE_WITH_FUNCTION("SetWatermark"), [](StreamBase& core) { core.VideoTracks(); });
}

void StreamBase::SetTransform(RenderView view, float a, float b, float c, float d, float e) {
  DispatchRenderStep(RTC_FROM_HERE_WITH_FUNCTION("SetTransform"), [](StreamBase& core) { core.VideoTracks(); });
}

}  // namespace zuv::base

// VideoCapturerImpl: results and answers to the observers, the inner
// capturer's events, and the judgement and report of capture results.
#include <stdio.h>

#include <utility>

#include <json/value.h>
#include <json/writer.h>

#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "sdk/base/capture/video_capturer_impl.h"
#include "sdk/base/capture/video_capturer_impl_internal.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::base {
namespace {

// The low 32 bits in lower-case hexadecimal, as printf "%x" writes them.
std::string Hex(int64_t value) {
  char text[16];
  snprintf(text, sizeof(text), "%x", static_cast<unsigned>(static_cast<uint32_t>(value)));
  return text;
}

const char* ModuleOf(int type) {
  return type == kCaptureTypeCamera ? "video_device" : "screen_device";
}

}  // namespace

// ---- Observer notification -------------------------------------------------

void VideoCapturerImpl::TriggerOnOpen(int result) {
  if (!async_mode_) return;
  bool support720 = false;
  bool support1080 = false;
  if (result == kCaptureOk && capturer_) {
    support720 = capturer_->IsFormatSupport(1280, 720, 15);
    support1080 = capturer_->IsFormatSupport(1920, 1080, 15);
  }
  VELA_LOG(INFO) << Tag() << "Open result " << result << ". support720=" << support720
                 << ", support1080=" << support1080;
  NotifyObservers("TriggerOnOpen", [result, support720, support1080](VideoCapturerObserver& o) {
    VELA_LOG(INFO) << "OnOpened " << result;
    o.OnOpened(result);
    o.OnResolutionSupport(support720, support1080);
  });
}

void VideoCapturerImpl::TriggerOnStart(int result) {
  if (!async_mode_) return;
  VELA_LOG(INFO) << Tag() << "Start result " << result;
  NotifyObservers("TriggerOnStart", [result](VideoCapturerObserver& o) {
    VELA_LOG(INFO) << "OnStarted " << result;
    o.OnStarted(result);
  });
}

void VideoCapturerImpl::TriggerOnStop(int result) {
  if (!async_mode_) return;
  VELA_LOG(INFO) << Tag() << "Stop result " << result;
  NotifyObservers("TriggerOnStop", [result](VideoCapturerObserver& o) {
    VELA_LOG(INFO) << "OnStopped " << result;
    o.OnStopped(result);
  });
}

void VideoCapturerImpl::TriggerOnClose(int result) {
  if (!async_mode_) return;
  VELA_LOG(INFO) << Tag() << "Close result " << result;
  NotifyObservers("TriggerOnClose", [result](VideoCapturerObserver& o) {
    VELA_LOG(INFO) << "OnClosed " << result;
    o.OnClosed(result);
  });
}

void VideoCapturerImpl::TriggerOnCapturerError(int code, const std::string& message) {
  Run(RTC_FROM_HERE_WITH_FUNCTION("TriggerOnCapturerError"), true, 0, [this, code, message] {
    NotifyObservers("TriggerOnCapturerError", [code, message](VideoCapturerObserver& o) {
      VELA_LOG(INFO) << "OnCapturerError " << code;
      o.OnCapturerError(code, message);
    });
    return 0;
  });
}

void VideoCapturerImpl::TriggerOnCapturerEventTrack(int code, const std::string& event, const std::string& value) {
  VELA_LOG(INFO) << Tag() << "TriggerOnCapturerEventTrack, code:" << code << ", event:" << event
                 << ", value:" << value;
  Run(RTC_FROM_HERE_WITH_FUNCTION("TriggerOnCapturerEventTrack"), true, 0, [this, code, event, value] {
    NotifyObservers("TriggerOnCapturerEventTrack", [code, event, value](VideoCapturerObserver& o) {
      VELA_LOG(INFO) << "OnVideoCaptureEventTracking";
      o.OnVideoCaptureEventTracking("video_device", code, event, value);
    });
    return 0;
  });
}

// ---- Statistics -------------------------------------------------------------

void VideoCapturerImpl::ReportStats(const std::string& module,
                                    int type,
                                    int code,
                                    const std::string& name,
                                    const std::string& extra) {
  std::shared_ptr<vela::media::WebrtcStatisticsInterface> registry;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    registry = registry_;
  }
  if (registry) registry->ReportEvent(vela::media::StatsItem(module, type, code, name, extra));
}

void VideoCapturerImpl::CountDroppedFrame(int kind) {
  std::shared_ptr<vela::media::WebrtcStatisticsInterface> registry;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    registry = registry_;
  }
  if (registry) registry->CountDroppedFrame(kind);
}

void VideoCapturerImpl::AppendError(int code, int64_t detail, const std::string& message) {
  std::lock_guard<std::recursive_mutex> lock(report_mutex_);
  errors_.push_back(CaptureErrorRecord{code, detail, message});
}

std::string VideoCapturerImpl::SuccessJson() {
  Json::Value value(Json::objectValue);
  {
    std::lock_guard<std::recursive_mutex> lock(report_mutex_);
    value["open_cost_time"] = Json::Int64(open_end_ms_ - open_begin_ms_);
    value["start_cost_time"] = Json::Int64(start_end_ms_ - start_begin_ms_);
    value["start_succ_cost_time"] = Json::Int64(first_success_ms_ - start_begin_ms_);
    value["fallback"] = fallback_;
  }
  value["capture_type"] = capture_type();
  value["callflow"] = Config()->GetCameraCapturerConfig().opt_v1;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// ---- Capture results ------------------------------------------------------------

void VideoCapturerImpl::ReportCaptureResult(bool success, bool no_frame) {
  const int type = GetType();
  std::unique_lock<std::recursive_mutex> lock(report_mutex_);
  VELA_LOG(INFO) << Tag() << "ReportCaptureResult " << success << ", " << no_frame << ", reported:" << reported_;
  const bool camera = type == kCaptureTypeCamera;
  const bool screen = type == kCaptureTypeScreen || type == kCaptureTypeWindow;
  if (!camera && !screen) return;

  if (success) {
    ReportStats(ModuleOf(type), camera ? 1 : 2, camera ? 12005 : 12205, "0", "");
    if (camera) {
      lock.unlock();
      const std::string json = SuccessJson();
      lock.lock();
      fallback_ = false;
      lock.unlock();
      TriggerOnCapturerError(0, "capture success");
      TriggerOnCapturerEventTrack(12005, "0", json);
    } else {
      lock.unlock();
      TriggerOnCapturerError(0, "capture success");
    }
    return;
  }
  if (reported_) return;
  if (camera && no_frame) {
    ReportStats("video_device", 2, 12010, "0", "");
    --success_count_;
    ++failure_count_;
    lock.unlock();
    TriggerOnCapturerError(-105, "no frame captured");
    TriggerOnCapturerEventTrack(12010, "0", "");
    return;
  }
  if (errors_.empty()) {
    if (screen) reported_ = true;
    return;
  }
  const CaptureErrorRecord last = errors_.back();
  ReportStats(ModuleOf(type), 2, last.code, Hex(last.detail), last.message);
  if (screen) {
    reported_ = true;
    lock.unlock();
    TriggerOnCapturerError(kCaptureFailed, last.message);
    return;
  }
  VELA_LOG(INFO) << Tag() << "ReportCaptureResult err: " << last.code << ", " << last.detail << ", " << last.message;
  lock.unlock();
  const int code = last.code == 12009 ? -102 : last.code == 12003 ? -110 : kCaptureFailed;
  TriggerOnCapturerError(code, last.message);
  TriggerOnCapturerEventTrack(last.code, Hex(last.detail), last.message);
}

// ---- Inner capturer events ------------------------------------------------------

void VideoCapturerImpl::OnCaptureError(int code, int64_t detail, const std::string& message) {
  VELA_LOG(INFO) << Tag() << "VideoCapturerImpl::OnCaptureError " << code << ", " << detail << ", " << message;
  const int type = GetType();
  const bool screen = type == kCaptureTypeScreen || type == kCaptureTypeWindow;
  switch (code) {
    case 12109: {
      AppendError(12009, detail, message);
      ReportCaptureResult(false, false);
      std::lock_guard<std::recursive_mutex> lock(report_mutex_);
      --success_count_;
      ++failure_count_;
      return;
    }
    case 12201:
      if (Config()->GetSwitchValue("enable_annotation", false)) {
        TriggerOnCapturerError(-106, message);
        return;
      }
      break;
    case 12205:
      if (screen) {
        ReportCaptureResult(true, false);
        return;
      }
      break;
    case 19013:
      if (type == kCaptureTypeScreen) {
        {
          std::lock_guard<std::recursive_mutex> lock(report_mutex_);
          reported_ = false;
        }
        switch (detail) {
          case 12212:
            AppendError(-107, 12212, message);
            break;
          case 12213:
            AppendError(-108, 12213, message);
            break;
          case 12214:
            AppendError(-109, 12214, message);
            break;
          default:
            AppendError(kCaptureFailed, detail, message);
        }
        ReportCaptureResult(false, false);
        return;
      }
      break;
    case 12003:
      AppendError(12003, detail, message);
      ReportCaptureResult(false, false);
      return;
    case 12012:
    case 12013:
      HandleInterruptionEvent(code, detail, message);
      return;
    case 12015:
    case 12016:
      HandleSuspendEvent(code, detail, message);
      return;
    default:
      break;
  }
  AppendError(code, detail, message);
  if (code == 12000 || code == 12002) {
    std::lock_guard<std::recursive_mutex> lock(report_mutex_);
    fallback_ = true;
  }
  TriggerOnCapturerEventTrack(code, Hex(detail), message);
}

void VideoCapturerImpl::HandleInterruptionEvent(int code, int64_t detail, const std::string& message) {
  Run(RTC_FROM_HERE_WITH_FUNCTION("HandleInterruptionEvent"), true, 0, [this, code, detail, message] {
    VELA_LOG(INFO) << Tag() << "HandleInterruptionEvent, code:" << code << ", errCode:" << detail
                   << ", msg:" << message;
    interrupted_ = code == 12012;
    ReportStats("video_device", 1, code, Hex(detail), message);
    return 0;
  });
}

void VideoCapturerImpl::HandleSuspendEvent(int code, int64_t detail, const std::string& message) {
  Run(RTC_FROM_HERE_WITH_FUNCTION("HandleSuspendEvent"), true, 0, [this, code, detail, message] {
    VELA_LOG(INFO) << Tag() << "HandleSuspendEvent, code:" << code << ", errCode:" << detail << ", msg:" << message;
    suspended_ = code == 12015;
    ReportStats("video_device", 1, code, Hex(detail), message);
    TriggerOnCapturerError(code == 12015 ? -112 : -113, message);
    TriggerOnCapturerEventTrack(code, "0", "");
    return 0;
  });
}

}  // namespace zuv::base

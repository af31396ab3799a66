#include "sdk/base/pc_channel/functional_sdp_observers.h"

#include <utility>

#include "media_engine/rtc_base/log.h"

namespace zuv::base {

namespace {

// The count after one reference is dropped; acquire-release so that the
// deleting thread sees every write made under the other references.
int DropReference(std::atomic<int>& count) {
  return count.fetch_sub(1, std::memory_order_acq_rel) - 1;
}

}  // namespace

// ---- FunctionalCreateSdpObserver --------------------------------------------

FunctionalCreateSdpObserver::FunctionalCreateSdpObserver(SuccessClosure on_success, FailureClosure on_failure)
    : on_success_(std::move(on_success)), on_failure_(std::move(on_failure)) {}

FunctionalCreateSdpObserver::~FunctionalCreateSdpObserver() = default;

void FunctionalCreateSdpObserver::AddRef() const {
  ref_count_.fetch_add(1, std::memory_order_relaxed);
}

SdpObserverRelease FunctionalCreateSdpObserver::Release() const {
  if (DropReference(ref_count_) == 0) {
    delete this;
    return SdpObserverRelease::kDroppedLastRef;
  }
  return SdpObserverRelease::kOtherRefsRemained;
}

bool FunctionalCreateSdpObserver::HasOneRef() const {
  return ref_count_.load(std::memory_order_acquire) == 1;
}

void FunctionalCreateSdpObserver::OnSuccess(webrtc::SessionDescriptionInterface* desc) {
  std::unique_ptr<webrtc::SessionDescriptionInterface> owned(desc);
  if (on_success_) on_success_(std::move(owned));
}

void FunctionalCreateSdpObserver::OnFailure(webrtc::RTCError error) {
  OnFailure(std::string(error.message()));
}

void FunctionalCreateSdpObserver::OnFailure(const std::string& error) {
  if (on_failure_) {
    on_failure_(error);
    return;
  }
  VELA_LOG_T(WARNING) << "creating a description failed, nobody handles it: " << error;
}

rtc::scoped_refptr<FunctionalCreateSdpObserver> MakeFunctionalCreateSdpObserver(
    FunctionalCreateSdpObserver::SuccessClosure on_success, FunctionalCreateSdpObserver::FailureClosure on_failure) {
  // The pointer's constructor adds the one reference it owns.
  return rtc::scoped_refptr<FunctionalCreateSdpObserver>(
      new FunctionalCreateSdpObserver(std::move(on_success), std::move(on_failure)));
}

// ---- FunctionalSetSdpObserver -----------------------------------------------

FunctionalSetSdpObserver::FunctionalSetSdpObserver(SuccessClosure on_success, FailureClosure on_failure)
    : on_success_(std::move(on_success)), on_failure_(std::move(on_failure)) {}

FunctionalSetSdpObserver::~FunctionalSetSdpObserver() = default;

void FunctionalSetSdpObserver::AddRef() const {
  ref_count_.fetch_add(1, std::memory_order_relaxed);
}

SdpObserverRelease FunctionalSetSdpObserver::Release() const {
  if (DropReference(ref_count_) == 0) {
    delete this;
    return SdpObserverRelease::kDroppedLastRef;
  }
  return SdpObserverRelease::kOtherRefsRemained;
}

bool FunctionalSetSdpObserver::HasOneRef() const {
  return ref_count_.load(std::memory_order_acquire) == 1;
}

void FunctionalSetSdpObserver::OnSuccess() {
  if (on_success_) on_success_();
}

void FunctionalSetSdpObserver::OnFailure(webrtc::RTCError error) {
  OnFailure(std::string(error.message()));
}

void FunctionalSetSdpObserver::OnFailure(const std::string& error) {
  if (on_failure_) {
    on_failure_(error);
    return;
  }
  VELA_LOG_T(WARNING) << "applying a description failed, nobody handles it: " << error;
}

rtc::scoped_refptr<FunctionalSetSdpObserver> MakeFunctionalSetSdpObserver(
    FunctionalSetSdpObserver::SuccessClosure on_success, FunctionalSetSdpObserver::FailureClosure on_failure) {
  return rtc::scoped_refptr<FunctionalSetSdpObserver>(
      new FunctionalSetSdpObserver(std::move(on_success), std::move(on_failure)));
}

}  // namespace zuv::base

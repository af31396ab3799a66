// FunctionalCreateSdpObserver and FunctionalSetSdpObserver: the engine's
// description observers as a pair of closures, so that a channel handles the
// outcome of creating an offer or answer, or of applying a description,
// without a class of its own.
//
// Threads: made on any thread. The engine calls OnSuccess and OnFailure on its
// signalling thread and the closures run there; closures that need the SDK
// thread post their work themselves. References may be added and released on
// any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "api/jsep.h"
#include "api/rtc_error.h"
#include "api/scoped_refptr.h"
#include "rtc_base/ref_count.h"

namespace zuv::base {

// Result of Release: kDroppedLastRef (0) once the last reference went and the
// observer with its closures is destroyed, kOtherRefsRemained (1) otherwise.
using SdpObserverRelease = rtc::RefCountReleaseStatus;

// Outcome of creating a description.
class FunctionalCreateSdpObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  // Gets the created description and owns it from then on.
  using SuccessClosure = std::function<void(std::unique_ptr<webrtc::SessionDescriptionInterface>)>;
  using FailureClosure = std::function<void(const std::string& error)>;

  // Starts without references; MakeFunctionalCreateSdpObserver adds the first.
  FunctionalCreateSdpObserver(SuccessClosure on_success, FailureClosure on_failure);
  FunctionalCreateSdpObserver(const FunctionalCreateSdpObserver&) = delete;
  FunctionalCreateSdpObserver& operator=(const FunctionalCreateSdpObserver&) = delete;

  void AddRef() const override;
  SdpObserverRelease Release() const override;

  // Takes `desc` (the engine hands its ownership over); without a success
  // closure it is freed here.
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override;
  // Hands the error's message to OnFailure(text).
  void OnFailure(webrtc::RTCError error) override;
  // Calls the failure closure; without one the failure is only logged.
  virtual void OnFailure(const std::string& error);
  virtual bool HasOneRef() const;

 protected:
  ~FunctionalCreateSdpObserver() override;

 private:
  SuccessClosure on_success_;
  FailureClosure on_failure_;
  mutable std::atomic<int> ref_count_{0};
};

// Outcome of applying a local or remote description.
class FunctionalSetSdpObserver : public webrtc::SetSessionDescriptionObserver {
 public:
  using SuccessClosure = std::function<void()>;
  using FailureClosure = std::function<void(const std::string& error)>;

  // Starts without references; MakeFunctionalSetSdpObserver adds the first.
  FunctionalSetSdpObserver(SuccessClosure on_success, FailureClosure on_failure);
  FunctionalSetSdpObserver(const FunctionalSetSdpObserver&) = delete;
  FunctionalSetSdpObserver& operator=(const FunctionalSetSdpObserver&) = delete;

  void AddRef() const override;
  SdpObserverRelease Release() const override;

  void OnSuccess() override;
  void OnFailure(webrtc::RTCError error) override;
  // Calls the failure closure; without one the failure is only logged.
  virtual void OnFailure(const std::string& error);
  virtual bool HasOneRef() const;

 protected:
  ~FunctionalSetSdpObserver() override;

 private:
  SuccessClosure on_success_;
  FailureClosure on_failure_;
  mutable std::atomic<int> ref_count_{0};
};

// A new observer holding the closures (either may be empty); the pointer
// returned owns its one reference.
rtc::scoped_refptr<FunctionalCreateSdpObserver> MakeFunctionalCreateSdpObserver(
    FunctionalCreateSdpObserver::SuccessClosure on_success, FunctionalCreateSdpObserver::FailureClosure on_failure);
rtc::scoped_refptr<FunctionalSetSdpObserver> MakeFunctionalSetSdpObserver(
    FunctionalSetSdpObserver::SuccessClosure on_success, FunctionalSetSdpObserver::FailureClosure on_failure);

}  // namespace zuv::base

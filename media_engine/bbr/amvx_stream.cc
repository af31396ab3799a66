#include "media_engine/bbr/amvx_stream.h"

#include "call/rtp_transport_controller_send_interface.h"
#include "media_engine/hooks/engine_hooks.h"
#include "modules/rtp_rtcp/source/rtcp_packet/app.h"
#include "modules/rtp_rtcp/source/rtp_rtcp_impl2.h"
#include "rtc_base/logging.h"

namespace vela::media {

namespace {

// List A comes only from servers of a version the client can follow.
constexpr int32_t kFirstVersionWithoutListA = 11;

class Registry {
 public:
  std::shared_ptr<AmvxStream> Get(const void* call, uint32_t ssrc, std::shared_ptr<MvxConfig> config) {
    webrtc::MutexLock lock(&mutex_);
    std::weak_ptr<AmvxStream>& slot = streams_[{call, ssrc}];
    if (std::shared_ptr<AmvxStream> live = slot.lock()) return live;
    auto stream = std::make_shared<AmvxStream>(call, ssrc, config ? std::move(config) : GetMvxConfig());
    slot = stream;
    // Streams come and go with their holders; forget the gone ones here,
    // where one is made, rather than on the packet path.
    for (auto it = streams_.begin(); it != streams_.end();) {
      it = it->second.expired() ? streams_.erase(it) : std::next(it);
    }
    return stream;
  }

  std::shared_ptr<AmvxStream> Find(const void* call, uint32_t ssrc) {
    webrtc::MutexLock lock(&mutex_);
    auto it = streams_.find({call, ssrc});
    return it == streams_.end() ? nullptr : it->second.lock();
  }

 private:
  webrtc::Mutex mutex_;
  std::map<std::pair<const void*, uint32_t>, std::weak_ptr<AmvxStream>> streams_ RTC_GUARDED_BY(mutex_);
};

// The send streams' modules. Apart from the streams: a send holds this lock
// while the module builds its RTCP, which takes the RTCP receiver's lock,
// under which the receiver's hook looks streams up.
class Modules {
 public:
  void Set(const void* call, uint32_t ssrc, webrtc::ModuleRtpRtcpImpl2* module, bool live) {
    webrtc::MutexLock lock(&mutex_);
    if (live) {
      modules_[{call, ssrc}] = module;
      return;
    }
    auto it = modules_.find({call, ssrc});
    // A newer sender of the same SSRC may have taken the place already.
    if (it != modules_.end() && it->second == module) modules_.erase(it);
  }

  // Sends `packet` through the module of (call, ssrc); false without one.
  // Under the lock, so the module outlives the send.
  bool Send(const void* call, uint32_t ssrc, std::unique_ptr<webrtc::rtcp::RtcpPacket> packet) {
    webrtc::MutexLock lock(&mutex_);
    auto it = modules_.find({call, ssrc});
    if (it == modules_.end()) return false;
    std::vector<std::unique_ptr<webrtc::rtcp::RtcpPacket>> packets;
    packets.push_back(std::move(packet));
    it->second->SendCombinedRtcpPacket(std::move(packets));
    return true;
  }

 private:
  webrtc::Mutex mutex_;
  std::map<std::pair<const void*, uint32_t>, webrtc::ModuleRtpRtcpImpl2*> modules_ RTC_GUARDED_BY(mutex_);
};

Modules& TheModules() {
  static Modules* const modules = new Modules();
  return *modules;
}

void OnSendModule(const void* call, uint32_t ssrc, void* module, int live) {
  TheModules().Set(call, ssrc, static_cast<webrtc::ModuleRtpRtcpImpl2*>(module), live != 0);
}

Registry& TheRegistry() {
  // Never destroyed: RTCP may arrive while the process exits.
  static Registry* const registry = new Registry();
  return *registry;
}

int OnRtcpApp(const void* call, uint32_t local_ssrc, uint32_t /*sender_ssrc*/, uint8_t subtype, uint32_t name,
              const uint8_t* data, size_t size) {
  // A receive-only module has no call: nothing of ours listens there.
  if (call == nullptr) return 0;
  std::shared_ptr<AmvxStream> stream = TheRegistry().Find(call, local_ssrc);
  if (ClassifyAmvxApp(subtype, name) != AmvxAppKind::kAmvx) {
    return stream && stream->OnApp(subtype, name, data, size) == AmvxAppResult::kUsed ? 1 : 0;
  }
  AmvxContent content;
  if (!ParseAmvx(data, size, &content)) {
    if (stream) stream->OnUnusable();
    return 0;
  }
  // The SEMB is told, like the receiver tells it to the bandwidth
  // observer; no congestion controller acts on it (GoogCC and BBR keep
  // their own estimates), so it goes nowhere further.
  if (content.semb_present) RTC_LOG(LS_VERBOSE) << "Incoming SEMB: " << content.semb_bitrate_bps;
  if (!stream) return 0;
  stream->OnAmvx(content);
  return 1;
}

}  // namespace

AmvxStream::AmvxStream(const void* call, uint32_t ssrc, std::shared_ptr<MvxConfig> config)
    : call_(call), ssrc_(ssrc), config_(std::move(config)) {}

AmvxSendResult AmvxStream::SendRequest(const AmvxContent& request) {
  const int type = AmvxRequestBlockType(request);
  std::vector<uint8_t> block;
  {
    webrtc::MutexLock lock(&mutex_);
    MergeAmvxRequest(request, &stored_);
    if (type != 0) block = BuildAmvxBlock(stored_, type);
  }
  if (block.empty()) return AmvxSendResult::kNothingToSend;
  return AmvxStreams::SendApp(call_, ssrc_, kAmvxAppSubtype, kAmvxAppName, block.data(), block.size())
             ? AmvxSendResult::kSent
             : AmvxSendResult::kNoModule;
}

AmvxContent AmvxStream::stored() const {
  webrtc::MutexLock lock(&mutex_);
  return stored_;
}

void AmvxStream::SetListObserver(ListObserver observer) {
  webrtc::MutexLock lock(&mutex_);
  list_observer_ = std::move(observer);
}

void AmvxStream::SetTextObserver(TextObserver observer) {
  webrtc::MutexLock lock(&mutex_);
  text_observer_ = std::move(observer);
}

void AmvxStream::SetRequestedBitratesObserver(RequestedBitratesObserver observer) {
  webrtc::MutexLock lock(&mutex_);
  requested_observer_ = std::move(observer);
}

void AmvxStream::SetAnnouncedBitratesObserver(AnnouncedBitratesObserver observer) {
  webrtc::MutexLock lock(&mutex_);
  announced_observer_ = std::move(observer);
}

AmvxAppResult AmvxStream::OnApp(uint8_t subtype, uint32_t name, const uint8_t* data, size_t size) {
  AmvxContent content;
  switch (ClassifyAmvxApp(subtype, name)) {
    case AmvxAppKind::kSubtype2: {
      const std::optional<uint32_t> value = ReadAmvxSubtype2Value(data, size);
      webrtc::MutexLock lock(&mutex_);
      if (!value) {
        ++skipped_;
        return AmvxAppResult::kSkipped;
      }
      subtype2_value_ = value;
      ++used_;
      return AmvxAppResult::kUsed;
    }
    case AmvxAppKind::kOther: {
      webrtc::MutexLock lock(&mutex_);
      ++skipped_;
      return AmvxAppResult::kSkipped;
    }
    case AmvxAppKind::kAmvx:
      if (ParseAmvx(data, size, &content)) break;
      webrtc::MutexLock lock(&mutex_);
      ++skipped_;
      return AmvxAppResult::kSkipped;
  }

  OnAmvx(content);
  return AmvxAppResult::kUsed;
}

void AmvxStream::OnAmvx(const AmvxContent& content) {
  // The observers run without our lock: one may set another observer.
  RequestedBitratesObserver requested;
  AnnouncedBitratesObserver announced;
  ListObserver list;
  TextObserver text;
  {
    webrtc::MutexLock lock(&mutex_);
    ++used_;
    requested = requested_observer_;
    announced = announced_observer_;
    list = list_observer_;
    text = text_observer_;
  }
  if (!content.requested_bitrates.empty()) {
    RTC_LOG(LS_VERBOSE) << "Incoming ATMMBR";
    if (requested) requested(content.requested_bitrates);
  }
  if (!content.announced_bitrates.empty()) {
    RTC_LOG(LS_VERBOSE) << "Incoming ATMMBN";
    if (announced) announced(content.announced_bitrates);
  }
  if (list && !content.list_a.empty() &&
      config_->GetSimulcastConfig().lowest_valid_version < kFirstVersionWithoutListA) {
    list(content.list_a_ssrc, content.list_a);
  }
  if (text && !content.text1.empty()) text(content.text_ssrc1, content.text_ssrc2, content.text1, content.text2);
}

void AmvxStream::OnUnusable() {
  webrtc::MutexLock lock(&mutex_);
  ++skipped_;
}

int64_t AmvxStream::used() const {
  webrtc::MutexLock lock(&mutex_);
  return used_;
}

int64_t AmvxStream::skipped() const {
  webrtc::MutexLock lock(&mutex_);
  return skipped_;
}

std::optional<uint32_t> AmvxStream::subtype2_value() const {
  webrtc::MutexLock lock(&mutex_);
  return subtype2_value_;
}

const void* AmvxCallOf(webrtc::RtpTransportControllerSendInterface* transport) {
  return transport ? static_cast<const void*>(transport->transport_feedback_observer()) : nullptr;
}

std::shared_ptr<AmvxStream> AmvxStreams::Get(const void* call, uint32_t ssrc, std::shared_ptr<MvxConfig> config) {
  InstallHooks();
  return TheRegistry().Get(call, ssrc, std::move(config));
}

bool AmvxStreams::SendApp(const void* call, uint32_t ssrc, uint8_t subtype, uint32_t name, const uint8_t* data,
                          size_t size) {
  // The release's APP stops the process on these: a 5-bit subtype, data in
  // words, the 16-bit length of the packet in words.
  constexpr size_t kMaxDataSize = 0xffff * 4 - 8;
  if (subtype > 0x1f || size % 4 != 0 || size > kMaxDataSize) return false;
  auto app = std::make_unique<webrtc::rtcp::App>();
  app->SetSubType(subtype);
  app->SetName(name);
  if (size > 0) app->SetData(data, size);
  return TheModules().Send(call, ssrc, std::move(app));
}

void AmvxStreams::InstallHooks() {
  static const bool installed = [] {
    vela_rtcp_app = &OnRtcpApp;
    vela_rtp_send_module = &OnSendModule;
    return true;
  }();
  (void)installed;
}

std::shared_ptr<AmvxStream> AmvxStreams::Find(const void* call, uint32_t ssrc) {
  return TheRegistry().Find(call, ssrc);
}

}  // namespace vela::media

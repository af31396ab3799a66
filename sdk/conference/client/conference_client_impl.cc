/*
 * Builds a conference client from a replaceable set of service factories, runs its leave and
 * configuration calls, and tears it down. Creation takes a copy of the installed services, moves
 * to the SDK thread, and gives back a client only if its statistics and signalling channel exist.
 * The public calls here hop to that same thread before touching client state, usually through a
 * weak pointer that is locked inside the task. Teardown runs once, started by DestroyClient or the
 * destructor, and detaches event sources before it frees the objects they report to. Callbacks are
 * posted as separate tasks instead of being called in place.
 */
#include "sdk/conference/client/conference_client_impl.h"

#include <mutex>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/factory_stats_sources.h"
#include "media_engine/stats/system_info_stats_source.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "rtc_base/checks.h"
#include "sdk/base/codecs/block_check/function_block_check.h"
#include "sdk/base/delay/end_to_end_delay_stats.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/sdp_utils/certificate_generator_helper.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/conference/client/conference_client_internal.h"
#include "sdk/conference/client/data_sync_service_adapter.h"
#include "sdk/conference/protector/link_client_targets.h"

namespace zuv::conference {

using zuv::base::SdkThread;

// ---- Services -------------------------------------------------------------------

namespace {

// A function-local static is built on first use, so the lock is ready even if another translation
// unit asks for the services during its own static initialisation.
std::mutex& ServicesMutex() {
  static std::mutex mutex;
  return mutex;
}

// Fills the default factories as plain function objects, so that each can be swapped on its own.
// The lambdas capture nothing: whatever they need comes in as arguments, which lets one set serve
// several clients.
ConferenceClientServices BuiltInServices() {
  ConferenceClientServices services;
  services.make_statistics = [](const MvxConfigPtr& config) { return MakeConferenceClientStatistics(config); };
  services.make_consistency_protector = [](ConsistencyProtectorArgs a) {
    return std::shared_ptr<ConferenceInfoConsistencyProtector>(std::make_shared<ConferenceInfoConsistencyProtectorImpl>(
        std::move(a.info), std::move(a.send_message), std::move(a.on_participant_added),
        std::move(a.on_participant_removed), std::move(a.on_stream_added), std::move(a.on_stream_updated),
        std::move(a.on_stream_removed), std::move(a.on_sync_data), std::move(a.on_sync_data_by_ids), a.config));
  };
  // The blocked-call watchdog, held while in a channel with "checkCodecBlock" on.
  services.hold_block_check = [](const MvxConfigPtr& config,
                                 const std::shared_ptr<vela::media::WebrtcStatisticsInterface>& registry) {
    vela::media::FunctionBlockCheck::Hold(config, registry);
  };
  services.release_block_check = [] { vela::media::FunctionBlockCheck::Release(); };
  services.start_performance_level_stats = [](const MvxConfigPtr& config,
                                              const std::shared_ptr<vela::media::WebrtcStatisticsInterface>& registry) {
    // The cast gives null when the registry is some other implementation of the interface, and
    // that null is passed on as it is. The same holds for the cast in clear_factory_statistics
    // below.
    vela::media::HardWareInfoStats::PerformanceLevelStats(
        std::dynamic_pointer_cast<vela::media::WebrtcStatistics>(registry), config);
  };
  // The process DTLS certificate: renewed at every join, shared by every connection.
  services.update_certificate = [] { zuv::base::CertificateGeneratorHelper::GetInstance()->UpdateCertificate(); };
  // Must be created before dtls_certificate is assigned through it further down. It is a shared
  // pointer, so copies of the services struct share this one object: a change made through one
  // copy is seen by the others, unlike a change to the function members.
  services.streams = std::make_shared<ConferenceStreamServices>();
  services.set_factory_statistics = [](const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>& factory,
                                       const std::shared_ptr<vela::media::WebrtcStatisticsInterface>& registry) {
    if (factory) factory->SetStatisticsRegistry(registry);
  };
  services.clear_factory_statistics = [](const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>& factory,
                                         const std::shared_ptr<vela::media::WebrtcStatisticsInterface>& registry) {
    if (factory && factory->statistics_sources())
      factory->statistics_sources()->ClearRegistry(std::dynamic_pointer_cast<vela::media::WebrtcStatistics>(registry));
  };
  // A media-extension message waits in the factory's queue for the audio
  // packets that carry it (-2 and -3 stay there: the call was answered).
  services.send_media_extension = [](const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>& factory,
                                     const uint8_t* data, size_t length, int32_t repeat_count) {
    if (factory) factory->media_extension_queue().Write(data, length, static_cast<uint32_t>(repeat_count));
  };
  services.set_media_extension_receiver = [](const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>& factory,
                                             std::function<void(const uint8_t*, size_t, uint32_t)> receiver) {
    if (factory) factory->SetMediaExtensionReceiver(std::move(receiver));
  };
  services.streams->dtls_certificate = [] {
    return zuv::base::CertificateGeneratorHelper::GetInstance()->GetCertificate();
  };
  // Remote channels over the signalling and, when configured, over the link
  // client's data-sync client too.
  services.make_remote_channel_factory = [](bool data_sync_path, RemoteControlDataChannelObserver* sender,
                                            const std::shared_ptr<LinkClientProxy>& proxy) {
    return MakeDefaultRemoteChannelFactory(data_sync_path, sender, proxy);
  };
  return services;
}

// Call with ServicesMutex held. The language guards only the first construction of the static;
// later reads and the swap in the setter rely on the mutex.
ConferenceClientServices& InstalledServices() {
  static ConferenceClientServices services = BuiltInServices();
  return services;
}

}  // namespace

// Returns a copy made under the lock, so the caller can use it without holding the mutex. A client
// keeps the copy it was created with, and installing other services later does not replace that
// client's functions.
ConferenceClientServices GetConferenceClientServices() {
  std::lock_guard<std::mutex> lock(ServicesMutex());
  return InstalledServices();
}

// Swaps the new set in and hands back the one that was installed before, so a caller can put it
// back later by passing the result to this function again.
ConferenceClientServices SetConferenceClientServices(ConferenceClientServices services) {
  std::lock_guard<std::mutex> lock(ServicesMutex());
  std::swap(InstalledServices(), services);
  return services;
}

// ---- Small helpers ----------------------------------------------------------------

int32_t VideoSourceInfoFromString(const std::string& word) {
  if (word == "camera") return 0;
  if (word == "screen-cast") return 1;
  if (word == "raw-file" || word == "encoded-file") return 2;
  return 3;
}

// The match is exact and case-sensitive: "mic" gives 1, while "Mic" falls through to
// kSourceKindUnknown. Audio and video use the same numbers apart from the word for 1, which is
// "mic" here and "camera" for video, so "camera" is unknown to this function.
int32_t AudioSourceKindFromName(const std::string& word) {
  if (word == "mic") return 1;
  if (word == "screen-cast") return 2;
  if (word == "raw-file" || word == "encoded-file") return 3;
  if (word == "mcu") return 4;
  return kSourceKindUnknown;
}

int32_t VideoSourceKindFromName(const std::string& word) {
  if (word == "camera") return 1;
  if (word == "screen-cast") return 2;
  if (word == "raw-file" || word == "encoded-file") return 3;
  if (word == "mcu") return 4;
  return kSourceKindUnknown;
}

// ---- Creation and teardown ----------------------------------------------------------

std::shared_ptr<ConferenceClient> ConferenceClient::Create(
    ConferenceClientConfiguration configuration,
    std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> pc_dependency_factory,
    std::shared_ptr<vela::media::MvxConfig> mvx_config,
    LogItemSink log_item_sink) {
  return ConferenceClientImpl::CreateWithServices(std::move(configuration), std::move(pc_dependency_factory),
                                                  std::move(mvx_config), std::move(log_item_sink),
                                                  GetConferenceClientServices());
}

std::shared_ptr<ConferenceClientImpl> ConferenceClientImpl::CreateWithServices(
    ConferenceClientConfiguration configuration,
    std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> pc_dependency_factory,
    std::shared_ptr<vela::media::MvxConfig> mvx_config,
    LogItemSink log_item_sink,
    ConferenceClientServices services) {
  // The lambda moves the captured parameters into the constructor, so it may run only once. The
  // services are also passed by reference for the checks, which works because those checks finish
  // before the lambda empties the struct.
  return CreateOnSdkThread("ConferenceClient::Create", services, [&] {
    return std::make_shared<ConferenceClientImpl>(std::move(configuration), std::move(pc_dependency_factory),
                                                  std::move(mvx_config), std::move(log_item_sink),
                                                  std::move(services));
  });
}

std::shared_ptr<ConferenceClientImpl> ConferenceClientImpl::CreateOnSdkThread(
    const char* caller,
    const ConferenceClientServices& services,
    const std::function<std::shared_ptr<ConferenceClientImpl>()>& make) {
  // Tested before make() for two reasons: no half-built client is created when a required factory
  // is absent, and make() may move the contents out of this very struct. After make() has run,
  // services must not be read again.
  if (!services.make_statistics || !services.make_signaling_channel) {
    VELA_LOG(ERROR) << caller << ": no statistics or signalling channel can be made";
    return nullptr;
  }
  std::shared_ptr<ConferenceClientImpl> client;
  // The lambda writes to a local by reference, so this depends on Invoke returning only after the
  // task has finished.
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("Create"), [&] {
    client = make();
    // A factory can be present and still return null, so the results are checked as well. The
    // failed client is destroyed explicitly here, on the SDK thread, and the caller gets null
    // instead of a client without statistics or signalling.
    if (!client->conference_statistics_ || !client->signaling_channel_) {
      VELA_LOG(ERROR) << caller << ": the statistics or the signalling channel were not made";
      client->DestroyClient();
      client.reset();
    }
  });
  return client;
}

ConferenceClientImpl::ConferenceClientImpl(
    ConferenceClientConfiguration configuration,
    std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> pc_dependency_factory,
    std::shared_ptr<vela::media::MvxConfig> mvx_config,
    LogItemSink log_item_sink,
    ConferenceClientServices services)
    : configuration_(std::move(configuration)),
      log_item_sink_(std::move(log_item_sink)),
      services_(std::move(services)),
      zuv_context_(std::move(pc_dependency_factory)),
      mvx_config_(std::move(mvx_config)) {
  end_to_end_delay_enabled_ = Config()->GetEndToEndDelayConfig().enable;
  // The constructor must run on the SDK thread, and CreateOnSdkThread arranges that. RTC_CHECK
  // ends the process when the condition is false, in release builds too.
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl::ctor", this);

  if (services_.make_statistics) conference_statistics_ = services_.make_statistics(mvx_config_);
  // The observer is a raw pointer, as weak_from_this gives nothing usable while the constructor
  // runs. TeardownOnSdkThread therefore has to set it back to null before the client goes away.
  if (conference_statistics_) conference_statistics_->SetEventObserver(this);
  if (conference_statistics_ && conference_statistics_->conference_statistics())
    statistics_registry_ = conference_statistics_->conference_statistics()->registry();

  // Both scheme and host are needed; with either one empty the proxy settings in the config are
  // left untouched. "socks5" selects SOCKS5, "http" and "https" both select the HTTPS type, and
  // another scheme such as "ftp" stays PROXY_UNKNOWN though its address and credentials are still
  // stored.
  if (!configuration_.proxy_scheme.empty() && !configuration_.proxy_host.empty()) {
    VELA_LOG(INFO) << "Enable network proxy, " << configuration_.proxy_scheme << "://"
                   << configuration_.proxy_host << ":" << configuration_.proxy_port;
    rtc::ProxyType type = rtc::PROXY_UNKNOWN;
    if (configuration_.proxy_scheme == "socks5") {
      type = rtc::PROXY_SOCKS5;
    } else if (configuration_.proxy_scheme == "http" || configuration_.proxy_scheme == "https") {
      type = rtc::PROXY_HTTPS;
    }
    rtc::SocketAddress address(configuration_.proxy_host, configuration_.proxy_port);
    if (address.IsNil()) type = rtc::PROXY_UNKNOWN;
    // All four fields are written under one lock, so a reader that takes the same lock cannot see
    // the new type together with the old address.
    Config()->WithLock([&](vela::media::MvxConfig& c) {
      c.proxy_config_.type = type;
      c.proxy_config_.address = address;
      c.proxy_config_.username = configuration_.proxy_username;
      c.proxy_config_.password = configuration_.proxy_password;
    });
  }

  const vela::media::LinkClientConfig link = Config()->GetLinkClientConfig();
  // The link client is optional. When it is off in the config, or no factory is installed,
  // link_client_ stays null and the code below carries on with signalling alone.
  if (link.enable && services_.make_link_client) {
    link_client_ = services_.make_link_client(link.enable_reliable, link.enable_ds, link.ds_msg_timeout_in_ms,
                                              link.log_level);
  }

  const bool transaction = Config()->GetSwitchValue("signal_support_transaction", true);
  if (services_.make_signaling_channel) {
    signaling_channel_ = services_.make_signaling_channel(transaction, conference_statistics_,
                                                          configuration_.downgrade_ssl, mvx_config_);
  }
  // The link client is given to the channel only when transactions are on. Otherwise link_client_
  // may exist while signals_over_link_client_ stays false, and GetLinkClientProxy then returns
  // null. Check the flag, not just the pointer, before relying on that path.
  if (signaling_channel_ && transaction) {
    signaling_channel_->SetLinkClient(link_client_);
    signals_over_link_client_ = link_client_ != nullptr;
    // Listening before the signalling can start the data-sync client.
    if (signals_over_link_client_) link_client_proxy_ = MakeLinkClientProxy(link_client_);
  }

  if (services_.make_end_to_end_delay_stats) {
    // The sender holds the channel weakly, so the delay statistics do not keep it alive, and the
    // two cannot own each other in a cycle once the channel is given these statistics below. If
    // the channel is gone or was never made, lock() gives null and the message is dropped.
    std::weak_ptr<ConferenceSignalingChannelInterface> weak_channel = signaling_channel_;
    end_to_end_delay_stats_ = services_.make_end_to_end_delay_stats([weak_channel](sio::message::ptr message) {
      std::shared_ptr<ConferenceSignalingChannelInterface> channel = weak_channel.lock();
      if (!channel) return;
      channel->SendMessage(
          "set-stream-properties", std::move(message),
          [](sio::message::ptr) { VELA_LOG(VERBOSE) << "set-stream-properties sent"; },
          [](ExceptionPtr e) {
            VELA_LOG(WARNING) << "set-stream-properties failed: " << (e ? e->Message() : std::string());
          });
    });
  }
  // The statistics object is made whenever its factory exists, but it is connected to the channel
  // and to the registry only when the delay switch was on at construction. The switch is read
  // once, so a later config change does not connect it.
  if (end_to_end_delay_enabled_ && signaling_channel_ && end_to_end_delay_stats_) {
    signaling_channel_->SetEndToEndDelayStats(end_to_end_delay_stats_);
  }
  // The registry hands the engine's capture and packet notifications to the
  // delay statistics.
  if (auto registry = std::dynamic_pointer_cast<vela::media::WebrtcStatistics>(statistics_registry_);
      registry && end_to_end_delay_enabled_ && end_to_end_delay_stats_) {
    registry->SetSharedObserver(end_to_end_delay_stats_);
  }

  if (services_.make_rmcc_manager) rmcc_manager_ = services_.make_rmcc_manager(mvx_config_);

  stats_tasks_started_ = false;
  publish_stats_state_ = 0;
  destroyed_.store(false);
  conference_info_ = std::make_shared<ConferenceRoomInfo>();
  rmcc_data_route_ = std::make_shared<RmccDataRoute>();
}

ConferenceClientImpl::~ConferenceClientImpl() {
  VELA_CONF_TRACE("ConferenceClientImpl::dtor", this);
  if (!destroyed_.load()) DestroyClient();
}

void ConferenceClientImpl::DestroyClient() {
  VELA_CONF_TRACE("ConferenceClientImpl::DestroyClient", this);
  // The exchange lets exactly one caller through to the teardown, whichever thread it is on. A
  // second call returns at once and does not wait for a teardown still in progress on another
  // thread.
  if (destroyed_.exchange(true)) {
    VELA_LOG(INFO) << "ConferenceClientImpl::DestroyClient: already destroyed";
    return;
  }
  // On the SDK thread the teardown is called directly; elsewhere it is handed over and waited for.
  // Capturing the raw this is needed because the destructor also comes this way, when a weak
  // pointer can no longer be locked. It holds because Invoke does not return before the task ends.
  if (SdkThread::IsCurrent()) {
    TeardownOnSdkThread();
  } else {
    SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("DestroyClient"), [this] { TeardownOnSdkThread(); });
  }
}

void ConferenceClientImpl::TeardownOnSdkThread() {
  TeardownHook();
  if (signaling_channel_) {
    std::weak_ptr<ConferenceSocketSignalingChannelObserver> self = weak_from_this();
    // The observer is removed before Disconnect, so that the disconnect's own events are not sent
    // back into a client being taken apart. The pointer itself is kept until the peer connections
    // have been released further down.
    signaling_channel_->RemoveObserver(self);
    signaling_channel_->Disconnect(nullptr, nullptr);
  }
  signaling_channel_connected_ = false;
  if (conference_statistics_) {
    // Detached before Shutdown, so that events raised while shutting down do not reach this client
    // through the raw pointer set in the constructor.
    conference_statistics_->SetEventObserver(nullptr);
    conference_statistics_->Shutdown();
  }
  if (auto registry = std::dynamic_pointer_cast<vela::media::WebrtcStatistics>(statistics_registry_)) {
    registry->SetSharedObserver(nullptr);
  }
  if (services_.clear_factory_statistics) services_.clear_factory_statistics(zuv_context_, statistics_registry_);
  if (services_.set_media_extension_receiver) services_.set_media_extension_receiver(zuv_context_, nullptr);
  // Each change to observers_ in this code is followed by PublishObserverSnapshot. Without it,
  // readers of the snapshot would go on seeing the old list.
  observers_.clear();
  PublishObserverSnapshot();
  stream_observers_.clear();
  participants_tracker_.reset();
  // The remote-control channel goes here, on the SDK thread; its data
  // messages stop reaching the manager before the manager goes.
  rmcc_channel_.reset();
  rmcc_channel_events_.reset();
  // The route is closed before rmcc_manager_ is released, which keeps late data messages from
  // reaching a manager that is gone. The pointer is used without a null check because the
  // constructor always sets it.
  rmcc_data_route_->Close();
  if (rmcc_manager_) {
    rmcc_manager_->SetObserver(nullptr);
    rmcc_manager_.reset();
  }
  if (consistency_protector_) {
    consistency_protector_->Stop();
    consistency_protector_.reset();
  }
  conference_statistics_.reset();
  if (Config()->GetRmccConfig().enable) RemoteControlStopHook();
  // Connections that are already closing sit in a third list, so it has to be released along with
  // the publishing and subscribing ones.
  ReleaseChannels(publish_pcs_);
  ReleaseChannels(subscribe_pcs_);
  ReleaseChannels(closing_pcs_);
  sfu_audio_ssrc_streams_.clear();
  // Media objects go here too, not with the client's last owner (which may
  // be on any thread).
  remote_streams_.clear();
  rmcc_screen_publication_.reset();
  end_to_end_delay_stats_.reset();
  signaling_channel_.reset();
  invoke_timer_manager_.reset();
  VELA_LOG(INFO) << "destroy client, conference info start";
  conference_info_.reset();
  VELA_LOG(INFO) << "destroy client, conference info end";
  if (monitor_) {
    monitor_->Stop();
    monitor_->Clear();
  }
  // The proxy was made from the link client, so it is released first, and the flag is cleared
  // before the client pointer is dropped.
  link_client_proxy_.reset();
  signals_over_link_client_ = false;
  link_client_.reset();
}

std::shared_ptr<LinkClientProxy> ConferenceClientImpl::GetLinkClientProxy() {
  // Off the SDK thread the method calls itself there and returns what it got. If the client has
  // expired by the time the task runs, the result stays null.
  if (!SdkThread::IsCurrent()) {
    std::shared_ptr<LinkClientProxy> proxy;
    std::weak_ptr<ConferenceClientImpl> weak = weak_this();
    SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("GetLinkClientProxy"), [&] {
      if (std::shared_ptr<ConferenceClientImpl> self = weak.lock()) proxy = self->GetLinkClientProxy();
    });
    return proxy;
  }
  // Without a link client, or with a signalling channel that does not take
  // it (no transactions), the client signals over socket.io alone and the
  // link client never carries data sync.
  if (Released() || !link_client_ || !signals_over_link_client_) return nullptr;
  // The constructor normally makes the proxy already; this creates it on demand if it is still
  // empty, so repeated calls return the same object.
  if (!link_client_proxy_) link_client_proxy_ = MakeLinkClientProxy(link_client_);
  return link_client_proxy_;
}

MvxConfigPtr ConferenceClientImpl::Config() const {
  return vela::media::GetMvxConfig(mvx_config_);
}

// ---- Observers ------------------------------------------------------------------------

void ConferenceClientImpl::AddObserver(std::weak_ptr<ConferenceClientObserver> observer) {
  VELA_CONF_TRACE("ConferenceClientImpl::AddObserver", this);
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("AddObserver"), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    // A repeated registration is ignored, so one observer is not listed twice and does not need
    // two removals. The list stores weak references, so registering does not keep the observer
    // alive.
    for (const ObserverRef& entry : self->observers_) {
      if (SameLiveObject(entry, observer)) return;
    }
    self->observers_.push_back(observer);
    self->PublishObserverSnapshot();
  });
}

void ConferenceClientImpl::RemoveObserver(std::weak_ptr<ConferenceClientObserver> observer) {
  VELA_CONF_TRACE("ConferenceClientImpl::RemoveObserver", this);
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("RemoveObserver"), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    std::erase_if(self->observers_, [&](const ObserverRef& entry) { return SameLiveObject(entry, observer); });
    self->PublishObserverSnapshot();
  });
}

// ---- Core helpers ---------------------------------------------------------------------

bool ConferenceClientImpl::CheckSignalingChannelOnline(const FailureCallback& on_failure) {
  // On the SDK thread only. The failure is posted as a later task instead of being called here, so
  // the callback cannot re-enter the client in the middle of the calling method. A caller that
  // gets false must stop and must not report the failure a second time.
  RTC_CHECK(sdk_thread::IsCurrent());
  if (signaling_channel_connected_) return true;
  if (on_failure) {
    SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("CheckSignalingChannelOnline"), [on_failure] {
      on_failure(MakeException(kErrorRequest, "Conference server is not connected."));
    });
  }
  return false;
}

std::shared_ptr<ConferencePeerConnectionChannelInterface> ConferenceClientImpl::GetConferencePeerConnectionChannel(
    const std::string& session_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Subscriptions are searched before publications and the first match wins. Connections in
  // closing_pcs_ are left out, so a session that is closing is reported as not found.
  for (const auto* list : {&subscribe_pcs_, &publish_pcs_}) {
    for (const ChannelPtr& channel : *list) {
      if (channel && channel->GetSessionId() == session_id) return channel;
    }
  }
  VELA_LOG(WARNING) << "Cannot find PeerConnectionChannel for specific session, session id:" << session_id;
  return nullptr;
}

namespace {

// Each call of the wrapper posts `callback` with its arguments to the SDK
// thread under `location`; an empty callback is never posted.
template <class... Args>
std::function<void(Args...)> PostEachToSdkThread(const rtc::Location& location,
                                                 std::function<void(Args...)> callback) {
  // The wrapper is never empty, even around an empty callback: testing it always gives true, and
  // calling it then does nothing. Each call copies the callback, so the wrapper can be called
  // repeatedly. The arguments are moved into the task, which outlives the call, and the inner
  // lambda is mutable so it can move them out again.
  return [location, callback = std::move(callback)](Args... args) {
    if (!callback) return;
    SdkThread::Post(location, [callback, ... args = std::move(args)]() mutable { callback(std::move(args)...); });
  };
}

}  // namespace

SuccessCallback ConferenceClientImpl::WrapSdkThreadCallback(const rtc::Location& location,
                                                            SuccessCallback callback) {
  return PostEachToSdkThread(location, std::move(callback));
}

FailureCallback ConferenceClientImpl::WrapSdkThreadCallback(const rtc::Location& location,
                                                            FailureCallback callback) {
  return PostEachToSdkThread(location, std::move(callback));
}

void ConferenceClientImpl::FailUnsupported(const char* operation, FailureCallback on_failure) {
  // The warning is logged even when no callback is given. The callback goes through Post2App, not
  // Post, so it is delivered on the application's side and not as an SDK thread task.
  VELA_LOG(WARNING) << "ConferenceClientImpl::" << operation << ": unsupported operation";
  if (!on_failure) return;
  SdkThread::Post2App(std::string("ConferenceClientImpl::") + operation + "->OnFailure",
                      [on_failure = std::move(on_failure)]() {
                        on_failure(MakeException(kErrorUnsupported, "unsupported operation"));
                      });
}

// ---- Leave ------------------------------------------------------------------------------

void ConferenceClientImpl::Leave(SuccessCallback on_success, FailureCallback on_failure) {
  VELA_CONF_TRACE("ConferenceClientImpl::Leave", this);
  if (Config()->GetArcRTCSdkConfig().enableAudioRSApi) {
    SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("Leave"), [this] { remote_audio_source_configs_.clear(); });
  }
  // Both callbacks are wrapped before the hop, because the SDK task captures the wrapped versions
  // by reference and passes them on to the checks and to Disconnect.
  SuccessCallback success = WrapLoggedCallback("ConferenceClientImpl::Leave->OnSuccess", std::move(on_success));
  FailureCallback failure = WrapLoggedCallback("ConferenceClientImpl::Leave->OnFailure", std::move(on_failure));
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("Leave"), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    if (self->conference_info_) {
      VELA_LOG(INFO) << "Leave, participants:" << self->conference_info_->ParticipantCount()
                     << ", streams:" << self->conference_info_->StreamCount();
    }
    if (self->monitor_) {
      self->monitor_->Stop();
      self->monitor_->Clear();
    }
    if (self->conference_statistics_) {
      // The leave event is recorded while the statistics are still running; stopping them comes
      // after it.
      self->conference_statistics_->RecordLeaveEvent("user_leave");
      self->conference_statistics_->StopStats();
    }
    if (self->services_.clear_factory_statistics)
      self->services_.clear_factory_statistics(self->zuv_context_, self->statistics_registry_);
    if (self->services_.set_media_extension_receiver)
      self->services_.set_media_extension_receiver(self->zuv_context_, nullptr);
    self->ConsumeLogItems();
    self->participants_tracker_.reset();
    // The steps above stop local work whether or not the signalling is up. From here on a
    // connection is needed: when offline, the failure callback is posted, the task ends, and the
    // connection lists and tables below keep their contents.
    if (!self->CheckSignalingChannelOnline(failure)) return;
    if (self->Config()->GetRmccConfig().enable) self->RemoteControlStopHook();
    ReleaseChannels(self->publish_pcs_);
    ReleaseChannels(self->subscribe_pcs_);
    ReleaseChannels(self->closing_pcs_);
    // These tables and the SSRC prefix and mask describe the channel being left. They are reset so
    // that entries from it are not matched against streams of the next join on this same client,
    // which stays usable after Leave.
    self->sfu_audio_ssrc_streams_.clear();
    self->ssrc_groups_.clear();
    self->screen_cast_stream_ids_.clear();
    self->resync_removed_stream_ids_.clear();
    self->ssrc_prefix_ = 0;
    self->ssrc_mask_ = 0;
    // The hook runs before Disconnect, while the signalling channel is still up. Disconnect comes
    // last and takes over the two callbacks, so success is reported from there and not from this
    // method.
    self->BeforeLogoutHook();
    self->signaling_channel_->Disconnect(success, failure);
  });
  // Gives back the watchdog taken through hold_block_check. It stands outside the SDK task, so the
  // early returns in that task do not skip it.
  if (Config()->GetVideoCodecConfig().checkCodecBlock && services_.release_block_check) {
    services_.release_block_check();
  }
}

void ConferenceClientImpl::Leave() {
  VELA_CONF_TRACE("ConferenceClientImpl::Leave", this);
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("Leave"), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released() || !self->signaling_channel_) return;
    // Event callbacks are switched off in a task of their own, which has finished before the full
    // Leave below starts. That call gets null callbacks, so this form reports neither success nor
    // failure.
    self->signaling_channel_->DisableEventCallback();
  });
  Leave(nullptr, nullptr);
}

// ---- Runtime configuration --------------------------------------------------------------

void ConferenceClientImpl::UpdateGraySwitchConfig(const std::map<std::string, bool>& switches) {
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("UpdateGraySwitchConfig"), [&] {
    // The config gets a local copy, so the caller's const map cannot be changed by the update.
    std::map<std::string, bool> copy = switches;
    Config()->UpdateGrayConfig(copy);
  });
}

void ConferenceClientImpl::UpdateGraySwitchConfig(const std::string& name, bool value) {
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("UpdateGraySwitchConfig"),
                    [&] { Config()->UpdateGrayConfig(name, value); });
}

void ConferenceClientImpl::UpdateStatsPeriod(uint64_t period_ms) {
  VELA_CONF_TRACE("ConferenceClientObserver::UpdateStatsPeriod", this);
  // Both bounds are accepted: 1000 and 120000 ms pass, 999 and 120001 are logged and ignored,
  // leaving the current period in force. The check comes before the hop and also keeps the later
  // cast to a signed type within range.
  if (period_ms < 1000 || period_ms > 120000) {
    VELA_LOG(WARNING) << "Invalid stats interval " << period_ms;
    return;
  }
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("UpdateStatsPeriod"), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released() || !self->conference_statistics_) return;
    self->conference_statistics_->SetStatsPeriod(static_cast<int64_t>(period_ms));
  });
}

void ConferenceClientImpl::UpdateMutablePublishConfig(const std::string& config_text) {
  VELA_LOG(INFO) << "UpdateMutablePublishConfig:" << config_text;
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("UpdateMutablePublishConfig"),
                    [&] { Config()->UpdateMutablePublishConfig(config_text); });
}

void ConferenceClientImpl::OnMvxConfigReady() {
  RTC_CHECK(sdk_thread::IsCurrent());
  MvxConfigPtr config = Config();
  const vela::media::SimulcastConfig simulcast = config->GetSimulcastConfig();
  // One non-empty bitrate table, camera or screen, is enough to trigger the check. Without a
  // dependency factory the encoder is taken as having no simulcast support.
  if (!simulcast.camera_bitrate_table.empty() || !simulcast.screen_bitrate_table.empty()) {
    VELA_LOG(INFO) << "OnMvxConfigReady: closing simulcast for non-onepc client";
    config->CheckSimulcastSupport(false, zuv_context_ ? zuv_context_->encoder_support_simulcast() : false);
  }
  config->DisableAv1ForMultiPc(false);
  ConfigureRemoteControl();
}

void ConferenceClientImpl::ConfigureRemoteControl() {
  RTC_CHECK(sdk_thread::IsCurrent());
  MvxConfigPtr config = Config();
  const vela::media::RmccConfig rmcc = config->GetRmccConfig();
  if (rmcc.enable) {
    const vela::media::LinkClientConfig link = config->GetLinkClientConfig();
    // All five switches must be on. With dsChannel set but enable_quic off, for example, this is
    // false. It is computed before SetupRemoteControl, which runs after these values are in place.
    rmcc_data_sync_path_ =
        rmcc.dsChannel && link.enable && link.enable_ds && link.enable_quic && link.enable_reliable;
    mouse_cursor_sender_enabled_ = config->GetSwitchValue("enable_mouse_cursor_sender", false);
    mouse_cursor_viewer_enabled_ = config->GetSwitchValue("enable_mouse_cursor_viewer", false);
    VELA_LOG(INFO) << "OnMvxConfigReady: cursor_sender:" << (mouse_cursor_sender_enabled_ ? 1 : 0)
                   << ", cursor_viewer:" << (mouse_cursor_viewer_enabled_ ? 1 : 0);
  }
  // Runs even when remote control is disabled. In that case the path and cursor fields above are
  // not written and keep the values they had.
  SetupRemoteControl();
}

// ---- Fixed answers of this client ------------------------------------------------------

int32_t ConferenceClientImpl::SetRemoteAudioSourceMutedByUid(const std::string&, bool) {
  // Both arguments are ignored and the answer is always -1, so callers cannot mute by uid through
  // this client.
  return -1;
}

void ConferenceClientImpl::Send(const std::string& message, SuccessCallback on_success, FailureCallback on_failure) {
  Send(message, std::string(), std::move(on_success), std::move(on_failure));
}

void ConferenceClientImpl::SendParticipantProperties(const std::string& participant_id,
                                                     const std::string& properties,
                                                     SuccessCallback on_success,
                                                     FailureCallback on_failure) {
  SendParticipantPropertiesMessage(participant_id, properties, on_success, on_failure);
}

void ConferenceClientImpl::SendStreamProperties(const std::string& stream_id,
                                                const std::string& properties,
                                                SuccessCallback on_success,
                                                FailureCallback on_failure) {
  SendStreamPropertiesMessage(stream_id, properties, on_success, on_failure);
}

// This and the four reserved handlers after it take no action. They only insist on the SDK thread,
// so a call from another thread ends the process instead of passing unnoticed.
void ConferenceClientImpl::OnRemoteControlReservedEvent119() {
  RTC_CHECK(sdk_thread::IsCurrent());
}
void ConferenceClientImpl::OnRemoteControlReservedEvent120() {
  RTC_CHECK(sdk_thread::IsCurrent());
}
void ConferenceClientImpl::OnRemoteControlReservedEvent127() {
  RTC_CHECK(sdk_thread::IsCurrent());
}
void ConferenceClientImpl::OnRemoteControlReservedEvent138() {
  RTC_CHECK(sdk_thread::IsCurrent());
}
void ConferenceClientImpl::OnRemoteControlReservedEvent139() {
  RTC_CHECK(sdk_thread::IsCurrent());
}
// Called from Leave and from the teardown when remote control is enabled. A client that leaves and
// is then destroyed gets here twice, so anything added must tolerate a second call.
void ConferenceClientImpl::RemoteControlStopHook() {
  RTC_CHECK(sdk_thread::IsCurrent());
}

}  // namespace zuv::conference

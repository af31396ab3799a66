# The asynchronous log writer with its sink routing and repeat limiter,
# protobuf's log routing, and the hardware-info service, added to the media
# engine's base layer.
target_sources(vela_media_base PRIVATE async_logger.cc hardware_info.cc log_repeat_limiter.cc protobuf_log.cc)
target_link_libraries(vela_media_base PUBLIC PkgConfig::CPUINFO)

# The asynchronous log writer with its sink routing and repeat limiter,
# protobuf's log routing, and the hardware-info service, added to the media
# engine's base layer.
target_sources(vela_media_base PRIVATE async_logger.cc hardware_info.cc log_repeat_limiter.cc protobuf_log.cc)
target_link_libraries(vela_media_base PUBLIC PkgConfig::CPUINFO)

vela_test(media_base_async_logger_test
  SOURCES async_logger_test.cc
  LIBS vela_media_base
  LABELS media_base
  TIMEOUT 60)

vela_bench(media_base_async_logger_bench
  SOURCES async_logger_bench.cc
  LIBS vela_media_base
  ARGS --benchmark_min_time=0.01)

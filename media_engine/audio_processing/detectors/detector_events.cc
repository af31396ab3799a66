/*
 * Builds one statistics item per detector event and picks its registry at each report, a fixed one
 * before the sources' current one.
 */
#include "media_engine/audio_processing/detectors/detector_events.h"

#include <utility>

#include "media_engine/stats/factory_stats_sources.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media::apm {

DetectorEventSink::DetectorEventSink(std::shared_ptr<FactoryStatsSources> sources) : sources_(std::move(sources)) {}

void DetectorEventSink::Report(DetectorEvent code, const char* name) const {
  // This local reference keeps the registry alive until ReportEvent returns.
  std::shared_ptr<WebrtcStatisticsInterface> registry = registry_;
  if (!registry && sources_) registry = sources_->registry();
  if (registry) registry->ReportEvent(StatsItem("audio_processing", 1, code, name, ""));
}

}  // namespace vela::media::apm

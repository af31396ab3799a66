// Fuzz target: the feature-archive replay on raw bytes. The first byte sets
// the raw feature dimension (1..64) of the chain the archive replays into:
// raw input, a delta, a context expansion, a decimator and the output buffer.
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/feature_archive.h"
#include "speech/frame_components.h"

using namespace vela::speech;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::istringstream is(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  FrontendComponent_FeatureBuffer raw("FE_RAW");
  raw.input_dim = raw.output_dim = (data[0] & 63) + 1;
  FrontendComponent::Connect(&raw, nullptr);
  FrontendComponent_Delta delta("Delta", 1, 2);
  FrontendComponent::Connect(&delta, &raw);
  FrontendComponent_ContextExpansion context("ContextExpansion", 1, 1);
  FrontendComponent::Connect(&context, &delta);
  FrontendComponent_Decimate decimate("Decimate", 2, 0);
  FrontendComponent::Connect(&decimate, &context);
  FrontendComponent_FeatureBuffer output("FeatureBuffer");
  FrontendComponent::Connect(&output, &decimate);
  const std::vector<FrontendComponent*> chain{&raw, &delta, &context, &decimate};
  try {
    for (FrontendComponent* c : chain) c->Init();
    output.Init();
    ReplayFeatureArchive(is, chain);
  } catch (const std::runtime_error&) {
  }
  return 0;
}

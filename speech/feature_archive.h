// Replay of a stored feature archive through a component chain instead of
// audio: the first entry of a Kaldi binary archive (key, "\0B", "FM", int32
// rows, int32 columns, rows × columns floats, one frame a row).
#pragma once

#include <istream>
#include <vector>

namespace vela::speech {

class FrontendComponent;

// Pushes each row of the first entry into components[0] as a frame from
// outside the chain, runs Process on every component after each row and
// Flush on every component at the end. Counts are checked (not negative,
// columns = components[0]'s input dimension) before any memory is taken;
// every failure is an Error of "LoadKaldiFeatureArk".
void ReplayFeatureArchive(std::istream& is, const std::vector<FrontendComponent*>& components);

}  // namespace vela::speech

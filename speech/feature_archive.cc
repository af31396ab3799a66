/*
 * Reads one matrix entry from a stream and drives a component chain with it, a row at a time. The
 * header fields are checked in stream order, then one row buffer is reused for all rows. Each row
 * passes through the whole chain before the next is read, so a truncated entry fails after its
 * earlier rows were processed and before any Flush.
 */
#include "speech/feature_archive.h"

#include <string>

#include "speech/frame_components.h"
#include "speech/kaldi_io.h"
#include "speech/toolkit_log.h"

namespace vela::speech {
namespace {

constexpr const char* kDimensionError = "error loading feature, try to check feature dimension in config file";

void ExpectByte(std::istream& is, char expected) {
  // peek() yields 0 to 255 or EOF, so the expected char is made unsigned to match; at the end of
  // the stream the comparison fails.
  if (is.peek() != static_cast<unsigned char>(expected))
    SPEECH_FAIL("LoadKaldiFeatureArk", "only support kaldi binary format");
  is.get();
}

}  // namespace

void ReplayFeatureArchive(std::istream& is, const std::vector<FrontendComponent*>& components) {
  if (components.empty()) SPEECH_FAIL("LoadKaldiFeatureArk", "the pipeline has no component to load into");
  std::string token;
  ReadToken(is, true, token);  // the entry's key
  ExpectByte(is, '\0');
  ExpectByte(is, 'B');
  ReadToken(is, true, token);
  if (token != "FM") SPEECH_FAIL("LoadKaldiFeatureArk", ": Expected token " << "FM" << ", got " << token);
  int32_t rows = 0;
  int32_t columns = 0;
  ReadBasicType(is, true, rows);
  ReadBasicType(is, true, columns);
  if (rows < 0 || columns < 0)
    SPEECH_FAIL("LoadKaldiFeatureArk", "bad matrix size " << rows << " x " << columns);
  FrontendComponent* first = components.front();
  // An entry of zero rows skips the dimension check and goes straight to Flush.
  if (rows > 0) {
    if (columns != first->input_dim) SPEECH_FAIL("LoadKaldiFeatureArk", kDimensionError);
    std::vector<float> frame(static_cast<size_t>(columns));
    const std::streamsize bytes = static_cast<std::streamsize>(frame.size() * sizeof(float));
    for (int32_t r = 0; r < rows; ++r) {
      if (!is.read(reinterpret_cast<char*>(frame.data()), bytes)) SPEECH_FAIL("LoadKaldiFeatureArk", "read matrix error");
      if (!first->Push(nullptr, frame.data(), columns)) SPEECH_FAIL("LoadKaldiFeatureArk", kDimensionError);
      for (FrontendComponent* c : components) c->Process();
    }
  }
  for (FrontendComponent* c : components) c->Flush();
}

}  // namespace vela::speech

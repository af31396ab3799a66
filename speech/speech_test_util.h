// Helpers of the speech toolkit's tests.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/frame_components.h"
#include "speech/matrix.h"
#include "speech/toolkit_log.h"

namespace vela::speech::test {

// The text of the std::runtime_error `f` raises ("" when none).
inline std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// An Error report of `function` holding `message`: the text begins with the
// function name and a blank (file and line follow), and holds the message.
inline ::testing::AssertionResult IsToolkitError(const std::string& text, const std::string& function,
                                                 const std::string& message) {
  if (text.rfind(function + " ", 0) != 0)
    return ::testing::AssertionFailure() << "\"" << text << "\" is not a report of " << function;
  if (text.find(message) == std::string::npos)
    return ::testing::AssertionFailure() << "\"" << text << "\" does not hold \"" << message << "\"";
  return ::testing::AssertionSuccess();
}

// A float matrix of the given columns.
inline Matrix Columns(std::initializer_list<std::initializer_list<float>> columns) {
  Matrix m;
  const uint64_t rows = columns.size() ? columns.begin()->size() : 0;
  m.Resize(rows, columns.size());
  uint64_t c = 0;
  for (const auto& column : columns) {
    uint64_t r = 0;
    for (float v : column) m.at(r++, c) = v;
    ++c;
  }
  return m;
}

// The end of a front-end chain under test: takes every frame while open;
// while closed it holds them queued (refusing more once its queue of `room`
// frames is full). With a `source_dim` it is a source of that dimension.
class FrameCollector : public FrontendComponent {
 public:
  explicit FrameCollector(int32_t source_dim = 0, uint64_t room = kQueueFrames)
      : FrontendComponent("Collector"), room_(room) {
    input_dim = output_dim = source_dim;
  }
  void Init() override {
    FrontendComponent::Init();
    output_dim = input_dim;
    SizeOutput();
    inputs[0].Reserve(inputs[0].rows, room_);
  }
  bool Process() override {
    if (!open) return false;
    FrameQueue& q = inputs[0];
    for (; q.count > 0; q.Pop()) frames.emplace_back(q.Frame(0), q.Frame(0) + q.rows);
    return true;
  }
  bool open = true;
  std::vector<std::vector<float>> frames;

 private:
  uint64_t room_;
};

// Drops the toolkit's Warning and Information lines while it lives.
struct QuietToolkitLog {
  QuietToolkitLog() : old(SetToolkitLogSink([](const std::string&) {})) {}
  ~QuietToolkitLog() { SetToolkitLogSink(old); }
  ToolkitLogSink old;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline std::string ModelPath(const std::string& name) { return std::string(VELA_SPEECH_MODELS_DIR) + "/" + name; }

// zlib's deflate (the public format's own library) as the peer: window
// bits 15 for a zlib wrapper, 31 for gzip, -15 for raw deflate.
inline std::string Deflate(const std::string& data, int window_bits, const std::string& dictionary = "") {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  if (!dictionary.empty())
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()), dictionary.size());
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = data.size();
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = out.size();
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Collects the toolkit log sink's lines while it lives.
struct SinkCapture {
  SinkCapture() {
    previous = SetToolkitLogSink([this](const std::string& line) { lines.push_back(line); });
  }
  ~SinkCapture() { SetToolkitLogSink(previous); }
  ToolkitLogSink previous;
  std::vector<std::string> lines;
};

// One float64 array of testing/speech_models/write_features.py.
struct RefArray {
  std::vector<uint32_t> shape;
  std::vector<double> values;
  double operator[](size_t i) const { return values[i]; }
  size_t size() const { return values.size(); }
  std::vector<float> Floats() const { return std::vector<float>(values.begin(), values.end()); }
};

// The arrays of features/<name>; a missing or malformed file fails the test
// and gives none.
inline std::vector<RefArray> ReadRefArrays(const std::string& name) {
  const std::string bytes = ReadFile(ModelPath("features/" + name));
  std::vector<RefArray> arrays;
  size_t at = 0;
  auto take = [&](void* to, size_t n) {
    if (bytes.size() - at < n) return false;
    std::memcpy(to, bytes.data() + at, n);
    at += n;
    return true;
  };
  uint32_t count = 0;
  if (bytes.compare(0, 4, "VSF1") != 0 || (at = 4, !take(&count, 4))) {
    ADD_FAILURE() << "no reference file features/" << name;
    return arrays;
  }
  for (uint32_t a = 0; a < count; ++a) {
    RefArray array;
    uint32_t rank = 0;
    size_t total = 1;
    bool ok = take(&rank, 4) && rank <= 4;
    array.shape.resize(ok ? rank : 0);
    for (uint32_t& d : array.shape) {
      ok = ok && take(&d, 4);
      total *= d;
    }
    array.values.resize(ok && total <= bytes.size() / 8 ? total : 0);
    if (!ok || array.values.size() != total || !take(array.values.data(), total * 8)) {
      ADD_FAILURE() << "features/" << name << " is cut short at array " << a;
      return {};
    }
    arrays.push_back(std::move(array));
  }
  return arrays;
}

}  // namespace vela::speech::test

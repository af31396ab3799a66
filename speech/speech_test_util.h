// Helpers of the speech toolkit's tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "speech/matrix.h"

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

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline std::string ModelPath(const std::string& name) { return std::string(VELA_SPEECH_MODELS_DIR) + "/" + name; }

}  // namespace vela::speech::test

// Test support: a gtest suite whose tests read the tone set (kToneSetFiles)
// from one temporary directory, written before the suite's first test and
// removed after its last. Used from the test's main thread; a suite that
// needs more files writes them in its own SetUpTestSuite after calling this
// one's.
#pragma once

#include <string>

#include "gtest/gtest.h"
#include "testing/audio_files/audio_files.h"

namespace vela::testing {

class ToneSetSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_TRUE(WriteToneSet(*dir_));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string File(const std::string& name) { return dir_->File(name); }

  static inline TempDir* dir_ = nullptr;
};

}  // namespace vela::testing

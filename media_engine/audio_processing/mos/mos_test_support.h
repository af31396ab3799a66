// Helpers of the MOS estimators' tests: a fixture over the fake outside
// library with a MOS model.
#pragma once

#include <fstream>
#include <string>

#include "media_engine/audio_processing/neural/neural_test_support.h"

namespace vela::media::test {

// The fake library held open, its detectors' models and a MOS model.
class MosFakeTest : public apm::test::FakeLibraryTest {
 protected:
  void WriteModel(const std::string& file, const std::string& text) {
    std::ofstream(dir_ + "/qorv/" + file) << text << "\n";
  }
  // The application's folders: the fake library and this case's models.
  std::shared_ptr<MvxConfig> Config(const std::string& extra = "") {
    return apm::test::FakeLibraryConfig(apm::test::kFakeFolder, dir_, extra);
  }
};

}  // namespace vela::media::test

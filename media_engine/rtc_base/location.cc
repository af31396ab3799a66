#include "media_engine/rtc_base/location.h"

namespace rtc {

std::string Location::ToString() const {
  std::string text(function_name_);
  text += '@';
  text += file_and_line_;
  return text;
}

}  // namespace rtc

// Texts of the model's validation codes (0 or 101000 to 101999).
#pragma once

#include <cstdint>

namespace NimbusCloud::YORB {

const char* GetModelErrorMsg(int32_t code);

}  // namespace NimbusCloud::YORB

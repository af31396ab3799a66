// What nearly every test program includes, precompiled once for all of them
// (each test program reuses the header of vela_test_pch). Only the standard
// library and GoogleTest: a header of ours here would rebuild every test at
// each change, and a header that reads a macro one test program defines and
// another does not would make the compiler refuse the precompiled form.
#pragma once

#include "media_engine/include/media_engine/build_guard.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// The line protocol an interop stage program speaks with its Node driver:
// JSON lines on stdout ("ready" with the WHIP port, then one answer per
// request read from stdin) until "quit" or the end of stdin. A stage that
// cannot run here answers "skip" and exits 77, which CTest counts as skipped.
// Send may be called from any thread; RunStage from main only.
#pragma once

#include <json/json.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "testing/media_server/json_lines.h"

namespace vela::interop {

inline constexpr int kStageSkip = 77;

inline void Send(const Json::Value& v) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::fprintf(stdout, "%s\n", vela::media_server::JsonLine(v).c_str());
  std::fflush(stdout);
}

inline Json::Value Line(const char* type) {
  Json::Value v(Json::objectValue);
  v["type"] = type;
  return v;
}

// Stage: bool Start(std::string* why, bool* skip); int whip_port();
// Json::Value Handle(const Json::Value& request).
template <class Stage>
int RunStage() {
  Stage stage;
  std::string why;
  bool skip = false;
  if (!stage.Start(&why, &skip)) {
    Json::Value v = Line(skip ? "skip" : "error");
    v["why"] = why;
    Send(v);
    return skip ? kStageSkip : 1;
  }
  Json::Value ready = Line("ready");
  ready["whipPort"] = stage.whip_port();
  Send(ready);
  for (std::string line; std::getline(std::cin, line);) {
    Json::Value m;
    if (!vela::media_server::ParseJsonLine(line, &m) || !m.isObject()) continue;
    if (vela::media_server::JsonText(m, "op") == "quit") break;
    Send(stage.Handle(m));
  }
  return 0;
}

}  // namespace vela::interop

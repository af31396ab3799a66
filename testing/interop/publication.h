// A publisher's streams as the conference fixture's room describes them, for
// the interop stages that subscribe to a user once it has published.
// Threads: any (it only asks the fixture, which locks for itself).
#pragma once

#include <json/json.h>

#include <string>

#include "testing/media_server/json_lines.h"
#include "testing/signal_fixture/conference_fixture.h"
#include "testing/signal_fixture/engine_subscribe_stage.h"

namespace vela::interop {

struct Publication {
  std::string video, audio;  // stream ids, empty until announced
};

// `user`'s camera and microphone streams in `channel`, waiting up to 15 s for
// both.
inline Publication PublicationOf(zuv::signal::test::ConferenceFixture& conference, const std::string& channel,
                                 const std::string& user) {
  using vela::media_server::JsonText;
  Publication out;
  vela::publish_e2e::Eventually(
      [&] {
        Json::Value room;
        if (!vela::media_server::ParseJsonLine(conference.Room(channel), &room)) return false;
        std::string pid;
        for (const Json::Value& p : room["participants"]) {
          if (JsonText(p, "user") == user) pid = JsonText(p, "id");
        }
        for (const Json::Value& s : room["streams"]) {
          if (pid.empty() || JsonText(s["info"], "owner") != pid) continue;
          if (s["media"].isMember("video")) out.video = JsonText(s, "id");
          if (s["media"].isMember("audio")) out.audio = JsonText(s, "id");
        }
        return !out.video.empty() && !out.audio.empty();
      },
      15000, 100);
  return out;
}

}  // namespace vela::interop

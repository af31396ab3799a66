// Both loopback services a channel join talks to, on one test CA: the
// conference fixture and the scheduling fixture whose join answers name it.
//
//   LoopbackServices services;                 // ok() when both run
//   tinyhttp CA file and SSL_CERT_FILE: LoopbackServices::ca_file()
//   engine join: gslb server services.scheduling_url(), token
//       SchedulingFixture::AppToken("app-test", user)
//   services.conference().Kill(); services.RestartConference();   // a crashed server comes back
#pragma once

#include <memory>
#include <string>

#include "testing/https_server/scheduling_fixture.h"
#include "testing/signal_fixture/conference_fixture.h"

namespace zuv::signal::test {

class LoopbackServices {
 public:
  struct Options {
    ConferenceFixture::Options conference;
    // cert_file, key_file and conference_host are filled in.
    vela::testing::SchedulingFixture::Options scheduling;
  };

  static bool Available(std::string* why) { return ConferenceFixture::Available(why); }
  // The CA of both services' certificates (127.0.0.1, localhost).
  static std::string ca_file() { return ConferenceFixture::ca_file(); }

  LoopbackServices() : LoopbackServices(Options()) {}
  explicit LoopbackServices(Options options) : options_(std::move(options)) {
    conference_ = std::make_unique<ConferenceFixture>(options_.conference);
    if (conference_->port() <= 0) return;
    options_.conference.port = conference_->port();
    options_.scheduling.cert_file = ConferenceFixture::cert_file();
    options_.scheduling.key_file = ConferenceFixture::key_file();
    options_.scheduling.conference_host = conference_->host();
    scheduling_ = vela::testing::SchedulingFixture::Start(options_.scheduling);
  }

  bool ok() const { return conference_ && conference_->port() > 0 && scheduling_; }
  ConferenceFixture& conference() { return *conference_; }
  vela::testing::SchedulingFixture& scheduling() { return *scheduling_; }
  std::string scheduling_url() const { return scheduling_->url(); }

  // A new conference fixture on the port of the old one (which is ended
  // first); its conference starts empty. False when the port is not free.
  bool RestartConference() {
    conference_->Kill();
    conference_ = std::make_unique<ConferenceFixture>(options_.conference);
    return conference_->port() == options_.conference.port;
  }

 private:
  Options options_;
  std::unique_ptr<ConferenceFixture> conference_;
  std::unique_ptr<vela::testing::SchedulingFixture> scheduling_;
};

}  // namespace zuv::signal::test

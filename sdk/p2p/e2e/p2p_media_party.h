// The media of one party of a one-to-one call on loopback, as the P2P media
// tests' peers and vela-p2p-demo make it: the party's own ZuvFactory over the
// hardware-free audio device, whose microphone captures a tone, and a local
// stream of that tone (unprocessed: noise suppression would take a steady
// tone for noise) and of a camera showing a moving counter pattern.
//
// Threads: the owner's.
#pragma once

#include <memory>
#include <string>

#include "media_engine/pc/video_pattern.h"
#include "sdk/base/factory/zuv_factory.h"
#include "sdk/base/streams/stream.h"

namespace zuv::p2p::e2e {

struct P2pMediaPartyOptions {
  int tone_hz = 440;
  // The local media stream's label is "camera-<label>".
  std::string label;
  int width = 320;
  int height = 240;
  int fps = 15;
  // The trust anchors of the TURN manager's selection service; empty: the
  // system's.
  std::string turn_ca_file;
};

struct P2pMediaParty {
  std::shared_ptr<zuv::base::ZuvFactory> factory;
  rtc::scoped_refptr<vela::media::SyntheticVideoSource> camera;  // started
  std::shared_ptr<zuv::base::LocalStream> stream;

  // Releases the stream, stops the camera and uninitialises the factory,
  // whichever were made. The party's clients go first.
  void Close();
};

// Fills `party`; empty on success, else what is missing (the members made so
// far stay set, for the caller's tear-down).
std::string MakeP2pMediaParty(const P2pMediaPartyOptions& options, P2pMediaParty* party);

}  // namespace zuv::p2p::e2e

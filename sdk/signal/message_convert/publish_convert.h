// Batch publication: "batch-publish" and "batch-unpublish", with the fillers
// of audio tracks, audio formats and video parameters.
#pragma once

#include <memory>
#include <string>

#include "proto/signal_stream.pb.h"
#include "sio_client/sio_message.h"

namespace zuv::signal {

std::string EncodeBatchPublishRequest(const sio::message::list& args);
// "tid" is not read: tid stays empty.
std::string EncodeBatchUnpublishRequest(const sio::message::list& args);

void FillAudioStreamTrackDesc(const sio::message::ptr& track, signal_msg::AudioStreamTrackDesc* desc);
// Read as an object: a node of another kind gives a message at its defaults.
std::unique_ptr<signal_msg::AudioStreamFormat> FillAudioStreamFormat(const sio::message::ptr& format);
std::unique_ptr<signal_msg::VideoParameters> FillVideoParameters(const sio::message::ptr& parameters);

}  // namespace zuv::signal

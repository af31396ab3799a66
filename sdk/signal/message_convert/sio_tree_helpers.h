// Message-tree helpers of the signalling converters: JSON text in both
// directions, trees of streams, groups and data-sync records, and readers of
// SSRC and resolution objects.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include <google/protobuf/repeated_field.h>

#include "proto/signal_common.pb.h"
#include "proto/signal_group.pb.h"
#include "sio_client/sio_message.h"

namespace zuv::signal {

// The tree of a JSON text; an empty pointer when the text does not parse (the
// empty text included).
sio::message::ptr JsonTextToSioMessage(const std::string& text);

// Compact JSON text of a tree, no trailing newline, strings unmasked. An
// empty pointer gives "null"; object members holding an empty pointer or a
// binary node are left out.
std::string SioMessageToJsonText(const sio::message::ptr& tree);

sio::message::ptr Uint32ListToSioArray(const google::protobuf::RepeatedField<uint32_t>& values);
sio::message::ptr AudioStreamFormatToSio(const signal_msg::AudioStreamFormat& format);
sio::message::ptr VideoStreamFormatToSio(const signal_msg::VideoStreamFormat& format);
sio::message::ptr ResolutionToSio(const signal_msg::Resolution& resolution);
sio::message::ptr StreamAudioDescToSio(const signal_msg::StreamAudioDesc& audio);

// {"id", "type", "media", "info", "ver"}; "media" holds "audio" and "video"
// only when set; unset sub-messages render from their default instances.
sio::message::ptr StreamToSio(const signal_msg::Stream& stream);

sio::message::ptr GroupUpdateOptToSio(const signal_msg::GroupUpdateOpt& opt);
sio::message::ptr GroupInfoToSio(const signal_msg::GroupInfo& group);
sio::message::ptr SyncFullDataToSio(const signal_msg::SyncFullData& data);
sio::message::ptr SyncChangeLogToSio(const signal_msg::SyncChangeLog& log);

// Low 32 bits of "ssrc" and "rtxSsrc" (integer reads without a kind test).
void SioToAudioSsrcSpec(signal_msg::AudioSsrcSpec* spec, const sio::message::ptr& tree);
// As above; "fecSsrc" only when the object holds a node under that key.
void SioToVideoSsrcSpec(signal_msg::VideoSsrcSpec* spec, const sio::message::ptr& tree);
// A new Resolution from "width" and "height", for the caller to hand to its
// parent message.
std::unique_ptr<signal_msg::Resolution> SioToResolution(const sio::message::ptr& tree);

}  // namespace zuv::signal

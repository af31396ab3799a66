// Message-tree helpers of the signalling converters: JSON text in both
// directions, trees of streams, groups and data-sync records, and readers of
// SSRC and resolution objects. Stateless; any thread.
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
// empty text, or nesting deeper than SioJsonHelper::kMaxParseDepth). Never
// throws: server fields go through here.
sio::message::ptr JsonTextToSioMessage(const std::string& text);

// Compact JSON text of a tree, no trailing newline. Strings are written in
// full, tokens and SDP included, since the text goes on the wire: never log
// it. Arrays are written whole whatever the log settings say. Empty pointers
// and binary nodes are written as null (an empty tree pointer gives "null").
// Containers at nesting level SioJsonHelper::kMaxParseDepth are written
// empty, so the text always reads back and a tree that holds itself ends.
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

// Low 32 bits of the integers under "ssrc" and "rtxSsrc"; 0 for a member that
// is missing or of another kind.
void SioToAudioSsrcSpec(signal_msg::AudioSsrcSpec* out, const sio::message::ptr& tree);
// As above; "fecSsrc" only when the object holds a node under that key (0 when
// that node is not an integer), else the field is left as it was.
void SioToVideoSsrcSpec(signal_msg::VideoSsrcSpec* out, const sio::message::ptr& tree);
// A new Resolution from "width" and "height", for the caller to hand to its
// parent message.
std::unique_ptr<signal_msg::Resolution> SioToResolution(const sio::message::ptr& tree);

}  // namespace zuv::signal

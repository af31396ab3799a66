// The ICE server builder of the TURN manager: turns TURN server hosts of a
// selection-service answer (or the "userIceConfig" defaults) into the media
// engine's STUN addresses and relay server configurations. Any thread.
#pragma once

#include <string>
#include <vector>

#include "p2p/base/port.h"
#include "p2p/base/port_allocator.h"

namespace vela::media {

class MvxConfig;

// "filter" bits of the "uis" object: which URL forms each host gets.
inline constexpr int kIceFilterUdp = 1;     // turn:host:port?transport=udp
inline constexpr int kIceFilterTcp = 2;     // turn:host:port?transport=tcp
inline constexpr int kIceFilterTlsPort = 4; // turn:host:tlsPort?transport=tcp

// The TURN URLs of one host under `filter`, `port` and `tls_port`, in the
// order udp, tcp, TLS-port form. A bare IPv6 host is bracketed.
std::vector<std::string> TurnUrlsForHost(const std::string& host, int filter, int port, int tls_port);

// Forms the URLs of every host in `ips`, parses them with the engine's ICE
// server parsing and adds the STUN addresses to `stun_servers` and the relay
// configurations to the end of `turn_servers`. An empty `ips` stands for the
// section's default servers; they carry the join token's TURN credentials
// when those are set, else the section's. Returns the engine's RTCErrorType
// as an integer (0: none). `config` may be null (process-wide object).
int ParseUserIceServers(const std::vector<std::string>& ips, const std::string& username,
                        const std::string& password, ::cricket::ServerAddresses* stun_servers,
                        std::vector<::cricket::RelayServerConfig>* turn_servers, MvxConfig* config);

// The default servers of the "userIceConfig" section.
int ParseDefaultIceServers(::cricket::ServerAddresses* stun_servers,
                           std::vector<::cricket::RelayServerConfig>* turn_servers, MvxConfig* config);

}  // namespace vela::media

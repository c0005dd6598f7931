// The ICE servers of the service's "rtc" credentials, and the URI forms webrtcbin takes them in.
#pragma once

#include "foundation/json.h"
#include "media/rtc/rtc_engine.h"

#include <string>
#include <vector>

namespace zarvo {

// The "ice_servers" member of `credentials`, as browsers take the list:
// [{"urls": ["turn:host:port?transport=tcp", ...] or one string, "username", "credential"}].
// Absent or not a list: none. A URL that is not a well-formed "stun:", "turn:" or "turns:" one,
// and a TURN URL without user name and credential, is left out, and an entry left without a URL
// with it; the rest is kept, so one bad entry costs only itself.
std::vector<RTCIceServer> iceServersOf(const Json& credentials);

struct WebRTCIceURIs {
    std::string stunServer;               // "stun://host:port"; empty: none (webrtcbin takes one)
    std::vector<std::string> turnServers; // "turn://user:secret@host:port?transport=tcp"
};

// The servers in webrtcbin's forms, user names and credentials percent-encoded; a "turns:"
// server is reached over TCP on its port (libnice here has no TLS to relays). Expects what
// iceServersOf keeps; anything else is left out again.
WebRTCIceURIs webrtcIceURIs(const std::vector<RTCIceServer>& servers);

} // namespace zarvo

// The relays of the service's credentials: what the client keeps of a list that may be partly
// wrong, and the URIs webrtcbin is given (credentials must not leak into other parts of the URI).
#include "media/rtc/ice_servers.h"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

TEST(IceServers, UsableEntriesAreKeptAndEveryOtherOneLeftOut) {
    const Json credentials = Json::parse(R"({"token": "t", "ice_servers": [
        {"urls": "stun:stun.zarvo.test"},
        {"urls": ["turn:relay.zarvo.test:3478?transport=tcp", "turns:[2001:db8::1]", "turn:x@evil:1",
                  "turn:relay.zarvo.test:0", "stun:a?transport=tcp", 7, "http://relay.zarvo.test"],
         "username": "u", "credential": "p"},
        {"urls": "turn:relay.zarvo.test"},
        {"urls": []},
        "turn:bare.zarvo.test",
        {"urls": "turn:relay.zarvo.test:70000", "username": "u", "credential": "p"}]})");
    EXPECT_EQ(
        iceServersOf(credentials),
        (std::vector<RTCIceServer>{
            {{"stun:stun.zarvo.test"}, "", ""},
            {{"turn:relay.zarvo.test:3478?transport=tcp", "turns:[2001:db8::1]"}, "u", "p"}}));
    EXPECT_TRUE(iceServersOf(Json{{"token", "t"}}).empty());
    EXPECT_TRUE(iceServersOf(Json{{"ice_servers", "turn:relay.zarvo.test"}}).empty());
}

TEST(IceServers, WebRTCGetsOneStunServerAndEveryTurnServerWithItsCredentialsEncoded) {
    const auto uris = webrtcIceURIs({
        {{"stun:stun.zarvo.test", "stun:second.zarvo.test:19302"}, "", ""},
        {{"turn:relay.zarvo.test?transport=udp", "turns:relay.zarvo.test:443?transport=tcp"},
         "user@zarvo:1",
         "p/a?s#s%w:rd"},
        {{"turn:relay.zarvo.test"}, "", ""},
    });
    EXPECT_EQ(uris.stunServer, "stun://stun.zarvo.test:3478");
    EXPECT_EQ(uris.turnServers,
              (std::vector<std::string>{
                  "turn://user%40zarvo%3A1:p%2Fa%3Fs%23s%25w%3Ard@relay.zarvo.test:3478"
                  "?transport=udp",
                  "turn://user%40zarvo%3A1:p%2Fa%3Fs%23s%25w%3Ard@relay.zarvo.test:443"
                  "?transport=tcp"}));
}

} // namespace
} // namespace zarvo

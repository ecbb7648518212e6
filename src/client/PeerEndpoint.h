// The target of a call to another device (its address, HTTPS port and
// password) and what the call gave back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class KeyBook;

struct PeerEndpoint {
    std::string host; // address or host name; empty when the device is not known
    int32_t port = 0;
    std::string pwd; // sent as "X-PWD"; no header at all when empty
    // The device meant (empty: whichever answers at host and port). With a
    // book of keys, the request only goes out once the other end has shown
    // the key pinned for that device (or, without a uid, for the device that
    // last answered there); the first key a device shows is pinned. This
    // device's own key in the book is presented when the other end asks.
    std::string uid = {};
    std::shared_ptr<KeyBook> keys = {};
};

struct HttpResponse {
    // The HTTP status, or -1 when the request itself failed (refused, time-out,
    // TLS, aborted); body then holds "CURL: " and libcurl's message.
    int status = -1;
    std::string body;
    std::map<std::string, std::string> headers; // names as received; last value of a repeated name
    // The key the other end presented (64 hex digits), when it was seen.
    std::string peerKey = {};
    // The other end presented another key than the one pinned for keyUid:
    // the request never went out (or, for an identity, its answer is not
    // taken). status is then -1.
    bool keyChanged = false;
    std::string keyUid = {};
    // This answer's key was pinned now: the device was met for the first time.
    bool keyPinned = false;
};

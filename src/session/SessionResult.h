// What a call of the application session answers: done, or why not as a kind
// that callers decide on and a text for people. Every call of the session
// layer answers this way; no exception leaves it.
#pragma once

#include <string>
#include <utility>

enum class SessionError {
    None,
    NoSuchFolder,    // the chosen save folder is not a folder
    UnsafeNames,     // the sender named files that would land outside the save folder
    StoreFailed,     // a task could not be stored or read
    BadInput,        // the call's own arguments are unusable (an empty address, a bad port)
    WrongPassword,   // the other device refused the password
    Unreachable,     // the other device did not answer
    PeerRefused,     // the other device answered with an error; status holds its HTTP status
    NothingToSend,   // none of the paths to offer exists
    NoSuchOffer,     // the offer was answered already, or expired
    NoSuchTask,      // no such task is listed
    ServiceFailed,   // the HTTPS service could not start
    DiscoveryFailed, // discovery could not start
    KeyChanged,      // the other device showed another key than the one pinned for it; nothing was sent to it
    NoSuchDevice,    // no known device has that id or name
};

struct SessionResult {
    SessionError error = SessionError::None;
    std::string text; // for people; empty when nothing failed
    int status = 0;   // the other device's HTTP status, when it answered
    // KeyChanged: the device whose pinned key was not shown, as it is named to
    // forget it (its name, or its uid when the name is not its alone).
    std::string device = {};

    bool ok() const { return error == SessionError::None; }
    static SessionResult failed(SessionError error, std::string text, int status = 0)
    {
        return {error, std::move(text), status, std::string()};
    }
};

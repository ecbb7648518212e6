// What a call of the application session answers: done, or why not as a kind
// that callers decide on and a text for people. Every call of the session
// layer answers this way; no exception leaves it.
#pragma once

#include <string>
#include <utility>

enum class SessionError {
    None,
    NoSuchFolder, // the chosen save folder is not a folder
    UnsafeNames,  // the sender named files that would land outside the save folder
    StoreFailed,  // the task could not be stored
};

struct SessionResult {
    SessionError error = SessionError::None;
    std::string text; // for people; empty when nothing failed

    bool ok() const { return error == SessionError::None; }
    static SessionResult failed(SessionError error, std::string text) { return {error, std::move(text)}; }
};

// The speed of one transfer, smoothed: the bytes it moved over the last few
// seconds of samples, so that one slow or fast second does not make the
// figure (and the time left computed from it) jump about.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

class TransferRate {
public:
    // Samples older than this, counted back from the newest, are forgotten.
    static constexpr int64_t kWindowMs = 5000;

    // bytes done at nowMs (a steady clock). Fewer bytes than before means the
    // transfer started over: the samples before it no longer tell anything.
    void add(int64_t nowMs, int64_t bytes);
    // Bytes per second over the samples held; 0 until they span a second.
    double bytesPerSecond() const;
    // Seconds until left bytes are done at the current speed; -1 when it
    // cannot be told (no speed yet).
    int64_t secondsFor(int64_t left) const;

private:
    std::deque<std::pair<int64_t, int64_t>> m_samples; // time, bytes
};

// Splits the body of a "/file/batch" answer into the files it carries while
// it arrives, checking every frame against the request: in the order asked,
// none beyond the list, no file longer than its limit, no error text longer
// than an error answer's. Each file is handed on as the answer a piece request
// from offset 0 would have had.
#pragma once

#include "PeerEndpoint.h"

#include "core/BatchFrame.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class BatchReader {
public:
    // Gets the position of the file in the request, its answer (which it may
    // move from), and whether the sender sent more than its limit (the bytes
    // beyond it were not kept). Answering false ends the reading.
    using Hand = std::function<bool(size_t position, HttpResponse &answer, bool overflow)>;

    // Starts on the answer to a request for files with these limits in bytes;
    // an error text is kept up to errorLimit bytes.
    void start(std::vector<int64_t> limits, size_t errorLimit);
    // Takes the next bytes of the answer. False when it ends here: hand
    // answered false, a file came past its limit (the rest would be lost
    // with it), or the bytes are not frames of this request (error() then
    // says so).
    bool feed(const char *data, size_t size, const Hand &hand);
    // Files handed on so far: the first ones of the request.
    size_t answered() const { return m_answered; }
    // Whether the bytes so far end where a frame does.
    bool betweenFrames() const { return m_head.empty() && !m_inBody; }
    const std::string &error() const { return m_error; }

private:
    bool fail(std::string why);
    bool handCurrent(const Hand &hand);

    std::vector<int64_t> m_limits;
    size_t m_errorLimit = 0;
    size_t m_answered = 0;
    std::string m_head;
    bool m_inBody = false;
    BatchFrame m_frame;
    uint64_t m_left = 0; // bytes of the current frame still to come
    uint64_t m_keep = 0; // of which the first this many are kept
    bool m_overflow = false;
    HttpResponse m_answer;
    std::string m_error;
};

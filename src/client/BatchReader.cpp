/*
 * Parses a batch answer as fixed-size frame headers, each followed by its stated number of body
 * bytes, keeping state across calls so a header or body may be split over any chunks. start() must
 * come first. feed() then fills m_head to a full header, checks it, and copies the body into
 * m_answer up to the kept size. handCurrent() hands each completed file on with the headers a
 * single answer would have carried.
 */
#include "BatchReader.h"

#include "core/ContentCheck.h"

#include <algorithm>

void BatchReader::start(std::vector<int64_t> limits, size_t errorLimit)
{
    m_limits = std::move(limits);
    m_errorLimit = errorLimit;
    m_answered = 0;
    m_head.clear();
    m_inBody = false;
    m_left = 0;
    m_error.clear();
}

bool BatchReader::fail(std::string why)
{
    m_error = "The other device sent a broken batch answer: " + std::move(why);
    return false;
}

bool BatchReader::handCurrent(const Hand &hand)
{
    m_inBody = false;
    const bool overflow = m_overflow;
    m_answer.status = static_cast<int>(m_frame.status);
    m_answer.headers.clear();
    // Only a 200 answer gets X-EOF, ETag and Content-Digest; an error answer carries its text
    // alone.
    if (m_frame.status == 200) {
        if (m_frame.eof)
            m_answer.headers.emplace("X-EOF", "1");
        if (!m_frame.etag.empty())
            m_answer.headers.emplace("ETag", m_frame.etag);
        if (m_frame.digest.kind != DigestKind::None)
            m_answer.headers.emplace("Content-Digest", digestField(m_frame.digest));
    }
    // The count is raised before the call, so the position handed on equals the frame's index.
    ++m_answered;
    // Past its limit, the file is lost, and so is the rest of the answer behind it.
    return hand(m_answered - 1, m_answer, overflow) && !overflow;
}

bool BatchReader::feed(const char *data, size_t size, const Hand &hand)
{
    while (size > 0) {
        if (!m_inBody) {
            const size_t take = std::min(size, BatchFrame::kHeaderSize - m_head.size());
            m_head.append(data, take);
            data += take;
            size -= take;
            if (m_head.size() < BatchFrame::kHeaderSize)
                return true;
            const bool read = BatchFrame::read(m_head.data(), &m_frame);
            m_head.clear();
            if (!read)
                return fail("a frame's header is not one.");
            // Frames must come with indexes 0, 1, 2 in turn and stop at the number of limits given
            // to start().
            if (m_frame.index != m_answered || m_answered >= m_limits.size())
                return fail("a file came out of order or was not asked for.");
            if (m_frame.status < 100 || m_frame.status > 599)
                return fail("a file's status is not one.");
            // A negative limit counts as 0. Example: a limit of 10 and a 25-byte file keep 10
            // bytes and drop 15, then the reading ends with overflow set; an over-long error text
            // fails at once instead.
            const uint64_t limit = m_frame.status == 200
                                       ? static_cast<uint64_t>(std::max<int64_t>(m_limits[m_answered], 0))
                                       : m_errorLimit;
            if (m_frame.status != 200 && m_frame.size > limit)
                return fail("an error text is too long.");
            m_overflow = m_frame.size > limit;
            m_left = m_frame.size;
            m_inBody = true;
            // A file beyond its limit keeps its first bytes only, which are never used.
            m_keep = std::min(m_frame.size, limit);
            m_answer.body.clear();
            // Reserving only the kept size stops a frame's stated size from forcing a large
            // allocation.
            m_answer.body.reserve(static_cast<size_t>(m_keep));
            // An empty frame has no body bytes to wait for, so it is handed on here.
            if (m_left == 0 && !handCurrent(hand))
                return false;
            continue;
        }
        const auto take = static_cast<size_t>(std::min<uint64_t>(size, m_left));
        const size_t room = static_cast<size_t>(m_keep) - m_answer.body.size();
        m_answer.body.append(data, std::min(take, room));
        data += take;
        size -= take;
        m_left -= take;
        if (m_left == 0 && !handCurrent(hand))
            return false;
    }
    return true;
}

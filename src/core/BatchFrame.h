// The frames of a "/file/batch" answer, which carries many small files of a
// task in one exchange: each file asked for, in the order asked, as a header
// of fixed size followed by its bytes (or, when it could not be read, the
// reason as text). Written by the side that serves files, read by the side
// that fetches them.
#pragma once

#include "ContentCheck.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct BatchFrame {
    // Every header is exactly this long.
    static constexpr size_t kHeaderSize = 136;
    // The longest entity tag a header holds.
    static constexpr size_t kMaxTag = 80;
    // The content type of an answer made of frames.
    static constexpr const char *kContentType = "application/x-lanferry-batch";

    uint32_t index = 0;  // position of the file in the request's list
    uint32_t status = 0; // 200, or the status a piece request would have had
    uint64_t size = 0;   // bytes that follow the header
    bool eof = false;    // the bytes end at the end of the file
    DigestValue digest;  // none when not asked for
    std::string etag;    // quoted, at most kMaxTag bytes; empty when unknown

    // Writes the header (kHeaderSize bytes) at out; false when the tag is too long.
    bool write(char *out) const;
    // Reads the header at in (kHeaderSize bytes); false when it is not one.
    static bool read(const char *in, BatchFrame *frame);
};

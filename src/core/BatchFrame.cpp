#include "BatchFrame.h"

#include <cstring>

namespace {

constexpr char kMagic[4] = {'L', 'F', 'B', '1'};
constexpr unsigned char kEof = 1;
constexpr unsigned char kDigest = 2;
// magic, index, status, flags, tag length, two spare bytes, size, digest, tag.
constexpr size_t kIndexAt = 4, kStatusAt = 8, kFlagsAt = 12, kTagLengthAt = 13, kSizeAt = 16, kShaAt = 24, kTagAt = 56;
static_assert(kTagAt + BatchFrame::kMaxTag == BatchFrame::kHeaderSize, "the header's fields fill it");

void putBig(char *out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
}

uint64_t getBig(const char *in, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | static_cast<unsigned char>(in[i]);
    return value;
}

} // namespace

bool BatchFrame::write(char *out) const
{
    if (etag.size() > kMaxTag || (!sha256.empty() && sha256.size() != 32))
        return false;
    std::memset(out, 0, kHeaderSize);
    std::memcpy(out, kMagic, sizeof kMagic);
    putBig(out + kIndexAt, index, 4);
    putBig(out + kStatusAt, status, 4);
    out[kFlagsAt] = static_cast<char>((eof ? kEof : 0) | (sha256.empty() ? 0 : kDigest));
    out[kTagLengthAt] = static_cast<char>(etag.size());
    putBig(out + kSizeAt, size, 8);
    std::memcpy(out + kShaAt, sha256.data(), sha256.size());
    std::memcpy(out + kTagAt, etag.data(), etag.size());
    return true;
}

bool BatchFrame::read(const char *in, BatchFrame *frame)
{
    const auto flags = static_cast<unsigned char>(in[kFlagsAt]);
    const auto tagLength = static_cast<unsigned char>(in[kTagLengthAt]);
    if (std::memcmp(in, kMagic, sizeof kMagic) != 0 || (flags & ~(kEof | kDigest)) != 0 || tagLength > kMaxTag)
        return false;
    frame->index = static_cast<uint32_t>(getBig(in + kIndexAt, 4));
    frame->status = static_cast<uint32_t>(getBig(in + kStatusAt, 4));
    frame->size = getBig(in + kSizeAt, 8);
    frame->eof = (flags & kEof) != 0;
    frame->sha256 = (flags & kDigest) ? std::string(in + kShaAt, 32) : std::string();
    frame->etag.assign(in + kTagAt, tagLength);
    return true;
}

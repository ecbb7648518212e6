/*
 * Packs a BatchFrame into its fixed header of kHeaderSize bytes and unpacks it again. write lays
 * the fields out at fixed offsets, with multi-byte numbers stored most significant byte first.
 * read checks the magic and flags before it touches the frame, so a header that fails those checks
 * leaves the frame as it was.
 */
#include "BatchFrame.h"

#include <cstring>

namespace {

constexpr char kMagic[4] = {'L', 'F', 'B', '1'};
// Flag bits: eof may be combined with one digest kind, so eof with SHA-256 is 3; read refuses a
// header with both digest bits set.
constexpr unsigned char kEof = 1;
constexpr unsigned char kSha256 = 2;
constexpr unsigned char kCrc32c = 4;
// magic, index, status, flags, tag length, two spare bytes, size, digest, tag.
constexpr size_t kIndexAt = 4, kStatusAt = 8, kFlagsAt = 12, kTagLengthAt = 13, kSizeAt = 16, kDigestAt = 24,
                 kTagAt = 56;
static_assert(kTagAt + BatchFrame::kMaxTag == BatchFrame::kHeaderSize, "the header's fields fill it");

// Stores the low `bytes` bytes of value, most significant first: 0x0102 in 4 bytes becomes 00 00
// 01 02; any higher bytes are dropped.
void putBig(char *out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
}

// The inverse of putBig: 00 00 01 02 reads back as 0x0102.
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
    // The digest must be exactly as long as its kind needs (32 bytes, 4 bytes or none); otherwise
    // nothing is written and out is untouched.
    const size_t digestSize = digest.kind == DigestKind::Sha256 ? 32 : digest.kind == DigestKind::Crc32c ? 4 : 0;
    if (etag.size() > kMaxTag || digest.bytes.size() != digestSize)
        return false;
    // Zeroing first leaves the two spare bytes and the unused ends of the digest and tag fields as
    // zeros.
    std::memset(out, 0, kHeaderSize);
    std::memcpy(out, kMagic, sizeof kMagic);
    putBig(out + kIndexAt, index, 4);
    putBig(out + kStatusAt, status, 4);
    const unsigned char kind = digest.kind == DigestKind::Sha256   ? kSha256
                               : digest.kind == DigestKind::Crc32c ? kCrc32c
                                                                   : 0;
    out[kFlagsAt] = static_cast<char>((eof ? kEof : 0) | kind);
    out[kTagLengthAt] = static_cast<char>(etag.size());
    putBig(out + kSizeAt, size, 8);
    std::memcpy(out + kDigestAt, digest.bytes.data(), digest.bytes.size());
    std::memcpy(out + kTagAt, etag.data(), etag.size());
    return true;
}

bool BatchFrame::read(const char *in, BatchFrame *frame)
{
    const auto flags = static_cast<unsigned char>(in[kFlagsAt]);
    const auto tagLength = static_cast<unsigned char>(in[kTagLengthAt]);
    // in must hold kHeaderSize bytes. Unknown flag bits, both digest bits at once, or a tag longer
    // than kMaxTag reject the header; the spare bytes are not checked.
    if (std::memcmp(in, kMagic, sizeof kMagic) != 0 || (flags & ~(kEof | kSha256 | kCrc32c)) != 0 ||
        ((flags & kSha256) && (flags & kCrc32c)) || tagLength > kMaxTag)
        return false;
    frame->index = static_cast<uint32_t>(getBig(in + kIndexAt, 4));
    frame->status = static_cast<uint32_t>(getBig(in + kStatusAt, 4));
    frame->size = getBig(in + kSizeAt, 8);
    frame->eof = (flags & kEof) != 0;
    if (flags & kSha256)
        frame->digest = DigestValue{DigestKind::Sha256, std::string(in + kDigestAt, 32)};
    else if (flags & kCrc32c)
        frame->digest = DigestValue{DigestKind::Crc32c, std::string(in + kDigestAt, 4)};
    else
        frame->digest = DigestValue{};
    // Only tagLength bytes of the 80-byte tag field are taken, so the zero padding after the tag
    // is never read as part of it.
    frame->etag.assign(in + kTagAt, tagLength);
    return true;
}

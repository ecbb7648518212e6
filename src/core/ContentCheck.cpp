/*
 * Works out and checks the content checks two devices exchange. It parses If-Match and
 * Want-Content-Digest header lists, and writes and reads Content-Digest fields holding a SHA-256
 * or CRC32C digest in base64 between colons. PieceDigest feeds a piece's bytes to Sha256 or Crc32c
 * according to the kind asked for, and digestField turns the result into a header value;
 * digestFromField reads a received header back. Crc32c uses the SSE4.2 instruction on x86-64
 * processors that have it and a byte table otherwise, and both paths give the same running state.
 */
#include "ContentCheck.h"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <strings.h>

#include <cctype>
#include <cstring>

// The feature names this side lists for itself; hasFeature matches names exactly, case included.
const std::vector<std::string> kOwnFeatures = {"etag", "digest", kBatchFeature};

bool hasFeature(const std::vector<std::string> &features, const char *feature)
{
    return std::find(features.begin(), features.end(), feature) != features.end();
}

namespace {

// Strips whitespace from both ends of text[begin, end); a range that is all blanks gives an empty
// string.
std::string trimmed(const std::string &text, size_t begin, size_t end)
{
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

// The members of a comma-separated header list, trimmed; entity tags hold no comma.
std::vector<std::string> listMembers(const std::string &text)
{
    std::vector<std::string> members;
    size_t start = 0;
    for (;;) {
        // Empty members are dropped, so "a, ,b" gives {a, b}, and an empty text gives no members.
        const size_t comma = text.find(',', start);
        const size_t end = comma == std::string::npos ? text.size() : comma;
        std::string member = trimmed(text, start, end);
        if (!member.empty())
            members.push_back(std::move(member));
        if (comma == std::string::npos)
            return members;
        start = comma + 1;
    }
}

} // namespace

bool ifMatchAccepts(const std::string &ifMatch, const std::string &tag)
{
    for (const std::string &member : listMembers(ifMatch)) {
        // "*" accepts any tag, even an empty one; otherwise a member must equal a non-empty tag
        // byte for byte. An empty If-Match accepts nothing.
        if (member == "*" || (!tag.empty() && member == tag))
            return true;
    }
    return false;
}

namespace {

// The weight a Want-Content-Digest value gives algorithm: -1 when not named,
// 0 for "not this one", else 1 to 10 (an integer, as the field has them).
int weightOf(const std::string &wantDigest, const char *algorithm)
{
    // Only the first member naming algorithm counts, and names are compared case-insensitively. A
    // member with no "=" weighs 1, and "sha-256=99" is capped at 10. A weight that is not one or
    // two digits, such as "sha-256=abc", counts as 0.
    for (const std::string &member : listMembers(wantDigest)) {
        const size_t eq = member.find('=');
        if (strcasecmp(trimmed(member, 0, eq == std::string::npos ? member.size() : eq).c_str(), algorithm) != 0)
            continue;
        if (eq == std::string::npos)
            return 1;
        const std::string weight = trimmed(member, eq + 1, member.size());
        if (weight.empty() || weight.size() > 2 || weight.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        return std::min(std::stoi(weight), 10);
    }
    return -1;
}

} // namespace

DigestKind wantedDigest(const std::string &wantDigest)
{
    const int sha = weightOf(wantDigest, "sha-256");
    const int crc = weightOf(wantDigest, "crc32c");
    // Example: "sha-256=5, crc32c=10" weighs 5 against 10 and picks CRC32C. A tie, or sha-256
    // named with no weight while crc32c is absent (1 against -1), picks SHA-256.
    if (sha <= 0 && crc <= 0)
        return DigestKind::None;
    return sha >= crc ? DigestKind::Sha256 : DigestKind::Crc32c;
}

std::string sha256Field(const unsigned char *digest)
{
    unsigned char text[64];
    // EVP_EncodeBlock turns 32 bytes into 44 characters ending in one "=" and adds a terminating
    // NUL, so 64 bytes is ample.
    const int n = EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
    return "sha-256=:" + std::string(reinterpret_cast<const char *>(text), static_cast<size_t>(n)) + ":";
}

std::optional<std::string> sha256FromField(const std::string &contentDigest)
{
    // The first sha-256 member decides: if it is malformed, the result is empty and later members
    // are not tried.
    for (const std::string &member : listMembers(contentDigest)) {
        const size_t eq = member.find('=');
        if (eq == std::string::npos || strcasecmp(trimmed(member, 0, eq).c_str(), "sha-256") != 0)
            continue;
        const std::string value = trimmed(member, eq + 1, member.size());
        // A byte sequence: ":" base64 ":"; 32 bytes are 44 characters.
        if (value.size() != 46 || value.front() != ':' || value.back() != ':')
            return std::nullopt;
        unsigned char bytes[48];
        // EVP_DecodeBlock counts padding as zero bytes, so the 33rd byte is dropped and only the
        // first 32 are kept.
        const int n = EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char *>(value.data() + 1), 44);
        // 44 characters decode to 33 bytes, the last from the "=" padding.
        if (n != 33 || value[44] != '=')
            return std::nullopt;
        return std::string(reinterpret_cast<const char *>(bytes), SHA256_DIGEST_LENGTH);
    }
    return std::nullopt;
}

std::string digestField(const DigestValue &value)
{
    if (value.kind == DigestKind::Sha256 && value.bytes.size() == SHA256_DIGEST_LENGTH)
        return sha256Field(reinterpret_cast<const unsigned char *>(value.bytes.data()));
    // Any other kind, or bytes of the wrong length, give an empty string.
    if (value.kind != DigestKind::Crc32c || value.bytes.size() != 4)
        return std::string();
    unsigned char text[16];
    // 4 bytes encode to 8 characters, the last two "="; with the NUL, 9 bytes fit in text.
    const int n = EVP_EncodeBlock(text, reinterpret_cast<const unsigned char *>(value.bytes.data()), 4);
    return "crc32c=:" + std::string(reinterpret_cast<const char *>(text), static_cast<size_t>(n)) + ":";
}

std::optional<DigestValue> digestFromField(const std::string &contentDigest)
{
    // A well-formed sha-256 member wins over any crc32c member, wherever it stands in the list.
    if (std::optional<std::string> sha = sha256FromField(contentDigest))
        return DigestValue{DigestKind::Sha256, std::move(*sha)};
    std::optional<DigestValue> crc;
    for (const std::string &member : listMembers(contentDigest)) {
        const size_t eq = member.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string name = trimmed(member, 0, eq);
        // A malformed sha-256 member is not passed over for a weaker one.
        if (strcasecmp(name.c_str(), "sha-256") == 0)
            return std::nullopt;
        // Only the first crc32c member is read; later ones are skipped.
        if (crc || strcasecmp(name.c_str(), "crc32c") != 0)
            continue;
        const std::string value = trimmed(member, eq + 1, member.size());
        // 4 bytes are 8 characters of base64, the last two "=".
        if (value.size() != 10 || value.front() != ':' || value.back() != ':' || value.compare(7, 2, "==") != 0)
            return std::nullopt;
        unsigned char bytes[8];
        // Decoding 8 characters yields 6 bytes, padding included; the first 4 are the CRC.
        if (EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char *>(value.data() + 1), 8) != 6)
            return std::nullopt;
        crc = DigestValue{DigestKind::Crc32c, std::string(reinterpret_cast<const char *>(bytes), 4)};
    }
    return crc;
}

namespace {

// Built once, on the first call to crcBytes, through the static in crcBytes.
uint32_t crcTable[256];

bool makeCrcTable()
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
        crcTable[i] = c;
    }
    return true;
}

uint32_t crcBytes(uint32_t state, const unsigned char *p, size_t n)
{
    static const bool made = makeCrcTable();
    (void)made;
    while (n--)
        state = crcTable[(state ^ *p++) & 0xff] ^ (state >> 8);
    return state;
}

#if defined(__x86_64__)
// The instruction takes three cycles and starts one a cycle: three runs
// over three lanes of a block, joined by shifting the first two past the
// lanes after them, go three times as fast as one run over the block.
constexpr size_t kLongLane = 8192;
constexpr size_t kShortLane = 256;

// Multiplies the 32x32 matrix over GF(2) by a vector.
uint32_t gf2Times(const uint32_t *matrix, uint32_t vector)
{
    uint32_t sum = 0;
    // Column n of the matrix is XORed in for each set bit n of vector.
    for (; vector; vector >>= 1, ++matrix) {
        if (vector & 1)
            sum ^= *matrix;
    }
    return sum;
}

void gf2Square(uint32_t *square, const uint32_t *matrix)
{
    for (int n = 0; n < 32; ++n)
        square[n] = gf2Times(matrix, matrix[n]);
}

// Tables that move a state past `length` zero bytes (a power of two), one
// table per byte of the state.
struct ZerosShift {
    uint32_t table[4][256];

    explicit ZerosShift(size_t length)
    {
        uint32_t one[32], other[32];
        // The matrix that advances a state past one zero bit. Its square advances two bits, and
        // squaring again doubles the distance each time.
        one[0] = 0x82f63b78u; // past one zero bit
        for (int n = 1; n < 32; ++n)
            one[n] = 1u << (n - 1);
        gf2Square(other, one); // two bits
        gf2Square(one, other); // four bits
        gf2Square(other, one); // one byte
        uint32_t *op = other, *spare = one;
        // Doubles the distance until it reaches length: for 8192 bytes the loop squares 13 times,
        // starting from one byte.
        for (size_t bytes = 1; bytes < length; bytes <<= 1) {
            gf2Square(spare, op);
            std::swap(op, spare);
        }
        // The shift is linear, so it can be split by byte: each table holds the shifted value of
        // one byte of the state in its position, and operator() XORs four lookups.
        for (uint32_t n = 0; n < 256; ++n) {
            for (int b = 0; b < 4; ++b)
                table[b][n] = gf2Times(op, n << (8 * b));
        }
    }

    uint32_t operator()(uint32_t state) const
    {
        return table[0][state & 0xff] ^ table[1][(state >> 8) & 0xff] ^ table[2][(state >> 16) & 0xff] ^
               table[3][state >> 24];
    }
};

__attribute__((target("sse4.2"))) uint64_t crcLanes(uint64_t c, const unsigned char *&p, size_t &n, size_t lane,
                                                    const ZerosShift &shift)
{
    // Each block of 3*lane bytes is split into three lanes whose CRCs run side by side, c1 and c2
    // starting from zero. p and n are references, so the next stage resumes where this one stops.
    for (; n >= 3 * lane; n -= 3 * lane, p += 3 * lane) {
        uint64_t c1 = 0, c2 = 0;
        for (size_t i = 0; i < lane; i += 8) {
            uint64_t w0, w1, w2;
            std::memcpy(&w0, p + i, 8);
            std::memcpy(&w1, p + lane + i, 8);
            std::memcpy(&w2, p + 2 * lane + i, 8);
            c = __builtin_ia32_crc32di(c, w0);
            c1 = __builtin_ia32_crc32di(c1, w1);
            c2 = __builtin_ia32_crc32di(c2, w2);
        }
        // A CRC is linear: the state of A followed by B is the state of A moved past |B| zero
        // bytes, XOR the CRC of B from zero. The first two lanes are joined this way, then that
        // result and the third lane.
        c = shift(static_cast<uint32_t>(c)) ^ c1;
        c = shift(static_cast<uint32_t>(c)) ^ c2;
    }
    return c;
}

__attribute__((target("sse4.2"))) uint32_t crcSse42(uint32_t state, const unsigned char *p, size_t n)
{
    static const ZerosShift longShift(kLongLane);
    static const ZerosShift shortShift(kShortLane);
    uint64_t c = state;
    // Example with 30,000 bytes: one long block takes 24,576, seven short blocks take 5,376, and
    // the remaining 48 bytes go through as six 8-byte words.
    c = crcLanes(c, p, n, kLongLane, longShift);
    c = crcLanes(c, p, n, kShortLane, shortShift);
    for (; n >= 8; n -= 8, p += 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        c = __builtin_ia32_crc32di(c, word);
    }
    auto c32 = static_cast<uint32_t>(c);
    for (; n > 0; --n)
        c32 = __builtin_ia32_crc32qi(c32, *p++);
    return c32;
}
#endif

} // namespace

void Crc32c::add(const char *data, size_t size)
{
    const auto *p = reinterpret_cast<const unsigned char *>(data);
#if defined(__x86_64__)
    // Checked once; either path leaves the same state for the same bytes, so results do not depend
    // on the processor.
    static const bool hardware = __builtin_cpu_supports("sse4.2");
    if (hardware) {
        m_state = crcSse42(m_state, p, size);
        return;
    }
#endif
    m_state = crcBytes(m_state, p, size);
}

std::string Crc32c::finish() const
{
    // The state is inverted and written most significant byte first into 4 bytes.
    const uint32_t value = ~m_state;
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    return std::string(bytes, 4);
}

void PieceDigest::reset(DigestKind kind)
{
    m_kind = kind;
    if (kind == DigestKind::Sha256)
        m_sha.reset();
    // The CRC state is reset whatever the kind, but the SHA context only when SHA-256 is asked
    // for.
    m_crc.reset();
}

void PieceDigest::add(const char *data, size_t size)
{
    if (m_kind == DigestKind::Sha256)
        m_sha.add(data, size);
    else if (m_kind == DigestKind::Crc32c)
        m_crc.add(data, size);
}

DigestValue PieceDigest::finish()
{
    if (m_kind == DigestKind::Sha256)
        return DigestValue{m_kind, m_sha.finish()};
    if (m_kind == DigestKind::Crc32c)
        return DigestValue{m_kind, m_crc.finish()};
    // With no kind, bytes were not digested and the result is an empty DigestValue.
    return DigestValue{};
}

std::string PieceDigest::field(DigestKind kind, const char *data, size_t size)
{
    PieceDigest digest(kind);
    digest.add(data, size);
    // A one-shot digest of a buffer, as a Content-Digest value; an empty string when kind is none.
    return digestField(digest.finish());
}

std::string headerValue(const std::map<std::string, std::string> &headers, const char *name)
{
    // The map's own order is by exact name, so this is a linear case-insensitive scan that takes
    // the first match. A missing header and an empty value both give an empty string.
    for (const auto &header : headers) {
        if (strcasecmp(header.first.c_str(), name) == 0)
            return header.second;
    }
    return std::string();
}

struct Sha256::Context {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : m_ctx(std::make_unique<Context>())
{
    // The constructor starts a SHA-256 digest, so add can be called right away.
    reset();
}

Sha256::~Sha256() = default;

void Sha256::reset()
{
    EVP_DigestInit_ex(m_ctx->ctx, EVP_sha256(), nullptr);
}

void Sha256::add(const char *data, size_t size)
{
    EVP_DigestUpdate(m_ctx->ctx, data, size);
}

std::string Sha256::finish()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Once finalized, an EVP context takes no more data until it is initialized again, so reset
    // must come before the next piece.
    EVP_DigestFinal_ex(m_ctx->ctx, digest, &n);
    return std::string(reinterpret_cast<const char *>(digest), n);
}

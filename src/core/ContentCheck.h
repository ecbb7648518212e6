// The HTTP validators that keep a file's pieces honest between two devices:
// entity tags compared for If-Match, and SHA-256 piece digests in the form
// of Content-Digest and Want-Content-Digest (RFC 9530). Shared by the side
// that serves pieces and the side that fetches them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What this device's piece route can do beyond the original protocol, as
// named in its identity answer ("features").
extern const std::vector<std::string> kOwnFeatures;
// The feature of a device that serves many small files in one exchange ("/file/batch").
constexpr const char *kBatchFeature = "batch";
// Whether a device's features name feature.
bool hasFeature(const std::vector<std::string> &features, const char *feature);

// Whether an If-Match value lets a request on the version tagged tag go on:
// "*" or a list holding tag itself (strong comparison: a weak tag never matches).
bool ifMatchAccepts(const std::string &ifMatch, const std::string &tag);

// The digests of pieces this device makes: SHA-256, and CRC32C, which costs
// a fifth as much. Pieces travel inside TLS, whose authentication already
// covers every byte against tampering; their digest is there to catch a
// piece that went wrong between the two files (read, framed, written at
// another offset), which a CRC catches as well.
enum class DigestKind { None, Sha256, Crc32c };

// The digest a Want-Content-Digest value asks for among those made here:
// the one of highest weight above 0 ("sha-256" on a tie); None when neither.
DigestKind wantedDigest(const std::string &wantDigest);

// "sha-256=:<base64>:" for a 32-byte SHA-256 value.
std::string sha256Field(const unsigned char *digest);
// The 32 bytes of the sha-256 member of a Content-Digest value; none when
// it has none, or one that is not 32 bytes of base64.
std::optional<std::string> sha256FromField(const std::string &contentDigest);

// A digest and its bytes (32 for SHA-256, 4 in network order for CRC32C).
struct DigestValue {
    DigestKind kind = DigestKind::None;
    std::string bytes;
    bool operator==(const DigestValue &o) const { return kind == o.kind && bytes == o.bytes; }
};
// The Content-Digest field for a value ("sha-256=:…:" or "crc32c=:…:").
std::string digestField(const DigestValue &value);
// The member of a Content-Digest value this device can check, sha-256 first;
// none when there is none, or when the one found is malformed.
std::optional<DigestValue> digestFromField(const std::string &contentDigest);

// A header of an answer by its name in any case; empty when absent.
std::string headerValue(const std::map<std::string, std::string> &headers, const char *name);

// CRC32C (Castagnoli) fed piece by piece, with the processor's instruction for it where there is one.
class Crc32c {
public:
    void reset() { m_state = 0xffffffffu; }
    void add(const char *data, size_t size);
    // The value, as 4 bytes in network order.
    std::string finish() const;

private:
    uint32_t m_state = 0xffffffffu;
};

// SHA-256 fed piece by piece.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void reset();
    void add(const char *data, size_t size);
    // The 32 bytes of the value (ends this round; reset() starts another).
    std::string finish();

private:
    struct Context;
    std::unique_ptr<Context> m_ctx;
};

// A digest of either kind, fed piece by piece.
class PieceDigest {
public:
    explicit PieceDigest(DigestKind kind = DigestKind::None) { reset(kind); }
    void reset(DigestKind kind);
    DigestKind kind() const { return m_kind; }
    void add(const char *data, size_t size);
    DigestValue finish();
    // The field of size bytes at data at once.
    static std::string field(DigestKind kind, const char *data, size_t size);

private:
    DigestKind m_kind = DigestKind::None;
    Sha256 m_sha;
    Crc32c m_crc;
};

// The HTTP validators that keep a file's pieces honest between two devices:
// entity tags compared for If-Match, and SHA-256 piece digests in the form
// of Content-Digest and Want-Content-Digest (RFC 9530). Shared by the side
// that serves pieces and the side that fetches them.
#pragma once

#include <cstddef>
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

// Whether a Want-Content-Digest value asks for "sha-256" with a weight above 0.
bool wantsSha256(const std::string &wantDigest);

// "sha-256=:<base64>:" for a 32-byte SHA-256 value.
std::string sha256Field(const unsigned char *digest);
// The 32 bytes of the sha-256 member of a Content-Digest value; none when
// it has none, or one that is not 32 bytes of base64.
std::optional<std::string> sha256FromField(const std::string &contentDigest);

// A header of an answer by its name in any case; empty when absent.
std::string headerValue(const std::map<std::string, std::string> &headers, const char *name);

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
    // The value of size bytes at data at once, as a Content-Digest field.
    static std::string field(const char *data, size_t size);

private:
    struct Context;
    std::unique_ptr<Context> m_ctx;
};

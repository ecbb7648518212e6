#include "ContentCheck.h"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <strings.h>

#include <cctype>

const std::vector<std::string> kOwnFeatures = {"etag", "digest", kBatchFeature};

bool hasFeature(const std::vector<std::string> &features, const char *feature)
{
    return std::find(features.begin(), features.end(), feature) != features.end();
}

namespace {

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
        if (member == "*" || (!tag.empty() && member == tag))
            return true;
    }
    return false;
}

bool wantsSha256(const std::string &wantDigest)
{
    for (const std::string &member : listMembers(wantDigest)) {
        const size_t eq = member.find('=');
        if (strcasecmp(trimmed(member, 0, eq == std::string::npos ? member.size() : eq).c_str(), "sha-256") != 0)
            continue;
        if (eq == std::string::npos)
            return true;
        // A weight of 0 means "not this one".
        const std::string weight = trimmed(member, eq + 1, member.size());
        return !weight.empty() && weight.find_first_not_of('0') != std::string::npos;
    }
    return false;
}

std::string sha256Field(const unsigned char *digest)
{
    unsigned char text[64];
    const int n = EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
    return "sha-256=:" + std::string(reinterpret_cast<const char *>(text), static_cast<size_t>(n)) + ":";
}

std::optional<std::string> sha256FromField(const std::string &contentDigest)
{
    for (const std::string &member : listMembers(contentDigest)) {
        const size_t eq = member.find('=');
        if (eq == std::string::npos || strcasecmp(trimmed(member, 0, eq).c_str(), "sha-256") != 0)
            continue;
        const std::string value = trimmed(member, eq + 1, member.size());
        // A byte sequence: ":" base64 ":"; 32 bytes are 44 characters.
        if (value.size() != 46 || value.front() != ':' || value.back() != ':')
            return std::nullopt;
        unsigned char bytes[48];
        const int n = EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char *>(value.data() + 1), 44);
        // 44 characters decode to 33 bytes, the last from the "=" padding.
        if (n != 33 || value[44] != '=')
            return std::nullopt;
        return std::string(reinterpret_cast<const char *>(bytes), SHA256_DIGEST_LENGTH);
    }
    return std::nullopt;
}

std::string headerValue(const std::map<std::string, std::string> &headers, const char *name)
{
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
    EVP_DigestFinal_ex(m_ctx->ctx, digest, &n);
    return std::string(reinterpret_cast<const char *>(digest), n);
}

std::string Sha256::field(const char *data, size_t size)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(data), size, digest);
    return sha256Field(digest);
}

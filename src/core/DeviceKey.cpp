/*
 * Makes, stores and reads back this device's TLS key pair and self-signed certificate, and formats
 * public-key fingerprints for display and for libcurl pinning. OpenSSL objects are held in Owned
 * pointers whose Free deleter picks the matching free call, so every early return releases them.
 * makeDeviceKey and parse both produce PEM text re-encoded through pemOf plus the hex SHA-256 of
 * the public key's DER form. Each returns an empty DeviceKey unless all three parts are set.
 * loadDeviceKey reads the file, or makes a key and publishes it with a hard link so concurrent
 * first starts settle on one key.
 */
#include "DeviceKey.h"

#include "AtomicFile.h"
#include "Uuid.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr long kValidDays = 3652; // ten years

struct Free {
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(BIGNUM *p) const { BN_free(p); }
};
template <class T> using Owned = std::unique_ptr<T, Free>;

// Only the earliest queued OpenSSL error goes into the message, and the whole queue is cleared so
// that a later failure never reports an older cause.
bool fail(std::string *error, const std::string &text)
{
    if (error) {
        const unsigned long code = ERR_get_error();
        char detail[256] = {};
        if (code != 0)
            ERR_error_string_n(code, detail, sizeof detail);
        *error = code != 0 ? text + " (" + detail + ")" : text;
    }
    ERR_clear_error();
    return false;
}

// Two lower-case digits per byte, high nibble first: the byte 0xA7 becomes "a7", and 32 digest
// bytes become 64 characters.
std::string hex(const unsigned char *bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// i2d_PUBKEY allocates the DER SubjectPublicKeyInfo when given a null output pointer. A null key
// or a failed encoding gives an empty fingerprint, which makes DeviceKey::valid false.
std::string fingerprintOf(EVP_PKEY *key)
{
    unsigned char *der = nullptr;
    const int size = key ? i2d_PUBKEY(key, &der) : -1;
    if (size <= 0)
        return std::string();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(size), digest);
    OPENSSL_free(der);
    return hex(digest, sizeof digest);
}

std::string pemOf(const std::function<int(BIO *)> &write)
{
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1)
        return std::string();
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// The key and the certificate of a file's text, when the certificate is the key's.
DeviceKey parse(const std::string &text)
{
    // Each object is read from its own buffer over the same text, so the certificate read does not
    // start where the key read stopped.
    Owned<BIO> keyBio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    Owned<BIO> certBio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!keyBio || !certBio)
        return DeviceKey();
    Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    Owned<X509> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    if (!key || !cert || X509_check_private_key(cert.get(), key.get()) != 1)
        return DeviceKey();
    // Both parts are written out again rather than kept as read, and the key is written
    // unencrypted (null cipher).
    DeviceKey parsed;
    parsed.keyPem =
        pemOf([&](BIO *b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    parsed.certificatePem = pemOf([&](BIO *b) { return PEM_write_bio_X509(b, cert.get()); });
    parsed.fingerprint = fingerprintOf(X509_get0_pubkey(cert.get()));
    return parsed.valid() ? parsed : DeviceKey();
}

} // namespace

DeviceKey makeDeviceKey(const std::string &uid, std::string *error)
{
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    Owned<X509> cert(X509_new());
    Owned<BIGNUM> serial(BN_new());
    const std::string subject = uid.empty() ? std::string("lanferry") : uid;
    X509_NAME *name = cert ? X509_get_subject_name(cert.get()) : nullptr;
    // The chain stops at the first failing step. Version value 2 means X.509 v3. The serial is 63
    // random bits with the top one free to be zero, so it stays positive within 8 bytes. The
    // subject doubles as issuer, and the key signs its own certificate with SHA-256.
    const bool ok =
        key && cert && serial && name && X509_set_version(cert.get(), 2) == 1 &&
        BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
        X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, nullptr) != nullptr &&
        X509_set_pubkey(cert.get(), key.get()) == 1 &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(subject.c_str()),
                                   -1, -1, 0) == 1 &&
        X509_set_issuer_name(cert.get(), name) == 1 && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) {
        fail(error, "A TLS key cannot be made.");
        return DeviceKey();
    }
    DeviceKey made;
    made.keyPem =
        pemOf([&](BIO *b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    made.certificatePem = pemOf([&](BIO *b) { return PEM_write_bio_X509(b, cert.get()); });
    made.fingerprint = fingerprintOf(key.get());
    if (!made.valid()) {
        fail(error, "A TLS key cannot be made.");
        return DeviceKey();
    }
    return made;
}

std::string deviceKeyPath(const std::string &dataFolder)
{
    return dataFolder + "/device_key.pem";
}

DeviceKey loadDeviceKey(const std::string &dataFolder, const std::string &uid, std::string *error)
{
    const std::string path = deviceKeyPath(dataFolder);
    // A second round only when another start made the key meanwhile: its key is the device's.
    for (int round = 0; round < 2; ++round) {
        std::string text, readError;
        if (readWholeFile(path, &text, &readError)) {
            DeviceKey kept = parse(text);
            if (!kept.valid()) {
                fail(error, "The TLS key in " + path + " cannot be used.");
                return DeviceKey();
            }
            // Whatever made the file wider than its owner's, the key stays private.
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
                ::chmod(path.c_str(), 0600);
            return kept;
        }
        // Any failure other than a missing file returns without writing, so a key that merely
        // cannot be read now is never replaced by a new one.
        if (errno != ENOENT) {
            if (error)
                *error = "The TLS key in " + path + " cannot be read: " + readError;
            return DeviceKey();
        }
        std::string makeError;
        DeviceKey made = makeDeviceKey(uid, &makeError);
        if (!made.valid()) {
            if (error)
                *error = makeError;
            return DeviceKey();
        }
        // Written whole beside the key's place, then linked there only if no key is there yet, so
        // that two first starts at once (the window and a command) end with one key, not two.
        const std::string fresh = path + "." + newUuid() + ".new";
        std::string writeError;
        if (!writeFileAtomic(fresh, made.keyPem + made.certificatePem, &writeError, true)) {
            if (error)
                *error = "The TLS key cannot be written to " + path + ": " + writeError;
            return DeviceKey();
        }
        // A link fails with EEXIST when a key is already at path, where a rename would replace it.
        // errno is saved before the temporary name is removed. On EEXIST, the next round reads the
        // key the other start linked.
        const bool linked = ::link(fresh.c_str(), path.c_str()) == 0;
        const int linkError = errno;
        ::unlink(fresh.c_str());
        if (linked)
            return made;
        if (linkError != EEXIST) {
            if (error)
                *error = "The TLS key cannot be written to " + path + ": " + std::strerror(linkError);
            return DeviceKey();
        }
    }
    // Reached only when both rounds found no file to read, yet linking failed with EEXIST, as when
    // a key vanished again in between.
    if (error)
        *error = "The TLS key in " + path + " cannot be read.";
    return DeviceKey();
}

std::string certificateFingerprint(X509 *certificate)
{
    return certificate ? fingerprintOf(X509_get0_pubkey(certificate)) : std::string();
}

std::string pinnedKeyOption(const std::string &fingerprint)
{
    // Each of the 32 pairs must be two hex digits, so "zz" anywhere gives an empty result. The
    // pair "a7" becomes the byte 167.
    if (fingerprint.size() != 64)
        return std::string();
    unsigned char bytes[32];
    for (size_t i = 0; i < 32; ++i) {
        const std::string pair = fingerprint.substr(2 * i, 2);
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
            return std::string();
        bytes[i] = static_cast<unsigned char>(std::stoi(pair, nullptr, 16));
    }
    // 32 bytes encode to 44 base64 characters ending in one "=". EVP_EncodeBlock also writes a
    // terminating NUL, which the 48-byte buffer holds, and size counts only the 44.
    unsigned char base64[48] = {};
    const int size = EVP_EncodeBlock(base64, bytes, sizeof bytes);
    return "sha256//" + std::string(reinterpret_cast<const char *>(base64), static_cast<size_t>(size));
}

std::string groupedFingerprint(const std::string &fingerprint)
{
    // A space precedes every fourth digit after the first: "abcd1234" becomes "ABCD 1234", and 64
    // digits give 16 groups in 79 characters. Neither the length nor the digits are checked.
    std::string grouped;
    for (size_t i = 0; i < fingerprint.size(); ++i) {
        if (i > 0 && i % 4 == 0)
            grouped += ' ';
        grouped += static_cast<char>(std::toupper(static_cast<unsigned char>(fingerprint[i])));
    }
    return grouped;
}

// This device's own TLS key pair and self-signed certificate: what it presents
// on its HTTPS port, so that every device has a key of its own. Kept in the
// data folder as "device_key.pem" (mode 0600), made at first use.
#pragma once

#include <openssl/types.h>

#include <string>

struct DeviceKey {
    std::string keyPem;
    std::string certificatePem;
    // SHA-256 of the certificate's public key (its DER SubjectPublicKeyInfo),
    // 64 lower-case hex digits.
    std::string fingerprint;

    bool valid() const { return !keyPem.empty() && !certificatePem.empty() && !fingerprint.empty(); }
};

// A new ECDSA P-256 key and a certificate valid for ten years whose subject
// names uid. Empty, with error set, when OpenSSL fails.
DeviceKey makeDeviceKey(const std::string &uid, std::string *error = nullptr);

// The key kept in dataFolder, made and written (atomically, durably, mode
// 0600) when there is none yet. Empty, with an error that names the file,
// when an existing file cannot be read or holds no usable key and
// certificate, or when a new one cannot be written; such a file is left as
// it is.
DeviceKey loadDeviceKey(const std::string &dataFolder, const std::string &uid, std::string *error = nullptr);

// The file loadDeviceKey keeps the key in.
std::string deviceKeyPath(const std::string &dataFolder);

// The fingerprint of a certificate's public key; empty for none.
std::string certificateFingerprint(X509 *certificate);

// The "sha256//BASE64" form of a fingerprint that pins a public key in
// libcurl; empty when fingerprint is not 64 hex digits.
std::string pinnedKeyOption(const std::string &fingerprint);

// A fingerprint in groups of four hex digits, upper case ("AB12 CD34 ...").
std::string groupedFingerprint(const std::string &fingerprint);

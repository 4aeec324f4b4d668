// SHA-256 and HMAC-SHA256 digests for the request signer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

class Hasher {
public:
    static constexpr size_t kDigestLen = 32;

    // Writes the 32-byte SHA-256 digest of str into hash (room for 32 bytes); returns 32,
    // or 0 when the digest could not be computed.
    int hashSHA256(const std::string& str, unsigned char* hash) const;

    // HMAC-SHA256 of data under the keyLength bytes of key: a new buffer whose first 32
    // bytes are the MAC, or null when it could not be computed.
    std::unique_ptr<unsigned char[]> hmac(const void* key, int keyLength, const std::string& data) const;

    // Lower-case hex, two characters per byte; "" for length 0.
    std::string hexEncode(const unsigned char* md, size_t length) const;
};

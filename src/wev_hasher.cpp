/*
 * Thin wrappers over OpenSSL one-shot calls. Signer hashes the payload and the canonical request
 * with hashSHA256 and hexEncode, and signs with hmac under the app secret.
 */
#include "wev_hasher.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

int Hasher::hashSHA256(const std::string& str, unsigned char* hash) const
{
    unsigned int len = 0;
    // The library sets len to 32 for SHA-256; a failed digest returns 0 and leaves hash
    // unspecified.
    if (EVP_Digest(str.data(), str.size(), hash, &len, EVP_sha256(), nullptr) != 1) return 0;
    return static_cast<int>(len);
}

std::unique_ptr<unsigned char[]> Hasher::hmac(const void* key, int keyLength, const std::string& data) const
{
    // EVP_MAX_MD_SIZE is the most any OpenSSL digest writes; only the first 32 bytes are used.
    std::unique_ptr<unsigned char[]> md(new unsigned char[EVP_MAX_MD_SIZE]);
    unsigned int len = 0;
    // OpenSSL rejects a null key pointer even for an empty key.
    static const unsigned char empty_key = 0;
    const void* k = (key != nullptr && keyLength > 0) ? key : &empty_key;
    // A negative keyLength counts as an empty key. Any output length other than 32 is treated as a
    // failure.
    if (HMAC(EVP_sha256(), k, keyLength > 0 ? keyLength : 0,
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), md.get(), &len) == nullptr ||
        len != kDigestLen) {
        return nullptr;
    }
    return md;
}

std::string Hasher::hexEncode(const unsigned char* md, size_t length) const
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        // The high nibble comes first: 0xA5 gives "a5".
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0x0F];
    }
    return out;
}

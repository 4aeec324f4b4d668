/*
 * Checks an "SDK-HMAC-SHA256" signed request on the receiving side. verify_sdk_signature splits
 * the Authorization header into fields and finds the secret for the Access field. It then rebuilds
 * a canonical request from the method, path, normalised query, signed headers and body hash, and
 * compares an HMAC-SHA256 of the resulting string-to-sign with the given Signature. The
 * anonymous-namespace helpers provide hex digests, percent-encoding and decoding, and query
 * sorting. read_credentials_file stands apart and splits a file at its first "####" into access
 * key and secret key.
 */
#include "sdk_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace local_recognizer {

namespace {

// Lowercase hex, two characters per byte with the high nibble first; byte 0xA5 gives "a5".
std::string hex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 0x0f]);
    }
    return s;
}

std::string sha256_hex(const std::string& data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return hex(md, len);
}

// Keyed HMAC-SHA256 of data, returned as 64 lowercase hex characters.
std::string hmac_hex(const std::string& key, const std::string& data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), md, &len);
    return hex(md, len);
}

std::string lower(std::string s)
{
    for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Only ASCII spaces are trimmed, not tabs; an all-space string gives "".
std::string trim_spaces(const std::string& s)
{
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

// Percent-encodes every byte except letters, digits and -._~ (and '/' when path is true), using
// uppercase hex, so a space becomes "%20".
std::string uri_encode(const std::string& s, bool path)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (path && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0f]);
        }
    }
    return out;
}

int hexval(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// '+' becomes a space, and a '%' not followed by two hex digits is copied unchanged.
std::string uri_decode(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Each name and value is decoded and then re-encoded, so differently escaped forms match; the
// pairs are sorted by name, then value. "b=2&a=%41" becomes "a=A&b=2", and an item without '='
// gets an empty value, so "a" becomes "a=".
std::string canonical_query(const std::string& query)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t pos = 0;
    while (!query.empty() && pos <= query.size()) {
        size_t amp = query.find('&', pos);
        std::string piece = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t eq = piece.find('=');
        std::string name = eq == std::string::npos ? piece : piece.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : piece.substr(eq + 1);
        pairs.emplace_back(uri_encode(uri_decode(name), false), uri_encode(uri_decode(value), false));
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& p : pairs) {
        if (!out.empty()) out += "&";
        out += p.first + "=" + p.second;
    }
    return out;
}

}  // namespace

bool verify_sdk_signature(const SignedRequest& req, const std::map<std::string, std::string>& keys,
                          std::string& reason)
{
    // The scheme name and its trailing space must start the header exactly; a shorter header also
    // fails the compare.
    const std::string prefix = "SDK-HMAC-SHA256 ";
    std::string auth = req.header("Authorization");
    if (auth.compare(0, prefix.size(), prefix) != 0) {
        reason = auth.empty() ? "no Authorization header" : "not an SDK-HMAC-SHA256 Authorization";
        return false;
    }
    std::map<std::string, std::string> fields;
    std::stringstream ss(auth.substr(prefix.size()));
    std::string item;
    // Items are comma-separated name=value pairs, trimmed of spaces. Items without '=' are
    // dropped, and a repeated name keeps its last value.
    while (std::getline(ss, item, ',')) {
        item = trim_spaces(item);
        size_t eq = item.find('=');
        if (eq != std::string::npos) fields[item.substr(0, eq)] = item.substr(eq + 1);
    }
    auto key = keys.find(fields["Access"]);
    if (key == keys.end()) {
        reason = "unknown access key";
        return false;
    }
    const std::string& signed_headers = fields["SignedHeaders"];
    std::vector<std::string> names;
    std::stringstream hs(signed_headers);
    while (std::getline(hs, item, ';')) names.push_back(item);
    // SignedHeaders is ';'-separated and must list exactly "host" and "x-sdk-date" in lowercase;
    // otherwise the request is rejected before any hashing.
    if (std::find(names.begin(), names.end(), "host") == names.end() ||
        std::find(names.begin(), names.end(), "x-sdk-date") == names.end()) {
        reason = "host and x-sdk-date must be signed";
        return false;
    }
    std::string date = req.header("X-Sdk-Date");
    if (date.empty()) {
        reason = "no X-Sdk-Date header";
        return false;
    }

    // The path is percent-encoded with '/' kept, and always ends in '/', so "/v1/x" becomes
    // "/v1/x/".
    std::string path = req.path.empty() ? "/" : uri_encode(req.path, true);
    if (path.back() != '/') path += "/";
    std::string canonical = req.method + "\n" + path + "\n" + canonical_query(req.query) + "\n";
    // Each signed header is written as its lowercase name, ':' and its space-trimmed value, in the
    // order SignedHeaders lists them.
    for (const auto& n : names) canonical += lower(n) + ":" + trim_spaces(req.header(n)) + "\n";
    canonical += "\n" + signed_headers + "\n";
    std::string body_hash = req.header("X-Sdk-Content-Sha256");
    // Without X-Sdk-Content-Sha256, the SHA-256 of an empty body is used; otherwise the header's
    // value is taken as given.
    canonical += body_hash.empty() ? sha256_hex("") : body_hash;

    // The string to sign joins the scheme name, the X-Sdk-Date value and the hex SHA-256 of the
    // canonical request, separated by newlines.
    std::string to_sign = "SDK-HMAC-SHA256\n" + date + "\n" + sha256_hex(canonical);
    std::string expected = hmac_hex(key->second, to_sign);
    const std::string& given = fields["Signature"];
    // Sizes are compared first because CRYPTO_memcmp needs equal lengths; it takes the same time
    // wherever the bytes differ.
    if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
        reason = "signature mismatch";
        return false;
    }
    return true;
}

bool read_credentials_file(const std::string& path, std::string& ak, std::string& sk)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string content = ss.str();
    // Only the first "####" splits the file, and the secret keeps everything after it, including
    // any trailing newline.
    size_t sep = content.find("####");
    if (sep == std::string::npos) return false;
    ak = content.substr(0, sep);
    sk = content.substr(sep + 4);
    return true;
}

}  // namespace local_recognizer

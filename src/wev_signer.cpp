/*
 * Computes the SDK-HMAC-SHA256 signature of a RequestParams. createSignature completes Host and
 * X-Sdk-Date, then builds a canonical request from the method, path, sorted query, lower-cased
 * headers and payload hash. It hashes that into a three-line string to sign and takes HMAC-SHA256
 * of it under the app secret. Finally it adds the Authorization header. Canonical headers and the
 * signed-header list both walk the same set, so they list names in the same order.
 */
#include "wev_signer.h"

#include <algorithm>

#include "wev_constants.h"
#include "wev_utils.h"

namespace {
const char* const kContentSha256 = "X-Sdk-Content-Sha256";
}

Signer::Signer(const std::string& appKey, const std::string& appSecret) : mAppKey(appKey), mAppSecret(appSecret) {}

std::string Signer::createSignature(RequestParams* request) const
{
    // A null request returns an empty signature and changes nothing.
    if (request == nullptr) return "";
    // This must come first: the headers it adds are signed, and its time becomes the second line
    // of the string to sign.
    const std::string datetime = request->initHeaders();
    const std::set<Header>& headers = request->getHeaders();
    const std::string signedHeaders = getSignedHeaders(headers);
    const std::string canonicalRequest =
        getCanonicalRequest(signedHeaders, request->getMethod(), request->getUri(), request->getQueryParams(),
                            headers, request->getPayload());
    const std::string stringToSign = getStringToSign(defaults::sdk_signing_algorithm, datetime, canonicalRequest);
    const std::string signature = getSignature(mAppSecret, stringToSign);
    // Authorization is added after the header list was taken, so it is never among the signed
    // headers. If one is already present, the set keeps the old one.
    request->addHeader("Authorization", "SDK-HMAC-SHA256 Access=" + mAppKey + ", SignedHeaders=" + signedHeaders +
                                            ", Signature=" + signature);
    return signature;
}

std::string Signer::getCanonicalRequest(const std::string& signedHeaders, const std::string& method,
                                        const std::string& uri, const std::string& queryParams,
                                        const std::set<Header>& headers, const std::string& payload) const
{
    std::string hexencode;
    // A caller-supplied X-Sdk-Content-Sha256 value stands in for the payload hash as it is, and
    // the payload is then not hashed.
    const auto content = headers.find(Header(kContentSha256));
    if (content != headers.end()) {
        hexencode = content->getValue();
    } else {
        hexencode = getHexHash(payload);
    }
    // The header block ends in its own "\n", so a blank line follows it. Example:
    // "GET\n/v1/x/\na=1\nhost:h\nx-sdk-date:t\n\nhost;x-sdk-date\n" followed by the hash.
    return method + "\n" + getCanonicalURI(uri) + "\n" + getCanonicalQueryString(queryParams) + "\n" +
           getCanonicalHeaders(headers) + "\n" + signedHeaders + "\n" + hexencode;
}

std::string Signer::getCanonicalURI(const std::string& uri) const
{
    // An empty path becomes "/"; any other path gets a trailing slash, so "/v1/x" becomes
    // "/v1/x/".
    if (uri.empty()) return "/";
    std::string out = uriEncode(uri, true);
    if (uri.back() != '/') out += '/';
    return out;
}

std::string Signer::getCanonicalQueryString(const std::string& queryParams) const
{
    std::map<std::string, std::vector<std::string>> params;
    size_t pos = 0;
    // Using <= lets the text after the last "&" be processed; an empty query ends after one empty
    // piece.
    while (pos <= queryParams.size()) {
        size_t amp = queryParams.find('&', pos);
        if (amp == std::string::npos) amp = queryParams.size();
        const std::string piece = queryParams.substr(pos, amp - pos);
        // "a&&b" carries no empty parameter between the two "&".
        if (!piece.empty()) {
            const size_t eq = piece.find('=');
            const std::string name = piece.substr(0, eq);
            const std::string value = eq == std::string::npos ? "" : piece.substr(eq + 1);
            // Names and values are decoded, then encoded again. "a=1&b" gives a with "1" and b
            // with "". A repeated name collects every value.
            params[uriEncode(uriDecode(name), false)].push_back(uriEncode(uriDecode(value), false));
        }
        pos = amp + 1;
    }
    return getCanonicalQueryString(params);
}

std::string Signer::getCanonicalQueryString(const std::map<std::string, std::vector<std::string>>& params) const
{
    std::string out;
    // The map orders names, and each name's values are sorted: "b=2&a=3&a=1" becomes
    // "a=1&a=3&b=2".
    for (const auto& kv : params) {
        std::vector<std::string> values(kv.second);
        std::sort(values.begin(), values.end());
        for (const auto& v : values) {
            if (!out.empty()) out += '&';
            out += kv.first + "=" + v;
        }
    }
    return out;
}

std::string Signer::getCanonicalQueryString(const std::map<std::string, std::string>& params) const
{
    std::string out;
    // Pairs come out in the map's key order, one value per name.
    for (const auto& kv : params) {
        if (!out.empty()) out += '&';
        out += kv.first + "=" + kv.second;
    }
    return out;
}

std::string Signer::getCanonicalHeaders(const std::set<Header>& headers) const
{
    std::string out;
    for (const auto& h : headers) {
        // Each line is the lower-cased name, ":", the trimmed value and "\n".
        out += toLowerCaseStr(h.getKey()) + ":" + trim(h.getValue()) + "\n";
    }
    return out;
}

std::string Signer::getSignedHeaders(const std::set<Header>& headers) const
{
    std::string out;
    for (const auto& h : headers) {
        if (!out.empty()) out += ';';
        // Names are joined by ";" in set order, for example "host;x-sdk-date".
        out += toLowerCaseStr(h.getKey());
    }
    return out;
}

std::string Signer::getHexHash(const std::string& payload) const
{
    unsigned char md[Hasher::kDigestLen];
    const int len = hasher.hashSHA256(payload, md);
    // When hashing fails, the length 0 yields "".
    return hasher.hexEncode(md, len > 0 ? static_cast<size_t>(len) : 0);
}

std::string Signer::getStringToSign(const std::string& algorithm, const std::string& datetime,
                                    const std::string& canonicalRequest) const
{
    return algorithm + "\n" + datetime + "\n" + getHexHash(canonicalRequest);
}

std::string Signer::getSignature(const std::string& signingKey, const std::string& stringToSign) const
{
    // If the HMAC cannot be computed, the signature is "".
    const auto md = hasher.hmac(signingKey.data(), static_cast<int>(signingKey.size()), stringToSign);
    if (!md) return "";
    return hasher.hexEncode(md.get(), Hasher::kDigestLen);
}

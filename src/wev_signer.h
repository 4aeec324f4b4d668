// The "SDK-HMAC-SHA256" signer: canonical request, string to sign, HMAC-SHA256 signature
// under the secret key, and the "Authorization" header that carries them.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "wev_RequestParams.h"
#include "wev_hasher.h"

class Signer {
public:
    Signer() = default;
    Signer(const std::string& appKey, const std::string& appSecret);

    // Signs the request (adding "Host" and "X-Sdk-Date" when missing) and adds the
    // "Authorization" header; returns the hex signature. Authorization is added after
    // signing, so it is never one of the signed headers.
    std::string createSignature(RequestParams* request) const;

    std::string getCanonicalRequest(const std::string& signedHeaders, const std::string& method,
                                    const std::string& uri, const std::string& queryParams,
                                    const std::set<Header>& headers, const std::string& payload) const;
    // Always ends with "/"; "" gives "/".
    std::string getCanonicalURI(const std::string& uri) const;
    // Raw query text: decoded, re-encoded, sorted by name then value.
    std::string getCanonicalQueryString(const std::string& queryParams) const;
    // Already encoded pairs: sorted by name, each name's values sorted.
    std::string getCanonicalQueryString(const std::map<std::string, std::vector<std::string>>& params) const;
    // Plain pairs in name order, no encoding.
    std::string getCanonicalQueryString(const std::map<std::string, std::string>& params) const;
    // "name:value\n" per header: lower-cased name, trimmed value.
    std::string getCanonicalHeaders(const std::set<Header>& headers) const;
    std::string getSignedHeaders(const std::set<Header>& headers) const;
    std::string getHexHash(const std::string& payload) const;
    std::string getStringToSign(const std::string& algorithm, const std::string& datetime,
                                const std::string& canonicalRequest) const;
    std::string getSignature(const std::string& signingKey, const std::string& stringToSign) const;

private:
    std::string mAppKey;      // access key
    std::string mAppSecret;   // secret key: never logged
    Hasher hasher;
};

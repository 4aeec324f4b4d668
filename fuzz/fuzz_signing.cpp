// The signer's canonical forms: URI encoding and decoding, the canonical URI and query, the
// canonical headers, and a whole signature over a request made of the input. The input is
// split at NUL bytes into: query, path, header name, header value, payload.
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "wev_RequestParams.h"
#include "wev_signer.h"
#include "wev_utils.h"

namespace {

std::vector<std::string> split_nul(const uint8_t* data, size_t size, size_t parts)
{
    std::vector<std::string> out(parts);
    size_t k = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && k + 1 < parts)
            ++k;
        else
            out[k] += static_cast<char>(data[i]);
    }
    return out;
}

bool encoded(const std::string& s, bool path)
{
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (path && c == '/')) continue;
        if (c != '%' || i + 2 >= s.size() || !isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !isxdigit(static_cast<unsigned char>(s[i + 2])) || islower(static_cast<unsigned char>(s[i + 1])) ||
            islower(static_cast<unsigned char>(s[i + 2])))
            return false;
        i += 2;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zz_fuzz::quiet();
    const std::string all(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> part = split_nul(data, size, 5);
    const std::string& query = part[0];
    const std::string& path = part[1];

    // Encoding escapes exactly what is not unreserved, and decoding undoes it.
    for (bool p : {false, true}) {
        const std::string enc = uriEncode(all, p);
        ZZ_FUZZ_CHECK(encoded(enc, p));
        ZZ_FUZZ_CHECK(uriDecode(enc) == all);
    }
    ZZ_FUZZ_CHECK(uriDecode(all).size() <= all.size());

    Signer signer("ak", "sk");
    // The canonical query is made of encoded pairs, so it is its own canonical form.
    const std::string canon = signer.getCanonicalQueryString(query);
    ZZ_FUZZ_CHECK(signer.getCanonicalQueryString(canon) == canon);
    const std::string curi = signer.getCanonicalURI(path);
    ZZ_FUZZ_CHECK(!curi.empty() && curi.back() == '/' && encoded(curi, true));

    RequestParams req("GET", "example.test", path, query, part[4]);
    req.addHeader("X-Sdk-Date", "20240131T235959Z");
    req.addHeader(part[2], part[3]);
    const std::string sig = signer.createSignature(&req);
    ZZ_FUZZ_CHECK(sig.size() == 64 && sig.find_first_not_of("0123456789abcdef") == std::string::npos);
    bool authorized = false;
    for (const auto& h : req.getHeaders()) authorized |= toLowerCaseStr(h.getKey()) == "authorization";
    ZZ_FUZZ_CHECK(authorized);
    const std::string headers = signer.getCanonicalHeaders(req.getHeaders());
    ZZ_FUZZ_CHECK(headers.find("x-sdk-date:20240131T235959Z\n") != std::string::npos);
    return 0;
}

// Request signing: the expected digests and signatures are computed by the openssl
// command line from canonical texts written out here literally, not by the signer.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"
#include "wev_RequestParams.h"
#include "wev_constants.h"
#include "wev_hasher.h"
#include "wev_signer.h"
#include "wev_utils.h"

namespace {

// Produces lower-case hex of each byte, high nibble first; it is used to hand a binary key to
// openssl as hexkey, so NUL bytes survive the command line.
std::string to_hex(const std::string& bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 0x0F];
    }
    return out;
}

// Runs "openssl dgst -sha256 -r <extra> <file holding data>" and returns the hex digest.
std::string openssl_dgst(const std::string& data, const std::string& extra = "")
{
    zz_test::TempDir dir;
    const std::string path = dir.write("in.txt", data);
    // With -r the output is the digest, a space and the file name, so the text before the first
    // space is the hex digest. Stderr is discarded, and any failure leaves a short or empty text,
    // which callers catch by checking for 64 characters.
    const std::string cmd = "openssl dgst -sha256 -r " + extra + " '" + path + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "";
    char buf[256] = {0};
    const size_t n = fread(buf, 1, sizeof(buf) - 1, p);
    pclose(p);
    const std::string out(buf, n);
    return out.substr(0, out.find(' '));
}

std::string openssl_sha256(const std::string& data)
{
    return openssl_dgst(data);
}

std::string openssl_hmac(const std::string& key, const std::string& data)
{
    // HMAC-SHA256 of data under key, computed through openssl's MAC option.
    return openssl_dgst(data, "-mac HMAC -macopt hexkey:" + to_hex(key));
}

// The hex SHA-256 of empty input, which the handshake test also checks against openssl.
const char* const kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// A fixed signing time keeps the expected texts stable; TextHelpers shows it equals
// toISO8601Time(1706745599).
const char* const kDate = "20240131T235959Z";

}  // namespace

TEST(Signing, HandshakeMatchesIndependentComputation)
{
    const std::string endpoint = "asr.region-7.example.com";
    const std::string uri = "/v1/0a1b2c3d/rasr/continue-stream";
    const std::string ak = "AKEXAMPLE0001";
    const std::string sk = "sEcReT/Key+With=Symbols";

    // Written out by hand: eight lines, no line feed after the body hash.
    const std::string canonical =
        "GET\n"
        "/v1/0a1b2c3d/rasr/continue-stream/\n"
        "\n"
        "host:asr.region-7.example.com\n"
        "x-sdk-date:20240131T235959Z\n"
        "\n"
        "host;x-sdk-date\n"
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    const std::string canonical_hash = openssl_sha256(canonical);
    ASSERT_EQ(canonical_hash.size(), 64u) << "openssl command line not usable";
    EXPECT_EQ(openssl_sha256(""), kEmptySha256);
    // The algorithm name, the date and the hex hash of the canonical request, joined by line feeds
    // with none at the end.
    const std::string string_to_sign = std::string("SDK-HMAC-SHA256\n") + kDate + "\n" + canonical_hash;
    const std::string expected_sig = openssl_hmac(sk, string_to_sign);
    ASSERT_EQ(expected_sig.size(), 64u);

    // There is no query and the body is empty, so the last canonical line is the hash of empty
    // input.
    RequestParams request("GET", endpoint, uri, "", "");
    // The canonical text expects this header as x-sdk-date and the final headers as X-Sdk-Date.
    request.addHeader(defaults::dateFormat, kDate);
    Signer signer(ak, sk);

    // The building blocks on the same request.
    RequestParams probe = request;
    // initHeaders adds Host and returns the date that is already present.
    EXPECT_EQ(probe.initHeaders(), kDate);
    const std::string signed_headers = signer.getSignedHeaders(probe.getHeaders());
    EXPECT_EQ(signed_headers, "host;x-sdk-date");
    // The canonical URI gains a trailing slash.
    const std::string got_canonical =
        signer.getCanonicalRequest(signed_headers, "GET", uri, "", probe.getHeaders(), "");
    EXPECT_EQ(got_canonical, canonical);
    EXPECT_EQ(signer.getStringToSign("SDK-HMAC-SHA256", kDate, got_canonical), string_to_sign);
    EXPECT_EQ(signer.getSignature(sk, string_to_sign), expected_sig);

    // The whole signature and the headers it leaves on the request.
    EXPECT_EQ(signer.createSignature(&request), expected_sig);
    std::map<std::string, std::string> headers;
    for (const auto& h : request.getHeaders()) headers[h.getKey()] = h.getValue();
    const std::map<std::string, std::string> expected_headers = {
        {"Authorization",
         "SDK-HMAC-SHA256 Access=AKEXAMPLE0001, SignedHeaders=host;x-sdk-date, Signature=" + expected_sig},
        {"Host", endpoint},
        {"X-Sdk-Date", kDate},
    };
    EXPECT_EQ(headers, expected_headers);
}

TEST(Signing, PostWithQueryBodyAndExtraHeadersMatchesIndependentComputation)
{
    const std::string body = "{\"k\":\"v\"}";
    // The host carries a port and the path a space, and the query has a repeated key, an escaped
    // tilde, a plus sign and a key without a value.
    RequestParams request("POST", "h.example:8443", "/a b/c", "z=1&b=%7e+x&b=a&flag", body);
    request.addHeader("X-Sdk-Date", kDate);
    request.addHeader("Content-Type", "  application/json  ");
    request.addHeader("x-project-id", "P1");

    // Query pairs are decoded, sorted by key and then by value, and re-encoded: %7e becomes ~, +
    // becomes %20 and flag gets an empty value. Header names are lower-cased and sorted, and
    // values are trimmed of spaces.
    const std::string canonical = std::string(
        "POST\n"
        "/a%20b/c/\n"
        "b=a&b=~%20x&flag=&z=1\n"
        "content-type:application/json\n"
        "host:h.example:8443\n"
        "x-project-id:P1\n"
        "x-sdk-date:20240131T235959Z\n"
        "\n"
        "content-type;host;x-project-id;x-sdk-date\n") + openssl_sha256(body);
    const std::string sts = std::string("SDK-HMAC-SHA256\n") + kDate + "\n" + openssl_sha256(canonical);
    const std::string expected = openssl_hmac("k", sts);
    ASSERT_EQ(expected.size(), 64u);

    Signer signer("ak", "k");
    EXPECT_EQ(signer.createSignature(&request), expected);
}

TEST(Signing, ExistingHeadersDriveTheSignature)
{
    Signer signer("ak", "sk");

    // A date already on the request is the signing time.
    {
        RequestParams r("GET", "h", "/p", "");
        r.addHeader("x-sdk-date", "20200101T000000Z");
        EXPECT_EQ(r.initHeaders(), "20200101T000000Z");
        // Only Host is added beside the given date; the date is kept, not replaced.
        EXPECT_EQ(r.getHeaders().size(), 2u);
    }
    // A body hash header replaces the hash of the body and is itself signed.
    {
        RequestParams r("PUT", "h", "/p", "", "ignored body");
        r.addHeader("X-Sdk-Date", kDate);
        r.addHeader("X-Sdk-Content-Sha256", "UNSIGNED-PAYLOAD");
        r.initHeaders();
        const std::string signed_headers = signer.getSignedHeaders(r.getHeaders());
        // The body hash header is lower-cased and counted among the signed headers.
        EXPECT_EQ(signed_headers, "host;x-sdk-content-sha256;x-sdk-date");
        const std::string canonical =
            signer.getCanonicalRequest(signed_headers, "PUT", "/p", "", r.getHeaders(), r.getPayload());
        EXPECT_EQ(canonical,
                  "PUT\n/p/\n\nhost:h\nx-sdk-content-sha256:UNSIGNED-PAYLOAD\nx-sdk-date:20240131T235959Z\n\n"
                  "host;x-sdk-content-sha256;x-sdk-date\nUNSIGNED-PAYLOAD");
    }
    // HOST in any case suppresses the default Host; the first of two same-named headers stays.
    {
        RequestParams r("GET", "default.host", "", "");
        r.addHeader("HOST", "override:1");
        r.addHeader("host", "second");
        r.addHeader("X-Sdk-Date", kDate);
        r.initHeaders();
        EXPECT_EQ(signer.getCanonicalHeaders(r.getHeaders()), "host:override:1\nx-sdk-date:20240131T235959Z\n");
        // Header names compare without case, so host duplicates HOST and the set keeps the first
        // insert; no default Host is added either.
        ASSERT_EQ(r.getHeaders().size(), 2u);
        EXPECT_EQ(r.getHeaders().begin()->getKey(), "HOST");
    }
    // An Authorization header already present stays; the signer's own is not inserted.
    {
        RequestParams r("GET", "h", "/", "");
        r.addHeader("Authorization", "Basic abc");
        r.addHeader("X-Sdk-Date", kDate);
        signer.createSignature(&r);
        // Finding a lower-case key reaches the mixed-case header, which is the same case-blind
        // comparison.
        const auto it = r.getHeaders().find(Header("authorization"));
        ASSERT_NE(it, r.getHeaders().end());
        EXPECT_EQ(it->getValue(), "Basic abc");
    }
}

TEST(Signing, FreshDateWhenNoneGiven)
{
    RequestParams r("GET", "h", "/", "");
    const std::time_t before = std::time(nullptr);
    // With no date header, initHeaders stamps the current time; either second around the call is
    // accepted.
    const std::string date = r.initHeaders();
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(date == toISO8601Time(before) || date == toISO8601Time(after)) << date;
    const auto it = r.getHeaders().find(Header("Host"));
    ASSERT_NE(it, r.getHeaders().end());
    EXPECT_EQ(it->getValue(), "h");
}

TEST(Signing, CanonicalPieces)
{
    Signer s;
    struct UriCase { const char* in; const char* out; };
    // Characters outside the unreserved set and slash are percent-encoded, ? included, and a
    // trailing slash is added unless one is already there.
    for (const auto& c : std::vector<UriCase>{{"", "/"}, {"/a b", "/a%20b/"}, {"/a/", "/a/"}, {"/", "/"},
                                              {"/x~y_z.-/é", "/x~y_z.-/%C3%A9/"}, {"/q?x", "/q%3Fx/"}}) {
        EXPECT_EQ(s.getCanonicalURI(c.in), c.out) << c.in;
    }

    struct QueryCase { const char* in; const char* out; };
    // Pairs are decoded, re-encoded and sorted bytewise by key, so B comes before a, and then by
    // value. An = inside a value is encoded, empty pairs are dropped, and a key without = gets an
    // empty value.
    for (const auto& c : std::vector<QueryCase>{
             {"", ""},
             {"b=2&a=1&a=0", "a=0&a=1&b=2"},
             {"x", "x="},
             {"q=a%2Fb+c", "q=a%2Fb%20c"},
             {"a=1=2", "a=1%3D2"},
             {"a&&b=", "a=&b="},
             {"n%41me=%e4", "nAme=%E4"},
             {"B=1&a=1", "B=1&a=1"},
         }) {
        EXPECT_EQ(s.getCanonicalQueryString(std::string(c.in)), c.out) << c.in;
    }
    // In the vector overload values are sorted per key; the plain string map is joined without
    // encoding, as a b and / show.
    EXPECT_EQ(s.getCanonicalQueryString(std::map<std::string, std::vector<std::string>>{}), "");
    EXPECT_EQ(s.getCanonicalQueryString(std::map<std::string, std::vector<std::string>>{{"b", {"2", "1"}}, {"a", {"x"}}}),
              "a=x&b=1&b=2");
    EXPECT_EQ(s.getCanonicalQueryString(std::map<std::string, std::string>{{"z", "a b"}, {"m", "/"}}), "m=/&z=a b");

    std::set<Header> headers{Header("X-B", "  v  "), Header("a", "   "), Header("C", "\tt\t")};
    // Names are lower-cased and sorted; values lose spaces only, so tabs stay and an all-space
    // value becomes empty.
    EXPECT_EQ(s.getCanonicalHeaders(headers), "a:\nc:\tt\t\nx-b:v\n");
    EXPECT_EQ(s.getSignedHeaders(headers), "a;c;x-b");
    EXPECT_EQ(s.getSignedHeaders({}), "");
    EXPECT_EQ(s.getHexHash(""), kEmptySha256);
    EXPECT_EQ(s.getHexHash("abc"), openssl_sha256("abc"));
}

TEST(Signing, TextHelpers)
{
    // Only ASCII letters are lowered; the bytes of multibyte characters pass through.
    EXPECT_EQ(toLowerCaseStr("X-Sdk-DATE\xC3\x89"), "x-sdk-date\xC3\x89");
    EXPECT_EQ(trim("  v  "), "v");
    EXPECT_EQ(trim("    "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim(" a b "), "a b");
    // trim removes spaces only, never tabs or line feeds.
    EXPECT_EQ(trim("\ta\n"), "\ta\n");
    EXPECT_EQ(toISO8601Time(1706745599), "20240131T235959Z");
    EXPECT_EQ(toISO8601Time(0), "19700101T000000Z");

    // The flag decides whether / stays unencoded; ~ is never encoded, and escapes use upper-case
    // hex.
    EXPECT_EQ(uriEncode("a/b c~", true), "a/b%20c~");
    EXPECT_EQ(uriEncode("a/b c~", false), "a%2Fb%20c~");
    EXPECT_EQ(uriEncode(std::string("\x00\xff", 2), false), "%00%FF");

    struct DecodeCase { const char* in; const char* out; };
    // + decodes to a space and hex digits of either case are accepted; malformed escapes lose
    // characters as each case notes.
    for (const auto& c : std::vector<DecodeCase>{
             {"%41%62+c", "Ab c"},
             {"%2f%2F", "//"},
             {"%zz", "zz"},      // "%" and a non-hex character: the character stays
             {"%4z!", "!"},      // "%", hex, non-hex: all three go
             {"a%4", "a"},       // fewer than two characters after "%"
             {"a%", "a"},
             {"plain", "plain"},
         }) {
        EXPECT_EQ(uriDecode(c.in), c.out) << c.in;
    }
}

TEST(Signing, Hasher)
{
    Hasher h;
    // No bytes give an empty text.
    EXPECT_EQ(h.hexEncode(nullptr, 0), "");
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(h.hexEncode(bytes, 4), "000fa0ff");

    unsigned char md[32];
    // hashSHA256 writes 32 bytes into md and returns that count.
    EXPECT_EQ(h.hashSHA256("hello", md), 32);
    EXPECT_EQ(h.hexEncode(md, 32), openssl_sha256("hello"));

    const std::string key("k\0ey", 4);   // key bytes are taken by length, NULs included
    // The result is checked as non-null before its 32 bytes are read.
    const auto mac = h.hmac(key.data(), static_cast<int>(key.size()), "data");
    ASSERT_TRUE(mac);
    EXPECT_EQ(h.hexEncode(mac.get(), 32), openssl_hmac(key, "data"));
    // An empty secret still signs (start-up goes on with empty keys).
    const auto empty = h.hmac("", 0, "data");
    ASSERT_TRUE(empty);
    // Reference value from another HMAC implementation (python's hmac module).
    EXPECT_EQ(h.hexEncode(empty.get(), 32), "e528c4d99e6177f5841f712a143b90843299a4aa181a06501422d9ca862bd2a5");
}

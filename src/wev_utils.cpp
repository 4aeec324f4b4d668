/*
 * Text helpers used when signing requests: ASCII lower-casing, trimming spaces, formatting a UTC
 * timestamp, and percent-encoding and decoding URI text. Each function works on its argument
 * alone, with no shared state.
 */
#include "wev_utils.h"

#include <cctype>

std::string toLowerCaseStr(const std::string& str)
{
    std::string out(str);
    for (auto& c : out) {
        // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative
        // values, which it does not accept.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string trim(const std::string& str)
{
    const auto first = str.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    const auto last = str.find_last_not_of(' ');
    // For "  ab ", first is 2 and last is 3, so substr(2, 2) gives "ab".
    return str.substr(first, last - first + 1);
}

std::string toISO8601Time(std::time_t time)
{
    std::tm tm_utc{};
    // The reentrant gmtime_r fills a local struct, so concurrent callers do not share one result.
    if (gmtime_r(&time, &tm_utc) == nullptr) return "";
    char buf[32] = {0};
    // The format always gives 16 characters, which fits the 32-byte buffer; n would be 0 if it did
    // not fit.
    const size_t n = std::strftime(buf, sizeof(buf), "%Y%m%dT%H%M%SZ", &tm_utc);
    return std::string(buf, n);
}

namespace {

bool is_unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string uriEncode(const std::string& str, bool path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // At worst every byte becomes three characters.
    out.reserve(str.size() * 3);
    for (const char ch : str) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c) || (path && c == '/')) {
            out += ch;
        } else {
            out += '%';
            // A space (0x20) becomes "%20": the high nibble picks '2' and the low nibble '0'.
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string uriDecode(const std::string& str)
{
    std::string out;
    out.reserve(str.size());
    const size_t n = str.size();
    size_t i = 0;
    while (i < n) {
        const char c = str[i];
        if (c == '+') {
            out += ' ';
            ++i;
        } else if (c != '%') {
            out += c;
            ++i;
        } else if (n - i < 3) {
            break;   // "%" with fewer than two characters after it
        } else {
            const int hi = hex_value(str[i + 1]);
            const int lo = hex_value(str[i + 2]);
            if (hi < 0) {
                out += str[i + 1];
                // Skipping only two characters reads the third again as ordinary text: "%zA" gives
                // "zA".
                i += 2;
            } else if (lo < 0) {
                i += 3;
            } else {
                // For "%2F", hi is 2 and lo is 15, which gives 0x2F, the character '/'.
                out += static_cast<char>((hi << 4) | lo);
                i += 3;
            }
        }
    }
    return out;
}

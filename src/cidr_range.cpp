/*
 * Parses allow-list entries into inclusive numeric address ranges and tests addresses against
 * them. init checks the text with parse_prefix and is_dotted_ipv4 before any conversion, then
 * works out the netmask bytes and the range bounds. IsInRange checks the queried address the same
 * way and compares its number, from ipv4_to_number, with ip_min and ip_max.
 */
#include "cidr_range.h"

#include <cstdio>

#include "logger.h"
#include "status_http_svc.h"

std::vector<CIDRRange> _allowList;
std::mutex g_allow_list_locker;

bool is_dotted_ipv4(const std::string& text)
{
    int octets = 0;
    size_t i = 0;
    while (true) {
        size_t digits = 0;
        int value = 0;
        // The cap of four digits lets an over-long octet such as "0001" stop here and then fail
        // the digits > 3 test.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            value = value * 10 + (text[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        ++octets;
        if (i == text.size()) return octets == 4;
        if (text[i] != '.' || octets == 4) return false;
        ++i;
    }
}

int64_t ipv4_to_number(const std::string& address)
{
    unsigned char b[4] = {};
    get_ipmask(address.c_str(), b);
    return (static_cast<int64_t>(b[0]) << 24) | (static_cast<int64_t>(b[1]) << 16) |
           (static_cast<int64_t>(b[2]) << 8) | static_cast<int64_t>(b[3]);
}

namespace {

// The prefix length after "/": one or two decimal digits, 0 to 32; -1 otherwise.
int parse_prefix(const std::string& text)
{
    // Three or more characters are refused outright, so "032" fails even though its value is in
    // range.
    if (text.empty() || text.size() > 2) return -1;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n <= 32 ? n : -1;
}

}  // namespace

bool CIDRRange::init(const std::string& cidr)
{
    const size_t slash = cidr.find('/');
    ip_base = cidr.substr(0, slash);
    // An entry without "/" is a single address, with prefix 32.
    const int mask_len = slash == std::string::npos ? 32 : parse_prefix(cidr.substr(slash + 1));
    if (mask_len < 0) {
        LOG_ERROR("=>allow list entry:%s refused: the prefix length must be a number from 0 to 32", cidr.c_str());
        return false;
    }
    if (!is_dotted_ipv4(ip_base)) {
        LOG_ERROR("=>allow list entry:%s refused: %s is not a dotted IPv4 address", cidr.c_str(), ip_base.c_str());
        return false;
    }

    // A prefix of 0 is handled apart because shifting a 32-bit value by 32 is undefined. For
    // example, /24 gives 0xFFFFFF00, which is 255.255.255.0.
    const uint32_t mask = mask_len == 0 ? 0u : ~0u << (32 - mask_len);
    for (int i = 0; i < 4; ++i) _masks[i] = static_cast<unsigned char>(mask >> (24 - 8 * i));
    printf("===netmask:%d.%d.%d.%d\n", _masks[0], _masks[1], _masks[2], _masks[3]);

    unsigned char ip[4] = {};
    get_ipmask(ip_base.c_str(), ip);
    unsigned char lo[4], hi[4];
    for (int i = 0; i < 4; ++i) {
        lo[i] = static_cast<unsigned char>(ip[i] & _masks[i]);
        hi[i] = static_cast<unsigned char>(lo[i] | static_cast<unsigned char>(~_masks[i]));
    }
    printf("===ip:%d.%d.%d.%d\n", ip[0], ip[1], ip[2], ip[3]);
    printf("===mask:%d.%d.%d.%d\n", _masks[0], _masks[1], _masks[2], _masks[3]);
    printf("===ip&mask:%d.%d.%d.%d\n", lo[0], lo[1], lo[2], lo[3]);
    printf("===ip~mask:%d.%d.%d.%d\n", hi[0], hi[1], hi[2], hi[3]);

    const int64_t address = ipv4_to_number(ip_base);
    ip_min = address & static_cast<int64_t>(mask);
    ip_max = ip_min | static_cast<int64_t>(~mask & 0xffffffffu);
    printf("=========cidr:%s,ip:%s,maskLen:%d,%ld~%ld\r\n", cidr.c_str(), ip_base.c_str(), mask_len,
           static_cast<long>(ip_min), static_cast<long>(ip_max));
    fflush(stdout);
    return true;
}

bool CIDRRange::IsInRange(const std::string& address) const
{
    // Checking first means text that is not a dotted address falls outside every range, instead of
    // being turned into some number.
    if (!is_dotted_ipv4(address)) return false;
    const int64_t n = ipv4_to_number(address);
    return n >= ip_min && n <= ip_max;
}

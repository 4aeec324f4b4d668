// The status service's allow list: IPv4 address ranges written as "a.b.c.d" or "a.b.c.d/len".
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CIDRRange {
public:
    // Reads one allow-list entry. An entry whose address is not a dotted IPv4 address, or
    // whose prefix length is not a decimal number from 0 to 32, is refused (false, with an
    // error line in the log) rather than read as some other range.
    bool init(const std::string& cidr);
    // True when address (dotted IPv4) lies in the range; anything else is outside it.
    bool IsInRange(const std::string& address) const;

    std::string ip_base;           // the address part of the entry
    int64_t ip_min = 0;            // first address, first octet most significant
    int64_t ip_max = -1;           // last address, same form
    unsigned char _masks[4] = {};  // the netmask, first octet first
};

// "a.b.c.d" with four decimal octets of at most three digits, each up to 255.
bool is_dotted_ipv4(const std::string& text);
// The address as an unsigned 32-bit number, first octet most significant (get_ipmask's bytes).
int64_t ipv4_to_number(const std::string& address);

// The ranges of every start of the status service; appended to, never cleared.
extern std::vector<CIDRRange> _allowList;   // guarded by g_allow_list_locker
extern std::mutex g_allow_list_locker;

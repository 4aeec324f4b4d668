// Text helpers of the request signer.
#pragma once

#include <ctime>
#include <string>

// Every byte through tolower (ASCII only).
std::string toLowerCaseStr(const std::string& str);

// Strips leading and trailing spaces (0x20 only; tabs and line breaks stay).
std::string trim(const std::string& str);

// UTC time in the signing format, e.g. 20240131T235959Z.
std::string toISO8601Time(std::time_t time);

// Percent-encodes every byte except ASCII letters, digits and "-._~" (and "/" when path
// is true), with upper-case hex digits.
std::string uriEncode(const std::string& str, bool path);

// Decodes "%XX" (either case) and "+" (a space). Malformed escapes are dropped: "%" and a
// non-hex character keeps the character; "%", a hex digit and a non-hex character drops
// all three; a "%" with fewer than two characters after it drops the rest of the text.
std::string uriDecode(const std::string& str);

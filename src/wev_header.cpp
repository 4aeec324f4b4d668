/*
 * Compares header names after lower-casing both, so "Host" and "host" are equivalent inside a set.
 */
#include "wev_header.h"

#include "wev_utils.h"

Header::Header(const std::string& key) : mKey(key) {}

Header::Header(const std::string& key, const std::string& value) : mKey(key), mValues(value) {}

bool Header::operator<(const Header& other) const
{
    return toLowerCaseStr(mKey) < toLowerCaseStr(other.mKey);
}

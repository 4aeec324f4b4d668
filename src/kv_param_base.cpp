/*
 * Implements CValue's conversions and ParamBase's locked access. Readers take the shared lock and
 * get back a copy of the value, and writers take the exclusive lock, so lookups can run in
 * parallel while each write waits for them.
 */
#include "kv_param_base.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

CValue::CValue(int v) : _src(std::to_string(v)) {}

CValue::CValue(size_t v) : _src(std::to_string(v)) {}

CValue::CValue(long long v) : _src(std::to_string(v)) {}

static std::string format_double(double v)
{
    char buf[512];
    // "%f" keeps six decimals, so 0.5 is stored as "0.500000".
    snprintf(buf, sizeof(buf), "%f", v);
    return buf;
}

CValue::CValue(double v) : _src(format_double(v)) {}

bool CValue::is_true() const
{
    // Only these four spellings read as false; "False", "no" and " 0" all read as true.
    return !(_src.empty() || _src == "0" || _src == "false" || _src == "FALSE");
}

int CValue::to_int() const
{
    if (_src.empty()) return 0;
    // errno is cleared because strtol sets it only on failure. Trailing text is ignored, so "12ms"
    // reads as 12, while a value outside the int range reads as 0.
    errno = 0;
    char* end = nullptr;
    long v = strtol(_src.c_str(), &end, 10);
    if (end == _src.c_str() || errno == ERANGE || v > INT_MAX || v < INT_MIN) return 0;
    return static_cast<int>(v);
}

size_t CValue::to_size_t() const
{
    if (_src.empty()) return 0;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(_src.c_str(), &end, 10);
    if (end == _src.c_str() || errno == ERANGE) return 0;
    return static_cast<size_t>(v);
}

float CValue::to_float() const
{
    if (_src.empty()) return 0;
    errno = 0;
    char* end = nullptr;
    float v = strtof(_src.c_str(), &end);
    if (end == _src.c_str() || errno == ERANGE) return 0;
    return v;
}

bool ParamBase::invoke(const std::string&)
{
    return false;
}

CValue ParamBase::get_text(const std::string& key) const
{
    std::shared_lock<std::shared_mutex> lock(_locker);
    auto it = _kv_map.find(key);
    if (it == _kv_map.end()) return CValue();
    // The value is copied while the lock is held, so the result does not depend on later writes to
    // the map.
    return CValue(it->second);
}

void ParamBase::set_text(const std::string& key, std::string value)
{
    std::unique_lock<std::shared_mutex> lock(_locker);
    _kv_map[key] = std::move(value);
}

void ParamBase::set(const kv_map_t& vals)
{
    std::unique_lock<std::shared_mutex> lock(_locker);
    for (const auto& kv : vals) _kv_map[kv.first] = kv.second;
}

void ParamBase::clear()
{
    std::unique_lock<std::shared_mutex> lock(_locker);
    _kv_map.clear();
}

kv_map_t ParamBase::snapshot() const
{
    std::shared_lock<std::shared_mutex> lock(_locker);
    return _kv_map;
}

// The key/value store every setting and per-request value lives in, and the value
// wrapper that converts the stored text on reading.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

typedef std::map<std::string, std::string> kv_map_t;

// An immutable text that converts on demand. Conversions never throw: a missing or
// malformed value reads as 0, false or "".
class CValue {
public:
    CValue() = default;
    CValue(const std::string& s) : _src(s) {}
    CValue(std::string&& s) : _src(std::move(s)) {}
    CValue(const char* s) : _src(s) {}
    CValue(char* s) : _src(s) {}
    CValue(int v);
    CValue(unsigned short v) : CValue(static_cast<int>(v)) {}
    CValue(size_t v);
    CValue(unsigned int v) : CValue(static_cast<size_t>(v)) {}
    CValue(long v) : CValue(static_cast<long long>(v)) {}
    CValue(long long v);
    CValue(unsigned long long v) : CValue(static_cast<size_t>(v)) {}
    CValue(float v) : CValue(static_cast<double>(v)) {}
    CValue(bool v) : _src(v ? "1" : "0") {}
    CValue(double v);
    CValue(CValue&& o) noexcept : _src(std::move(const_cast<std::string&>(o._src))) {}
    CValue(const CValue& o) = default;

    std::string to_string() const { return _src; }
    const char* to_c_str() const { return _src.c_str(); }
    bool is_null() const { return _src.empty(); }
    bool is_true() const;
    bool to_bool() const { return is_true(); }
    int to_int() const;
    size_t to_size_t() const;
    float to_float() const;

private:
    const std::string _src;
};

class ParamBase {
public:
    ParamBase() = default;
    ParamBase(const ParamBase&) = delete;
    ParamBase& operator=(const ParamBase&) = delete;
    virtual ~ParamBase() = default;

    // Loads content from source (a file path, a grammar document); the base does nothing.
    virtual bool invoke(const std::string& source);

    template <size_t N>
    CValue get(const char (&key)[N]) const { return get_text(std::string(key, N - 1)); }
    CValue get(const std::string& key) const { return get_text(key); }

    template <typename V>
    void set(const std::string& key, const V& value) { set_text(key, CValue(value).to_string()); }
    void set(const std::string& key, const CValue& value) { set_text(key, value.to_string()); }

    // Merges every pair of vals into the store (keys not in vals keep their values).
    void set(const kv_map_t& vals);
    void clear();

    // Unlocked access: only while no other thread can write.
    const kv_map_t& kv_map() const { return _kv_map; }
    // A copy of every pair, taken under the shared lock.
    kv_map_t snapshot() const;

private:
    CValue get_text(const std::string& key) const;
    void set_text(const std::string& key, std::string value);

    kv_map_t _kv_map;                          // guarded by _locker
    mutable std::shared_mutex _locker;
};

typedef std::shared_ptr<ParamBase> param_base_t;

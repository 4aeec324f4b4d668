// Logging through the server's logger, and the scope logger that traces every wrapped
// call with one enter and one leave line.
#pragma once

#include <chrono>
#include <string>

#include <apt_log.h>

extern "C" {
// The plugin's log source; replaced by mrcp_plugin_log_source_set.
extern __attribute__((visibility("default"))) apt_log_source_t* RECOG_PLUGIN;
}

// The bare file name of a source path, worked out at compile time.
constexpr const char* vx_base_name(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

#define VX_LOG(prio, ...) apt_log(RECOG_PLUGIN, vx_base_name(__FILE__), __LINE__, (prio), __VA_ARGS__)
#define LOG_DEBUG(...) VX_LOG(APT_PRIO_DEBUG, __VA_ARGS__)
#define LOG_INFO(...) VX_LOG(APT_PRIO_INFO, __VA_ARGS__)
#define LOG_WARN(...) VX_LOG(APT_PRIO_WARNING, __VA_ARGS__)
#define LOG_ERROR(...) VX_LOG(APT_PRIO_ERROR, __VA_ARGS__)

class _AutoFuncTest {
public:
    _AutoFuncTest(const char* f_name, const char* file, int line);
    _AutoFuncTest(const char* f_name, const char* file, int line, const void* pvoid);
    ~_AutoFuncTest();
    _AutoFuncTest(const _AutoFuncTest&) = delete;
    _AutoFuncTest& operator=(const _AutoFuncTest&) = delete;

private:
    std::string _f_name;
    std::string _file;
    int _line;
    const void* _pvoid;
    std::chrono::system_clock::time_point _begin_time;
};

#define VX_AUTO_FUNC(name) _AutoFuncTest _auto_func_test_(name, vx_base_name(__FILE__), __LINE__)
#define VX_AUTO_FUNC_P(name, p) _AutoFuncTest _auto_func_test_(name, vx_base_name(__FILE__), __LINE__, (p))

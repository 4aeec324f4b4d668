/*
 * Defines the plugin's log source, which starts out pointing at def_log_source, and the scope
 * logger. Its constructor logs an enter line and starts a wall-clock timer; its destructor logs a
 * leave line with the elapsed milliseconds.
 */
#include "logger.h"

extern "C" {
apt_log_source_t* RECOG_PLUGIN = &def_log_source;
}

_AutoFuncTest::_AutoFuncTest(const char* f_name, const char* file, int line)
    : _f_name(f_name), _file(file), _line(line), _pvoid(nullptr)
{
    apt_log(RECOG_PLUGIN, _file.c_str(), _line, APT_PRIO_DEBUG, "=>PLUGIN Enter [%s]", _f_name.c_str());
    // The timer starts after the enter line, so that log call is not counted.
    _begin_time = std::chrono::system_clock::now();
}

_AutoFuncTest::_AutoFuncTest(const char* f_name, const char* file, int line, const void* pvoid)
    : _f_name(f_name), _file(file), _line(line), _pvoid(pvoid)
{
    apt_log(RECOG_PLUGIN, _file.c_str(), _line, APT_PRIO_DEBUG, "=>PLUGIN Enter [%s] [0x%pp]", _f_name.c_str(), _pvoid);
    _begin_time = std::chrono::system_clock::now();
}

_AutoFuncTest::~_AutoFuncTest()
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - _begin_time).count();
    // Nanoseconds are divided by a million and truncated, so 1,999,999 ns logs as 1 ms.
    long ms = static_cast<long>(static_cast<unsigned long>(ns / 1000000.0));
    apt_log(RECOG_PLUGIN, _file.c_str(), _line, APT_PRIO_DEBUG, "=>PLUGIN Leave [%s] [0x%pp] with [%ld] ms",
            _f_name.c_str(), _pvoid, ms);
}

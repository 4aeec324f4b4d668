// Logging of the stand-in server: named sources, console output, capture for tests.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "host_log.h"

namespace mrcp_host {

// A capture's own lines behind their own mutex, so lines(), count() and clear() never take the
// global LogState lock; deliver() takes the global lock first and then this one, always in that
// order.
struct LogCapture::Impl {
    mutable std::mutex lock;
    std::vector<LogLine> lines;     // guarded by lock
};

namespace {

// Sources are held by unique_ptr, so each apt_log_source_t handed to a plugin keeps its address
// while the map grows.
struct LogState {
    std::mutex lock;                                                   // guards everything below
    std::map<std::string, std::unique_ptr<apt_log_source_t>> sources;  // name -> source (stable address)
    std::set<LogCapture::Impl*> captures;
    apt_log_source_t* def_source = nullptr;
    apt_logger_t* instance = nullptr;
    // At -1 nothing is printed. Otherwise lines whose priority number is at or below this value go
    // to stderr; for example, 3 prints EMERG through ERROR.
    int console = -1;
};

LogState& state()
{
    // Built on first use, so the default "MRCP-HOST" source exists before any lookup.
    // MRCP_HOST_LOG, read as an integer, seeds the console threshold.
    static LogState* s = [] {
        auto* st = new LogState;   // never destroyed: plugins may log during process exit
        auto src = std::make_unique<apt_log_source_t>();
        src->name = "MRCP-HOST";
        src->priority = APT_PRIO_DEBUG;
        st->def_source = src.get();
        // The name points at a string literal, so moving the unique_ptr into the map leaves it
        // valid.
        st->sources.emplace(src->name, std::move(src));
        if (const char* env = getenv("MRCP_HOST_LOG")) st->console = atoi(env);
        return st;
    }();
    return *s;
}

// The caller holds st.lock. Returns the existing source for a known name, so repeated names share
// one object. An unknown name gets a new source at DEBUG.
apt_log_source_t* source_locked(LogState& st, const std::string& name)
{
    auto it = st.sources.find(name);
    if (it != st.sources.end()) return it->second.get();
    auto src = std::make_unique<apt_log_source_t>();
    auto* raw = src.get();
    auto ins = st.sources.emplace(name, std::move(src));
    // The name must point at the map key, whose storage lives as long as the node, not at the
    // caller's temporary string.
    raw->name = ins.first->first.c_str();
    raw->priority = APT_PRIO_DEBUG;
    return raw;
}

const char* prio_name(int p)
{
    static const char* names[] = {"EMERG", "ALERT", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};
    // Values outside 0..7 print as "?" instead of reading past the table.
    return (p >= 0 && p < 8) ? names[p] : "?";
}

}  // namespace

// Runs under the global lock, so a capture cannot be unregistered and deleted while a line is
// being appended to it.
void deliver(const LogLine& line)
{
    LogState& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    for (auto* cap : st.captures) {
        std::lock_guard<std::mutex> cg(cap->lock);
        cap->lines.push_back(line);
    }
    if (st.console >= 0 && line.priority <= st.console) {
        fprintf(stderr, "[%s] [%s] %s:%d %s\n", prio_name(line.priority), line.source.c_str(), line.file.c_str(),
                line.line, line.text.c_str());
    }
}

void log_source_priority_set(const std::string& name, apt_log_priority_e priority)
{
    LogState& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    // The store is atomic because apt_log reads the priority without taking the lock.
    __atomic_store_n(&source_locked(st, name)->priority, priority, __ATOMIC_RELAXED);
}

void log_console_priority_set(int priority)
{
    LogState& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    st.console = priority;
}

LogCapture::LogCapture() : _impl(new Impl)
{
    LogState& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    st.captures.insert(_impl);
}

LogCapture::~LogCapture()
{
    {
        LogState& st = state();
        std::lock_guard<std::mutex> g(st.lock);
        // Unregistered under the lock before the delete, so deliver() can no longer reach the
        // freed Impl.
        st.captures.erase(_impl);
    }
    delete _impl;
}

std::vector<LogLine> LogCapture::lines() const
{
    std::lock_guard<std::mutex> g(_impl->lock);
    return _impl->lines;
}

size_t LogCapture::count(const std::string& needle, int priority) const
{
    std::lock_guard<std::mutex> g(_impl->lock);
    size_t n = 0;
    for (const auto& l : _impl->lines) {
        // A negative priority matches any priority. An empty needle matches every line, since
        // find("") returns 0.
        if ((priority < 0 || l.priority == priority) && l.text.find(needle) != std::string::npos) ++n;
    }
    return n;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> g(_impl->lock);
    _impl->lines.clear();
}

}  // namespace mrcp_host

using namespace mrcp_host;

extern "C" {

apt_bool_t apt_log_instance_set(apt_logger_t* logger)
{
    LogState& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    st.instance = logger;
    return TRUE;
}

apt_logger_t* apt_log_instance_get(void)
{
    LogState& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    return st.instance;
}

void apt_def_log_source_set(apt_log_source_t* source)
{
    // A null source is ignored, so the default source never becomes null.
    if (!source) return;
    LogState& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    st.def_source = source;
}

apt_log_source_t* apt_def_log_source_get(void)
{
    LogState& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    return st.def_source;
}

apt_bool_t apt_log_source_assign(const char* name, apt_log_source_t** source)
{
    if (!name || !source) return FALSE;
    LogState& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    *source = source_locked(st, name);
    return TRUE;
}

apt_bool_t apt_log(apt_log_source_t* source, const char* file, int line, apt_log_priority_e priority,
                   const char* format, ...)
{
    // The default source is never null, so the priority read below always has a source to read.
    if (!source) source = apt_def_log_source_get();
    // A higher number is less severe. A DEBUG (7) line on a source set to INFO (6) is dropped, and
    // apt_log returns FALSE.
    if (!format || static_cast<int>(priority) > static_cast<int>(__atomic_load_n(&source->priority, __ATOMIC_RELAXED)))
        return FALSE;
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    // The first vsnprintf measures the length and the second writes the text. A va_list can be
    // consumed only once, hence the copy.
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    // A formatting error (n < 0) leaves the text empty, and the line is still delivered.
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // size()+1 lets vsnprintf write its terminator into the string's own trailing null slot.
    if (n > 0) vsnprintf(&text[0], text.size() + 1, format, ap2);
    va_end(ap2);
    LogLine l;
    l.source = source->name ? source->name : "";
    l.file = file ? file : "";
    l.line = line;
    l.priority = priority;
    l.text = std::move(text);
    deliver(l);
    return TRUE;
}

}  // extern "C"

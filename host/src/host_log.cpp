// Process set-up and logging: APR, UniMRCP's logger loaded from a logger.xml the harness writes
// (so named sources get their priorities the way a server's conf/logger.xml gives them), and
// a log handler that feeds the captures and the console.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <apr_general.h>
#include <mpf_engine.h>
#include <mrcp_resource_loader.h>

#include "host_internal.h"

namespace mrcp_host {

// A capture's lines behind their own mutex; the handler takes the global lock first and then this
// one.
struct LogCapture::Impl {
    mutable std::mutex lock;
    std::vector<LogLine> lines;     // guarded by lock
};

namespace {

// Indexed by priority value to give the names written into logger.xml.
const char* const kPriorityNames[] = {"EMERGENCY", "ALERT", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};

// The sources map is copied into logger.xml once, inside process_init. Changes made after that
// copy never reach the logger.
struct LogState {
    std::mutex lock;                                  // guards everything below
    std::set<LogCapture::Impl*> captures;
    int console = -1;
    // Set inside call_once before the XML is built, so log_source_priority_set can tell that it
    // has come too late.
    bool initialised = false;                         // process_init() has run (or is running)
    std::map<std::string, apt_log_priority_e> sources;   // priorities for the logger.xml
};

// MRCP-HOST and RECOG-PLUGIN start at DEBUG, so both pass the logger's per-source filter unless
// they are changed before process_init.
LogState& state()
{
    static LogState* s = [] {
        auto* st = new LogState;   // never destroyed: plugins may log during process exit
        if (const char* env = getenv("MRCP_HOST_LOG")) st->console = atoi(env);
        st->sources["MRCP-HOST"] = APT_PRIO_DEBUG;
        st->sources["RECOG-PLUGIN"] = APT_PRIO_DEBUG;
        return st;
    }();
    return *s;
}

// The innermost ThreadLogCollector on this thread, or null. Collectors nest through their _outer
// pointer.
thread_local ThreadLogCollector* t_collector = nullptr;

// Keeps what follows the last '/': "/a/b/c.cpp" gives "c.cpp", and a path ending in '/' gives "".
const char* base_name(const char* path)
{
    if (!path) return "";
    const char* base = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/') base = p + 1;
    }
    return base;
}

const char* short_prio_name(int p)
{
    static const char* names[] = {"EMERG", "ALERT", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};
    return (p >= 0 && p < 8) ? names[p] : "?";
}

// Installed as UniMRCP's external handler. The unnamed third parameter is ignored, so the
// LogLine's source stays empty for lines logged this way.
apt_bool_t log_handler(const char* file, int line, const char*, apt_log_priority_e priority, const char* format,
                       va_list ap)
{
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(&text[0], text.size() + 1, format, ap2);
    va_end(ap2);
    LogLine l;
    l.file = base_name(file);
    l.line = line;
    l.priority = priority;
    l.text = std::move(text);
    // Fed before the global lock is taken, with EMERGENCY through WARNING only. Only the innermost
    // collector of the logging thread sees the line.
    if (t_collector && priority <= APT_PRIO_WARNING) t_collector->add(l.text);

    LogState& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    for (auto* cap : st.captures) {
        std::lock_guard<std::mutex> cg(cap->lock);
        cap->lines.push_back(l);
    }
    // Same threshold rule as the console setting: -1 is off, otherwise a line is printed when its
    // number is at or below the threshold.
    if (st.console >= 0 && l.priority <= st.console) {
        fprintf(stderr, "[%s] %s:%d %s\n", short_prio_name(l.priority), l.file.c_str(), l.line, l.text.c_str());
    }
    return TRUE;
}

// The logger configuration, in the format of a server's conf/logger.xml.
std::string logger_xml(const std::map<std::string, apt_log_priority_e>& sources)
{
    // Output is NONE, so the logger prints nothing itself; lines reach captures and the console
    // only through log_handler.
    std::string xml = "<aptlogger>\n  <priority>DEBUG</priority>\n  <output>NONE</output>\n"
                      "  <headers>NONE</headers>\n  <masking>NONE</masking>\n  <sources>\n";
    for (const auto& [name, prio] : sources) {
        // Clamps the priority so kPriorityNames is indexed only within 0..7; an out-of-range 9 is
        // written as DEBUG.
        int p = prio < APT_PRIO_EMERGENCY ? APT_PRIO_EMERGENCY : prio > APT_PRIO_DEBUG ? APT_PRIO_DEBUG : prio;
        xml += "    <source name=\"" + name + "\" priority=\"" + kPriorityNames[p] + "\"/>\n";
    }
    return xml + "  </sources>\n</aptlogger>\n";
}

// The logger is loaded from a path, so the XML goes to a uniquely named temporary file. The file
// is unlinked after the load whether it succeeded or not.
bool load_logger(const std::string& xml, apr_pool_t* pool)
{
    const char* base = getenv("TMPDIR");
    // mkstemp rewrites the trailing XXXXXX in place, hence the non-const &path[0].
    std::string path = std::string(base && *base ? base : "/tmp") + "/mrcp_host_logger_XXXXXX";
    int fd = mkstemp(&path[0]);
    if (fd < 0) return false;
    // A short write counts as failure; the file is still closed and removed, and process_init
    // falls back to a plain logger.
    bool written = write(fd, xml.data(), xml.size()) == static_cast<ssize_t>(xml.size());
    close(fd);
    bool loaded = written && apt_log_instance_load(path.c_str(), pool) == TRUE;
    unlink(path.c_str());
    return loaded;
}

Process* g_process = nullptr;   // written once inside process_init's call_once, read-only after

}  // namespace

// Runs its body once, however many threads call it. Every public entry point calls it, so the
// first use does the set-up.
void process_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        auto* p = new Process;   // never destroyed: plugins and their threads may outlive everything
        apr_initialize();        // never terminated, for the same reason
        apr_pool_create(&p->pool, nullptr);
        std::map<std::string, apt_log_priority_e> sources;
        {
            LogState& st = state();
            std::lock_guard<std::mutex> g(st.lock);
            // Marked before the copy is taken, so a later priority change is refused rather than
            // silently lost.
            st.initialised = true;
            sources = st.sources;
        }
        if (!load_logger(logger_xml(sources), p->pool)) {
            // Fallback when the XML could not be written or loaded: a logger at DEBUG with no
            // output, without the per-source settings.
            apt_log_instance_create(APT_LOG_OUTPUT_NONE, APT_PRIO_DEBUG, p->pool);
        }
        apt_log_ext_handler_set(log_handler);
        // Starts from the library's default source, so host_source points somewhere even if the
        // assignment below fails.
        p->host_source = &def_log_source;
        apt_log_source_assign("MRCP-HOST", &p->host_source);
        // TRUE asks the loader for all resources, so requests for any resource can be parsed and
        // generated.
        mrcp_resource_loader_t* loader = mrcp_resource_loader_create(TRUE, p->pool);
        p->resources = loader ? mrcp_resource_factory_get(loader) : nullptr;
        p->codecs = mpf_engine_codec_manager_create(p->pool);
        // Assigned last, so process() never returns a half-built Process.
        g_process = p;
    });
}

const Process& process()
{
    process_init();
    return *g_process;
}

// Pushes this collector on the thread's chain and pops it in the destructor, so collectors on one
// thread must end in reverse order of creation.
ThreadLogCollector::ThreadLogCollector() : _outer(t_collector) { t_collector = this; }
ThreadLogCollector::~ThreadLogCollector() { t_collector = _outer; }

bool log_source_priority_set(const std::string& name, apt_log_priority_e priority)
{
    {
        LogState& st = state();
        std::lock_guard<std::mutex> g(st.lock);
        if (!st.initialised) {
            st.sources[name] = priority;
            return true;
        }
    }
    // The logger has already been loaded from the XML, so the change is logged and reported as
    // false.
    HOST_LOG(APT_PRIO_WARNING, "Priority of log source [%s] not set: the logger is already made", name.c_str());
    return false;
}

void log_console_priority_set(int priority)
{
    LogState& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    st.console = priority;
}

LogCapture::LogCapture() : _impl(new Impl)
{
    // Calls process_init first, so the log handler is installed before this capture waits for
    // lines.
    process_init();
    LogState& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    st.captures.insert(_impl);
}

LogCapture::~LogCapture()
{
    {
        LogState& st = state();
        std::lock_guard<std::mutex> g(st.lock);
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

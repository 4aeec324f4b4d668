// Process-wide session and ASR counters, and the status HTTP service that publishes them:
// a small JSON API for operators (counters, health, host facts, three run-time settings)
// and the same counters for Prometheus.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pm {
struct httpsvc_options;
struct http_svc_t;
struct http_req_t;
struct http_res_t;
}  // namespace pm
struct sockaddr_in;
struct sockaddr_in6;

// The counters that only go through the generic operations.
#define VX_PLAIN_COUNTERS(X)                    \
    X(session_total_num)                        \
    X(session_success_num)                      \
    X(session_failed_num)                       \
    X(session_current_num_max)                  \
    X(asr_total_num)                            \
    X(asr_current_num_max)                      \
    X(asr_success_num)                          \
    X(asr_failed_num)                           \
    X(recog_mode_voice_guide_total)             \
    X(recog_mode_voice_guide_active)            \
    X(recog_mode_voice_guide_failed)            \
    X(recog_mode_voice_guide_duration)          \
    X(recog_mode_speech_to_text_total)          \
    X(recog_mode_speech_to_text_active)         \
    X(recog_mode_speech_to_text_failed)         \
    X(recog_mode_speech_to_text_duration)

// Every counter is a 64-bit value reached through a pointer member ("p" + name), so that the
// shared ones can be moved into shared memory without their users noticing. Every change is a
// single relaxed atomic read-modify-write on the pointed-to value; no lock is involved. The
// pointers themselves change once at most (init_zelk) and are read and written atomically.
class StatusInfo {
public:
    StatusInfo() = default;
    StatusInfo(const StatusInfo&) = delete;
    StatusInfo& operator=(const StatusInfo&) = delete;

#define VX_COUNTER_OPS(name)                                                    \
    uint64_t name##_add(uint64_t n) { return add(ptr(p##name), n); }            \
    uint64_t name##_sub(uint64_t n) { return sub(ptr(p##name), n); }            \
    uint64_t name##_get() const { return get(ptr(p##name)); }
    VX_PLAIN_COUNTERS(VX_COUNTER_OPS)
#undef VX_COUNTER_OPS

    // The two current counters also raise their in-process maximum when they pass it.
    // The compare-then-store is not atomic with the add: a concurrent pair may record one less.
    uint64_t session_current_num_add(uint64_t n) { return add_max(ptr(psession_current_num), ptr(psession_current_num_max), n); }
    uint64_t session_current_num_sub(uint64_t n) { return sub(ptr(psession_current_num), n); }
    uint64_t session_current_num_get() const { return get(ptr(psession_current_num)); }
    uint64_t asr_current_num_add(uint64_t n) { return add_max(ptr(pasr_current_num), ptr(pasr_current_num_max), n); }
    uint64_t asr_current_num_sub(uint64_t n) { return sub(ptr(pasr_current_num), n); }
    uint64_t asr_current_num_get() const { return get(ptr(pasr_current_num)); }

    // Moves the eight shared counters (sessions and ASR sessions: total, current, success,
    // failed) into the shared-memory file "/dev/shm/tovi-mrcp.<uid>/<name>", the name being
    // "status_shm_name" of the configuration or, when that is empty, the executable's; they
    // start again from 0 there. The registration is tried once per process; later calls
    // return its result without trying again.
    bool init_zelk();

#define VX_COUNTER_FIELDS(name)                                                 \
    uint64_t name = 0;                                                          \
    uint64_t* p##name = &name;
    VX_PLAIN_COUNTERS(VX_COUNTER_FIELDS)
    VX_COUNTER_FIELDS(session_current_num)
    VX_COUNTER_FIELDS(asr_current_num)
#undef VX_COUNTER_FIELDS

private:
    static uint64_t* ptr(uint64_t* const& p) { return __atomic_load_n(&p, __ATOMIC_ACQUIRE); }
    static uint64_t add(uint64_t* p, uint64_t n) { return __atomic_add_fetch(p, n, __ATOMIC_RELAXED); }
    static uint64_t sub(uint64_t* p, uint64_t n) { return __atomic_sub_fetch(p, n, __ATOMIC_RELAXED); }
    static uint64_t get(const uint64_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
    static uint64_t add_max(uint64_t* p, uint64_t* pmax, uint64_t n)
    {
        uint64_t v = add(p, n);
        if (v > get(pmax)) __atomic_store_n(pmax, v, __ATOMIC_RELAXED);
        return v;
    }
};

// The status service. Only static state; start and stop are exported from the plugin for an
// embedding process, and the plugin itself starts the service when its engine opens with
// "status_http_bind_addr" set.
class __attribute__((visibility("default"))) StatusHttpSvc {
public:
    // A route: (method, body, value of the query parameter "field", status code preset to
    // 200) -> reply body.
    typedef std::string (*uri_func_t)(const std::string& method, const std::string& body, const std::string& field,
                                      int& code);

    // Starts the HTTP server on bind_addr ("host:port") with the allow list for PUT, and
    // registers the shared counters. An empty bind_addr only registers the counters. While a
    // server runs, a further start does nothing and returns true.
    static bool start(const std::string& bind_addr, const std::vector<std::string>& allow_ips);
    // Stops a running server; routes, allow list and shared counters stay.
    static void stop();
    static bool is_running();

    // The one process-wide counter set.
    static StatusInfo& get_info();

    // The server's request handler (runs on the event library's pool threads).
    static pm::http_res_t* _on_request(const pm::http_req_t& req);

    static std::string _on_uri_root(const std::string& method, const std::string& body, const std::string& field,
                                    int& code);
    static std::string _on_uri_status(const std::string& method, const std::string& body, const std::string& field,
                                      int& code);
    static std::string _on_uri_health(const std::string& method, const std::string& body, const std::string& field,
                                      int& code);
    static std::string _on_uri_config(const std::string& method, const std::string& body, const std::string& field,
                                      int& code);
    static std::string _on_uri_info(const std::string& method, const std::string& body, const std::string& field,
                                    int& code);
    // "/metrics": the counters in the Prometheus text format 0.0.4.
    static std::string metrics_text();

private:
    // All written by start and stop only, under _start_locker, and never while a server
    // runs (start returns early then); the server's threads only read them.
    static std::mutex _start_locker;
    static pm::httpsvc_options _options;
    static pm::http_svc_t* _http_service;   // the running server or null
    static sockaddr_in _v4addr;
    static sockaddr_in6 _v6addr;
    static std::map<std::string, uri_func_t> _map_uri_func;
};

// Log priority (0..7) -> name, "EMERGENCFY" to "DEBUG".
extern const std::map<int, std::string> map_loglevel;
// Held for the whole of each "/v10/config" call.
extern std::mutex g_config_locker;

// The plugin log source's priority name ("NONE" without a source or a name for it).
std::string loglevel_get();
// Sets the plugin log source's priority; nothing happens without a source.
void loglevel_set(int priority);

// Resolves a passive stream address of the given family (AF_INET, AF_INET6) with a numeric
// service; copies the first answer into address (of that family's size). False when none.
bool parse_listen_addr(const char* host, const char* service, int family, void* address);
// Up to four dot-separated decimal numbers into masks[0..3] (low 8 bits of each, like
// strtol); bytes not given stay 0; an empty part ends the parse.
void get_ipmask(const char* text, unsigned char masks[4]);
// A PUT client (peer text "a.b.c.d:port") is allowed when an allow-list range holds it.
bool ipIsAllowAccess(const std::string& client_addr);
// "application/json" with optional parameters, any charset parameter being utf-8.
bool is_utf8_application_json(const char* content_type);
bool is_tchar(char c);
bool is_delimiter(char c);

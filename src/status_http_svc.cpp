/*
 * Serves the plugin's status HTTP endpoint and keeps its shared counters. start registers the
 * shared-memory counters through StatusInfo::init_zelk, fills the allow list for PUT callers,
 * resolves the listen address for IPv4 and IPv6, maps URL paths to route functions and starts the
 * server. stop and is_running share the same start mutex. Each request goes through _on_request,
 * which checks a PUT caller's address and Content-Type, routes by path and wraps the route's JSON
 * reply. /metrics is answered in the Prometheus text format from the same counters, and the log
 * level is read and written directly in the plugin's log source record.
 */
#include "status_http_svc.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include <apt_log.h>
#include <nlohmann/json.hpp>

#include "alloc.h"
#include "cidr_range.h"
#include "http.h"
#include "logger.h"
#include "plugin_config.h"
#include "readiness.h"
#include "url_easy_io.h"
#include "utils.h"

using nlohmann::json;

// Keyed by the priority number read from and written to the log source record. The config route
// lists these names and accepts only them for log_level.
const std::map<int, std::string> map_loglevel = {
    {0, "EMERGENCFY"}, {1, "ALERT"}, {2, "CRITICAL"}, {3, "ERROR"},
    {4, "WARNING"},    {5, "NOTICE"}, {6, "INFO"},     {7, "DEBUG"},
};
// Serializes GET and PUT on /v10/config, so a reader never sees one flag of a PUT applied and the
// next one not yet applied.
std::mutex g_config_locker;

// Guards _http_service across start, stop and is_running.
std::mutex StatusHttpSvc::_start_locker;
pm::httpsvc_options StatusHttpSvc::_options;
pm::http_svc_t* StatusHttpSvc::_http_service = nullptr;
sockaddr_in StatusHttpSvc::_v4addr;
sockaddr_in6 StatusHttpSvc::_v6addr;
std::map<std::string, StatusHttpSvc::uri_func_t> StatusHttpSvc::_map_uri_func;

// ---------------------------------------------------------------- counters

StatusInfo& StatusHttpSvc::get_info()
{
    // A function-local static: one instance per process, so the counters exist before start and
    // after stop.
    static StatusInfo info;
    return info;
}

bool StatusInfo::init_zelk()
{
    // pm_alloc runs once per process (a second call only fails with EBUSY): later calls, an
    // embedder's start after the plugin's own for instance, get the first answer quietly.
    static const bool registered = [this] {
        // Listed in the same order as desc below, so slot i is published to targets[i].
        uint64_t** const targets[] = {&psession_total_num, &psession_current_num, &psession_success_num,
                                      &psession_failed_num, &pasr_total_num,      &pasr_current_num,
                                      &pasr_success_num,    &pasr_failed_num};
        // The slots land here first and are then published one pointer at a time: threads
        // counting meanwhile see either the in-process value or the shared one, never a
        // half-written pointer.
        void* slots[8] = {};
        const pm_fdesc_t desc[8] = {
            {"mrcp.session.total", &slots[0], 15, 0},   {"mrcp.session.current", &slots[1], 15, 0},
            {"mrcp.session.success", &slots[2], 15, 0}, {"mrcp.session.failed", &slots[3], 15, 0},
            {"asr.session.total", &slots[4], 15, 0},    {"asr.session.current", &slots[5], 15, 0},
            {"asr.session.success", &slots[6], 15, 0},  {"asr.session.failed", &slots[7], 15, 0},
        };
        // Named by the configuration, so that several servers of one executable and user each
        // get a file of their own; by default after the executable.
        std::string service = PluginConfig::Param().get("status_shm_name").to_string();
        if (service.empty()) service = get_exe_name();
        if (service.empty()) service = "tovi_asr_mrcp";
        // Registers eight fields under group "mrcp" for this service name; each desc entry
        // receives its shared address in its slot.
        const int err = pm_alloc("mrcp", service.c_str(), "", desc, 8);
        // On failure the counter pointers stay as they were. Because the lambda's result is
        // static, the failure is not retried on a later call.
        if (err != 0) {
            LOG_WARN("pm_alloc failed: %s", strerror(err));
            return false;
        }
        for (int i = 0; i < 8; ++i) __atomic_store_n(targets[i], static_cast<uint64_t*>(slots[i]), __ATOMIC_RELEASE);
        LOG_INFO("%s pm_alloc success!", service.c_str());
        return true;
    }();
    return registered;
}

// ---------------------------------------------------------------- log level

namespace {

// UniMRCP keeps its log source record opaque; in the server's library (1.7.0) it is
// {name, priority, masking}, and apt_log compares a line's priority with that field.
struct log_source_layout_t {
    const char* name;
    apt_log_priority_e priority;
    apt_log_masking_e masking;
};

// Returns the address of the priority field inside the plugin's log source, or null while
// RECOG_PLUGIN is unset. Both log-level functions go through it.
int* log_source_priority()
{
    if (!RECOG_PLUGIN) return nullptr;
    auto* src = reinterpret_cast<log_source_layout_t*>(RECOG_PLUGIN);
    return reinterpret_cast<int*>(&src->priority);
}

}  // namespace

std::string loglevel_get()
{
    int* p = log_source_priority();
    if (!p) return "NONE";
    // A priority outside the map's keys reads as "NONE".
    auto it = map_loglevel.find(__atomic_load_n(p, __ATOMIC_RELAXED));
    return it == map_loglevel.end() ? "NONE" : it->second;
}

void loglevel_set(int priority)
{
    // There is no range check here; _on_uri_config only passes keys of map_loglevel.
    if (int* p = log_source_priority()) __atomic_store_n(p, priority, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------- addresses and headers

bool parse_listen_addr(const char* host, const char* service, int family, void* address)
{
    // AI_NUMERICSERV refuses service names, so the port must be given as digits.
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, service, &hints, &res) != 0 || !res) return false;
    const size_t size = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // Only the first result counts. A host that resolves only to IPv4 gives false for AF_INET6,
    // which start turns into no IPv6 listener.
    const bool ok = res->ai_family == family && res->ai_addrlen >= size;
    if (ok) memcpy(address, res->ai_addr, size);
    freeaddrinfo(res);
    return ok;
}

void get_ipmask(const char* text, unsigned char masks[4])
{
    const char* p = text;
    for (int i = 0; i < 4 && p && *p && *p != '.'; ++i) {
        masks[i] = static_cast<unsigned char>(strtol(p, nullptr, 10));
        p = strchr(p, '.');
        if (p) ++p;
    }
}

bool ipIsAllowAccess(const std::string& client_addr)
{
    const std::string ip = client_addr.substr(0, client_addr.find(':'));
    std::lock_guard<std::mutex> g(g_allow_list_locker);
    // An empty allow list refuses every PUT rather than allowing all callers.
    if (_allowList.empty()) return false;
    printf("client ip:%ld\n", static_cast<long>(ipv4_to_number(ip)));
    fflush(stdout);
    for (const auto& range : _allowList)
        if (range.IsInRange(ip)) return true;
    return false;
}

bool is_delimiter(char c)
{
    // The HTTP token delimiters. strchr would match the terminating NUL when c is '\0', hence the
    // explicit check.
    return strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr && c != '\0';
}

bool is_tchar(char c)
{
    // Visible ASCII other than delimiters, so a token ends at a space, a control byte, byte 0x7f
    // or above, or any delimiter.
    return c > 0x20 && c < 0x7f && !is_delimiter(c);
}

namespace {

bool iequals(const char* a, size_t n, const char* b)
{
    // Compares the n bytes at a with the whole of b, ignoring case: "UTF-8" matches "utf-8", but
    // "utf-8x" does not.
    return strlen(b) == n && strncasecmp(a, b, n) == 0;
}

const char* skip_ows(const char* p)
{
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

}  // namespace

// Accepts application/json with any parameters and refuses only a charset other than utf-8.
// "application/json" and "application/json; charset=UTF-8" pass; "application/json;
// charset=latin1" fails, and so does "application/jsonx", because only whitespace, ';' or the end
// may follow the type.
bool is_utf8_application_json(const char* value)
{
    if (!value) return false;
    const char* p = skip_ows(value);
    static const char kType[] = "application/json";
    if (strncasecmp(p, kType, sizeof kType - 1) != 0) return false;
    p += sizeof kType - 1;
    while (true) {
        p = skip_ows(p);
        if (*p == '\0') return true;
        if (*p != ';') return false;
        p = skip_ows(p + 1);
        const char* name = p;
        while (is_tchar(*p)) ++p;
        const size_t name_len = static_cast<size_t>(p - name);
        if (name_len == 0 || *p != '=') return false;
        ++p;
        // A quoted value is taken only as a token, so a quoted string containing spaces or escapes
        // is refused.
        const bool quoted = *p == '"';
        if (quoted) ++p;
        const char* val = p;
        while (is_tchar(*p)) ++p;
        const size_t val_len = static_cast<size_t>(p - val);
        if (val_len == 0) return false;
        if (quoted) {
            if (*p != '"') return false;
            ++p;
        }
        if (iequals(name, name_len, "charset") && !iequals(val, val_len, "utf-8")) return false;
    }
}

// ---------------------------------------------------------------- start and stop

bool StatusHttpSvc::start(const std::string& bind_addr, const std::vector<std::string>& allow_ips)
{
    // Holding _start_locker for the whole start keeps a concurrent stop or is_running from seeing
    // a half-started server.
    std::lock_guard<std::mutex> g(_start_locker);
    if (_http_service) {
        LOG_DEBUG("=>status http svc already running");
        return true;
    }
    // An empty address means no HTTP server: only the shared counters are registered, and
    // _http_service stays null, so a later start can still open the server.
    if (bind_addr.empty()) {
        get_info().init_zelk();
        return true;
    }

    {
        std::lock_guard<std::mutex> ag(g_allow_list_locker);
        // Entries that CIDRRange::init rejects are dropped without a message. This function only
        // appends to the list and never clears it.
        for (const auto& entry : allow_ips) {
            if (entry.empty()) continue;
            CIDRRange range;
            if (range.init(entry)) _allowList.push_back(range);
        }
        LOG_DEBUG("alowlist:size:%d", static_cast<int>(_allowList.size()));
    }

    const size_t colon = bind_addr.rfind(':');
    const std::string host = colon == std::string::npos ? bind_addr : bind_addr.substr(0, colon);
    const std::string port = colon == std::string::npos ? bind_addr : bind_addr.substr(colon + 1);
    LOG_INFO("=>will start status http svc addr(%s:%s)", host.c_str(), port.c_str());

    _options = pm::httpsvc_options();
    // A family that fails to resolve gets a null address in the options.
    _options.v4addr = parse_listen_addr(host.c_str(), port.c_str(), AF_INET, &_v4addr) ? &_v4addr : nullptr;
    _options.v6addr = parse_listen_addr(host.c_str(), port.c_str(), AF_INET6, &_v6addr) ? &_v6addr : nullptr;
    // Bodies are limited to 1024 bytes and two workers serve requests; both values are fixed here,
    // not configured.
    _options.req_body_limit = 1024;
    _options.worker_count = 2;
    _options.req_handler = &StatusHttpSvc::_on_request;

    // Request threads read this map without a lock, so it must be complete before http_start_svc
    // is called.
    _map_uri_func["/"] = &StatusHttpSvc::_on_uri_root;
    _map_uri_func["/v10/status"] = &StatusHttpSvc::_on_uri_status;
    _map_uri_func["/v10/health"] = &StatusHttpSvc::_on_uri_health;
    _map_uri_func["/v10/config"] = &StatusHttpSvc::_on_uri_config;
    _map_uri_func["/v10/info"] = &StatusHttpSvc::_on_uri_info;

    // The shared counters go first: once the server runs, its threads read them.
    get_info().init_zelk();

    const char* err = pm::http_start_svc(_options, &_http_service);
    if (err) {
        // Reset so that is_running reports false and a later start can try again.
        _http_service = nullptr;
        LOG_ERROR("=>failed start status http svc(%s)", err);
        return false;
    }
    LOG_INFO("=>success start status http svc");
    return true;
}

void StatusHttpSvc::stop()
{
    std::lock_guard<std::mutex> g(_start_locker);
    if (!_http_service) return;
    // Stops the server before clearing the pointer, under the same lock that start takes.
    pm::http_stop_svc(_http_service);
    _http_service = nullptr;
}

bool StatusHttpSvc::is_running()
{
    std::lock_guard<std::mutex> g(_start_locker);
    return _http_service != nullptr;
}

// ---------------------------------------------------------------- requests

namespace {

void write_body(pm::http_res_t* res, const std::string& body)
{
    if (!body.empty()) fwrite(body.data(), 1, body.size(), res->body_fp());
}

}  // namespace

pm::http_res_t* StatusHttpSvc::_on_request(const pm::http_req_t& req)
{
    // A null method or client becomes an empty string so the comparisons and logs below stay
    // defined. A request without a URL gets a null response.
    const char* method = req.method() ? req.method() : "";
    const char* client = req.client_addr() ? req.client_addr() : "";
    LOG_DEBUG("==>>StatusHttpSvc OnRequest method:%s,uri:%s,cip:%s", method, req.url() ? req.url() : "", client);
    if (!req.url()) return nullptr;
    const bool is_put = strcmp(method, "PUT") == 0;

    try {
        // Only PUT is checked against the allow list; reads are served to any address.
        if (is_put && !ipIsAllowAccess(client)) {
            LOG_WARN("=>client ip:%s Forbidden", client);
            return new pm::http_res_t(403);
        }

        pm::http_url_t url(req.url());
        const std::string path = url.path() ? url.path() : "";
        auto route = _map_uri_func.find(path);
        if (route == _map_uri_func.end()) {
            // Served beside the routes, so that "/" keeps listing the JSON API only.
            if (path != "/metrics" || is_put) return nullptr;
            std::unique_ptr<pm::http_res_t> res(new pm::http_res_t(200));
            res->add_header("Content-Type", "text/plain; version=0.0.4");
            res->add_header("Cache-Control", "no-store");
            write_body(res.get(), metrics_text());
            return res.release();
        }

        // A PUT body must be JSON in UTF-8. The check runs before the route, so a wrong type never
        // reaches _on_uri_config.
        if (is_put) {
            const char* type = req.header("Content-Type");
            if (!is_utf8_application_json(type)) {
                LOG_ERROR("=>Content-Type:%s not supported", type ? type : "null");
                std::unique_ptr<pm::http_res_t> res(new pm::http_res_t(400));
                fprintf(res->body_fp(), "Content-Type:%s not supported", type ? type : "null");
                return res.release();
            }
        }

        // The body is copied with its size, so it need not be NUL-terminated. An absent field
        // parameter becomes "".
        const std::string body = req.body() ? std::string(req.body(), req.body_size()) : std::string();
        const char* field = url.param("field");
        int code = 200;
        // A route may change code; otherwise the reply goes out with 200.
        const std::string reply = route->second(method, body, field ? field : "", code);

        std::unique_ptr<pm::http_res_t> res(new pm::http_res_t(code));
        res->add_header("Content-Type", "application/json; charset=utf-8");
        res->add_header("Cache-Control", "no-store");
        write_body(res.get(), reply);
        return res.release();
    } catch (const std::exception& e) {
        LOG_ERROR("%s", e.what());
        return nullptr;
    }
}

// ---------------------------------------------------------------- routes

std::string StatusHttpSvc::_on_uri_root(const std::string&, const std::string&, const std::string&, int&)
{
    // Lists every registered path in map key order. /metrics is not in the map, so it is not
    // listed.
    json paths = json::array();
    for (const auto& route : _map_uri_func) paths.push_back(route.first);
    return paths.dump();
}

std::string StatusHttpSvc::_on_uri_health(const std::string&, const std::string&, const std::string&, int& code)
{
    const std::vector<NotReady> reasons = Readiness::instance().reasons();
    // Healthy only when Readiness gives no reason.
    if (reasons.empty()) return "{\"health\":\"NORMAL\"}";
    // A probe (a balancer's, an orchestrator's) goes by the status code.
    code = 503;
    json names = json::array();
    for (NotReady r : reasons) names.push_back(not_ready_name(r));
    return json{{"health", "NOT_READY"}, {"reasons", names}}.dump();
}

namespace {

// One "sessions" object: the five members in key order.
void append_sessions(std::string& out, const char* key, uint64_t active, uint64_t failed, uint64_t max_active,
                     uint64_t requests, uint64_t success)
{
    char buf[256];
    snprintf(buf, sizeof buf,
             "\"%s\":{\"session_active\":%llu,\"session_failed\":%llu,\"session_max_active\":%llu,"
             "\"session_requests\":%llu,\"session_success\":%llu}",
             key, static_cast<unsigned long long>(active), static_cast<unsigned long long>(failed),
             static_cast<unsigned long long>(max_active), static_cast<unsigned long long>(requests),
             static_cast<unsigned long long>(success));
    out += buf;
}

void append_mode(std::string& out, const char* mode, uint64_t active, uint64_t duration, uint64_t failed,
                 uint64_t requests)
{
    char buf[192];
    snprintf(buf, sizeof buf, "{\"active\":%llu,\"duration\":%llu,\"failed\":%llu,\"mode\":\"%s\",\"requests\":%llu}",
             static_cast<unsigned long long>(active), static_cast<unsigned long long>(duration),
             static_cast<unsigned long long>(failed), mode, static_cast<unsigned long long>(requests));
    out += buf;
}

}  // namespace

// The route monitors poll: written directly (members in key order, as the JSON library would
// put them) rather than through a JSON document, which costs several times more per request.
std::string StatusHttpSvc::_on_uri_status(const std::string&, const std::string&, const std::string& field, int& code)
{
    const bool all = field.empty();
    // field selects one part. Any other non-empty value gives 400 with a plain-text body, which
    // _on_request still sends with the JSON content type.
    if (!all && field != "mrcp" && field != "asr" && field != "modes") {
        code = 400;
        return "Bad Request";
    }
    StatusInfo& info = get_info();
    std::string out;
    out.reserve(512);
    out += '{';
    if (all || field == "asr") {
        append_sessions(out, "asr", info.asr_current_num_get(), info.asr_failed_num_get(),
                        info.asr_current_num_max_get(), info.asr_total_num_get(), info.asr_success_num_get());
    }
    if (all || field == "modes") {
        // A comma is needed only when every part is written, because asr then always comes first.
        if (all) out += ',';
        out += "\"modes\":[";
        append_mode(out, "voice-guide", info.recog_mode_voice_guide_active_get(),
                    info.recog_mode_voice_guide_duration_get(), info.recog_mode_voice_guide_failed_get(),
                    info.recog_mode_voice_guide_total_get());
        out += ',';
        append_mode(out, "speech-to-text", info.recog_mode_speech_to_text_active_get(),
                    info.recog_mode_speech_to_text_duration_get(), info.recog_mode_speech_to_text_failed_get(),
                    info.recog_mode_speech_to_text_total_get());
        out += ']';
    }
    if (all || field == "mrcp") {
        if (all) out += ',';
        append_sessions(out, "mrcp", info.session_current_num_get(), info.session_failed_num_get(),
                        info.session_current_num_max_get(), info.session_total_num_get(),
                        info.session_success_num_get());
    }
    out += '}';
    return out;
}

std::string StatusHttpSvc::_on_uri_config(const std::string& method, const std::string& body, const std::string&,
                                          int&)
{
    // Both branches hold the lock, so a GET reads both flags and the level as one consistent set.
    std::lock_guard<std::mutex> g(g_config_locker);
    ParamConf& conf = PluginConfig::Param();
    if (method != "PUT") {
        const bool save_audio = conf.get("audio_file_save_enable").is_true();
        const bool save_result = conf.get("result_file_save_enable").is_true();
        const std::string level = loglevel_get();
        json names = json::array();
        for (const auto& l : map_loglevel) names.push_back(l.second);
        // The current value is also reported as "default"; no separate default is kept.
        json config = json::array({
            {{"name", "save_audio"}, {"type", "bool"}, {"value", save_audio}, {"default", save_audio}},
            {{"name", "save_result"}, {"type", "bool"}, {"value", save_result}, {"default", save_result}},
            {{"name", "log_level"}, {"type", "enum"}, {"value", level}, {"default", level}, {"enum", names}},
        });
        return json{{"config", config}}.dump();
    }

    LOG_DEBUG("=>config change:%s", body.c_str());
    try {
        // Items are applied one by one as they are read. An exception on a later item leaves the
        // earlier ones applied, and its text is returned as the body with code left at 200.
        json doc = json::parse(body);
        const json config = doc["config"];
        for (const auto& item : config) {
            const json& name = item.at("name");
            // Unknown names are skipped; a value that is not a bool makes get<bool> throw.
            if (name == "save_audio") {
                conf.set("audio_file_save_enable", item.at("value").get<bool>() ? "1" : "0");
            } else if (name == "save_result") {
                conf.set("result_file_save_enable", item.at("value").get<bool>() ? "1" : "0");
            } else if (name == "log_level") {
                const std::string level = item.at("value").get<std::string>();
                // An unknown level name changes nothing and is not reported.
                for (const auto& l : map_loglevel)
                    if (l.second == level) loglevel_set(l.first);
            }
        }
    } catch (const std::exception& e) {
        LOG_WARN("=>put config:%s,failed:%s", body.c_str(), e.what());
        return e.what();
    }
    return "{}";
}

namespace {

// The first "<tag>(.*)</tag>" of text as a regular-expression search finds it: the earliest
// opening tag that has a closing one later on its line ("." crosses neither "\n" nor "\r"),
// the capture running greedily to the last closing tag of that line. "" when none.
std::string first_tag_match(const std::string& text, const std::string& tag)
{
    // For "<a>1</a><a>2</a>" the result is "1</a><a>2": the capture runs greedily to the last
    // closing tag.
    const std::string open = "<" + tag + ">";
    const std::string close = "</" + tag + ">";
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
        const size_t start = at + open.size();
        size_t eol = text.find_first_of("\r\n", start);
        if (eol == std::string::npos) eol = text.size();
        // The rest of the line is too short to hold a closing tag, so the next opening tag is
        // tried.
        if (eol - start < close.size()) continue;
        // rfind from eol minus the closing tag's length finds the last closing tag lying wholly
        // before the line end.
        const size_t end = text.rfind(close, eol - close.size());
        // end >= start rejects a closing tag found before this opening tag's content.
        if (end != std::string::npos && end >= start) return text.substr(start, end - start);
    }
    return "";
}

int read_server_xml_number(const char* tag)
{
    UrlEasyIO io;
    const std::string path = PluginConfig::Param().get("unimrcp_config_file").to_string();
    const std::string text = io.read("file://" + path, 10);
    // Reads the whole server configuration file on every call; _on_uri_info calls this once for
    // each of its five statics.
    return CValue(first_tag_match(text, tag)).to_int();
}

}  // namespace

std::string StatusHttpSvc::_on_uri_info(const std::string&, const std::string&, const std::string&, int&)
{
    // Read once per process: the server's own configuration does not change while it runs.
    static const int sip_port = read_server_xml_number("sip-port");
    static const int rtp_port_max = read_server_xml_number("rtp-port-max");
    static const int rtp_port_min = read_server_xml_number("rtp-port-min");
    static const int mrcp_port = read_server_xml_number("mrcp-port");
    static const int max_connection_count = read_server_xml_number("max-connection-count");

    ParamConf& conf = PluginConfig::Param();
    // mode is "consul" unless consul_addr is null in the configuration; its value is not looked
    // at.
    json out = {
        {"ports", json::array({{{"name", "sip"}, {"port", sip_port}},
                               {{"name", "mrcp"}, {"port", mrcp_port}},
                               {{"name", "rtp-max"}, {"port", rtp_port_max}},
                               {{"name", "rtp-min"}, {"port", rtp_port_min}}})},
        {"max_session_count", max_connection_count},
        {"log", {{"level", loglevel_get()}}},
        {"mode", conf.get("consul_addr").is_null() ? "standalone" : "consul"},
        {"save_audio",
         {{"working", conf.get("audio_file_save_enable").is_true()},
          {"basedir", conf.get("audio_file_save_dir").to_string()}}},
        {"save_result",
         {{"working", conf.get("result_file_save_enable").is_true()},
          {"basedir", conf.get("result_file_save_dir").to_string()}}},
    };
    return out.dump();
}

// ---------------------------------------------------------------- metrics

namespace {

void metric_head(std::string& out, const char* name, const char* type, const char* help)
{
    // Every metric name gets the zezaze_zuro_ prefix, and the HELP and TYPE lines come before the
    // samples.
    out += "# HELP zezaze_zuro_";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE zezaze_zuro_";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void metric_label(std::string& out, const char* name, const char* label, const char* label_value, uint64_t value)
{
    char line[192];
    // With a label a sample reads, for example, zezaze_zuro_recog_mode_active{mode="voice-guide"}
    // 2; without one it is only the name and the value.
    if (label)
        snprintf(line, sizeof line, "zezaze_zuro_%s{%s=\"%s\"} %llu\n", name, label, label_value,
                 static_cast<unsigned long long>(value));
    else
        snprintf(line, sizeof line, "zezaze_zuro_%s %llu\n", name, static_cast<unsigned long long>(value));
    out += line;
}

void metric_value(std::string& out, const char* name, const char* mode, uint64_t value)
{
    // A null mode gives an unlabeled sample.
    metric_label(out, name, mode ? "mode" : nullptr, mode, value);
}

void metric(std::string& out, const char* name, const char* type, const char* help, uint64_t value)
{
    metric_head(out, name, type, help);
    metric_value(out, name, nullptr, value);
}

}  // namespace

std::string StatusHttpSvc::metrics_text()
{
    StatusInfo& info = get_info();
    std::string out;
    out.reserve(4096);
    metric(out, "mrcp_session_requests_total", "counter", "RECOGNIZE requests received.", info.session_total_num_get());
    // Not a counter: a recognition that ends in error moves its request from here to failed.
    metric(out, "mrcp_session_success", "gauge", "RECOGNIZE requests accepted and not ended in error.",
           info.session_success_num_get());
    metric(out, "mrcp_session_failed_total", "counter", "RECOGNIZE requests refused or ended in error.",
           info.session_failed_num_get());
    metric(out, "mrcp_session_active", "gauge", "Recognition tasks alive.", info.session_current_num_get());
    metric(out, "mrcp_session_max_active", "gauge", "Most recognition tasks alive at once.",
           info.session_current_num_max_get());
    metric(out, "asr_session_requests_total", "counter", "Cloud recognizer sessions started.", info.asr_total_num_get());
    metric(out, "asr_session_success_total", "counter", "Cloud recognizer sessions stopped while alive.",
           info.asr_success_num_get());
    metric(out, "asr_session_failed_total", "counter", "Cloud recognizer sessions stopped after they had died.",
           info.asr_failed_num_get());
    metric(out, "asr_session_active", "gauge", "Cloud recognizer sessions alive.", info.asr_current_num_get());
    metric(out, "asr_session_max_active", "gauge", "Most cloud recognizer sessions alive at once.",
           info.asr_current_num_max_get());

    // Each mode's counters are read once into this table and reused by the four mode families
    // below.
    struct Mode {
        const char* name;
        uint64_t total, active, failed, duration_ms;
    };
    const Mode modes[] = {
        {"voice-guide", info.recog_mode_voice_guide_total_get(), info.recog_mode_voice_guide_active_get(),
         info.recog_mode_voice_guide_failed_get(), info.recog_mode_voice_guide_duration_get()},
        {"speech-to-text", info.recog_mode_speech_to_text_total_get(), info.recog_mode_speech_to_text_active_get(),
         info.recog_mode_speech_to_text_failed_get(), info.recog_mode_speech_to_text_duration_get()},
    };
    // Readiness: whether new calls are taken, why not, and what was refused.
    Readiness& readiness = Readiness::instance();
    const std::vector<NotReady> reasons = readiness.reasons();
    // 1 exactly when Readiness lists no reason. The not_ready lines use the same list, so the two
    // agree.
    metric(out, "ready", "gauge", "1 while new calls are taken, 0 while they are refused (see zezaze_zuro_not_ready).",
           reasons.empty() ? 1 : 0);
    metric_head(out, "not_ready", "gauge", "1 for each reason that keeps new calls out now.");
    // Every known reason is written as 0 or 1, so its series does not vanish when the reason
    // clears.
    for (NotReady r : all_not_ready()) {
        bool holds = false;
        for (NotReady h : reasons) holds = holds || h == r;
        metric_label(out, "not_ready", "reason", not_ready_name(r), holds ? 1 : 0);
    }
    metric_head(out, "channels_refused_total", "counter", "Calls refused at channel open, by reason.");
    for (NotReady r : all_not_ready())
        metric_label(out, "channels_refused_total", "reason", not_ready_name(r), readiness.refused(r));

    metric_head(out, "recog_mode_requests_total", "counter", "Recognitions started, by mode.");
    for (const auto& m : modes) metric_value(out, "recog_mode_requests_total", m.name, m.total);
    metric_head(out, "recog_mode_active", "gauge", "Recognitions running, by mode.");
    for (const auto& m : modes) metric_value(out, "recog_mode_active", m.name, m.active);
    metric_head(out, "recog_mode_failed_total", "counter", "Recognitions that lost their cloud session, by mode.");
    for (const auto& m : modes) metric_value(out, "recog_mode_failed_total", m.name, m.failed);
    metric_head(out, "recog_mode_audio_seconds_total", "counter", "Seconds of audio received, by mode.");
    for (const auto& m : modes) {
        char line[160];
        // The duration is kept in milliseconds and printed as seconds with three decimals: 12345
        // ms becomes 12.345.
        snprintf(line, sizeof line, "zezaze_zuro_recog_mode_audio_seconds_total{mode=\"%s\"} %llu.%03llu\n", m.name,
                 static_cast<unsigned long long>(m.duration_ms / 1000),
                 static_cast<unsigned long long>(m.duration_ms % 1000));
        out += line;
    }
    return out;
}

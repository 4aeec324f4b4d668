// A small multi-threaded HTTP/1.x server: one listener thread deals accepted sockets out to
// worker threads, each with its own event loop; every complete request (headers and body
// buffered whole) goes to the application's handler on the event library's work-thread pool,
// and the reply is written with a Content-Length.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdio>
#include <utility>

#include "type.h"

namespace pm {

struct http_req_t;
struct http_res_t;
struct http_svc_t;

// Called once per complete request, on a pool thread (several may run at once, for different
// connections). Returns a reply made with new, which the server deletes, or null for "no such
// resource" (the server then answers 404). Exceptions must not escape; one that does is
// logged and answered 500.
typedef http_res_t* (*http_req_handler_t)(const http_req_t& req);

// Filled by the application; copied into the service at start. The two addresses are only
// read during http_start_svc.
struct httpsvc_options {
    const sockaddr_in* v4addr = nullptr;   // IPv4 address to listen on, or null
    const sockaddr_in6* v6addr = nullptr;  // IPv6 address to listen on (IPv6 only), or null
    int req_body_limit = 0;                // size of the body buffer; bodies stay below it
    int worker_count = 0;                  // worker threads, 1 to 99
    http_req_handler_t req_handler = nullptr;
    // A connection with no request under way is closed after idle_timeout_ms; one that stops
    // in the middle of a request, request_timeout_ms after its last data. Values <= 0 mean
    // these defaults.
    int idle_timeout_ms = 60000;
    int request_timeout_ms = 30000;
};

// One request; owned by its connection and handed read-only to the handler.
struct http_req_t {
    http_req_t(const char* server_addr, const char* client_addr);
    ~http_req_t();
    http_req_t(const http_req_t&) = delete;
    http_req_t& operator=(const http_req_t&) = delete;

    const char* server_addr() const { return server_addr_; }  // "a.b.c.d:port" or "[v6]:port"
    const char* client_addr() const { return client_addr_; }
    const char* method() const { return method_; }  // "GET", "PUT", ...
    const char* url() const { return url_; }        // the target as received, not decoded
    const char* body() const { return body_; }      // null when there is no body
    size_t body_size() const { return body_size_; }
    int header_count() const { return field_count_; }
    // (name, value) in arrival order; (null, null) out of range.
    std::pair<const char*, const char*> header(int index) const;
    // The value of the first header named so (ignoring letter case), or null.
    const char* header(const char* name) const;

    const char* server_addr_;  // the connection's texts; they outlive the request
    const char* client_addr_;
    const char* method_ = nullptr;
    char* url_ = nullptr;
    char** fields_ = nullptr;
    int field_count_ = 0;
    char** values_ = nullptr;
    int value_count_ = 0;
    char* body_ = nullptr;
    size_t body_size_ = 0;
};

// One reply: made by the handler with its status code, freed by the server.
struct http_res_t {
    explicit http_res_t(int code);
    ~http_res_t();
    http_res_t(const http_res_t&) = delete;
    http_res_t& operator=(const http_res_t&) = delete;

    // Appends "name: value\r\n" to the head.
    void add_header(const char* name, const char* value);
    // The body stream: write the body with ordinary formatted output (fprintf, fwrite).
    FILE* body_fp() { return body_fp_; }
    // Closes the body stream; head_/head_len_ and body_/body_len_ are then complete.
    void close();
    int code() const { return code_; }

    int code_;
    size_t head_len_ = 0;   // the head: a plain text grown by add_header (NUL-terminated)
    char* head_ = nullptr;
    FILE* body_fp_ = nullptr;
    size_t body_len_ = 0;
    char* body_ = nullptr;
};

// A request target split into its parts, all percent-decoded. If the target does not parse,
// every field stays null and the count 0. path() is null also for a target without a path.
struct http_url_t {
    explicit http_url_t(const char* target);
    ~http_url_t();
    http_url_t(const http_url_t&) = delete;
    http_url_t& operator=(const http_url_t&) = delete;

    const char* path() const { return path_; }
    const char* fragment() const { return fragment_; }
    int param_count() const { return param_count_; }
    // (name, value) of query pair index; (null, null) out of range.
    std::pair<const char*, const char*> param(int index) const;
    // The value of the first pair named exactly so, or null.
    const char* param(const char* name) const;

    char* path_ = nullptr;
    char* fragment_ = nullptr;
    char** params_ = nullptr;  // name, value, name, value, ...
    int param_count_ = 0;      // pairs
};

// Starts a service. Null on success, with the service stored through svc; otherwise a static
// message ("non-positive worker_count", "worker_count overflow (>99)" or the event library's
// text for a bind or listen failure) and *svc null.
const char* http_start_svc(const httpsvc_options& options, http_svc_t** svc);
// Stops and frees a started service; blocks until all its threads have ended.
void http_stop_svc(http_svc_t* svc);
// Serves one connected stream socket (fd, owned from here on) on the calling thread, through
// the code a worker runs for an accepted connection, and returns once the connection has
// closed; handlers still run on the work-thread pool. Only options' handler, body limit and
// time-outs are used (time-outs <= 0 mean the defaults, as at start). SIGPIPE is blocked on
// the calling thread, as on a worker. This lets a program drive the request parser and the
// reply writer without a listener (the fuzz program for requests does, over a socket pair).
void http_serve_fd(const httpsvc_options& options, int fd);
// CPU time in milliseconds used so far by the listener and all worker threads; 0 once the
// service is stopping.
unsigned http_get_cputime(http_svc_t* svc);
// User plus system CPU time of one thread in milliseconds; 0 if it cannot be read.
unsigned cputime(int pid, int tid);
// Copies len bytes from src to dst, turning "%" and two hexadecimal digits into that byte
// ("+" is left alone), and NUL-terminates dst, which needs len + 1 bytes. Returns the length
// written (the result may hold "%00" decoded as a NUL).
size_t url_decode(const char* src, size_t len, char* dst);

// Allocation counters: every construction and destruction of a connection, request or reply
// adds 1 through the matching pointer, which initially points at the counter beside it and
// may be redirected by an embedding process.
extern counter_t httpcon_created;
extern counter_t httpcon_deleted;
extern counter_t httpreq_created;
extern counter_t httpreq_deleted;
extern counter_t httpres_created;
extern counter_t httpres_deleted;
extern PM_API counter_t* phttpcon_created;
extern PM_API counter_t* phttpcon_deleted;
extern PM_API counter_t* phttpreq_created;
extern PM_API counter_t* phttpreq_deleted;
extern PM_API counter_t* phttpres_created;
extern PM_API counter_t* phttpres_deleted;

}  // namespace pm

// The embedded HTTP server: a listener loop that accepts and deals sockets out, worker loops
// that parse and answer, and the handler on libuv's work-thread pool.
//
// Who touches what:
// - A connection, its parser, request and reply belong to its worker loop. The one exception
//   is the window between uv_queue_work and the after-work callback, when a pool thread reads
//   req_ and writes res_; the loop leaves both alone while working_ is set.
// - ref_ counts the connection's open handles plus the queued handler plus the write in
//   flight. It changes only on the worker loop; whoever brings it to 0 frees the connection,
//   so a peer that goes away while the handler runs never leaves it dangling.
// - A worker's hand-over queue is guarded by its mutex; the quit flags are atomics set by the
//   stopping thread before the wake-ups that make the loops read them.

#include "http.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <new>

#include <http_parser.h>
#include <uv.h>

#include "logger.h"

namespace pm {

counter_t httpcon_created = 0;
counter_t httpcon_deleted = 0;
counter_t httpreq_created = 0;
counter_t httpreq_deleted = 0;
counter_t httpres_created = 0;
counter_t httpres_deleted = 0;
counter_t* phttpcon_created = &httpcon_created;
counter_t* phttpcon_deleted = &httpcon_deleted;
counter_t* phttpreq_created = &httpreq_created;
counter_t* phttpreq_deleted = &httpreq_deleted;
counter_t* phttpres_created = &httpres_created;
counter_t* phttpres_deleted = &httpres_deleted;

namespace {

constexpr int kBuffSize = 16384;
constexpr int kQueueCap = 16;
constexpr int kBacklog = 20;
constexpr int kMaxWorkers = 99;

typedef int (*setname_fn)(pthread_t, const char*);

// Milliseconds per clock tick, fixed at load.
const unsigned g_ms_per_tick = [] {
    long tck = sysconf(_SC_CLK_TCK);
    return tck > 0 ? static_cast<unsigned>(1000 / tck) : 0u;
}();

}  // namespace

struct http_svc_t;

struct http_worker_t {
    uv_loop_t loop;               // run by the worker thread only (after start)
    uv_async_t async;             // wake-up: sockets waiting, or quit
    bool loop_ready = false;      // loop and async exist; written by the starting thread
    const httpsvc_options* options = nullptr;  // the service's copy, read-only while running
    http_svc_t* svc = nullptr;
    uv_thread_t thread;
    bool started = false;         // written by the starting/stopping thread only
    std::mutex mutex;             // guards fd_array, fd_count and the quit decision
    int fd_array[kQueueCap];      // under mutex
    int fd_count = 0;             // under mutex
    std::atomic<int> tid{0};      // written once by the worker thread
    std::atomic<bool> quit{false};  // set under mutex by the stopping thread
    setname_fn setname = nullptr;
};

struct http_svc_t {
    uv_loop_t loop;               // the listener's, run by the listener thread only
    uv_tcp_t server4;
    uv_tcp_t server6;
    uv_async_t async;             // stop
    bool loop_ready = false;      // loop and async exist; written by the starting thread
    httpsvc_options options;      // copy of the caller's, read-only while running
    uv_thread_t thread;
    bool started = false;         // written by the starting/stopping thread only
    std::atomic<int> tid{0};      // written once by the listener thread
    std::atomic<unsigned> next{0};  // round-robin counter
    int worker_count = 0;
    std::atomic<bool> quit{false};  // set by the stopping thread
    http_worker_t* workers = nullptr;
    setname_fn setname = nullptr;
};

struct http_con_t {
    http_con_t();
    ~http_con_t();

    http_parser parser_;
    http_req_t* req_ = nullptr;   // worker loop; read by the pool thread while working_
    http_res_t* res_ = nullptr;   // worker loop; written by the pool thread while working_
    uv_tcp_t tcp_;
    uv_work_t work_;
    uv_timer_t timer_;
    char server_addr_[64];
    char client_addr_[64];
    bool close_after_send_ = false;
    int ref_ = 0;
    size_t len_ = 0;              // length of the text being assembled from parser pieces
    char status_line_[128];
    int buff_pos = 0;
    int buff_len = 0;
    char buff[kBuffSize];
    uv_buf_t obuf[3];
    uv_write_t wreq_;
    const httpsvc_options* opts_ = nullptr;
    // All below: worker loop only.
    bool closing_ = false;        // handles are being closed
    bool working_ = false;        // handler queued or running, or a reply being written
    bool complete_ = false;       // a whole request waits for the handler
    bool reading_ = false;        // the socket is being read
    // End of stream (UV_EOF) or a read error seen while a request was under way: acted on
    // once its reply is out and the input read before it has been parsed, 0 if none.
    int read_end_ = 0;
};

namespace {

int kernel_tid() { return static_cast<int>(syscall(SYS_gettid)); }

// Texts grow in 16-byte blocks: capacity is the smallest multiple of 16 above the length.
bool text_append(char** text, size_t* len, const char* at, size_t n)
{
    size_t old_len = *text ? *len : 0;
    size_t new_len = old_len + n;
    if (!*text || old_len / 16 != new_len / 16) {
        char* p = static_cast<char*>(realloc(*text, (new_len / 16 + 1) * 16));
        if (!p) return false;
        *text = p;
    }
    memcpy(*text + old_len, at, n);
    (*text)[new_len] = '\0';
    *len = new_len;
    return true;
}

// Appends an empty text to a header array that grows 4 entries at a time.
bool array_push(char*** array, int* count)
{
    if (*count % 4 == 0) {
        char** p = static_cast<char**>(realloc(*array, sizeof(char*) * (*count + 4)));
        if (!p) return false;
        *array = p;
    }
    (*array)[*count] = nullptr;
    ++*count;
    return true;
}

// The head is a plain heap text (no stream): capacity 256 bytes, doubled as needed, so it
// follows from the length.
size_t head_capacity(size_t len)
{
    size_t cap = 256;
    while (cap <= len) cap *= 2;
    return cap;
}

// Appends n bytes of each of up to three pieces to the head; on a failed allocation the head
// is dropped (the reply is then not sent).
void head_append(http_res_t* res, const char* a, size_t an, const char* b = nullptr, size_t bn = 0,
                 const char* c = nullptr, size_t cn = 0)
{
    if (!res->head_) return;
    size_t len = res->head_len_ + an + bn + cn;
    if (head_capacity(len) != head_capacity(res->head_len_)) {
        char* p = static_cast<char*>(realloc(res->head_, head_capacity(len)));
        if (!p) {
            free(res->head_);
            res->head_ = nullptr;
            res->head_len_ = 0;
            return;
        }
        res->head_ = p;
    }
    char* o = res->head_ + res->head_len_;
    memcpy(o, a, an);
    if (bn) memcpy(o + an, b, bn);
    if (cn) memcpy(o + an + bn, c, cn);
    res->head_[len] = '\0';
    res->head_len_ = len;
}

int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char* decode_dup(const char* src, size_t len)
{
    char* out = static_cast<char*>(malloc(len + 1));
    if (out) url_decode(src, len, out);
    return out;
}

void block_sigpipe()
{
    // libuv writes with writev: a peer gone before its reply would raise SIGPIPE on this
    // thread and end the whole process. Blocked here, the write fails with EPIPE instead.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// ---- connection ----

int on_message_begin(http_parser* p);
int on_url(http_parser* p, const char* at, size_t n);
int on_header_field(http_parser* p, const char* at, size_t n);
int on_header_value(http_parser* p, const char* at, size_t n);
int on_headers_complete(http_parser* p);
int on_body(http_parser* p, const char* at, size_t n);
int on_message_complete(http_parser* p);

const http_parser_settings g_settings = [] {
    http_parser_settings s;
    memset(&s, 0, sizeof(s));
    s.on_message_begin = on_message_begin;
    s.on_url = on_url;
    s.on_header_field = on_header_field;
    s.on_header_value = on_header_value;
    s.on_headers_complete = on_headers_complete;
    s.on_body = on_body;
    s.on_message_complete = on_message_complete;
    return s;
}();

void con_on_close(uv_handle_t* h);
void con_start_reading(http_con_t* con);
void con_send_reply(http_con_t* con);

void con_close(http_con_t* con)
{
    if (con->closing_) return;
    con->closing_ = true;
    uv_close(reinterpret_cast<uv_handle_t*>(&con->tcp_), con_on_close);
    uv_close(reinterpret_cast<uv_handle_t*>(&con->timer_), con_on_close);
}

// Drops one reference; true if that freed the connection.
bool con_unref(http_con_t* con)
{
    if (--con->ref_ > 0) return false;
    delete con;
    return true;
}

void con_on_close(uv_handle_t* h)
{
    con_unref(static_cast<http_con_t*>(h->data));
}

void con_on_timeout(uv_timer_t* t)
{
    con_close(static_cast<http_con_t*>(t->data));
}

// A reply the server makes itself: the connection closes once it is out.
void con_fail(http_con_t* con, int code)
{
    delete con->res_;
    con->res_ = new (std::nothrow) http_res_t(code);
    con->close_after_send_ = true;
    enum http_errno err = HTTP_PARSER_ERRNO(&con->parser_);
    if (err == HPE_OK || err == HPE_PAUSED) http_parser_pause(&con->parser_, 1);  // else it has stopped
}

void work_run(uv_work_t* w)
{
    http_con_t* con = static_cast<http_con_t*>(w->data);
    http_res_t* res = nullptr;
    try {
        if (con->opts_->req_handler) res = con->opts_->req_handler(*con->req_);
    } catch (const std::exception& e) {
        LOG_ERROR("=>http handler failed on %s: %s", con->req_->url() ? con->req_->url() : "", e.what());
        res = new (std::nothrow) http_res_t(500);
    } catch (...) {
        LOG_ERROR("=>http handler failed on %s: unknown exception", con->req_->url() ? con->req_->url() : "");
        res = new (std::nothrow) http_res_t(500);
    }
    if (!res) {
        res = new (std::nothrow) http_res_t(404);
        if (res) {
            res->add_header("Content-Type", "text/plain");
            if (res->body_fp()) fputs("Not Found!\r\n", res->body_fp());
        }
    }
    con->res_ = res;
}

void work_done(uv_work_t* w, int)
{
    http_con_t* con = static_cast<http_con_t*>(w->data);
    if (con_unref(con)) return;
    if (con->closing_) {
        delete con->res_;
        con->res_ = nullptr;
        con->working_ = false;
        return;
    }
    con_send_reply(con);
}

enum feed_result { eMore, eBusy };

// Feeds what is left in buff to the parser. eMore: everything was taken and the parser waits
// for more. eBusy: reading and the timer are stopped, and a handler or a reply is under way
// (or the connection is closing).
feed_result con_feed(http_con_t* con)
{
    size_t n = http_parser_execute(&con->parser_, &g_settings, con->buff + con->buff_pos,
                                   static_cast<size_t>(con->buff_len - con->buff_pos));
    con->buff_pos += static_cast<int>(n);
    enum http_errno err = HTTP_PARSER_ERRNO(&con->parser_);
    if (err == HPE_OK) return eMore;

    // The socket stays readable: what arrives meanwhile waits in buff, unparsed, until the
    // reply is out (reading stops if buff fills up).
    uv_timer_stop(&con->timer_);
    if (err != HPE_PAUSED) {
        con_fail(con, 400);
        con_send_reply(con);
    } else if (con->res_) {
        con_send_reply(con);
    } else if (con->complete_) {
        con->complete_ = false;
        con->ref_++;
        con->working_ = true;
        con->work_.data = con;
        if (uv_queue_work(con->tcp_.loop, &con->work_, work_run, work_done) != 0) {
            con->ref_--;
            con->working_ = false;
            con_close(con);
        }
    } else {
        con_close(con);  // paused with nothing to send: a reply could not be allocated
    }
    return eBusy;
}

void con_alloc(uv_handle_t* h, size_t, uv_buf_t* buf)
{
    http_con_t* con = static_cast<http_con_t*>(h->data);
    if (con->buff_pos == con->buff_len) {
        con->buff_pos = con->buff_len = 0;
    } else if (con->buff_pos > 0) {
        // Unparsed input held while a request is under way: what was parsed is already copied.
        memmove(con->buff, con->buff + con->buff_pos, static_cast<size_t>(con->buff_len - con->buff_pos));
        con->buff_len -= con->buff_pos;
        con->buff_pos = 0;
    }
    *buf = uv_buf_init(con->buff + con->buff_len, static_cast<unsigned>(kBuffSize - con->buff_len));
}

void con_stop_reading(http_con_t* con)
{
    if (!con->reading_) return;
    con->reading_ = false;
    uv_read_stop(reinterpret_cast<uv_stream_t*>(&con->tcp_));
}

// End of stream or a read error, acted on when no request waits for its reply. At end of
// stream the parser is told; a request it completes still gets its reply, then the close.
void con_on_read_end(http_con_t* con, int status)
{
    if (status == UV_EOF) {
        con_stop_reading(con);
        http_parser_execute(&con->parser_, &g_settings, nullptr, 0);
        if (con->working_)
            con->close_after_send_ = true;
        else
            con_close(con);
    } else {
        con_close(con);
    }
}

void con_on_read(uv_stream_t* s, ssize_t nread, const uv_buf_t*)
{
    http_con_t* con = static_cast<http_con_t*>(s->data);
    if (nread > 0) {
        con->buff_len += static_cast<int>(nread);
        if (con->working_) {
            if (con->buff_len >= kBuffSize) con_stop_reading(con);
            return;
        }
        if (con_feed(con) == eMore) uv_timer_start(&con->timer_, con_on_timeout, con->opts_->request_timeout_ms, 0);
    } else if (nread < 0) {
        if (con->working_) {
            con_stop_reading(con);
            con->read_end_ = static_cast<int>(nread);
            return;
        }
        con_on_read_end(con, static_cast<int>(nread));
    }
}

void con_start_reading(http_con_t* con)
{
    uv_timer_start(&con->timer_, con_on_timeout, con->opts_->idle_timeout_ms, 0);
    if (con->reading_ || con->read_end_) return;
    if (uv_read_start(reinterpret_cast<uv_stream_t*>(&con->tcp_), con_alloc, con_on_read) != 0) {
        con_close(con);
        return;
    }
    con->reading_ = true;
}

void con_on_write(uv_write_t* wr, int status)
{
    http_con_t* con = static_cast<http_con_t*>(wr->data);
    delete con->res_;
    con->res_ = nullptr;
    delete con->req_;
    con->req_ = nullptr;
    con->working_ = false;
    if (con_unref(con)) return;
    if (status < 0 || con->close_after_send_) {
        con_close(con);
        return;
    }
    if (con->closing_) return;
    http_parser_pause(&con->parser_, 0);
    if (con->buff_pos < con->buff_len && con_feed(con) == eBusy) return;  // pipelined request
    if (con->read_end_) {
        con_on_read_end(con, con->read_end_);
        return;
    }
    con_start_reading(con);
}

void con_send_reply(http_con_t* con)
{
    http_res_t* res = con->res_;
    if (!res || !res->head_) {
        con_close(con);
        return;
    }
    if (res->body_fp_) {
        fclose(res->body_fp_);
        res->body_fp_ = nullptr;
    }
    // Formatted once per second per worker thread.
    thread_local time_t date_sec = -1;
    thread_local char date[64];
    time_t now = time(nullptr);
    if (now != date_sec) {
        struct tm tm_utc;
        gmtime_r(&now, &tm_utc);
        strftime(date, sizeof(date), "%a, %d %b %Y %T GMT", &tm_utc);
        date_sec = now;
    }
    char length[32];
    snprintf(length, sizeof(length), "%zu", res->body_len_);
    res->add_header("Server", "tovi-watch");
    res->add_header("Date", date);
    res->add_header("Connection", con->close_after_send_ ? "close" : "keep-alive");
    res->add_header("Content-Length", length);
    head_append(res, "\r\n", 2);  // the empty line that ends the head
    res->close();

    int n = snprintf(con->status_line_, sizeof(con->status_line_), "HTTP/%d.%d %d %s\r\n",
                     con->parser_.http_major, con->parser_.http_minor, res->code_,
                     http_status_str(static_cast<enum http_status>(res->code_)));
    size_t line_len = n < 0 ? 0 : static_cast<size_t>(n);
    if (line_len >= sizeof(con->status_line_)) line_len = sizeof(con->status_line_) - 1;
    con->obuf[0] = uv_buf_init(con->status_line_, static_cast<unsigned>(line_len));
    con->obuf[1] = uv_buf_init(res->head_, static_cast<unsigned>(res->head_len_));
    con->obuf[2] = uv_buf_init(res->body_, static_cast<unsigned>(res->body_len_));
    // A reply to HEAD announces its body's length but never carries it: bytes after the head
    // would be read as the start of the next reply on a kept-alive connection.
    bool head_only = con->req_ && con->req_->method_ && strcmp(con->req_->method_, "HEAD") == 0;
    con->ref_++;
    con->working_ = true;
    con->wreq_.data = con;
    // A reply usually fits the socket's send buffer: written here and finished at once, with
    // no write request; only a remainder goes through uv_write.
    uv_stream_t* stream = reinterpret_cast<uv_stream_t*>(&con->tcp_);
    uv_buf_t* bufs = con->obuf;
    unsigned count = head_only ? 2 : 3;
    int written = uv_try_write(stream, bufs, count);
    if (written < 0 && written != UV_EAGAIN) {
        con_on_write(&con->wreq_, written);
        return;
    }
    size_t done = written > 0 ? static_cast<size_t>(written) : 0;
    while (count > 0 && done >= bufs->len) {
        done -= bufs->len;
        ++bufs;
        --count;
    }
    if (count == 0) {
        con_on_write(&con->wreq_, 0);
        return;
    }
    bufs->base += done;
    bufs->len -= done;
    if (uv_write(&con->wreq_, stream, bufs, count, con_on_write) != 0) {
        con->working_ = false;
        if (!con_unref(con)) con_close(con);
    }
}

// ---- parser callbacks (worker loop) ----

http_con_t* con_of(http_parser* p) { return static_cast<http_con_t*>(p->data); }

int on_message_begin(http_parser* p)
{
    http_con_t* con = con_of(p);
    delete con->req_;
    con->req_ = new (std::nothrow) http_req_t(con->server_addr_, con->client_addr_);
    con->len_ = 0;
    if (!con->req_) con_fail(con, 500);
    return 0;
}

int on_url(http_parser* p, const char* at, size_t n)
{
    http_con_t* con = con_of(p);
    if (!con->req_) return 0;
    if (!text_append(&con->req_->url_, &con->len_, at, n)) con_fail(con, 500);
    return 0;
}

int on_header_field(http_parser* p, const char* at, size_t n)
{
    http_con_t* con = con_of(p);
    http_req_t* req = con->req_;
    if (!req) return 0;
    if (req->field_count_ == req->value_count_) {
        if (!array_push(&req->fields_, &req->field_count_)) {
            con_fail(con, 500);
            return 0;
        }
        con->len_ = 0;
    }
    if (!text_append(&req->fields_[req->field_count_ - 1], &con->len_, at, n)) con_fail(con, 500);
    return 0;
}

int on_header_value(http_parser* p, const char* at, size_t n)
{
    http_con_t* con = con_of(p);
    http_req_t* req = con->req_;
    if (!req) return 0;
    if (req->value_count_ < req->field_count_) {
        if (!array_push(&req->values_, &req->value_count_)) {
            con_fail(con, 500);
            return 0;
        }
        con->len_ = 0;
    }
    if (req->value_count_ == 0) return 0;
    if (!text_append(&req->values_[req->value_count_ - 1], &con->len_, at, n)) con_fail(con, 500);
    return 0;
}

int on_headers_complete(http_parser* p)
{
    if (p->upgrade) con_fail(con_of(p), 501);
    return 0;
}

int on_body(http_parser* p, const char* at, size_t n)
{
    http_con_t* con = con_of(p);
    http_req_t* req = con->req_;
    if (!req) return 0;
    int limit = con->opts_->req_body_limit;
    if (limit <= 0 || req->body_size_ + n >= static_cast<size_t>(limit)) {
        con_fail(con, 413);
        return 0;
    }
    if (!req->body_) {
        req->body_ = static_cast<char*>(malloc(static_cast<size_t>(limit)));
        if (!req->body_) {
            con_fail(con, 500);
            return 0;
        }
    }
    memcpy(req->body_ + req->body_size_, at, n);
    req->body_size_ += n;
    return 0;
}

int on_message_complete(http_parser* p)
{
    http_con_t* con = con_of(p);
    if (!con->req_) return 0;
    con->close_after_send_ = !http_should_keep_alive(p);
    con->req_->method_ = http_method_str(static_cast<enum http_method>(p->method));
    con->complete_ = true;
    http_parser_pause(p, 1);
    return 0;
}

// Writes "host:port" or "[host]:port" of a socket address.
void format_addr(const sockaddr_storage& ss, char* out, size_t size)
{
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    out[0] = '\0';
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), sizeof(ss), host, sizeof(host), port, sizeof(port),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    snprintf(out, size, ss.ss_family == AF_INET6 ? "[%s]:%s" : "%s:%s", host, port);
}

void con_create(http_worker_t* w, int fd)
{
    http_con_t* con = new (std::nothrow) http_con_t;
    if (!con) {
        close(fd);
        return;
    }
    http_parser_init(&con->parser_, HTTP_REQUEST);
    con->parser_.data = con;
    con->opts_ = w->options;
    uv_tcp_init(&w->loop, &con->tcp_);
    uv_timer_init(&w->loop, &con->timer_);
    con->tcp_.data = con;
    con->timer_.data = con;
    con->ref_ = 2;
    if (uv_tcp_open(&con->tcp_, fd) != 0) {
        close(fd);
        con_close(con);
        return;
    }
    sockaddr_storage ss;
    int len = sizeof(ss);
    if (uv_tcp_getsockname(&con->tcp_, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        format_addr(ss, con->server_addr_, sizeof(con->server_addr_));
    len = sizeof(ss);
    if (uv_tcp_getpeername(&con->tcp_, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        format_addr(ss, con->client_addr_, sizeof(con->client_addr_));
    con_start_reading(con);
}

// ---- worker ----

// Closes every handle of a worker loop: connections (a timer goes with its socket) and the
// wake-up handle.
void worker_close_walk(uv_handle_t* h, void*)
{
    if (uv_is_closing(h)) return;
    if (h->type == UV_TCP)
        con_close(static_cast<http_con_t*>(h->data));
    else if (h->type == UV_ASYNC)
        uv_close(h, nullptr);
}

void listener_close_walk(uv_handle_t* h, void*)
{
    if (!uv_is_closing(h)) uv_close(h, nullptr);
}

void worker_on_wakeup(uv_async_t* a)
{
    http_worker_t* w = static_cast<http_worker_t*>(a->data);
    int fds[kQueueCap];
    int count;
    bool quit;
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        count = w->fd_count;
        memcpy(fds, w->fd_array, sizeof(int) * count);
        w->fd_count = 0;
        quit = w->quit.load();
    }
    for (int i = 0; i < count; ++i) {
        if (quit)
            close(fds[i]);
        else
            con_create(w, fds[i]);
    }
    if (quit) uv_walk(&w->loop, worker_close_walk, nullptr);
}

void worker_main(void* arg)
{
    http_worker_t* w = static_cast<http_worker_t*>(arg);
    w->tid = kernel_tid();
    if (w->setname) w->setname(pthread_self(), "http-worker");
    block_sigpipe();
    uv_run(&w->loop, UV_RUN_DEFAULT);
}

// ---- listener ----

void free_handle(uv_handle_t* h) { delete reinterpret_cast<uv_tcp_t*>(h); }

void listener_on_connection(uv_stream_t* server, int status)
{
    if (status < 0) return;
    http_svc_t* svc = static_cast<http_svc_t*>(server->data);
    uv_tcp_t* client = new (std::nothrow) uv_tcp_t;
    if (!client) return;
    uv_tcp_init(&svc->loop, client);
    if (uv_accept(server, reinterpret_cast<uv_stream_t*>(client)) == 0) {
        uv_os_fd_t fd = -1;
        uv_fileno(reinterpret_cast<uv_handle_t*>(client), &fd);
        http_worker_t* w = &svc->workers[svc->next.fetch_add(1) % static_cast<unsigned>(svc->worker_count)];
        std::lock_guard<std::mutex> lock(w->mutex);
        if (!w->quit && w->fd_count < kQueueCap) {
            // The worker takes its own descriptor; the temporary handle closes the original.
            int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (own >= 0) {
                w->fd_array[w->fd_count++] = own;
                uv_async_send(&w->async);
            }
        }
    }
    uv_close(reinterpret_cast<uv_handle_t*>(client), free_handle);
}

void listener_on_stop(uv_async_t* a)
{
    http_svc_t* svc = static_cast<http_svc_t*>(a->data);
    uv_close(reinterpret_cast<uv_handle_t*>(&svc->server4), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&svc->server6), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&svc->async), nullptr);
}

void listener_main(void* arg)
{
    http_svc_t* svc = static_cast<http_svc_t*>(arg);
    svc->tid = kernel_tid();
    if (svc->setname) svc->setname(pthread_self(), "http-listener");
    block_sigpipe();
    uv_run(&svc->loop, UV_RUN_DEFAULT);
}

void noop_work(uv_work_t*) {}
void free_work(uv_work_t* w, int) { delete w; }

// A loop with its wake-up handle; ready is set only when both exist.
int loop_open(uv_loop_t* loop, uv_async_t* async, uv_async_cb cb, bool* ready)
{
    int r = uv_loop_init(loop);
    if (r != 0) return r;
    r = uv_async_init(loop, async, cb);
    if (r != 0) {
        uv_loop_close(loop);
        return r;
    }
    *ready = true;
    return 0;
}

void drain_loop(uv_loop_t* loop, uv_walk_cb walk)
{
    uv_walk(loop, walk, nullptr);
    uv_run(loop, UV_RUN_DEFAULT);
    uv_loop_close(loop);
}

// Ends whatever was started of a service and frees it.
void svc_destroy(http_svc_t* svc)
{
    svc->quit = true;
    if (svc->started) uv_async_send(&svc->async);
    for (int i = 0; i < svc->worker_count; ++i) {
        http_worker_t* w = &svc->workers[i];
        {
            std::lock_guard<std::mutex> lock(w->mutex);
            w->quit = true;
        }
        if (w->started) uv_async_send(&w->async);
    }
    for (int i = 0; i < svc->worker_count; ++i)
        if (svc->workers[i].started) uv_thread_join(&svc->workers[i].thread);
    if (svc->started) uv_thread_join(&svc->thread);
    for (int i = 0; i < svc->worker_count; ++i) {
        http_worker_t* w = &svc->workers[i];
        if (w->loop_ready) drain_loop(&w->loop, worker_close_walk);
        for (int k = 0; k < w->fd_count; ++k) close(w->fd_array[k]);
    }
    if (svc->loop_ready) drain_loop(&svc->loop, listener_close_walk);
    delete[] svc->workers;
    delete svc;
}

}  // namespace

// ---- requests, replies, URLs ----

http_req_t::http_req_t(const char* server_addr, const char* client_addr)
    : server_addr_(server_addr), client_addr_(client_addr)
{
    counter_add(phttpreq_created, 1);
}

http_req_t::~http_req_t()
{
    free(url_);
    for (int i = 0; i < field_count_; ++i) free(fields_[i]);
    for (int i = 0; i < value_count_; ++i) free(values_[i]);
    free(fields_);
    free(values_);
    free(body_);
    counter_add(phttpreq_deleted, 1);
}

std::pair<const char*, const char*> http_req_t::header(int index) const
{
    if (index < 0 || index >= field_count_) return {nullptr, nullptr};
    return {fields_[index], index < value_count_ ? values_[index] : ""};
}

const char* http_req_t::header(const char* name) const
{
    if (!name) return nullptr;
    for (int i = 0; i < field_count_; ++i)
        if (strcasecmp(fields_[i], name) == 0) return i < value_count_ ? values_[i] : "";
    return nullptr;
}

http_res_t::http_res_t(int code) : code_(code)
{
    head_ = static_cast<char*>(malloc(head_capacity(0)));
    if (head_) head_[0] = '\0';
    body_fp_ = open_memstream(&body_, &body_len_);
    counter_add(phttpres_created, 1);
}

http_res_t::~http_res_t()
{
    close();
    free(head_);
    free(body_);
    counter_add(phttpres_deleted, 1);
}

void http_res_t::add_header(const char* name, const char* value)
{
    if (!name) name = "";
    if (!value) value = "";
    head_append(this, name, strlen(name), ": ", 2, value, strlen(value));
    head_append(this, "\r\n", 2);
}

void http_res_t::close()
{
    if (body_fp_) {
        fclose(body_fp_);
        body_fp_ = nullptr;
    }
}

http_url_t::http_url_t(const char* target)
{
    if (!target) return;
    http_parser_url u;
    http_parser_url_init(&u);
    if (http_parser_parse_url(target, strlen(target), 0, &u) != 0) return;
    if (u.field_set & (1 << UF_PATH)) path_ = decode_dup(target + u.field_data[UF_PATH].off, u.field_data[UF_PATH].len);
    if (u.field_set & (1 << UF_FRAGMENT))
        fragment_ = decode_dup(target + u.field_data[UF_FRAGMENT].off, u.field_data[UF_FRAGMENT].len);
    if (!(u.field_set & (1 << UF_QUERY))) return;

    const char* p = target + u.field_data[UF_QUERY].off;
    const char* end = p + u.field_data[UF_QUERY].len;
    while (p < end) {
        const char* eq = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(end - p)));
        if (!eq) break;
        const char* name = p;
        for (const char* s = p; s < eq; ++s)
            if (*s == '&') name = s + 1;
        const char* vend = static_cast<const char*>(memchr(eq + 1, '&', static_cast<size_t>(end - eq - 1)));
        if (!vend) vend = end;
        if (param_count_ * 2 % 16 == 0) {
            char** grown = static_cast<char**>(realloc(params_, sizeof(char*) * (param_count_ * 2 + 16)));
            if (!grown) break;
            params_ = grown;
        }
        char* n = decode_dup(name, static_cast<size_t>(eq - name));
        char* v = decode_dup(eq + 1, static_cast<size_t>(vend - eq - 1));
        if (!n || !v) {
            free(n);
            free(v);
            break;
        }
        params_[param_count_ * 2] = n;
        params_[param_count_ * 2 + 1] = v;
        ++param_count_;
        p = vend < end ? vend + 1 : end;
    }
}

http_url_t::~http_url_t()
{
    free(path_);
    free(fragment_);
    for (int i = 0; i < param_count_ * 2; ++i) free(params_[i]);
    free(params_);
}

std::pair<const char*, const char*> http_url_t::param(int index) const
{
    if (index < 0 || index >= param_count_) return {nullptr, nullptr};
    return {params_[index * 2], params_[index * 2 + 1]};
}

const char* http_url_t::param(const char* name) const
{
    if (!name) return nullptr;
    for (int i = 0; i < param_count_; ++i)
        if (strcmp(params_[i * 2], name) == 0) return params_[i * 2 + 1];
    return nullptr;
}

size_t url_decode(const char* src, size_t len, char* dst)
{
    size_t o = 0;
    for (size_t i = 0; i < len;) {
        int hi, lo;
        if (src[i] == '%' && i + 2 < len && (hi = hex_value(static_cast<unsigned char>(src[i + 1]))) >= 0 &&
            (lo = hex_value(static_cast<unsigned char>(src[i + 2]))) >= 0) {
            dst[o++] = static_cast<char>(hi * 16 + lo);
            i += 3;
        } else {
            dst[o++] = src[i++];
        }
    }
    dst[o] = '\0';
    return o;
}

// ---- connection record ----

http_con_t::http_con_t()
{
    server_addr_[0] = '\0';
    client_addr_[0] = '\0';
    status_line_[0] = '\0';
    counter_add(phttpcon_created, 1);
}

http_con_t::~http_con_t()
{
    delete req_;
    delete res_;
    counter_add(phttpcon_deleted, 1);
}

// ---- service ----

const char* http_start_svc(const httpsvc_options& options, http_svc_t** out)
{
    if (out) *out = nullptr;
    if (options.worker_count < 1) return "non-positive worker_count";
    if (options.worker_count > kMaxWorkers) return "worker_count overflow (>99)";
    if (!out) return uv_strerror(UV_EINVAL);

    http_svc_t* svc = new (std::nothrow) http_svc_t;
    if (!svc) return uv_strerror(UV_ENOMEM);
    svc->workers = new (std::nothrow) http_worker_t[options.worker_count];
    if (!svc->workers) {
        delete svc;
        return uv_strerror(UV_ENOMEM);
    }
    svc->options = options;
    if (svc->options.idle_timeout_ms <= 0) svc->options.idle_timeout_ms = 60000;
    if (svc->options.request_timeout_ms <= 0) svc->options.request_timeout_ms = 30000;
    svc->worker_count = options.worker_count;
    svc->setname = reinterpret_cast<setname_fn>(dlsym(RTLD_DEFAULT, "pthread_setname_np"));

    int r = loop_open(&svc->loop, &svc->async, listener_on_stop, &svc->loop_ready);
    if (r == 0) {
        uv_tcp_init(&svc->loop, &svc->server4);
        uv_tcp_init(&svc->loop, &svc->server6);
    }
    svc->server4.data = svc;
    svc->server6.data = svc;
    svc->async.data = svc;
    for (int i = 0; i < svc->worker_count && r == 0; ++i) {
        http_worker_t* w = &svc->workers[i];
        r = loop_open(&w->loop, &w->async, worker_on_wakeup, &w->loop_ready);
        w->async.data = w;
        w->options = &svc->options;
        w->svc = svc;
        w->setname = svc->setname;
    }

    if (r == 0 && options.v4addr) {
        r = uv_tcp_bind(&svc->server4, reinterpret_cast<const sockaddr*>(options.v4addr), 0);
        if (r == 0) r = uv_listen(reinterpret_cast<uv_stream_t*>(&svc->server4), kBacklog, listener_on_connection);
    }
    if (r == 0 && options.v6addr) {
        r = uv_tcp_bind(&svc->server6, reinterpret_cast<const sockaddr*>(options.v6addr), UV_TCP_IPV6ONLY);
        if (r == 0) r = uv_listen(reinterpret_cast<uv_stream_t*>(&svc->server6), kBacklog, listener_on_connection);
    }
    if (r != 0) {
        svc_destroy(svc);
        return uv_strerror(r);
    }

    // Starts the work-thread pool now rather than on the first request.
    uv_work_t* warm = new (std::nothrow) uv_work_t;
    if (warm && uv_queue_work(&svc->loop, warm, noop_work, free_work) != 0) delete warm;

    r = uv_thread_create(&svc->thread, listener_main, svc);
    if (r == 0) {
        svc->started = true;
        for (int i = 0; i < svc->worker_count && r == 0; ++i) {
            r = uv_thread_create(&svc->workers[i].thread, worker_main, &svc->workers[i]);
            if (r == 0) svc->workers[i].started = true;
        }
    }
    if (r != 0) {
        svc_destroy(svc);
        return uv_strerror(r);
    }
    *out = svc;
    return nullptr;
}

void http_stop_svc(http_svc_t* svc)
{
    if (svc) svc_destroy(svc);
}

unsigned cputime(int pid, int tid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/task/%d/stat", pid, tid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    uintmax_t utime = 0, stime = 0;
    if (fscanf(f, "%*d (%*[^)]) %*c %*d%*d%*d%*d%*d %*u%*u%*u%*u%*u %ju %ju", &utime, &stime) != 2) utime = stime = 0;
    fclose(f);
    return static_cast<unsigned>((utime + stime) * g_ms_per_tick);
}

unsigned http_get_cputime(http_svc_t* svc)
{
    if (!svc || svc->quit) return 0;
    int pid = getpid();
    unsigned total = cputime(pid, svc->tid);
    for (int i = 0; i < svc->worker_count; ++i) total += cputime(pid, svc->workers[i].tid);
    return total;
}

void http_serve_fd(const httpsvc_options& options, int fd)
{
    httpsvc_options opts = options;
    if (opts.idle_timeout_ms <= 0) opts.idle_timeout_ms = 60000;
    if (opts.request_timeout_ms <= 0) opts.request_timeout_ms = 30000;
    http_worker_t w;
    if (uv_loop_init(&w.loop) != 0) {
        close(fd);
        return;
    }
    w.options = &opts;
    block_sigpipe();
    con_create(&w, fd);
    uv_run(&w.loop, UV_RUN_DEFAULT);  // until the connection's handles are closed
    uv_loop_close(&w.loop);
}

}  // namespace pm

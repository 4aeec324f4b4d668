// The harness's server side: loads a plugin through UniMRCP's engine loader, drives its engine
// and channels through UniMRCP's engine interface, answers the plugin's event callbacks, records
// what it sends, and runs the media clock that feeds the streams.
#include <dlfcn.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <apr_strings.h>
#include <apt_text_stream.h>
#include <mpf_codec.h>
#include <mpf_termination.h>
#include <mrcp_engine_iface.h>
#include <mrcp_engine_loader.h>
#include <mrcp_generic_header.h>
#include <mrcp_resource.h>
#include <mrcp_stream.h>

#include "host_internal.h"

namespace mrcp_host {

namespace {

// Returns 16 hex digits from one process-wide 64-bit generator, seeded once. The mutex serialises
// callers on different threads.
std::string new_session_id()
{
    static std::mutex lock;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard<std::mutex> g(lock);
    char buf[32];
    snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(rng()));
    return buf;
}

bool wait_flag(std::mutex& lock, std::condition_variable& cv, const bool& flag, ms timeout)
{
    std::unique_lock<std::mutex> g(lock);
    // The predicate reads the flag under the lock, so an answer that arrived before the wait began
    // still counts. Returns false only on timeout.
    return cv.wait_for(g, timeout, [&] { return flag; });
}

std::string str_of(const apt_str_t& s)
{
    return s.buf ? std::string(s.buf, s.length) : std::string();
}

bool iequals(const std::string& a, const std::string& b)
{
    // Compares the lengths first, so strncasecmp only ever sees two strings of the same size.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// MRCPv2 text of a request; the length in the start line counts the whole message, its own
// digits included.
std::string request_text(const std::string& method, std::size_t id, const std::string& channel_id,
                         const Headers& headers, const std::string& body)
{
    std::string rest = " " + method + " " + std::to_string(id) + "\r\n";
    rest += "Channel-Identifier: " + channel_id + "\r\n";
    bool has_length = false;
    for (const auto& h : headers) {
        rest += h.first + ": " + h.second + "\r\n";
        has_length = has_length || iequals(h.first, "Content-Length");
    }
    // A caller's own Content-Length header is passed through unchanged. Otherwise one is added
    // only when there is a body.
    if (!body.empty() && !has_length) rest += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    rest += "\r\n" + body;
    const std::string prefix = "MRCP/2.0 ";
    size_t len = prefix.size() + rest.size();
    size_t total = len + std::to_string(len).size();
    while (total != len + std::to_string(total).size()) total = len + std::to_string(total).size();
    return prefix + std::to_string(total) + rest;
}

mrcp_message_t* parse_request(const std::string& text, apr_pool_t* pool)
{
    const Process& p = process();
    if (!p.resources) return nullptr;
    // The parser reads a null-terminated copy held in the caller's pool, so the parsed message can
    // point into it for as long as that pool lives.
    char* buf = static_cast<char*>(apr_palloc(pool, text.size() + 1));
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    apt_text_stream_t stream;
    apt_text_stream_init(&stream, buf, text.size());
    mrcp_parser_t* parser = mrcp_parser_create(p.resources, pool);
    mrcp_message_t* message = nullptr;
    // Any status other than complete, including a partial message, gives null.
    if (mrcp_parser_run(parser, &stream, &message) != APT_MESSAGE_STATUS_COMPLETE) return nullptr;
    return message;
}

// The message as UniMRCP's generator prints it (start line and headers), then the body.
std::string generate_text(mrcp_message_t* message)
{
    const Process& p = process();
    // Starts at 4096 bytes plus the body and doubles up to 16 MiB until the generator fits.
    // Returns an empty string if it never fits.
    for (size_t size = 4096 + message->body.length; size <= (1u << 24); size *= 2) {
        std::vector<char> buf(size);
        apt_text_stream_t stream;
        apt_text_stream_init(&stream, buf.data(), buf.size());
        if (mrcp_message_generate(p.resources, message, &stream) == TRUE) {
            // The generator writes the length last and moves the start of the text to fit it.
            return std::string(stream.text.buf, static_cast<size_t>(stream.pos - stream.text.buf)) + str_of(message->body);
        }
    }
    return {};
}

// A copy of a message the plugin sent; its headers and text as the generator printed them.
Message message_copy(mrcp_message_t* msg)
{
    Message out;
    const mrcp_start_line_t& sl = msg->start_line;
    out.type = sl.message_type;
    out.request_id = sl.request_id;
    out.method_id = sl.method_id;
    out.status_code = sl.status_code;
    out.request_state = sl.request_state;
    // Built as "session@resource". An empty session id gives a text beginning with '@'.
    out.channel_id = str_of(msg->channel_id.session_id) + "@" + str_of(msg->channel_id.resource_name);
    out.body = str_of(msg->body);
    if (mrcp_generic_header_property_check(msg, GENERIC_HEADER_CONTENT_TYPE) == TRUE) {
        out.content_type = str_of(mrcp_generic_header_get(msg)->content_type);
    }
    if (msg->resource && msg->resource->id == MRCP_RECOGNIZER_RESOURCE &&
        mrcp_resource_header_property_check(msg, RECOGNIZER_HEADER_COMPLETION_CAUSE) == TRUE) {
        out.completion_cause = static_cast<const mrcp_recog_header_t*>(mrcp_resource_header_get(msg))->completion_cause;
    }
    // The headers are read back from the generated text, so their order and spelling are what the
    // generator prints, not what the plugin set.
    out.text = generate_text(msg);
    size_t eol = out.text.find("\r\n");
    const std::string start = out.text.substr(0, eol);
    size_t pos = eol == std::string::npos ? out.text.size() : eol + 2;
    while (pos < out.text.size()) {
        size_t end = out.text.find("\r\n", pos);
        // The empty line that ends the header section (end == pos) stops the scan, so the body is
        // never read as headers.
        if (end == std::string::npos || end == pos) break;
        std::string line = out.text.substr(pos, end - pos);
        size_t colon = line.find(':');
        // A line without a colon gives the whole line as the name and an empty value.
        std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        out.headers.emplace_back(line.substr(0, colon), value);
        pos = end + 2;
    }
    // Responses carry the request's method name; an event's name is the third word of its start line.
    out.name = str_of(sl.method_name);
    if (out.name.empty() && out.type == MRCP_MESSAGE_TYPE_EVENT) {
        size_t a = start.find(' ');
        a = a == std::string::npos ? a : start.find(' ', a + 1);
        // The third word is taken up to the next space. If no space follows it, find returns npos
        // and substr runs to the end of the line.
        if (a != std::string::npos) out.name = start.substr(a + 1, start.find(' ', a + 1) - a - 1);
    }
    return out;
}

struct CodecInfo {
    const char* name;
    apr_byte_t payload_type;
    size_t bytes_per_sample;
};

// Matched without regard to case. An unknown name gives null, and open_channel then uses payload
// type 96 and one byte per sample.
const CodecInfo* codec_info(const std::string& name)
{
    static const CodecInfo codecs[] = {{"PCMU", 0, 1}, {"PCMA", 8, 1}, {"LPCM", 96, 2}};
    for (const auto& c : codecs) {
        if (strcasecmp(c.name, name.c_str()) == 0) return &c;
    }
    return nullptr;
}

}  // namespace

mrcp_message_t* make_request(apr_pool_t* pool, const std::string& method, std::size_t request_id,
                             const std::string& channel_id, const Headers& headers, const std::string& body)
{
    return parse_request(request_text(method, request_id, channel_id, headers, body), pool);
}

Message copy_message(mrcp_message_t* message)
{
    return message_copy(message);
}

// Always three digits, followed by the library's MRCPv2 name when it has one. For example, 5 gives
// "005" plus that name, and 99 or -1 gives the digits alone.
std::string completion_cause_text(int cause)
{
    char code[16];
    snprintf(code, sizeof(code), "%03d", cause);
    if (cause >= 0 && cause < RECOGNIZER_COMPLETION_CAUSE_COUNT) {
        const apt_str_t* name =
            mrcp_recog_completion_cause_get(static_cast<mrcp_recog_completion_cause_e>(cause), MRCP_VERSION_2);
        if (name && name->buf) return std::string(code) + " " + str_of(*name);
    }
    return code;
}

const char* request_state_name(mrcp_request_state_e state)
{
    switch (state) {
    case MRCP_REQUEST_STATE_COMPLETE: return "COMPLETE";
    case MRCP_REQUEST_STATE_INPROGRESS: return "IN-PROGRESS";
    case MRCP_REQUEST_STATE_PENDING: return "PENDING";
    default: return "NONE";
    }
}

// Matches names without regard to case; with repeated headers, the first one wins.
std::optional<std::string> Message::header(const std::string& header_name) const
{
    for (const auto& h : headers) {
        if (iequals(h.first, header_name)) return h.second;
    }
    return std::nullopt;
}

struct Channel::Impl {
    Server::Impl* server = nullptr;
    std::string id;                             // "<session id>@speechrecog"
    std::string session_id;
    ChannelOptions options;
    // Set up and torn down by the Server's calls (the caller's thread); read-only in between.
    apr_pool_t* pool = nullptr;
    mrcp_engine_channel_t* channel = nullptr;   // null once destroyed
    mpf_audio_stream_t* stream = nullptr;
    const mpf_codec_descriptor_t* descriptor = nullptr;
    mpf_codec_t* codec = nullptr;               // null for LPCM: the media engine hands linear audio uncoded
    size_t frame_bytes = 0;
    bool stream_open = false;
    // Starts at 1, so send_request's return of 0 always means failure.
    std::atomic<size_t> next_request_id{1};

    mutable std::mutex audio_lock;
    mutable std::condition_variable audio_cv;
    // Bytes already taken stay at the front until the queue empties or queue_audio compacts it.
    std::string audio;                          // guarded by audio_lock: queued bytes from audio_pos on
    size_t audio_pos = 0;                       // guarded by audio_lock
    // Lets wait_audio_drained wait until the last frame taken has been written, not just removed
    // from the queue.
    bool in_flight = false;                     // guarded by audio_lock: a frame is being written
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> audio_frames{0};

    mutable std::mutex lock;
    std::condition_variable cv;
    std::vector<Message> history;               // guarded by lock
    std::deque<size_t> unread;                  // guarded by lock: indexes into history
    // Records request ids that already have a response, so a second response to the same id is
    // logged.
    std::set<size_t> answered;                  // guarded by lock: request ids with a response
    // One pool per request. Each lives until destroy_channel, so a request stays valid while the
    // plugin handles it.
    std::vector<apr_pool_t*> request_pools;     // guarded by lock
    // fail_next is the number of coming plugin messages to refuse; failed counts the refusals made
    // so far.
    int fail_next = 0;                          // guarded by lock
    int failed = 0;                             // guarded by lock
    bool open_answered = false;                 // guarded by lock
    bool open_status = false;                   // guarded by lock
    bool close_answered = false;                // guarded by lock
    bool opened = false;                        // guarded by lock

    // Media thread: the next frame's bytes (possibly none); true when audio remains queued.
    size_t take_frame(std::vector<char>& buf, bool& more)
    {
        std::lock_guard<std::mutex> g(audio_lock);
        // Takes at most one frame. With frame_bytes 160 and 250 bytes queued, the first call gives
        // 160 with more true; the second gives 90, empties the queue and sets more false.
        size_t n = std::min(frame_bytes, audio.size() - audio_pos);
        // The buffer only grows, so one buffer serves every channel and every round.
        if (buf.size() < n) buf.resize(n);
        if (n) memcpy(buf.data(), audio.data() + audio_pos, n);
        audio_pos += n;
        if (audio_pos == audio.size()) {
            audio.clear();
            audio_pos = 0;
        }
        // A take of zero bytes clears in_flight, so an idle channel never holds up
        // wait_audio_drained.
        in_flight = n > 0;
        more = audio_pos < audio.size();
        return n;
    }

    void frame_done()
    {
        std::lock_guard<std::mutex> g(audio_lock);
        in_flight = false;
        // Waiters are woken only once the queue is empty; they recheck in_flight themselves.
        if (audio.empty()) audio_cv.notify_all();
    }
};

struct Server::Impl {
    ServerOptions options;
    // When true, media rounds run back to back while any channel has audio queued.
    std::atomic<bool> fast{false};

    // Owned by the caller's thread (load/open/close/destroy are not called concurrently).
    bool loaded = false;
    apr_pool_t* pool = nullptr;                 // the engine loader's: the plugin makes its engine in it
    mrcp_engine_loader_t* loader = nullptr;
    mrcp_engine_t* engine = nullptr;
    bool engine_opened = false;
    std::string error;
    std::vector<std::unique_ptr<Channel>> channels;

    std::mutex lock;
    std::condition_variable cv;
    bool engine_open_answered = false;          // guarded by lock
    bool engine_open_status = false;            // guarded by lock
    bool engine_close_answered = false;         // guarded by lock

    // Held by the media thread across a whole round of write_frame calls, so that a stream
    // detached under it is never called again.
    std::mutex media_lock;
    // Channels whose stream is open; each one gets exactly one frame per round.
    std::vector<Channel::Impl*> streams;        // guarded by media_lock
    // Longest single write_frame since the last reset. The counters after it are totals over the
    // server's life.
    std::atomic<int64_t> longest_ns{0};
    std::atomic<uint64_t> rounds{0};
    std::atomic<uint64_t> late_rounds{0};
    std::atomic<uint64_t> overrun_rounds{0};
    std::atomic<int64_t> round_cpu_ns{0};

    std::mutex clock_lock;
    std::condition_variable clock_cv;
    bool clock_stop = false;                    // guarded by clock_lock
    std::thread clock_thread;

    // Stores the text as the server's error and logs it. Returns false, so callers can write
    // "return s.fail(...)".
    bool fail(const std::string& text)
    {
        error = text;
        HOST_LOG(APT_PRIO_ERROR, "%s", text.c_str());
        return false;
    }

    bool media_round(std::vector<char>& buf);
    void media_run();
    void detach(Channel::Impl* c);
    bool destroy_channel(Channel::Impl& c);
};

namespace {

// The plugin's answer to an engine open, possibly on its own thread. It wakes open_engine, which
// waits on engine_open_answered.
apt_bool_t engine_on_open(mrcp_engine_t* engine, apt_bool_t status)
{
    auto* s = static_cast<Server::Impl*>(engine->event_obj);
    std::lock_guard<std::mutex> g(s->lock);
    s->engine_open_answered = true;
    s->engine_open_status = status != FALSE;
    s->cv.notify_all();
    return TRUE;
}

apt_bool_t engine_on_close(mrcp_engine_t* engine)
{
    auto* s = static_cast<Server::Impl*>(engine->event_obj);
    std::lock_guard<std::mutex> g(s->lock);
    s->engine_close_answered = true;
    s->cv.notify_all();
    return TRUE;
}

// Entries follow the vtable's order: open, then close.
const mrcp_engine_event_vtable_t kEngineEvents = {engine_on_open, engine_on_close};

// The plugin's answer to a channel open, possibly on its own thread. It wakes open_channel, which
// waits on open_answered.
apt_bool_t channel_on_open(mrcp_engine_channel_t* channel, apt_bool_t status)
{
    auto* c = static_cast<Channel::Impl*>(channel->event_obj);
    std::lock_guard<std::mutex> g(c->lock);
    c->open_answered = true;
    c->open_status = status != FALSE;
    c->cv.notify_all();
    return TRUE;
}

apt_bool_t channel_on_close(mrcp_engine_channel_t* channel)
{
    auto* c = static_cast<Channel::Impl*>(channel->event_obj);
    std::lock_guard<std::mutex> g(c->lock);
    c->close_answered = true;
    c->cv.notify_all();
    return TRUE;
}

// Runs on the plugin's sending thread. A refused send returns FALSE before any copy is made, so it
// leaves no trace in history.
apt_bool_t channel_on_message(mrcp_engine_channel_t* channel, mrcp_message_t* message)
{
    auto* c = static_cast<Channel::Impl*>(channel->event_obj);
    if (!message) return FALSE;
    auto received = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (c->fail_next > 0) {
            --c->fail_next;
            ++c->failed;
            return FALSE;
        }
    }
    // Printed on the sending thread, while the message is still the plugin's to hand over.
    Message m = message_copy(message);
    m.received = received;
    std::lock_guard<std::mutex> g(c->lock);
    // insert reports false for an id already answered. The duplicate is logged and still recorded.
    if (m.is_response() && !c->answered.insert(m.request_id).second) {
        HOST_LOG(APT_PRIO_WARNING, "Second response to request %zu on <%s>", m.request_id, c->id.c_str());
    }
    HOST_LOG(APT_PRIO_DEBUG, "Received %s %s for request %zu on <%s>", m.is_event() ? "event" : "response",
             m.name.c_str(), m.request_id, c->id.c_str());
    c->history.push_back(std::move(m));
    // history only grows, so the index stored in unread stays valid.
    c->unread.push_back(c->history.size() - 1);
    c->cv.notify_all();
    return TRUE;
}

const mrcp_engine_channel_event_vtable_t kChannelEvents = {channel_on_open, channel_on_close, channel_on_message};

}  // namespace

// ---------------------------------------------------------------- media clock

bool Server::Impl::media_round(std::vector<char>& buf)
{
    // A frame without audio still carries a non-null buffer, with size 0.
    static char empty_byte = 0;
    bool any_more = false;
    // media_lock is held across every write, so detach() waits until the round has finished before
    // a channel leaves the list.
    std::lock_guard<std::mutex> g(media_lock);
    for (Channel::Impl* c : streams) {
        bool more = false;
        // All channels share buf; each frame is written before the next channel's take overwrites
        // it.
        size_t n = c->take_frame(buf, more);
        mpf_frame_t frame;
        memset(&frame, 0, sizeof(frame));
        frame.marker = MPF_MARKER_NONE;
        if (n) {
            frame.type = MEDIA_FRAME_TYPE_AUDIO;
            frame.codec_frame.buffer = buf.data();
            frame.codec_frame.size = n;
        } else {
            // A channel with nothing queued still gets a NONE frame every round, so the plugin
            // keeps a steady frame clock.
            frame.type = MEDIA_FRAME_TYPE_NONE;
            frame.codec_frame.buffer = &empty_byte;
            frame.codec_frame.size = 0;
        }
        auto t0 = std::chrono::steady_clock::now();
        mpf_audio_stream_frame_write(c->stream, &frame);
        int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
        int64_t prev = longest_ns.load(std::memory_order_relaxed);
        // Raises the maximum only while took is still larger; a failed exchange reloads prev and
        // retries.
        while (took > prev && !longest_ns.compare_exchange_weak(prev, took, std::memory_order_relaxed)) {
        }
        c->frames.fetch_add(1, std::memory_order_relaxed);
        if (n) c->audio_frames.fetch_add(1, std::memory_order_relaxed);
        c->frame_done();
        any_more = any_more || more;
    }
    return any_more;
}

namespace {

int64_t thread_cpu_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

void Server::Impl::media_run()
{
    using clock = std::chrono::steady_clock;
    // A speed of zero or less means real time.
    const double speed = options.speed > 0 ? options.speed : 1.0;
    // One frame every 10 ms at speed 1; at speed 2 the period is 5,000,000 ns.
    const auto period = std::chrono::nanoseconds(static_cast<int64_t>(10000000.0 / speed));
    std::vector<char> buf;
    // Frames are due at fixed points of one schedule, so a slow round does not delay the rest.
    auto next = clock::now();
    auto due = next;   // when this round was due by the schedule, before any resume after a stall
    // clock_lock is held only around the stop check and the wait, never during a round.
    std::unique_lock<std::mutex> g(clock_lock);
    while (!clock_stop) {
        g.unlock();
        // A round counts as late when it starts more than one period after its scheduled time.
        if (clock::now() - due > period) late_rounds.fetch_add(1, std::memory_order_relaxed);
        rounds.fetch_add(1, std::memory_order_relaxed);
        const int64_t cpu0 = thread_cpu_ns();
        bool more = media_round(buf);
        const int64_t cpu = thread_cpu_ns() - cpu0;
        round_cpu_ns.fetch_add(cpu, std::memory_order_relaxed);
        // An overrun is a round that used more CPU time than one period, for example more than 10
        // ms at speed 1.
        if (cpu > period.count()) overrun_rounds.fetch_add(1, std::memory_order_relaxed);
        g.lock();
        auto now = clock::now();
        if (more && fast.load(std::memory_order_relaxed)) {
            // In fast mode with audio still queued, the schedule restarts at now and the next
            // round runs without waiting.
            next = due = now;
            continue;
        }
        next += period;
        due = next;
        // When the clock has fallen more than 200 ms behind, the schedule restarts at now instead
        // of running the missed rounds back to back.
        if (now - next > std::chrono::milliseconds(200)) next = now;   // after a stall: resume, don't burst
        // Wakes early once the destructor sets clock_stop.
        clock_cv.wait_until(g, next, [this] { return clock_stop; });
    }
}

void Server::Impl::detach(Channel::Impl* c)
{
    std::lock_guard<std::mutex> g(media_lock);
    streams.erase(std::remove(streams.begin(), streams.end(), c), streams.end());
}

// Detaches first, so the media clock writes no more frames. Then it closes the stream, destroys
// the plugin's channel and the stream, and frees the pools last, since those objects live in them.
bool Server::Impl::destroy_channel(Channel::Impl& c)
{
    // Returns false for a channel that is already destroyed, so repeated calls do nothing.
    if (!c.channel) return false;
    detach(&c);
    mrcp_engine_channel_t* raw = c.channel;
    if (c.stream_open) mpf_audio_stream_tx_close(c.stream);
    c.stream_open = false;
    mrcp_engine_channel_virtual_destroy(raw);
    if (c.stream) mpf_audio_stream_destroy(c.stream);
    c.channel = nullptr;
    c.stream = nullptr;
    std::vector<apr_pool_t*> pools;
    {
        std::lock_guard<std::mutex> g(c.lock);
        c.opened = false;
        // The pools are swapped out under the lock and destroyed outside it.
        pools.swap(c.request_pools);
    }
    for (auto* p : pools) apr_pool_destroy(p);
    apr_pool_destroy(c.pool);
    c.pool = nullptr;
    HOST_LOG(APT_PRIO_INFO, "Channel <%s> destroyed", c.id.c_str());
    return true;
}

// ---------------------------------------------------------------- Server

Server::Server(ServerOptions options) : _impl(new Impl)
{
    process_init();
    _impl->options = options;
    _impl->fast = options.fast;
    // The clock thread runs for the server's whole life. Rounds with no streams do nothing but
    // count.
    _impl->clock_thread = std::thread([this] { _impl->media_run(); });
}

// Channels are closed first, then the engine is closed and destroyed, and only then is the clock
// stopped and joined.
Server::~Server()
{
    for (auto& ch : _impl->channels) {
        // Channels that are already destroyed are skipped.
        if (ch->_impl->channel) close_channel(ch.get());
    }
    if (_impl->engine) {
        if (_impl->engine_opened) close_engine();
        destroy();
    }
    {
        std::lock_guard<std::mutex> g(_impl->clock_lock);
        _impl->clock_stop = true;
    }
    _impl->clock_cv.notify_all();
    _impl->clock_thread.join();
    // Channels whose plugin never answered close keep their pools: the plugin may still use them.
    bool all_closed = std::all_of(_impl->channels.begin(), _impl->channels.end(),
                                  [](const std::unique_ptr<Channel>& ch) { return !ch->_impl->channel; });
    // The plugin stays mapped (see load): its threads and statics may outlive this server.
    if (_impl->pool && !_impl->engine && all_closed) apr_pool_destroy(_impl->pool);
}

bool Server::load(const std::string& plugin_path)
{
    Impl& s = *_impl;
    if (s.loaded) return s.fail("A plugin is already loaded");
    // The pool and loader are created once and kept after a failed load, so a later load reuses
    // them.
    if (!s.pool) apr_pool_create(&s.pool, nullptr);
    if (!s.loader) s.loader = mrcp_engine_loader_create(s.pool);
    // The engine's id, as a server's conf names it: the plugin's file name without extension.
    std::string name = plugin_path.substr(plugin_path.find_last_of('/') + 1);
    name = name.substr(0, name.find('.'));
    const char* id = apr_pstrdup(s.pool, name.c_str());
    mrcp_engine_config_t* config = mrcp_engine_config_alloc(s.pool);
    config->params = apr_table_make(s.pool, 1);
    mrcp_engine_t* engine = nullptr;
    std::vector<std::string> why;
    {
        ThreadLogCollector collector;
        // The loader gives its reasons for failure only in the log. The collector keeps this
        // thread's warning-or-worse lines during the load.
        engine = mrcp_engine_loader_plugin_load(s.loader, id, plugin_path.c_str(), config);
        why = collector.lines();
    }
    // A loaded plugin is never unmapped: its threads and statics may outlive the server (the
    // engine loader would dlclose it with its pool).
    if (void* dl = dlopen(plugin_path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(dl);
    if (!engine) {
        // The last warning collected is taken as the reason; with none, the reason is "no engine".
        std::string reason = why.empty() ? "no engine" : why.back();
        return s.fail("Failed to Load Plugin [" + plugin_path + "]: " + reason);
    }
    // What the server sets when it registers an engine.
    engine->codec_manager = process().codecs;
    engine->dir_layout = nullptr;
    engine->event_vtable = &kEngineEvents;
    // The engine callbacks find this Impl through event_obj.
    engine->event_obj = &s;
    s.loaded = true;
    s.engine = engine;
    s.error.clear();
    HOST_LOG(APT_PRIO_INFO, "Loaded Plugin [%s] as engine [%s]", plugin_path.c_str(), engine->id);
    return true;
}

const std::string& Server::error() const { return _impl->error; }
mrcp_engine_t* Server::engine() const { return _impl->engine; }

bool Server::open_engine(ms timeout)
{
    Impl& s = *_impl;
    if (!s.engine) return s.fail("No engine to open");
    {
        std::lock_guard<std::mutex> g(s.lock);
        // Cleared before the call, so an answer left over from an earlier open is not taken as
        // this one.
        s.engine_open_answered = false;
    }
    if (s.engine->is_open) return s.fail("Engine is already open");
    if (!mrcp_engine_virtual_open(s.engine))
        HOST_LOG(APT_PRIO_WARNING, "Engine [%s] open returned FALSE", s.engine->id);
    // On timeout the engine is left as it is; an answer arriving later only sets the flag.
    if (!wait_flag(s.lock, s.cv, s.engine_open_answered, timeout)) return s.fail("Engine open was not answered in time");
    std::lock_guard<std::mutex> g(s.lock);
    // The server takes the answer on its own task; here the waiting thread does.
    mrcp_engine_on_open(s.engine, s.engine_open_status ? TRUE : FALSE);
    if (!s.engine_open_status) return s.fail("Engine open answered with failure");
    s.engine_opened = true;
    HOST_LOG(APT_PRIO_INFO, "Engine [%s] opened", s.engine->id);
    return true;
}

bool Server::close_engine(ms timeout)
{
    Impl& s = *_impl;
    if (!s.engine) return s.fail("No engine to close");
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.engine_close_answered = false;
    }
    // Cleared before any check, so the destructor does not try the close again after a failure.
    s.engine_opened = false;
    if (!s.engine->is_open) return s.fail("Engine is not open");
    if (!mrcp_engine_virtual_close(s.engine))
        HOST_LOG(APT_PRIO_WARNING, "Engine [%s] close returned FALSE", s.engine->id);
    if (!wait_flag(s.lock, s.cv, s.engine_close_answered, timeout)) return s.fail("Engine close was not answered in time");
    mrcp_engine_on_close(s.engine);
    HOST_LOG(APT_PRIO_INFO, "Engine [%s] closed", s.engine->id);
    return true;
}

void Server::destroy()
{
    Impl& s = *_impl;
    if (!s.engine) return;
    mrcp_engine_virtual_destroy(s.engine);
    HOST_LOG(APT_PRIO_INFO, "Engine [%s] destroyed", s.engine->id);
    // After the engine is destroyed, open_channel and the other engine calls fail with "No
    // engine".
    s.engine = nullptr;
}

Channel* Server::open_channel(const ChannelOptions& options)
{
    Impl& s = *_impl;
    if (!s.engine) {
        s.fail("No engine to create a channel with");
        return nullptr;
    }
    std::unique_ptr<Channel> owner(new Channel);
    Channel::Impl& c = *owner->_impl;
    c.server = &s;
    c.options = options;
    // An id like "abc@speechrecog" gives session "abc". An id without '@' is used whole.
    c.session_id = options.id.empty() ? new_session_id() : options.id.substr(0, options.id.find('@'));
    c.id = c.session_id + "@speechrecog";
    // Each channel has a root pool of its own, destroyed in destroy_channel.
    apr_pool_create(&c.pool, nullptr);

    mrcp_engine_channel_t* raw = mrcp_engine_channel_virtual_create(s.engine, apr_table_make(c.pool, 1), MRCP_VERSION_2, c.pool);
    if (!raw) {
        apr_pool_destroy(c.pool);
        s.fail("Engine created no channel for <" + c.id + ">");
        return nullptr;
    }
    // What the server's session sets on a new engine channel.
    apt_string_assign_n(&raw->id, c.session_id.data(), c.session_id.size(), c.pool);
    raw->event_vtable = &kChannelEvents;
    raw->event_obj = &c;
    c.channel = raw;
    // Null when the plugin made no termination; such a channel never gets audio.
    c.stream = raw->termination ? raw->termination->audio_stream : nullptr;
    Channel* ch = owner.get();
    // Recorded before the open, so the destructor can still close the channel if the open times
    // out.
    s.channels.push_back(std::move(owner));

    if (!mrcp_engine_channel_virtual_open(raw)) {
        s.fail("Channel <" + c.id + "> open returned FALSE");
        s.destroy_channel(c);
        return nullptr;
    }
    if (!wait_flag(c.lock, c.cv, c.open_answered, options.timeout)) {
        s.fail("Channel <" + c.id + "> open was not answered in time");   // left alone: an answer may still come
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> g(c.lock);
        // opened follows the plugin's answer. A failed answer leaves it false, so close_channel
        // skips the virtual close.
        c.opened = c.open_status;
    }
    if (!c.open_status) {
        s.fail("Channel <" + c.id + "> open answered with failure");
        s.destroy_channel(c);
        return nullptr;
    }

    if (!options.codec.empty() && c.stream) {
        const CodecInfo* info = codec_info(options.codec);
        mpf_codec_descriptor_t* d = mpf_codec_descriptor_create(c.pool);
        // An unknown codec is given payload type 96.
        d->payload_type = info ? info->payload_type : 96;
        apt_string_assign(&d->name, options.codec.c_str(), c.pool);
        d->sampling_rate = static_cast<apr_uint16_t>(options.sampling_rate);
        d->channel_count = 1;
        c.descriptor = d;
        // One frame holds 10 ms of audio: 8000 Hz PCMU gives 80 × 1 = 80 bytes, and 16000 Hz LPCM
        // gives 160 × 2 = 320 bytes.
        c.frame_bytes = static_cast<size_t>(options.sampling_rate / 100) * (info ? info->bytes_per_sample : 1);
        bool offered = false;
        if (c.stream->capabilities && c.stream->capabilities->codecs.attrib_arr) {
            const apr_array_header_t* arr = c.stream->capabilities->codecs.attrib_arr;
            for (int i = 0; i < arr->nelts; ++i) {
                const auto& a = APR_ARRAY_IDX(arr, i, mpf_codec_attribs_t);
                if (a.name.buf && strcasecmp(a.name.buf, options.codec.c_str()) == 0) offered = true;
            }
        }
        // A codec the stream did not offer only draws a warning; the stream is opened with it
        // anyway.
        if (!offered)
            HOST_LOG(APT_PRIO_WARNING, "Codec %s is not among the stream's capabilities on <%s>",
                     options.codec.c_str(), c.id.c_str());
        // As the media engine's bridge does: coded audio with the codec manager's codec, linear without.
        c.codec = mpf_codec_manager_codec_get(process().codecs, d, c.pool);
        c.stream->tx_descriptor = d;
        if (!mpf_audio_stream_tx_open(c.stream, c.codec)) {
            s.fail("Stream open failed on <" + c.id + ">");
            // Uses close_channel rather than destroy_channel, because the plugin has already
            // answered the open and gets a close first.
            close_channel(ch);
            return nullptr;
        }
        c.stream_open = true;
        std::lock_guard<std::mutex> g(s.media_lock);
        // From here on, the media clock writes one frame to this stream every round.
        s.streams.push_back(&c);
    }
    HOST_LOG(APT_PRIO_INFO, "Channel <%s> opened, codec %s/%d", c.id.c_str(),
             options.codec.empty() ? "none" : options.codec.c_str(), options.sampling_rate);
    return ch;
}

bool Server::close_channel(Channel* channel)
{
    if (!channel || !channel->_impl->channel) return false;
    Impl& s = *_impl;
    Channel::Impl& c = *channel->_impl;
    bool opened;
    {
        std::lock_guard<std::mutex> g(c.lock);
        opened = c.opened;
        // Cleared before the call, so an answer from an earlier close is not taken as this one.
        c.close_answered = false;
    }
    if (opened) {
        mrcp_engine_channel_t* raw = c.channel;
        if (mrcp_engine_channel_virtual_close(raw)) {
            if (!wait_flag(c.lock, c.cv, c.close_answered, c.options.timeout)) {
                // The plugin may still answer on its own thread; destroying now would pull the
                // channel from under it, so the channel is left as it is.
                return s.fail("Channel <" + c.id + "> close was not answered in time");
            }
        } else {
            // A FALSE return is only warned about; the channel is then destroyed without waiting
            // for an answer.
            HOST_LOG(APT_PRIO_WARNING, "Channel <%s> close returned FALSE", c.id.c_str());
        }
        std::lock_guard<std::mutex> g(c.lock);
        c.opened = false;
    }
    return s.destroy_channel(c);
}

bool Server::destroy_channel(Channel* channel)
{
    if (!channel) return false;
    return _impl->destroy_channel(*channel->_impl);
}

void Server::set_fast(bool fast) { _impl->fast = fast; }

std::chrono::nanoseconds Server::longest_write_frame() const
{
    return std::chrono::nanoseconds(_impl->longest_ns.load(std::memory_order_relaxed));
}

// Resets only the maximum; the round counters keep counting.
void Server::reset_longest_write_frame() { _impl->longest_ns = 0; }

std::uint64_t Server::media_rounds() const
{
    return _impl->rounds.load(std::memory_order_relaxed);
}

std::uint64_t Server::overrun_media_rounds() const
{
    return _impl->overrun_rounds.load(std::memory_order_relaxed);
}

std::chrono::nanoseconds Server::media_round_cpu() const
{
    return std::chrono::nanoseconds(_impl->round_cpu_ns.load(std::memory_order_relaxed));
}

std::uint64_t Server::late_media_rounds() const
{
    return _impl->late_rounds.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------- Channel

Channel::Channel() : _impl(new Impl) {}
Channel::~Channel() = default;

const std::string& Channel::id() const { return _impl->id; }
const std::string& Channel::session_id() const { return _impl->session_id; }
mrcp_engine_channel_t* Channel::raw() const { return _impl->channel; }
mpf_audio_stream_t* Channel::stream() const { return _impl->stream; }
const mpf_codec_descriptor_t* Channel::codec() const { return _impl->descriptor; }
std::size_t Channel::frame_bytes() const { return _impl->frame_bytes; }

std::size_t Channel::send_request(const std::string& method, const Headers& headers, const std::string& body)
{
    Impl& c = *_impl;
    if (!c.channel) {
        HOST_LOG(APT_PRIO_ERROR, "Request %s on a destroyed channel <%s>", method.c_str(), c.id.c_str());
        return 0;
    }
    apr_pool_t* pool = nullptr;
    // A fresh pool for each request. It is recorded before parsing, so it is freed with the
    // channel even if the parse fails.
    apr_pool_create(&pool, nullptr);
    {
        std::lock_guard<std::mutex> g(c.lock);
        c.request_pools.push_back(pool);
    }
    // Ids are never reused, even by requests that fail; the 0 returned on failure cannot clash
    // with them.
    size_t id = c.next_request_id.fetch_add(1);
    mrcp_message_t* request = parse_request(request_text(method, id, c.id, headers, body), pool);
    if (!request) {
        HOST_LOG(APT_PRIO_ERROR, "Request %s %zu does not parse on <%s>", method.c_str(), id, c.id.c_str());
        return 0;
    }
    // With stock_recognizer set, the request gets a private copy of its resource with event_count
    // set to RECOGNIZER_INTERMEDIATE_RESULT. The factory's shared resource is left unchanged.
    if (c.options.stock_recognizer && request->resource && request->resource->id == MRCP_RECOGNIZER_RESOURCE) {
        auto* stock = static_cast<mrcp_resource_t*>(apr_pmemdup(pool, request->resource, sizeof(mrcp_resource_t)));
        stock->event_count = RECOGNIZER_INTERMEDIATE_RESULT;
        request->resource = stock;
    }
    HOST_LOG(APT_PRIO_DEBUG, "Send %s request %zu on <%s>", method.c_str(), id, c.id.c_str());
    // Hands the request to the plugin on this thread. FALSE from the plugin is reported as 0.
    if (!mrcp_engine_channel_request_process(c.channel, request)) {
        HOST_LOG(APT_PRIO_WARNING, "Request %s %zu refused on <%s>", method.c_str(), id, c.id.c_str());
        return 0;
    }
    return id;
}

void Channel::queue_audio(const void* data, std::size_t size)
{
    if (!data || !size) return;
    std::lock_guard<std::mutex> g(_impl->audio_lock);
    // Runs under audio_lock, so compacting cannot overlap a take_frame on the media thread.
    if (_impl->audio_pos > 0) {   // keep the buffer from growing without bound during long streams
        _impl->audio.erase(0, _impl->audio_pos);
        _impl->audio_pos = 0;
    }
    _impl->audio.append(static_cast<const char*>(data), size);
}

std::size_t Channel::queued_audio() const
{
    std::lock_guard<std::mutex> g(_impl->audio_lock);
    return _impl->audio.size() - _impl->audio_pos;
}

bool Channel::wait_audio_drained(ms timeout) const
{
    std::unique_lock<std::mutex> g(_impl->audio_lock);
    // Drained means nothing is queued and no frame is being written.
    return _impl->audio_cv.wait_for(g, timeout, [this] { return _impl->audio.empty() && !_impl->in_flight; });
}

std::uint64_t Channel::frames_written() const { return _impl->frames.load(); }
std::uint64_t Channel::audio_frames_written() const { return _impl->audio_frames.load(); }

std::optional<Message> Channel::next_message(ms timeout)
{
    std::unique_lock<std::mutex> g(_impl->lock);
    // Each message is handed out once through unread, while history keeps every message.
    if (!_impl->cv.wait_for(g, timeout, [this] { return !_impl->unread.empty(); })) return std::nullopt;
    size_t idx = _impl->unread.front();
    _impl->unread.pop_front();
    return _impl->history[idx];
}

std::optional<Message> Channel::wait_message(const std::function<bool(const Message&)>& pred, ms timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> g(_impl->lock);
    for (;;) {
        // Scans in order of arrival. The first match is taken, and messages before it stay unread
        // for later calls.
        for (auto it = _impl->unread.begin(); it != _impl->unread.end(); ++it) {
            if (pred(_impl->history[*it])) {
                size_t idx = *it;
                _impl->unread.erase(it);
                return _impl->history[idx];
            }
        }
        size_t seen = _impl->history.size();
        // The deadline is fixed before the loop, so the rescans never stretch the total wait
        // beyond timeout. Any new message wakes the loop for another scan.
        if (!_impl->cv.wait_until(g, deadline, [&] { return _impl->history.size() != seen; })) return std::nullopt;
    }
}

std::optional<Message> Channel::wait_event(const std::string& event_name, ms timeout)
{
    return wait_message([&](const Message& m) { return m.is_event(event_name); }, timeout);
}

std::optional<Message> Channel::wait_response(std::size_t request_id, ms timeout)
{
    return wait_message([&](const Message& m) { return m.is_response() && m.request_id == request_id; }, timeout);
}

std::vector<Message> Channel::history() const
{
    std::lock_guard<std::mutex> g(_impl->lock);
    return _impl->history;
}

void Channel::fail_sends(int n)
{
    std::lock_guard<std::mutex> g(_impl->lock);
    // Replaces any remaining count rather than adding to it; 0 stops refusing.
    _impl->fail_next = n;
}

int Channel::failed_sends() const
{
    std::lock_guard<std::mutex> g(_impl->lock);
    return _impl->failed;
}

bool Channel::is_open() const
{
    std::lock_guard<std::mutex> g(_impl->lock);
    // True only after an open the plugin answered with success, and until the channel is closed or
    // destroyed.
    return _impl->opened;
}

}  // namespace mrcp_host

/*
 * Serves the recognizer's WebSocket protocol on a plain and a TLS listener that share one asio I/O
 * thread. validate accepts or refuses each handshake and, on acceptance, builds a ConnState
 * holding a copy of the current scenario and callbacks that send or close on that connection.
 * on_message hands text frames to handle_text (START and END) and binary frames to handle_audio;
 * both go through call_backend, which runs either the scenario backend inline or a factory backend
 * on a BackendWorker thread. Replies come back to the I/O thread and pass through queue and pump,
 * which apply delays and write them in order. ConnectionRecords, the live scenario and the open
 * count are shared with other threads under Impl::lock; the rest belongs to the I/O thread until
 * stop has joined it.
 */
#include "recognizer_service.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include <websocketpp/config/asio.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "sdk_auth.h"

namespace local_recognizer {

namespace asio = websocketpp::lib::asio;

// The library's server configurations, with a short TLS shutdown: the server closes TLS while
// its own read is still pending, so its wait for the client's close_notify only ends with
// this timer. A long one would hold every closed connection (and stop) for seconds.
template <class Base>
struct quick_close_config : public Base {
    // transport_type is redefined so the endpoint is built from the overridden transport_config
    // below; inheriting Base's would keep the library's own shutdown timeout.
    typedef quick_close_config type;
    typedef Base base;
    struct transport_config : public Base::transport_config {
        static const long timeout_socket_shutdown = 100;
    };
    typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;
};
typedef websocketpp::server<quick_close_config<websocketpp::config::asio>> plain_server_t;
typedef websocketpp::server<quick_close_config<websocketpp::config::asio_tls>> tls_server_t;
// A steady clock, so reply due times are not moved by changes to the wall clock.
typedef std::chrono::steady_clock clock_t_;

namespace {

typedef websocketpp::close::status::value close_code_t;

// Runs one connection's backend on a thread of its own. A decoder may chew on a piece of
// audio for a while; meanwhile the I/O thread goes on reading, writing and serving the other
// connections, and two connections decode on two cores. Jobs run in the order posted.
class BackendWorker {
public:
    typedef std::function<void(RecognizerBackend&)> Job;

    // _backend is initialised before the body runs, so run() always finds it when the thread
    // starts; the thread is assigned last, after every other member exists.
    explicit BackendWorker(std::unique_ptr<RecognizerBackend> backend) : _backend(std::move(backend))
    {
        _thread = std::thread([this] { run(); });
        // Named so a benchmark can tell decoding from the service's I/O.
        pthread_setname_np(_thread.native_handle(), "lr-backend");
    }
    // Cancel first, so the join waits only for a job already running, not for the queue; join does
    // nothing when the owner has joined already.
    ~BackendWorker()
    {
        cancel();
        join();
    }
    BackendWorker(const BackendWorker&) = delete;
    BackendWorker& operator=(const BackendWorker&) = delete;

    // Any thread. audio_bytes counts towards queued_audio() until the job starts. False once
    // cancelled.
    bool post(Job job, size_t audio_bytes)
    {
        std::lock_guard<std::mutex> lk(_lock);
        // Once cancelled, new jobs are refused; call_backend ignores the false result, so a late
        // post after a failure is simply lost.
        if (_cancelled) return false;
        _jobs.push_back(Queued{std::move(job), audio_bytes});
        // Only queued jobs count: run subtracts a job's bytes as it takes it. Example: three
        // 3200-byte frames queued, one taken, queued_audio() is 6400.
        _queued_audio += audio_bytes;
        _wake.notify_one();
        return true;
    }
    size_t queued_audio() const
    {
        std::lock_guard<std::mutex> lk(_lock);
        return _queued_audio;
    }
    // Drops the jobs not yet started; the thread ends after the current one, freeing the
    // backend on its way out. Does not wait.
    void cancel()
    {
        std::lock_guard<std::mutex> lk(_lock);
        _cancelled = true;
        // Clearing the queue destroys the pending closures, and with them the weak connection
        // pointers and done callbacks they captured.
        _jobs.clear();
        _queued_audio = 0;
        _wake.notify_one();
    }
    // The thread has ended (join() will not wait).
    bool finished() const { return _finished.load(); }
    void join()
    {
        if (_thread.joinable()) _thread.join();
    }

private:
    struct Queued {
        Job job;
        size_t audio_bytes;
    };

    // Waits until there is a job or a cancel; a cancel ends the loop even if jobs were posted just
    // before it.
    void run()
    {
        for (;;) {
            Queued q;
            {
                std::unique_lock<std::mutex> lk(_lock);
                _wake.wait(lk, [this] { return _cancelled || !_jobs.empty(); });
                if (_cancelled) break;
                q = std::move(_jobs.front());
                _jobs.pop_front();
                _queued_audio -= q.audio_bytes;
            }
            // The job runs without the lock, so post and queued_audio from the I/O thread never
            // wait on a slow decode.
            q.job(*_backend);
        }
        // The backend is destroyed here on the worker thread, before _finished is set, so
        // finished() true means both that join will not block and that the backend is gone.
        _backend.reset();
        _finished = true;
    }

    mutable std::mutex _lock;                      // guards _jobs, _queued_audio, _cancelled
    std::condition_variable _wake;
    std::deque<Queued> _jobs;
    size_t _queued_audio = 0;
    bool _cancelled = false;
    std::unique_ptr<RecognizerBackend> _backend;   // the worker thread's once it runs
    std::atomic<bool> _finished{false};
    std::thread _thread;                           // joined by the owner (see Impl::retire)
};

// Per accepted connection; lives on the I/O thread only.
struct ConnState {
    // validate gives each record id index + 1, the number used in log lines.
    size_t index = 0;                          // into Impl::records
    Scenario scenario;                         // as it was at the handshake
    std::unique_ptr<RecognizerBackend> backend;   // the scenario's, run on the I/O thread
    std::shared_ptr<BackendWorker> worker;     // or a factory's backend on its worker thread
    bool started = false;                      // START received
    bool acked = false;                        // START answered
    bool ended = false;                        // END received
    bool failed = false;                       // sent ERROR and closed; nothing more is done
    bool gone = false;                         // the connection has closed
    struct Pending {
        clock_t_::time_point due;
        Reply reply;
        bool start_ack = false;
    };
    std::deque<Pending> outgoing;              // in send order, due times never decreasing
    std::unique_ptr<asio::steady_timer> timer;
    std::unique_ptr<asio::steady_timer> start_timer;   // no START in time
    // After a stall nothing is read, so no read handler keeps the connection alive: a long wait
    // on this timer holds it.
    std::unique_ptr<asio::steady_timer> hold;
    // Both callbacks capture the server by reference and the connection handle; after the
    // connection is gone a send only reports an error, which exec logs.
    std::function<void(const Reply&)> exec;    // sends one reply on this connection
    std::function<void(close_code_t, const std::string&)> close;   // closes it with a code
};

// What a backend call did: its replies, and false when it refused or failed.
typedef std::function<bool(RecognizerBackend&, std::vector<Reply>&)> BackendCall;

}  // namespace

// Connection bookkeeping split by thread: records, scenario and open under lock for any thread,
// states and retired for the I/O thread alone.
struct RecognizerService::Impl {
    Options opt;
    // Declared before the servers: connections still referenced by queued handlers must be
    // destroyed while the I/O service exists.
    asio::io_service io;
    plain_server_t plain;
    tls_server_t tls;
    std::shared_ptr<asio::ssl::context> tls_ctx;
    std::thread thread;
    // -1 until a listener is bound; then the port actually bound, even when 0 was asked for.
    int ws_port = -1;                          // written before the thread starts
    int wss_port = -1;

    mutable std::mutex lock;                   // guards records, scenario, open
    std::vector<ConnectionRecord> records;
    Scenario scenario;
    // Connections whose open handler ran and that have not ended yet.
    size_t open = 0;

    std::mutex done_lock;                      // guards loop_done
    std::condition_variable done_cv;
    bool loop_done = false;
    // Makes start and stop idempotent; read and written only by the thread that owns the service.
    bool running = false;                      // owner thread only

    // I/O thread only (the owner's after the thread has ended).
    std::map<websocketpp::connection_hdl, std::shared_ptr<ConnState>, std::owner_less<websocketpp::connection_hdl>>
        states;
    // Workers of closed connections, finishing their current job; joined once they have ended.
    std::vector<std::shared_ptr<BackendWorker>> retired;

    void log(const std::string& s)
    {
        if (opt.log) opt.log(s);
    }

    template <class Server>
    void attach(Server& server, bool secure);
    template <class Server>
    bool validate(Server& server, websocketpp::connection_hdl hdl, bool secure);
    template <class Server>
    void on_message(Server& server, websocketpp::connection_hdl hdl, typename Server::message_ptr msg);
    template <class Server>
    void on_end(Server& server, websocketpp::connection_hdl hdl);

    void handle_text(const std::shared_ptr<ConnState>& sp, const std::string& text);
    void handle_audio(const std::shared_ptr<ConnState>& sp, const std::string& bytes);
    void call_backend(const std::shared_ptr<ConnState>& sp, BackendCall call, size_t audio_bytes,
                      std::function<void(const std::shared_ptr<ConnState>&, bool, std::vector<Reply>&)> done);
    void fail(const std::shared_ptr<ConnState>& st, close_code_t code, const std::string& reason,
              std::vector<Reply> first = {});
    void retire(const std::shared_ptr<ConnState>& st);
    void join_workers();
    void queue(const std::shared_ptr<ConnState>& st, std::vector<Reply> replies, int delay_ms, bool start_ack = false);
    void pump(const std::shared_ptr<ConnState>& st);
    void dump(const ConnectionRecord& rec);
    // An index outside records is silently skipped; f runs under lock, so it must not call
    // anything that takes lock again.
    template <class F>
    void with_record(size_t index, F f)
    {
        std::lock_guard<std::mutex> lk(lock);
        if (index < records.size()) f(records[index]);
    }
};

template <class Server>
void RecognizerService::Impl::attach(Server& server, bool secure)
{
    // Both servers run on the same io, so one thread handles every handler of both listeners; this
    // is what makes states and ConnState single-threaded.
    server.init_asio(&io);
    server.clear_access_channels(websocketpp::log::alevel::all);
    server.clear_error_channels(websocketpp::log::elevel::all);
    server.set_reuse_addr(true);
    // Messages larger than max_frame_bytes are refused by the library before on_message sees them.
    server.set_max_message_size(opt.max_frame_bytes);
    // validate runs during the handshake and creates the states entry, so every other handler
    // finds nothing for a refused or failed handshake and returns early.
    server.set_validate_handler([this, &server, secure](websocketpp::connection_hdl h) {
        return validate(server, h, secure);
    });
    server.set_open_handler([this](websocketpp::connection_hdl h) {
        auto it = states.find(h);
        if (it == states.end()) return;
        std::shared_ptr<ConnState> st = it->second;
        with_record(st->index, [](ConnectionRecord& r) { r.opened = true; });
        {
            std::lock_guard<std::mutex> lk(lock);
            ++open;
        }
        // A start_timeout_ms of zero or less disables the START deadline.
        if (opt.start_timeout_ms > 0) {
            std::weak_ptr<ConnState> weak = st;
            st->start_timer->expires_after(std::chrono::milliseconds(opt.start_timeout_ms));
            // A weak pointer keeps the timer from holding a closed connection alive; START cancels
            // the timer, and the started and gone checks cover a handler that was already queued
            // when that happened.
            st->start_timer->async_wait([this, weak](const asio::error_code& ec) {
                auto s = weak.lock();
                if (ec || !s || s->started || s->gone) return;
                fail(s, websocketpp::close::status::policy_violation,
                     "no START within " + std::to_string(opt.start_timeout_ms) + " ms");
            });
        }
    });
    server.set_message_handler([this, &server](websocketpp::connection_hdl h, typename Server::message_ptr m) {
        on_message(server, h, m);
    });
    server.set_close_handler([this, &server](websocketpp::connection_hdl h) { on_end(server, h); });
    // Failed connections, including refused handshakes, come here too; for those on_end finds no
    // state and returns.
    server.set_fail_handler([this, &server](websocketpp::connection_hdl h) { on_end(server, h); });
}

template <class Server>
bool RecognizerService::Impl::validate(Server& server, websocketpp::connection_hdl hdl, bool secure)
{
    websocketpp::lib::error_code ec;
    auto con = server.get_con_from_hdl(hdl, ec);
    // A handle the library cannot resolve is refused with the library's own status.
    if (ec) return false;
    const auto& req = con->get_request();
    // Small replies (a close frame, then TLS close_notify) must not wait for delayed ACKs.
    asio::error_code nodelay_ec;
    // Best effort: a failure to set TCP_NODELAY is ignored.
    con->get_raw_socket().set_option(asio::ip::tcp::no_delay(true), nodelay_ec);

    ConnectionRecord rec;
    rec.secure = secure;
    rec.resource = req.get_uri();
    for (const auto& h : req.get_headers()) rec.headers[h.first] = h.second;
    Scenario scenario;
    {
        std::lock_guard<std::mutex> lk(lock);
        // Only validate, on the I/O thread, appends records, so the id read here always equals the
        // index taken below plus one.
        rec.id = records.size() + 1;
        // The scenario is copied at the handshake: set_scenario from another thread changes only
        // later connections.
        scenario = this->scenario;
    }

    int status = 101;
    // A refusing scenario wins over authentication, which is then not checked at all.
    if (scenario.refuse_handshake) {
        status = scenario.refuse_handshake;
        rec.refusal = "scenario refuses the handshake";
    } else if (opt.require_auth) {
        SignedRequest sr;
        sr.method = req.get_method();
        size_t q = rec.resource.find('?');
        // The signed path is the resource up to '?', the query what follows: "/asr?x=1" gives
        // "/asr" and "x=1"; without '?' the query is empty.
        sr.path = rec.resource.substr(0, q);
        sr.query = q == std::string::npos ? "" : rec.resource.substr(q + 1);
        sr.header = [&req](const std::string& name) { return req.get_header(name); };
        if (!verify_sdk_signature(sr, opt.keys, rec.refusal)) status = 401;
    }
    rec.handshake_status = status;
    size_t index;
    {
        std::lock_guard<std::mutex> lk(lock);
        index = records.size();
        // Refused handshakes are recorded too, so connections() lists them with their status and
        // reason.
        records.push_back(rec);
    }
    if (status != 101) {
        log("conn " + std::to_string(rec.id) + " refused " + std::to_string(status) + ": " + rec.refusal);
        // Returning false after set_status makes the library answer the handshake with that HTTP
        // status.
        con->set_status(static_cast<websocketpp::http::status_code::value>(status));
        return false;
    }

    auto st = std::make_shared<ConnState>();
    st->index = index;
    st->scenario = std::move(scenario);
    st->timer.reset(new asio::steady_timer(io));
    st->start_timer.reset(new asio::steady_timer(io));
    st->hold.reset(new asio::steady_timer(io));
    st->exec = [this, &server, hdl, hold = st->hold.get()](const Reply& r) {
        websocketpp::lib::error_code e;
        switch (r.kind) {
        case Reply::eJson:
        case Reply::eText:
            server.send(hdl, r.payload, websocketpp::frame::opcode::text, e);
            break;
        case Reply::eBinary:
            server.send(hdl, r.payload, websocketpp::frame::opcode::binary, e);
            break;
        case Reply::eRawText:
            if (auto c = server.get_con_from_hdl(hdl, e)) {
                // A frame made here and marked prepared goes out as it is: the library would
                // refuse to send text that is not UTF-8. A server's frames are not masked.
                auto m = c->get_message(websocketpp::frame::opcode::text, r.payload.size());
                // The header is built by hand. Example: a 200-byte payload gives 0x81, 126, 0x00,
                // 0xC8; under 126 bytes the length is the second byte itself; from 65536 it is 127
                // and eight big-endian bytes.
                std::string head(1, static_cast<char>(0x81));   // FIN, text
                const uint64_t n = r.payload.size();
                if (n < 126) {
                    head += static_cast<char>(n);
                } else if (n < 65536) {
                    head += static_cast<char>(126);
                    head += static_cast<char>(n >> 8);
                    head += static_cast<char>(n & 0xFF);
                } else {
                    head += static_cast<char>(127);
                    for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((n >> shift) & 0xFF);
                }
                m->set_header(head);
                m->set_payload(r.payload);
                m->set_prepared(true);
                e = c->send(m);
            }
            break;
        case Reply::eClose:
            server.close(hdl, websocketpp::close::status::normal, "", e);
            break;
        case Reply::eStall:
            if (auto c = server.get_con_from_hdl(hdl, e)) {
                // Reading stops for good; the hour-long wait's handler holds c, keeping the
                // connection object alive, and ignores how the wait ends.
                c->pause_reading();
                hold->expires_after(std::chrono::hours(1));
                hold->async_wait([c](const asio::error_code&) {});
            }
            break;
        case Reply::eDrop: {
            auto c = server.get_con_from_hdl(hdl, e);
            if (c) {
                asio::error_code ae;
                // Shutting and closing the raw socket ends the TCP connection with no close frame;
                // the library then reports it through the close or fail handler, which leads to
                // on_end.
                c->get_raw_socket().shutdown(asio::ip::tcp::socket::shutdown_both, ae);
                c->get_raw_socket().close(ae);
            }
            break;
        }
        }
        // A send error is only logged; it does not fail the connection.
        if (e) log("send failed: " + e.message());
    };
    // A control frame carries at most 125 bytes, two of them the close code, so 123 remain for the
    // reason; 120 stays under that.
    st->close = [&server, hdl](close_code_t code, const std::string& reason) {
        websocketpp::lib::error_code e;
        // A close reason must fit in a control frame.
        server.close(hdl, code, reason.substr(0, 120), e);
    };
    // Handles are weak pointers, so the map orders them by owner with owner_less.
    states[hdl] = st;
    return true;
}

template <class Server>
void RecognizerService::Impl::on_message(Server&, websocketpp::connection_hdl hdl, typename Server::message_ptr msg)
{
    auto it = states.find(hdl);
    if (it == states.end()) return;
    std::shared_ptr<ConnState> st = it->second;
    // After a failure, further frames are neither recorded nor answered.
    if (st->failed) return;
    const std::string& payload = msg->get_payload();
    if (msg->get_opcode() == websocketpp::frame::opcode::text) {
        with_record(st->index, [&](ConnectionRecord& r) { r.texts.push_back(payload); });
        handle_text(st, payload);
    } else {
        // acked is read before the record is updated, so audio_before_ack counts bytes that
        // arrived while the START answer was still delayed.
        bool acked = st->acked;
        with_record(st->index, [&](ConnectionRecord& r) {
            r.audio += payload;
            ++r.audio_frames;
            if (!acked) r.audio_before_ack += payload.size();
        });
        handle_audio(st, payload);
    }
}

void RecognizerService::Impl::handle_text(const std::shared_ptr<ConnState>& sp, const std::string& text)
{
    ConnState& st = *sp;
    // Parsed without exceptions: text that is not JSON becomes a discarded value, leaves command
    // empty and ends in the protocol-error branch.
    nlohmann::json cmd = nlohmann::json::parse(text, nullptr, false);
    std::string command;
    if (cmd.is_object() && cmd.contains("command") && cmd["command"].is_string()) command = cmd["command"];

    // Only the first START is accepted; a second one falls through to the protocol-error branch.
    if (command == "START" && !st.started) {
        st.started = true;
        asio::error_code ec;
        st.start_timer->cancel(ec);
        with_record(st.index, [&](ConnectionRecord& r) { r.start_command = text; });
        // The factory is called once per START; with no factory, or a null result, the connection
        // uses the scenario backend on the I/O thread.
        std::unique_ptr<RecognizerBackend> made = opt.backend_factory ? opt.backend_factory() : nullptr;
        if (made)
            st.worker = std::make_shared<BackendWorker>(std::move(made));
        else
            st.backend.reset(new ScenarioBackend(st.scenario));
        // A missing config becomes an empty object; a config that is present is passed on as it
        // is, whatever its type.
        nlohmann::json config = cmd.contains("config") ? cmd["config"] : nlohmann::json::object();
        const bool stall = st.scenario.stalls_on(config);
        call_backend(
            sp, [config](RecognizerBackend& b, std::vector<Reply>& out) { return b.start(config, out); }, 0,
            [this, stall](const std::shared_ptr<ConnState>& s, bool ok, std::vector<Reply>& replies) {
                if (!ok) {
                    fail(s, websocketpp::close::status::policy_violation, "recognition refused", std::move(replies));
                    return;
                }
                // The START answer waits start_delay_ms + reply_delay_ms, e.g. 200 + 50 = 250 ms;
                // the backend's replies are queued with 50 ms but queue raises their due time to
                // 250, so they follow the answer.
                if (s->scenario.answer_start) {
                    queue(s, {Reply::json({{"resp_type", "START"}})},
                          s->scenario.start_delay_ms + s->scenario.reply_delay_ms, true);
                }
                // The stall goes after the backend's START replies, so those are still sent before
                // reading stops.
                if (stall) replies.push_back(Reply::stall());
                queue(s, std::move(replies), s->scenario.reply_delay_ms);
            });
    } else if (command == "END" && st.started && !st.ended) {
        st.ended = true;
        with_record(st.index, [&](ConnectionRecord& r) { r.end_command = text; });
        // Only a JSON boolean true cancels; "cancel":"yes" or 1 counts as no cancel.
        bool cancel = cmd.contains("cancel") && cmd["cancel"].is_boolean() && cmd["cancel"].get<bool>();
        call_backend(
            sp,
            [cancel](RecognizerBackend& b, std::vector<Reply>& out) {
                b.finish(cancel, out);
                return true;
            },
            0,
            [this](const std::shared_ptr<ConnState>& s, bool ok, std::vector<Reply>& replies) {
                if (!ok) {
                    fail(s, websocketpp::close::status::internal_endpoint_error, "recognizer failed", std::move(replies));
                    return;
                }
                // The END answer is appended after the backend's final replies, so results reach
                // the client before it.
                if (s->scenario.answer_end) replies.push_back(Reply::json({{"resp_type", "END"}}));
                queue(s, std::move(replies), s->scenario.reply_delay_ms);
            });
    } else {
        // Picks the wording of the error: {"command":"PING"} gives an unknown command "PING",
        // {"x":1} a text frame without a command.
        std::string what = cmd.is_discarded()    ? "a text frame that is not JSON"
                           : command.empty()     ? "a text frame without a command"
                           : command == "START" ? "a second START"
                           : command == "END"   ? (st.started ? "a second END" : "END before START")
                                                : "an unknown command \"" + command + "\"";
        fail(sp, websocketpp::close::status::protocol_error, "protocol error: " + what);
    }
}

void RecognizerService::Impl::handle_audio(const std::shared_ptr<ConnState>& sp, const std::string& bytes)
{
    // Audio after START but before its answer is accepted; only audio before any START is an
    // error.
    if (!sp->started) {
        fail(sp, websocketpp::close::status::protocol_error, "protocol error: audio before START");
        return;
    }
    if (sp->ended) return;   // the stream is over; a late frame is harmless
    // Backpressure applies to worker backends only; the scenario backend runs inline and never
    // queues. Example: limit 1 MB, 900 KB queued, a 200 KB frame fails the connection with
    // try_again_later.
    if (sp->worker && sp->worker->queued_audio() + bytes.size() > opt.max_queued_audio_bytes) {
        fail(sp, websocketpp::close::status::try_again_later, "audio arrives faster than it is recognized");
        return;
    }
    call_backend(
        sp,
        [bytes](RecognizerBackend& b, std::vector<Reply>& out) {
            b.audio(bytes, out);
            return true;
        },
        bytes.size(),
        [this](const std::shared_ptr<ConnState>& s, bool ok, std::vector<Reply>& replies) {
            if (!ok) {
                fail(s, websocketpp::close::status::internal_endpoint_error, "recognizer failed", std::move(replies));
                return;
            }
            queue(s, std::move(replies), s->scenario.reply_delay_ms);
        });
}

void RecognizerService::Impl::call_backend(
    const std::shared_ptr<ConnState>& sp, BackendCall call, size_t audio_bytes,
    std::function<void(const std::shared_ptr<ConnState>&, bool, std::vector<Reply>&)> done)
{
    // A backend's exception fails its own connection and nothing else.
    auto guarded = [](const BackendCall& c, RecognizerBackend& b, std::vector<Reply>& out) {
        try {
            return c(b, out);
        } catch (const std::exception& e) {
            out.clear();
            out.push_back(Reply::json({{"resp_type", "ERROR"}, {"error_msg", std::string("recognizer failed: ") + e.what()}}));
        }
        return false;
    };
    // The scenario backend runs synchronously: done has run before call_backend returns.
    if (sp->backend) {
        std::vector<Reply> out;
        bool ok = guarded(call, *sp->backend, out);
        done(sp, ok, out);
        return;
    }
    // START sets backend or worker before any END or audio call can get here; after retire the
    // worker is moved away and the call is dropped.
    if (!sp->worker) return;
    std::weak_ptr<ConnState> weak = sp;
    sp->worker->post(
        [this, weak, call, done, guarded](RecognizerBackend& b) {
            auto out = std::make_shared<std::vector<Reply>>();
            bool ok = guarded(call, b, *out);
            // The replies are sent from the I/O thread, in the order the jobs ran.
            asio::post(io, [weak, done, ok, out] {
                auto s = weak.lock();
                // Results for a failed or closed connection are dropped.
                if (s && !s->failed && !s->gone) done(s, ok, *out);
            });
        },
        audio_bytes);
}

void RecognizerService::Impl::fail(const std::shared_ptr<ConnState>& st, close_code_t code, const std::string& reason,
                                   std::vector<Reply> first)
{
    // Runs at most once per connection, and never after it has closed.
    if (st->failed || st->gone) return;
    st->failed = true;
    log("conn " + std::to_string(st->index + 1) + " failed: " + reason);
    asio::error_code ec;
    st->timer->cancel(ec);
    st->start_timer->cancel(ec);
    // Delayed replies still queued are discarded so nothing follows the ERROR.
    st->outgoing.clear();
    // The job running now finishes, but its result is dropped because failed is already set.
    if (st->worker) st->worker->cancel();
    // The backend's own ERROR says more than the service can; add one only when it sent none.
    bool has_error = false;
    for (const auto& r : first) {
        if (r.kind != Reply::eJson) continue;
        nlohmann::json j = nlohmann::json::parse(r.payload, nullptr, false);
        // value() with a default copes with an object that has no resp_type; any JSON reply whose
        // resp_type is ERROR counts.
        has_error |= j.is_object() && j.value("resp_type", "") == "ERROR";
    }
    if (!has_error) first.push_back(Reply::json({{"resp_type", "ERROR"}, {"error_msg", reason}}));
    for (auto& r : first) {
        // Only JSON and text replies are sent here; drops, closes, stalls and binary or raw frames
        // are skipped so the ERROR and the close still go out.
        if (r.kind == Reply::eJson || r.kind == Reply::eText) st->exec(r);
    }
    // A regular close handshake with the given code; on_end follows when it completes.
    st->close(code, reason);
}

// The worker is moved out of the state, so the state no longer owns it and later calls for this
// connection find none.
void RecognizerService::Impl::retire(const std::shared_ptr<ConnState>& st)
{
    if (st->worker) {
        st->worker->cancel();
        retired.push_back(std::move(st->worker));
    }
    // Those that have ended are joined at once; the others at a later close or at stop.
    for (auto it = retired.begin(); it != retired.end();) {
        // Only finished workers are joined, so the I/O thread never blocks on a decoder still in a
        // job.
        if ((*it)->finished()) {
            (*it)->join();
            it = retired.erase(it);
        } else {
            ++it;
        }
    }
}

void RecognizerService::Impl::join_workers()
{
    // Every worker is cancelled before any join, so each join waits only for the job already
    // running; runs on the owner thread once the I/O thread has ended.
    for (auto& kv : states) {
        if (kv.second->worker) kv.second->worker->cancel();
    }
    for (auto& w : retired) w->join();
    retired.clear();
    for (auto& kv : states) {
        if (kv.second->worker) kv.second->worker->join();
    }
}

void RecognizerService::Impl::queue(const std::shared_ptr<ConnState>& st, std::vector<Reply> replies, int delay_ms,
                                    bool start_ack)
{
    // A negative delay counts as zero.
    clock_t_::time_point due = clock_t_::now() + std::chrono::milliseconds(delay_ms > 0 ? delay_ms : 0);
    // Due times never decrease: a reply due at now + 50 ms behind one due at now + 250 ms is moved
    // to now + 250 ms.
    if (!st->outgoing.empty() && st->outgoing.back().due > due) due = st->outgoing.back().due;
    // All replies of one call share a due time and the start_ack flag; only the START answer's
    // batch sets the flag.
    for (auto& r : replies) st->outgoing.push_back(ConnState::Pending{due, std::move(r), start_ack});
    pump(st);
}

void RecognizerService::Impl::pump(const std::shared_ptr<ConnState>& st)
{
    // Every entry already due is written now; with no delay the replies go out inside queue
    // itself.
    while (!st->outgoing.empty() && st->outgoing.front().due <= clock_t_::now()) {
        ConnState::Pending p = std::move(st->outgoing.front());
        st->outgoing.pop_front();
        // acked is set when the START answer is written, not when it is queued.
        if (p.start_ack) {
            st->acked = true;
            with_record(st->index, [](ConnectionRecord& r) { r.start_answered = true; });
        }
        // As late as the service can: after any reply delay, just before the write.
        p.reply.stamp_send_time();
        st->exec(p.reply);
    }
    if (st->outgoing.empty()) return;
    std::weak_ptr<ConnState> weak = st;
    // Re-arming cancels any earlier wait, whose handler then sees an error and returns.
    st->timer->expires_at(st->outgoing.front().due);
    st->timer->async_wait([this, weak](const asio::error_code& ec) {
        if (ec) return;   // re-armed or cancelled
        if (auto s = weak.lock()) pump(s);
    });
}

template <class Server>
void RecognizerService::Impl::on_end(Server& server, websocketpp::connection_hdl hdl)
{
    auto it = states.find(hdl);
    if (it == states.end()) return;
    std::shared_ptr<ConnState> st = it->second;
    // Erased first, so any handler that runs after this finds no state for the handle.
    states.erase(it);
    st->gone = true;
    asio::error_code ec;
    st->timer->cancel(ec);
    st->start_timer->cancel(ec);
    retire(st);
    websocketpp::lib::error_code wec;
    auto con = server.get_con_from_hdl(hdl, wec);
    // Without a connection object the recorded close code is 0.
    int code = con ? static_cast<int>(con->get_remote_close_code()) : 0;
    log("conn " + std::to_string(st->index + 1) + " ended, close code " + std::to_string(code));
    ConnectionRecord copy;
    {
        std::lock_guard<std::mutex> lk(lock);
        ConnectionRecord& r = records[st->index];
        r.closed = true;
        r.close_code = code;
        // Only connections whose open handler ran were counted; refused and failed handshakes
        // leave open unchanged.
        if (r.opened && open > 0) --open;
        // The record is copied under the lock and written to disk outside it, so other threads are
        // not held up by file I/O.
        if (!opt.dump_dir.empty()) copy = r;
    }
    if (!opt.dump_dir.empty()) dump(copy);
}

void RecognizerService::Impl::dump(const ConnectionRecord& rec)
{
    // conn-<id>.audio gets the raw audio bytes, conn-<id>.txt one received text frame per line;
    // each is truncated first.
    std::string base = opt.dump_dir + "/conn-" + std::to_string(rec.id);
    std::ofstream audio(base + ".audio", std::ios::binary | std::ios::trunc);
    audio.write(rec.audio.data(), static_cast<std::streamsize>(rec.audio.size()));
    std::ofstream texts(base + ".txt", std::ios::binary | std::ios::trunc);
    for (const auto& t : rec.texts) texts << t << "\n";
    if (!audio || !texts) log("cannot write " + base + ".*");
}

// The live scenario starts as the options' one; set_scenario replaces it later.
RecognizerService::RecognizerService(Options options) : _impl(new Impl)
{
    _impl->opt = std::move(options);
    _impl->scenario = _impl->opt.scenario;
}

RecognizerService::~RecognizerService()
{
    stop();
}

bool RecognizerService::start(std::string& err)
{
    Impl& m = *_impl;
    // A second start does nothing and reports success.
    if (m.running) return true;
    // Fails only when no listener has been bound and none was asked for.
    if (m.ws_port < 0 && m.wss_port < 0 && m.opt.ws_port < 0 && m.opt.wss_port < 0) {
        err = "no listener requested";
        return false;
    }
    try {
        asio::error_code ec;
        // make_address parses numeric IPv4 or IPv6 text only; a host name gives an error here.
        asio::ip::address addr = asio::ip::make_address(m.opt.host, ec);
        if (ec) {
            err = "bad listen address " + m.opt.host + ": " + ec.message();
            return false;
        }
        if (m.opt.ws_port >= 0) {
            m.attach(m.plain, false);
            // With port 0 the system picks a free port; get_local_endpoint reads back the one
            // actually bound.
            m.plain.listen(asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(m.opt.ws_port)));
            m.plain.start_accept();
            m.ws_port = m.plain.get_local_endpoint(ec).port();
        }
        if (m.opt.wss_port >= 0) {
            // SSLv2 and SSLv3 are turned off; a certificate or key file that cannot be used throws
            // and ends in the catch below.
            auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::sslv23);
            ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3);
            ctx->use_certificate_chain_file(m.opt.cert_file);
            ctx->use_private_key_file(m.opt.key_file, asio::ssl::context::pem);
            m.tls_ctx = ctx;
            m.attach(m.tls, true);
            // Every TLS connection shares this one context.
            m.tls.set_tls_init_handler([ctx](websocketpp::connection_hdl) { return ctx; });
            m.tls.listen(asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(m.opt.wss_port)));
            m.tls.start_accept();
            m.wss_port = m.tls.get_local_endpoint(ec).port();
        }
    } catch (const std::exception& e) {
        err = e.what();
        return false;
    }
    m.loop_done = false;
    // io.run returns once there is no work left, i.e. listeners stopped and every connection
    // ended; loop_done then wakes stop.
    m.thread = std::thread([&m] {
        try {
            m.io.run();
        } catch (const std::exception& e) {
            m.log(std::string("I/O loop ended: ") + e.what());
        }
        std::lock_guard<std::mutex> lk(m.done_lock);
        m.loop_done = true;
        m.done_cv.notify_all();
    });
    // Named so a benchmark can tell the recognizer's CPU time from its client's.
    pthread_setname_np(m.thread.native_handle(), "lr-io");
    m.running = true;
    return true;
}

void RecognizerService::stop()
{
    Impl& m = *_impl;
    if (!m.running) return;
    m.running = false;
    // Posted to the I/O thread, which owns states; it works on a copy because closing can lead to
    // on_end erasing entries.
    asio::post(m.io, [&m] {
        websocketpp::lib::error_code ec;
        if (m.ws_port >= 0) m.plain.stop_listening(ec);
        if (m.wss_port >= 0) m.tls.stop_listening(ec);
        auto states = m.states;
        m.log("stopping with " + std::to_string(states.size()) + " open connections");
        for (auto& kv : states) {
            asio::error_code aec;
            kv.second->timer->cancel(aec);
            kv.second->start_timer->cancel(aec);
            kv.second->outgoing.clear();
            // Going away (1001) with no reason, after pending replies are discarded so none follow
            // the close.
            kv.second->close(websocketpp::close::status::going_away, "");
        }
    });
    // Clients normally answer the close at once; one that does not is not waited for long.
    {
        std::unique_lock<std::mutex> lk(m.done_lock);
        // Waits at most 2 s for every connection to close and the loop to run dry.
        m.done_cv.wait_for(lk, std::chrono::seconds(2), [&m] { return m.loop_done; });
    }
    // Ends io.run even when some connections are still open, so the join cannot hang.
    m.io.stop();
    if (m.thread.joinable()) m.thread.join();
    // The I/O thread is gone: its state is the owner's now.
    m.join_workers();
}

int RecognizerService::ws_port() const
{
    // -1 when no plain listener is running.
    return _impl->ws_port;
}

int RecognizerService::wss_port() const
{
    return _impl->wss_port;
}

// Any thread; affects only handshakes validated afterwards.
void RecognizerService::set_scenario(const Scenario& scenario)
{
    std::lock_guard<std::mutex> lk(_impl->lock);
    _impl->scenario = scenario;
}

// Counts every handshake seen, refused ones included.
size_t RecognizerService::connection_count() const
{
    std::lock_guard<std::mutex> lk(_impl->lock);
    return _impl->records.size();
}

std::vector<ConnectionRecord> RecognizerService::connections() const
{
    std::lock_guard<std::mutex> lk(_impl->lock);
    // A full copy, including each connection's received audio.
    return _impl->records;
}

// index is zero-based, i.e. the record's id minus one; false when no such record exists yet.
bool RecognizerService::connection(size_t index, ConnectionRecord& out) const
{
    std::lock_guard<std::mutex> lk(_impl->lock);
    if (index >= _impl->records.size()) return false;
    out = _impl->records[index];
    return true;
}

size_t RecognizerService::open_count() const
{
    std::lock_guard<std::mutex> lk(_impl->lock);
    // Opened and not yet ended connections only, unlike connection_count.
    return _impl->open;
}

}  // namespace local_recognizer

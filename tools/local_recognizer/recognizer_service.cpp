#include "recognizer_service.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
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
    typedef quick_close_config type;
    typedef Base base;
    struct transport_config : public Base::transport_config {
        static const long timeout_socket_shutdown = 100;
    };
    typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;
};
typedef websocketpp::server<quick_close_config<websocketpp::config::asio>> plain_server_t;
typedef websocketpp::server<quick_close_config<websocketpp::config::asio_tls>> tls_server_t;
typedef std::chrono::steady_clock clock_t_;

namespace {

// Per accepted connection; lives on the I/O thread only.
struct ConnState {
    size_t index = 0;                          // into Impl::records
    Scenario scenario;                         // as it was at the handshake
    std::unique_ptr<RecognizerBackend> backend;
    bool started = false;                      // START received
    bool acked = false;                        // START answered
    bool ended = false;                        // END received
    struct Pending {
        clock_t_::time_point due;
        Reply reply;
        bool start_ack = false;
    };
    std::deque<Pending> outgoing;              // in send order, due times never decreasing
    std::unique_ptr<asio::steady_timer> timer;
    std::function<void(const Reply&)> exec;    // sends one reply on this connection
    std::function<void()> shutdown;            // closes it (going away)
};

}  // namespace

struct RecognizerService::Impl {
    Options opt;
    // Declared before the servers: connections still referenced by queued handlers must be
    // destroyed while the I/O service exists.
    asio::io_service io;
    plain_server_t plain;
    tls_server_t tls;
    std::shared_ptr<asio::ssl::context> tls_ctx;
    std::thread thread;
    int ws_port = -1;                          // written before the thread starts
    int wss_port = -1;

    mutable std::mutex lock;                   // guards records, scenario, open
    std::vector<ConnectionRecord> records;
    Scenario scenario;
    size_t open = 0;

    std::mutex done_lock;                      // guards loop_done
    std::condition_variable done_cv;
    bool loop_done = false;
    bool running = false;                      // owner thread only

    // I/O thread only.
    std::map<websocketpp::connection_hdl, std::shared_ptr<ConnState>, std::owner_less<websocketpp::connection_hdl>>
        states;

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
    void queue(const std::shared_ptr<ConnState>& st, std::vector<Reply> replies, int delay_ms, bool start_ack = false);
    void pump(const std::shared_ptr<ConnState>& st);
    void dump(const ConnectionRecord& rec);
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
    server.init_asio(&io);
    server.clear_access_channels(websocketpp::log::alevel::all);
    server.clear_error_channels(websocketpp::log::elevel::all);
    server.set_reuse_addr(true);
    server.set_validate_handler([this, &server, secure](websocketpp::connection_hdl h) {
        return validate(server, h, secure);
    });
    server.set_open_handler([this](websocketpp::connection_hdl h) {
        auto it = states.find(h);
        if (it == states.end()) return;
        with_record(it->second->index, [](ConnectionRecord& r) { r.opened = true; });
        std::lock_guard<std::mutex> lk(lock);
        ++open;
    });
    server.set_message_handler([this, &server](websocketpp::connection_hdl h, typename Server::message_ptr m) {
        on_message(server, h, m);
    });
    server.set_close_handler([this, &server](websocketpp::connection_hdl h) { on_end(server, h); });
    server.set_fail_handler([this, &server](websocketpp::connection_hdl h) { on_end(server, h); });
}

template <class Server>
bool RecognizerService::Impl::validate(Server& server, websocketpp::connection_hdl hdl, bool secure)
{
    websocketpp::lib::error_code ec;
    auto con = server.get_con_from_hdl(hdl, ec);
    if (ec) return false;
    const auto& req = con->get_request();
    // Small replies (a close frame, then TLS close_notify) must not wait for delayed ACKs.
    asio::error_code nodelay_ec;
    con->get_raw_socket().set_option(asio::ip::tcp::no_delay(true), nodelay_ec);

    ConnectionRecord rec;
    rec.secure = secure;
    rec.resource = req.get_uri();
    for (const auto& h : req.get_headers()) rec.headers[h.first] = h.second;
    Scenario scenario;
    {
        std::lock_guard<std::mutex> lk(lock);
        rec.id = records.size() + 1;
        scenario = this->scenario;
    }

    int status = 101;
    if (scenario.refuse_handshake) {
        status = scenario.refuse_handshake;
        rec.refusal = "scenario refuses the handshake";
    } else if (opt.require_auth) {
        SignedRequest sr;
        sr.method = req.get_method();
        size_t q = rec.resource.find('?');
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
        records.push_back(rec);
    }
    if (status != 101) {
        log("conn " + std::to_string(rec.id) + " refused " + std::to_string(status) + ": " + rec.refusal);
        con->set_status(static_cast<websocketpp::http::status_code::value>(status));
        return false;
    }

    auto st = std::make_shared<ConnState>();
    st->index = index;
    st->scenario = std::move(scenario);
    st->timer.reset(new asio::steady_timer(io));
    st->exec = [this, &server, hdl](const Reply& r) {
        websocketpp::lib::error_code e;
        switch (r.kind) {
        case Reply::eJson:
        case Reply::eText:
            server.send(hdl, r.payload, websocketpp::frame::opcode::text, e);
            break;
        case Reply::eBinary:
            server.send(hdl, r.payload, websocketpp::frame::opcode::binary, e);
            break;
        case Reply::eClose:
            server.close(hdl, websocketpp::close::status::normal, "", e);
            break;
        case Reply::eDrop: {
            auto c = server.get_con_from_hdl(hdl, e);
            if (c) {
                asio::error_code ae;
                c->get_raw_socket().shutdown(asio::ip::tcp::socket::shutdown_both, ae);
                c->get_raw_socket().close(ae);
            }
            break;
        }
        }
        if (e) log("send failed: " + e.message());
    };
    st->shutdown = [&server, hdl] {
        websocketpp::lib::error_code e;
        server.close(hdl, websocketpp::close::status::going_away, "", e);
    };
    states[hdl] = st;
    return true;
}

template <class Server>
void RecognizerService::Impl::on_message(Server&, websocketpp::connection_hdl hdl, typename Server::message_ptr msg)
{
    auto it = states.find(hdl);
    if (it == states.end()) return;
    std::shared_ptr<ConnState> st = it->second;
    const std::string& payload = msg->get_payload();
    if (msg->get_opcode() == websocketpp::frame::opcode::text) {
        with_record(st->index, [&](ConnectionRecord& r) { r.texts.push_back(payload); });
        handle_text(st, payload);
    } else {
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
    nlohmann::json cmd = nlohmann::json::parse(text, nullptr, false);
    std::string command;
    if (cmd.is_object() && cmd.contains("command") && cmd["command"].is_string()) command = cmd["command"];

    if (command == "START" && !st.started) {
        st.started = true;
        with_record(st.index, [&](ConnectionRecord& r) { r.start_command = text; });
        st.backend = opt.backend_factory ? opt.backend_factory() : nullptr;
        if (!st.backend) st.backend.reset(new ScenarioBackend(st.scenario));
        std::vector<Reply> replies;
        nlohmann::json config = cmd.contains("config") ? cmd["config"] : nlohmann::json::object();
        bool ok = st.backend->start(config, replies);
        if (!ok) {
            log("backend refused START; closing");
            queue(sp, {Reply::close()}, st.scenario.reply_delay_ms);
            return;
        }
        if (st.scenario.answer_start) {
            queue(sp, {Reply::json({{"resp_type", "START"}})}, st.scenario.start_delay_ms + st.scenario.reply_delay_ms,
                  true);
        }
        queue(sp, std::move(replies), st.scenario.reply_delay_ms);
    } else if (command == "END" && st.started && !st.ended) {
        st.ended = true;
        with_record(st.index, [&](ConnectionRecord& r) { r.end_command = text; });
        std::vector<Reply> replies;
        bool cancel = cmd.contains("cancel") && cmd["cancel"].is_boolean() && cmd["cancel"].get<bool>();
        st.backend->finish(cancel, replies);
        if (st.scenario.answer_end) replies.push_back(Reply::json({{"resp_type", "END"}}));
        queue(sp, std::move(replies), st.scenario.reply_delay_ms);
    } else {
        log("ignored text: " + text);
    }
}

void RecognizerService::Impl::handle_audio(const std::shared_ptr<ConnState>& sp, const std::string& bytes)
{
    if (!sp->started || sp->ended || !sp->backend) return;
    std::vector<Reply> replies;
    sp->backend->audio(bytes, replies);
    queue(sp, std::move(replies), sp->scenario.reply_delay_ms);
}

void RecognizerService::Impl::queue(const std::shared_ptr<ConnState>& st, std::vector<Reply> replies, int delay_ms,
                                    bool start_ack)
{
    clock_t_::time_point due = clock_t_::now() + std::chrono::milliseconds(delay_ms > 0 ? delay_ms : 0);
    if (!st->outgoing.empty() && st->outgoing.back().due > due) due = st->outgoing.back().due;
    for (auto& r : replies) st->outgoing.push_back(ConnState::Pending{due, std::move(r), start_ack});
    pump(st);
}

void RecognizerService::Impl::pump(const std::shared_ptr<ConnState>& st)
{
    while (!st->outgoing.empty() && st->outgoing.front().due <= clock_t_::now()) {
        ConnState::Pending p = std::move(st->outgoing.front());
        st->outgoing.pop_front();
        if (p.start_ack) st->acked = true;
        // As late as the service can: after any reply delay, just before the write.
        p.reply.stamp_send_time();
        st->exec(p.reply);
    }
    if (st->outgoing.empty()) return;
    std::weak_ptr<ConnState> weak = st;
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
    states.erase(it);
    asio::error_code ec;
    st->timer->cancel(ec);
    websocketpp::lib::error_code wec;
    auto con = server.get_con_from_hdl(hdl, wec);
    int code = con ? static_cast<int>(con->get_remote_close_code()) : 0;
    log("conn " + std::to_string(st->index + 1) + " ended, close code " + std::to_string(code));
    ConnectionRecord copy;
    {
        std::lock_guard<std::mutex> lk(lock);
        ConnectionRecord& r = records[st->index];
        r.closed = true;
        r.close_code = code;
        if (r.opened && open > 0) --open;
        if (!opt.dump_dir.empty()) copy = r;
    }
    if (!opt.dump_dir.empty()) dump(copy);
}

void RecognizerService::Impl::dump(const ConnectionRecord& rec)
{
    std::string base = opt.dump_dir + "/conn-" + std::to_string(rec.id);
    std::ofstream audio(base + ".audio", std::ios::binary | std::ios::trunc);
    audio.write(rec.audio.data(), static_cast<std::streamsize>(rec.audio.size()));
    std::ofstream texts(base + ".txt", std::ios::binary | std::ios::trunc);
    for (const auto& t : rec.texts) texts << t << "\n";
    if (!audio || !texts) log("cannot write " + base + ".*");
}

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
    if (m.running) return true;
    if (m.ws_port < 0 && m.wss_port < 0 && m.opt.ws_port < 0 && m.opt.wss_port < 0) {
        err = "no listener requested";
        return false;
    }
    try {
        asio::error_code ec;
        asio::ip::address addr = asio::ip::make_address(m.opt.host, ec);
        if (ec) {
            err = "bad listen address " + m.opt.host + ": " + ec.message();
            return false;
        }
        if (m.opt.ws_port >= 0) {
            m.attach(m.plain, false);
            m.plain.listen(asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(m.opt.ws_port)));
            m.plain.start_accept();
            m.ws_port = m.plain.get_local_endpoint(ec).port();
        }
        if (m.opt.wss_port >= 0) {
            auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::sslv23);
            ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3);
            ctx->use_certificate_chain_file(m.opt.cert_file);
            ctx->use_private_key_file(m.opt.key_file, asio::ssl::context::pem);
            m.tls_ctx = ctx;
            m.attach(m.tls, true);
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
    asio::post(m.io, [&m] {
        websocketpp::lib::error_code ec;
        if (m.ws_port >= 0) m.plain.stop_listening(ec);
        if (m.wss_port >= 0) m.tls.stop_listening(ec);
        auto states = m.states;
        m.log("stopping with " + std::to_string(states.size()) + " open connections");
        for (auto& kv : states) {
            asio::error_code aec;
            kv.second->timer->cancel(aec);
            kv.second->outgoing.clear();
            kv.second->shutdown();
        }
    });
    // Clients normally answer the close at once; one that does not is not waited for long.
    {
        std::unique_lock<std::mutex> lk(m.done_lock);
        m.done_cv.wait_for(lk, std::chrono::seconds(2), [&m] { return m.loop_done; });
    }
    m.io.stop();
    if (m.thread.joinable()) m.thread.join();
}

int RecognizerService::ws_port() const
{
    return _impl->ws_port;
}

int RecognizerService::wss_port() const
{
    return _impl->wss_port;
}

void RecognizerService::set_scenario(const Scenario& scenario)
{
    std::lock_guard<std::mutex> lk(_impl->lock);
    _impl->scenario = scenario;
}

size_t RecognizerService::connection_count() const
{
    std::lock_guard<std::mutex> lk(_impl->lock);
    return _impl->records.size();
}

std::vector<ConnectionRecord> RecognizerService::connections() const
{
    std::lock_guard<std::mutex> lk(_impl->lock);
    return _impl->records;
}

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
    return _impl->open;
}

}  // namespace local_recognizer

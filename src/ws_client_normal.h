// The WebSocket client over plain TCP ("ws://"), and the connection machinery it shares
// with the TLS client: one endpoint with its own I/O service, one connection, one I/O thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "logger.h"
#include "ws_client.h"

// The library's plain client configuration, with connection_data_t as every connection's
// user base.
struct client_config : public websocketpp::config::asio_client {
    typedef client_config type;
    typedef websocketpp::config::asio_client base;
    typedef connection_data_t connection_base;
};

// Everything both clients do alike; Config selects plain or TLS transport.
template <class Config>
class WSClientBase : public WSClient {
public:
    typedef websocketpp::client<Config> client_t;
    typedef typename client_t::connection_ptr connection_ptr;
    typedef typename client_t::message_ptr message_ptr;

    WSClientBase() = default;
    ~WSClientBase() override;

    // Prepares the endpoint; called once, right after construction.
    virtual void init();

    bool connect(std::string uri, const std::map<std::string, std::string>& headers, int timeout_ms, void* content,
                 ws_conn_vtable_t vtable, int& http_code) override;
    bool send(const char* data, size_t len, FrameType type) override;
    void close() override;

protected:
    // Runs on connect's thread with the new connection before it is started; false (with a
    // reason in err) refuses the connection.
    virtual bool prepare_connection(const connection_ptr&, std::string&) { return true; }
    // Runs on the I/O thread when the connection failed; may log what the transport knows.
    virtual void explain_failure(const connection_ptr&) {}

    // Its connections are touched on the I/O thread only, once that runs: the library guards
    // little of a connection's state against its own reading code, so send and close are
    // posted to the I/O service (which is thread-safe) instead of calling into the connection.
    client_t _endpoint;
    websocketpp::connection_hdl _hdl;    // guarded by _locker
    std::thread _thLoop;                 // started by connect (owner thread), joined by close under _join_locker
    std::mutex _locker;                  // serialises send and the close request; guards _hdl, _open, _closing

private:
    enum eOutcome { eConnecting, eOpen, eFailed };

    void run_loop();
    void on_open(websocketpp::connection_hdl hdl);
    void on_close(websocketpp::connection_hdl hdl);
    void on_message(websocketpp::connection_hdl hdl, message_ptr msg);
    void on_fail(websocketpp::connection_hdl hdl);
    void set_outcome(eOutcome v, bool only_if_connecting);
    connection_ptr find(websocketpp::connection_hdl hdl);
    // I/O thread: the close handshake's first step; nothing to do unless the connection is open.
    void close_on_io(websocketpp::connection_hdl hdl);

    std::mutex _join_locker;                        // one joiner of _thLoop at a time
    std::mutex _loop_end_locker;                    // guards _loop_ended
    std::condition_variable _loop_end_cv;           // close waits on it, bounded, for the I/O loop's end
    bool _loop_ended = false;                       // guarded by _loop_end_locker: set as run_loop returns
    std::atomic<std::thread::id> _loop_id{};        // written by the I/O thread as it starts
    std::mutex _outcome_locker;                     // guards _outcome
    std::condition_variable _outcome_cv;            // connect waits on it for the handshake's end
    eOutcome _outcome = eConnecting;                // guarded by _outcome_locker
    bool _open = false;      // guarded by _locker: open and no close asked for, so a send may be queued
    bool _closing = false;   // guarded by _locker: close was requested once; later requests do nothing
};

// Instantiated once, in ws_client_normal.cpp.
extern template class WSClientBase<client_config>;

class WSClientNormal : public WSClientBase<client_config> {
public:
    WSClientNormal() = default;
    ~WSClientNormal() override;
};

// ---- implementation shared by both clients ----

template <class Config>
WSClientBase<Config>::~WSClientBase()
{
    close();
    if (_thLoop.joinable()) {
        // Only reachable when the last owner lets go on the I/O thread itself; joining would
        // wait for ourselves, so the thread is left to finish on its own.
        LOG_ERROR("=>%s", "client destroyed on its own I/O thread");
        _thLoop.detach();
    }
}

template <class Config>
void WSClientBase<Config>::init()
{
    // websocketpp learns the byte order in a plain static the first time it converts a 64-bit
    // frame length (frames over 64 KiB), on whichever session's I/O thread that is; settle it
    // once here, before any I/O thread starts.
    static const bool byte_order_known = (websocketpp::lib::net::_htonll(1), true);
    (void)byte_order_known;
    try {
        _endpoint.init_asio();
        _endpoint.clear_access_channels(websocketpp::log::alevel::all);
        _endpoint.clear_error_channels(websocketpp::log::elevel::all);
        _endpoint.set_open_handler([this](websocketpp::connection_hdl h) { on_open(h); });
        _endpoint.set_close_handler([this](websocketpp::connection_hdl h) { on_close(h); });
        _endpoint.set_message_handler([this](websocketpp::connection_hdl h, message_ptr m) { on_message(h, m); });
        _endpoint.set_fail_handler([this](websocketpp::connection_hdl h) { on_fail(h); });
    } catch (const std::exception& e) {
        LOG_ERROR("=>%s", e.what());
    }
}

template <class Config>
bool WSClientBase<Config>::connect(std::string uri, const std::map<std::string, std::string>& headers,
                                   int timeout_ms, void* content, ws_conn_vtable_t vtable, int& http_code)
{
    http_code = 0;
    LOG_DEBUG("=>CONNECT %s", uri.c_str());
    try {
        websocketpp::lib::error_code ec;
        connection_ptr con = _endpoint.get_connection(uri, ec);
        if (ec || !con) {
            LOG_ERROR("=>[%s]|%s", uri.c_str(), ec ? ec.message().c_str() : "no connection");
            return false;
        }
        std::string why;
        if (!prepare_connection(con, why)) {
            LOG_ERROR("=>[%s]|%s", uri.c_str(), why.c_str());
            return false;
        }
        con->content = content;
        con->vtable = vtable;
        for (const auto& kv : headers) con->append_header(kv.first, kv.second);
        // A zero time-out would switch the handshake timer off and let a silent peer hold
        // the caller for ever.
        con->set_open_handshake_timeout(timeout_ms > 0 ? timeout_ms : 5000);
        {
            std::lock_guard<std::mutex> lk(_locker);
            _hdl = con->get_handle();
        }
        _endpoint.connect(con);
        _thLoop = std::thread(&WSClientBase::run_loop, this);

        eOutcome outcome;
        {
            std::unique_lock<std::mutex> lk(_outcome_locker);
            _outcome_cv.wait(lk, [this] { return _outcome != eConnecting; });
            outcome = _outcome;
        }
        http_code = static_cast<int>(con->get_response_code());
        return outcome == eOpen;
    } catch (const std::exception& e) {
        LOG_ERROR("=>%s", e.what());
    } catch (...) {
    }
    return false;
}

template <class Config>
bool WSClientBase<Config>::send(const char* data, size_t len, FrameType type)
{
    try {
        // Copied now: the caller may reuse its buffer as soon as send returns.
        auto payload = std::make_shared<std::string>(data && len ? std::string(data, len) : std::string());
        websocketpp::frame::opcode::value op =
            type == FrameType::text ? websocketpp::frame::opcode::text : websocketpp::frame::opcode::binary;
        // Posting under the lock keeps the frames of all threads in one order, ahead of a close.
        std::lock_guard<std::mutex> lk(_locker);
        if (!_open) {
            LOG_ERROR("=>%s",
                      websocketpp::error::make_error_code(websocketpp::error::invalid_state).message().c_str());
            return false;
        }
        websocketpp::connection_hdl hdl = _hdl;
        websocketpp::lib::asio::post(_endpoint.get_io_service(), [this, hdl, payload, op] {
            // The peer may have started closing since the message was queued.
            websocketpp::lib::error_code ec;
            _endpoint.send(hdl, payload->data(), payload->size(), op, ec);
            if (ec) LOG_ERROR("=>%s", ec.message().c_str());
        });
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR("=>%s", e.what());
    } catch (...) {
    }
    return false;
}

template <class Config>
void WSClientBase<Config>::close()
{
    {
        std::lock_guard<std::mutex> lk(_locker);
        if (!_closing) {
            _closing = true;
            _open = false;
            // An expired handle: never connected, or the connection is gone already.
            if (!_hdl.expired()) {
                websocketpp::connection_hdl hdl = _hdl;
                try {
                    websocketpp::lib::asio::post(_endpoint.get_io_service(), [this, hdl] { close_on_io(hdl); });
                } catch (...) {
                }
            }
        }
    }
    // On the I/O thread (an owner callback closing from on_message) the loop ends by itself
    // after the close handshake; a later close from elsewhere, or the destructor, joins it.
    if (_loop_id.load() == std::this_thread::get_id()) return;
    std::lock_guard<std::mutex> lk(_join_locker);
    if (!_thLoop.joinable()) return;
    // The library's close-handshake time-out bounds the wait. A peer that stops reading can
    // leave the close pending with no timer of the library running, so past that time the
    // I/O service is stopped and the connection dropped instead of waiting for ever.
    constexpr long kCloseBoundMs = Config::timeout_close_handshake;
    {
        std::unique_lock<std::mutex> ended(_loop_end_locker);
        if (!_loop_end_cv.wait_for(ended, std::chrono::milliseconds(kCloseBoundMs), [this] { return _loop_ended; })) {
            LOG_WARN("=>close not finished in %ld ms, connection dropped", kCloseBoundMs);
            try {
                _endpoint.stop();
            } catch (...) {
            }
        }
    }
    _thLoop.join();
}

template <class Config>
void WSClientBase<Config>::close_on_io(websocketpp::connection_hdl hdl)
{
    try {
        websocketpp::lib::error_code ec;   // still connecting (on_open closes it), closing, closed or gone
        _endpoint.close(hdl, websocketpp::close::status::normal, "", ec);
    } catch (...) {
    }
}

template <class Config>
void WSClientBase<Config>::run_loop()
{
    VX_AUTO_FUNC_P("run_loop", this);
    _loop_id.store(std::this_thread::get_id());
    try {
        _endpoint.run();
    } catch (const std::exception& e) {
        LOG_ERROR("=>%s", e.what());
    } catch (...) {
    }
    // Should the loop end while the handshake is still pending, connect must not wait for ever.
    set_outcome(eFailed, true);
    {
        std::lock_guard<std::mutex> lk(_loop_end_locker);
        _loop_ended = true;
    }
    _loop_end_cv.notify_all();
}

template <class Config>
typename WSClientBase<Config>::connection_ptr WSClientBase<Config>::find(websocketpp::connection_hdl hdl)
{
    websocketpp::lib::error_code ec;
    return _endpoint.get_con_from_hdl(hdl, ec);
}

template <class Config>
void WSClientBase<Config>::set_outcome(eOutcome v, bool only_if_connecting)
{
    {
        std::lock_guard<std::mutex> lk(_outcome_locker);
        if (only_if_connecting && _outcome != eConnecting) return;
        _outcome = v;
    }
    _outcome_cv.notify_all();
}

template <class Config>
void WSClientBase<Config>::on_open(websocketpp::connection_hdl hdl)
{
    bool close_now;
    {
        std::lock_guard<std::mutex> lk(_locker);
        close_now = _closing;   // a close asked for during the handshake was left for now
        _open = !_closing;
    }
    connection_ptr con = find(hdl);
    if (con) {
        if (con->vtable.on_connect) con->vtable.on_connect(con->content);
        LOG_DEBUG("=>CONNECTED %s", con->get_uri()->str().c_str());
    }
    set_outcome(eOpen, true);
    if (close_now) close_on_io(hdl);
}

template <class Config>
void WSClientBase<Config>::on_close(websocketpp::connection_hdl hdl)
{
    {
        std::lock_guard<std::mutex> lk(_locker);
        _open = false;
    }
    connection_ptr con = find(hdl);
    if (con && con->vtable.on_disconnect) {
        con->vtable.on_disconnect(con->content);
        LOG_DEBUG("=>DISCONNECT %s", con->get_uri()->str().c_str());
    }
}

template <class Config>
void WSClientBase<Config>::on_fail(websocketpp::connection_hdl hdl)
{
    connection_ptr con = find(hdl);
    if (con) {
        if (con->vtable.on_error) con->vtable.on_error(con->content);
        websocketpp::lib::error_code ec = con->get_ec();
        LOG_ERROR("=>FAILED [%s] [%d|%s|%d]", con->get_uri()->str().c_str(), ec.value(), ec.message().c_str(),
                  static_cast<int>(con->get_response_code()));
        explain_failure(con);
    }
    set_outcome(eFailed, true);
}

template <class Config>
void WSClientBase<Config>::on_message(websocketpp::connection_hdl hdl, message_ptr msg)
{
    connection_ptr con = find(hdl);
    if (!con || !con->vtable.on_message || !msg) return;
    try {
        const std::string& payload = msg->get_payload();
        con->vtable.on_message(con->content, payload.c_str(), payload.size(),
                               msg->get_opcode() == websocketpp::frame::opcode::text ? FrameType::text
                                                                                     : FrameType::binary);
    } catch (const std::exception& e) {
        LOG_ERROR("=>%s", e.what());
    } catch (...) {
        // An unknown exception from the owner must not end the I/O loop either.
    }
}

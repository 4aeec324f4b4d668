// The WebSocket client over plain TCP ("ws://"), and the connection machinery it shares
// with the TLS client: one connection on an endpoint of one of the process's I/O slots
// (ws_io_pool.h), whose thread runs all of the connection's handlers.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "logger.h"
#include "ws_client.h"
#include "ws_io_pool.h"

// The library's plain client configuration, with connection_data_t as every connection's
// user base.
struct client_config : public websocketpp::config::asio_client {
    typedef client_config type;
    typedef websocketpp::config::asio_client base;
    typedef connection_data_t connection_base;
};

// Everything both clients do alike; Config selects plain or TLS transport.
//
// A connection is touched on its slot's thread only, once connect has handed it over: the
// library guards little of a connection's state against its own reading code, so send and
// close are posted to the slot's io_context (which is thread-safe) instead of calling into
// the connection. The slot's endpoint handlers reach this client through the connection's
// owner field, which the client clears on that thread as the last thing it does with the
// connection; handlers still queued for the connection then find no owner.
template <class Config>
class WSClientBase : public WSClient {
public:
    typedef websocketpp::client<Config> client_t;
    typedef typename client_t::connection_ptr connection_ptr;
    typedef typename client_t::message_ptr message_ptr;

    WSClientBase() = default;
    ~WSClientBase() override;

    // Nothing to prepare per client: the endpoints are the I/O slots'. Called once, right
    // after construction.
    virtual void init() {}

    bool connect(std::string uri, const std::map<std::string, std::string>& headers, int timeout_ms, void* content,
                 ws_conn_vtable_t vtable, int& http_code) override;
    bool send(const char* data, size_t len, FrameType type) override;
    void close() override;
    std::string close_cause() const override { return _close_cause; }

    // Gives a slot's endpoint the handlers that reach the owning clients; called once per
    // endpoint by the slot, before its thread starts.
    static void setup_endpoint(client_t& ep);

protected:
    // Runs on connect's thread with the new connection before it is started; false (with a
    // reason in err) refuses the connection.
    virtual bool prepare_connection(const connection_ptr&, std::string&) { return true; }
    // Runs on the I/O thread when the connection failed; may log what the transport knows.
    virtual void explain_failure(const connection_ptr&) {}
    // Closes and lets go of the connection: on the connection's own I/O thread at once, from
    // anywhere else by close(). After it no handler reaches this client. Each concrete
    // client's destructor calls it first, while its overrides still exist.
    void release();

private:
    enum eOutcome { eConnecting, eOpen, eFailed };

    // Every endpoint handler: finds the connection and, if it still has an owner, runs the
    // owner's handler for it.
    template <class... Params, class... Args>
    static void to_owner(client_t* ep, websocketpp::connection_hdl hdl,
                         void (WSClientBase::*handler)(const connection_ptr&, Params...), Args&&... args);
    // I/O thread: the close handshake's first step; nothing to do unless the connection is open.
    static void close_on_io(const connection_ptr& con);

    // I/O thread, this client's connection.
    void on_open(const connection_ptr& con);
    void on_close(const connection_ptr& con);
    void on_fail(const connection_ptr& con);
    void on_message(const connection_ptr& con, const message_ptr& msg);
    // Lets go of the connection (clears its owner) and tells close so.
    void detach(const connection_ptr& con);

    void set_outcome(eOutcome v, int http_code);
    // Asks for the close once; false when there is no connection to close.
    bool request_close(connection_ptr& con);
    // Waits until detached, or up to ms milliseconds (ms < 0: until detached or the slot stops).
    bool wait_detached(long ms);

    // Chosen by connect (owner thread) before it sets _con; read by whoever finds _con set.
    WsIoSlot* _slot = nullptr;
    std::mutex _locker;          // serialises send and the close request; guards _con, _open, _closing
    connection_ptr _con;         // guarded by _locker: set by connect, kept until the client goes
    bool _open = false;          // guarded by _locker: open and no close asked for, so a send may be queued
    bool _closing = false;       // guarded by _locker: close was requested once; later requests do nothing
    std::mutex _state_locker;               // guards _outcome, _http_code, _detached
    std::condition_variable _state_cv;      // connect waits for the handshake's end, close for the detach
    eOutcome _outcome = eConnecting;        // guarded by _state_locker
    int _http_code = 0;                     // guarded by _state_locker: the handshake response's status
    bool _detached = false;                 // guarded by _state_locker: the connection no longer reaches us
    std::string _close_cause;               // the I/O thread's: written by on_close before on_disconnect runs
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
    release();
    if (_slot) _slot->leave();
}

template <class Config>
void WSClientBase<Config>::setup_endpoint(client_t& ep)
{
    client_t* p = &ep;
    ep.clear_access_channels(websocketpp::log::alevel::all);
    ep.clear_error_channels(websocketpp::log::elevel::all);
    ep.set_open_handler([p](websocketpp::connection_hdl h) { to_owner(p, h, &WSClientBase::on_open); });
    ep.set_close_handler([p](websocketpp::connection_hdl h) { to_owner(p, h, &WSClientBase::on_close); });
    ep.set_message_handler(
        [p](websocketpp::connection_hdl h, message_ptr m) { to_owner(p, h, &WSClientBase::on_message, m); });
    ep.set_fail_handler([p](websocketpp::connection_hdl h) { to_owner(p, h, &WSClientBase::on_fail); });
}

template <class Config>
bool WSClientBase<Config>::connect(std::string uri, const std::map<std::string, std::string>& headers,
                                   int timeout_ms, void* content, ws_conn_vtable_t vtable, int& http_code)
{
    http_code = 0;
    LOG_DEBUG("=>CONNECT %s", uri.c_str());
    try {
        if (!_slot) _slot = &WsIoPool::instance().assign();
        client_t& ep = _slot->template endpoint<Config>();
        websocketpp::lib::error_code ec;
        connection_ptr con = ep.get_connection(uri, ec);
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
        con->owner = this;
        for (const auto& kv : headers) con->append_header(kv.first, kv.second);
        // A zero time-out would switch the handshake timer off and let a silent peer hold
        // the caller for ever.
        con->set_open_handshake_timeout(timeout_ms > 0 ? timeout_ms : 5000);
        {
            std::lock_guard<std::mutex> lk(_locker);
            _con = con;
        }
        // The endpoint's resolver and the connection belong to the slot's thread from here on.
        client_t* p = &ep;
        websocketpp::lib::asio::post(_slot->io(), [this, p, con] {
            // This client waits below until the connection has opened or failed, so it is alive.
            bool started = false;
            try {
                p->connect(con);
                started = true;
            } catch (const std::exception& e) {
                LOG_ERROR("=>%s", e.what());
            } catch (...) {
                LOG_ERROR("=>%s", "unknown exception starting the connection");
            }
            if (!started && con->owner == this) {
                set_outcome(eFailed, 0);
                detach(con);
            }
        });

        std::unique_lock<std::mutex> lk(_state_locker);
        _state_cv.wait(lk, [this] { return _outcome != eConnecting; });
        http_code = _http_code;
        return _outcome == eOpen;
    } catch (const std::exception& e) {
        LOG_ERROR("=>%s", e.what());
    } catch (...) {
        LOG_ERROR("=>%s", "unknown exception in connect");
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
        connection_ptr con = _con;
        websocketpp::lib::asio::post(_slot->io(), [con, payload, op] {
            // The peer may have started closing since the message was queued.
            websocketpp::lib::error_code ec = con->send(payload->data(), payload->size(), op);
            if (ec) LOG_ERROR("=>%s", ec.message().c_str());
        });
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR("=>%s", e.what());
    } catch (...) {
        LOG_ERROR("=>%s", "unknown exception in send");
    }
    return false;
}

template <class Config>
bool WSClientBase<Config>::request_close(connection_ptr& con)
{
    std::lock_guard<std::mutex> lk(_locker);
    con = _con;
    if (!con) return false;   // never connected: no handler will ever look for us
    if (!_closing) {
        _closing = true;
        _open = false;
        try {
            websocketpp::lib::asio::post(_slot->io(), [con] { close_on_io(con); });
        } catch (const std::exception& e) {
            LOG_ERROR("=>%s", e.what());
        }
    }
    return true;
}

template <class Config>
void WSClientBase<Config>::close()
{
    connection_ptr con;
    if (!request_close(con)) return;
    // On the I/O thread (an owner callback closing from on_message) the close handshake goes
    // on by itself; a later close from elsewhere, or the destructor, waits for its end.
    if (_slot->on_this_thread()) return;
    // The library's close-handshake time-out bounds the wait. A peer that stops reading can
    // hold the close (and a TLS shutdown after it) longer, so past that time the connection is
    // dropped on its I/O thread: its socket is closed, the shared io_context runs on.
    constexpr long kCloseBoundMs = Config::timeout_close_handshake;
    if (wait_detached(kCloseBoundMs)) return;
    LOG_WARN("=>close not finished in %ld ms, connection dropped", kCloseBoundMs);
    try {
        websocketpp::lib::asio::post(_slot->io(), [this, con] {
            if (con->owner != this) return;   // ended meanwhile
            detach(con);
            websocketpp::lib::asio::error_code ec;
            con->get_raw_socket().close(ec);   // pending reads and writes end with an error
        });
    } catch (const std::exception& e) {
        LOG_ERROR("=>%s", e.what());
    }
    wait_detached(-1);
}

template <class Config>
void WSClientBase<Config>::release()
{
    connection_ptr con;
    if (!request_close(con)) return;
    if (_slot->on_this_thread()) {
        // The last owner let go inside a callback: waiting would wait for ourselves. The close
        // request is queued; the connection ends on its own and finds no owner.
        if (con->owner == this) detach(con);
        return;
    }
    close();
}

template <class Config>
bool WSClientBase<Config>::wait_detached(long ms)
{
    std::unique_lock<std::mutex> lk(_state_locker);
    if (ms >= 0) return _state_cv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return _detached; });
    // Posted work runs at once unless the slot is shutting down with the process.
    while (!_state_cv.wait_for(lk, std::chrono::milliseconds(100), [this] { return _detached; })) {
        if (_slot->stopped()) return false;
    }
    return true;
}

template <class Config>
void WSClientBase<Config>::close_on_io(const connection_ptr& con)
{
    try {
        websocketpp::lib::error_code ec;   // still connecting (on_open closes it), closing or closed
        con->close(websocketpp::close::status::normal, "", ec);
    } catch (const std::exception& e) {
        LOG_ERROR("=>%s", e.what());
    }
}

template <class Config>
template <class... Params, class... Args>
void WSClientBase<Config>::to_owner(client_t* ep, websocketpp::connection_hdl hdl,
                                    void (WSClientBase::*handler)(const connection_ptr&, Params...), Args&&... args)
{
    websocketpp::lib::error_code ec;
    connection_ptr con = ep->get_con_from_hdl(hdl, ec);
    // Only WSClientBase<Config> puts itself into a connection of a Config endpoint.
    WSClientBase* owner = con ? static_cast<WSClientBase*>(con->owner) : nullptr;
    if (owner) (owner->*handler)(con, std::forward<Args>(args)...);
}

template <class Config>
void WSClientBase<Config>::set_outcome(eOutcome v, int http_code)
{
    // Notified under the lock: a waiter that sees the change may destroy the client (and the
    // condition variable) as soon as it can take the lock.
    std::lock_guard<std::mutex> lk(_state_locker);
    if (_outcome != eConnecting) return;
    _outcome = v;
    _http_code = http_code;
    _state_cv.notify_all();
}

template <class Config>
void WSClientBase<Config>::detach(const connection_ptr& con)
{
    con->owner = nullptr;
    std::lock_guard<std::mutex> lk(_state_locker);   // notified under the lock, as in set_outcome
    _detached = true;
    _state_cv.notify_all();
}

// In the handlers below an owner callback may destroy this client (its last owner letting go
// on this thread); the destructor then clears the connection's owner, so after a callback
// this client is touched only while the connection still names it.

template <class Config>
void WSClientBase<Config>::on_open(const connection_ptr& con)
{
    bool close_now;
    {
        std::lock_guard<std::mutex> lk(_locker);
        close_now = _closing;   // a close asked for during the handshake was left for now
        _open = !_closing;
    }
    if (con->vtable.on_connect) con->vtable.on_connect(con->content);
    LOG_DEBUG("=>CONNECTED %s", con->get_uri()->str().c_str());
    if (con->owner != this) return;
    set_outcome(eOpen, static_cast<int>(con->get_response_code()));
    if (close_now) close_on_io(con);
}

template <class Config>
void WSClientBase<Config>::on_close(const connection_ptr& con)
{
    bool asked;
    {
        std::lock_guard<std::mutex> lk(_locker);
        _open = false;
        asked = _closing;
    }
    // A close nobody here asked for: the peer's, or the library's own when the peer broke the
    // protocol (a text frame that is not UTF-8 is failed with 1007 before any handler sees it).
    if (!asked) {
        const websocketpp::close::status::value code = con->get_local_close_code();
        std::string reason = con->get_local_close_reason();
        if (reason.empty()) reason = websocketpp::close::status::get_string(code);
        _close_cause = "[" + std::to_string(code) + "] " + reason;
    }
    if (con->vtable.on_disconnect) {
        con->vtable.on_disconnect(con->content);
        LOG_DEBUG("=>DISCONNECT %s", con->get_uri()->str().c_str());
    }
    if (con->owner == this) detach(con);   // the connection has ended: nothing more will come
}

template <class Config>
void WSClientBase<Config>::on_fail(const connection_ptr& con)
{
    if (con->vtable.on_error) con->vtable.on_error(con->content);
    websocketpp::lib::error_code ec = con->get_ec();
    LOG_ERROR("=>FAILED [%s] [%d|%s|%d]", con->get_uri()->str().c_str(), ec.value(), ec.message().c_str(),
              static_cast<int>(con->get_response_code()));
    if (con->owner != this) return;
    explain_failure(con);
    set_outcome(eFailed, static_cast<int>(con->get_response_code()));
    detach(con);
}

template <class Config>
void WSClientBase<Config>::on_message(const connection_ptr& con, const message_ptr& msg)
{
    if (!con->vtable.on_message || !msg) return;
    try {
        const std::string& payload = msg->get_payload();
        con->vtable.on_message(con->content, payload.c_str(), payload.size(),
                               msg->get_opcode() == websocketpp::frame::opcode::text ? FrameType::text
                                                                                     : FrameType::binary);
    } catch (const std::exception& e) {
        LOG_ERROR("=>%s", e.what());
    } catch (...) {
        // An unknown exception from the owner must not end the shared I/O loop either.
        LOG_ERROR("=>%s", "unknown exception in on_message");
    }
}

// The I/O threads every WebSocket connection of the process runs on: a few slots, each one
// io_context run by one thread, with one plain and one TLS endpoint on it. A client is given
// a slot when it connects and every handler of its connection then runs on that slot's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <websocketpp/common/asio.hpp>

namespace websocketpp {
template <typename config>
class client;
}
struct client_config;
struct client_config_tls;

class WsIoSlot {
public:
    WsIoSlot();
    ~WsIoSlot();   // stops the io_context and joins the thread; open connections are dropped
    WsIoSlot(const WsIoSlot&) = delete;
    WsIoSlot& operator=(const WsIoSlot&) = delete;

    websocketpp::lib::asio::io_service& io() { return _io; }
    // The slot's endpoint for Config (client_config or client_config_tls).
    template <class Config>
    websocketpp::client<Config>& endpoint();
    // True on the slot's thread while it runs a handler.
    bool on_this_thread() { return _io.get_executor().running_in_this_thread(); }
    // True once the slot is shutting down: nothing posted to it will run any more.
    bool stopped() const { return _stopped.load(); }
    // A client assigned here has gone.
    void leave() { _clients.fetch_sub(1); }

private:
    friend class WsIoPool;
    struct Endpoints;

    void run();

    websocketpp::lib::asio::io_service _io{1};   // thread-safe; run by _thread only
    std::unique_ptr<Endpoints> _eps;              // set up before _thread starts, destroyed after it is joined
    std::thread _thread;                          // started and joined by the slot's constructor/destructor
    std::atomic<size_t> _clients{0};              // clients assigned here and not yet gone
    std::atomic<bool> _stopped{false};            // set by the destructor before it stops the io_context
};

template <>
websocketpp::client<client_config>& WsIoSlot::endpoint<client_config>();
template <>
websocketpp::client<client_config_tls>& WsIoSlot::endpoint<client_config_tls>();

// The process's slots: hardware_concurrency of them (at least 1, at most 8), started at first
// use and stopped when the process exits or the plugin is unloaded.
class WsIoPool {
public:
    static WsIoPool& instance();

    // The slot with the fewest clients; the caller calls its leave() when it is done with it.
    WsIoSlot& assign();
    size_t size() const { return _slots.size(); }

private:
    WsIoPool();

    std::vector<std::unique_ptr<WsIoSlot>> _slots;   // fixed by the constructor
    std::atomic<size_t> _next{0};                    // where assign's search starts, so ties take turns
};

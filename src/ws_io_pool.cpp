#include "ws_io_pool.h"

#include <pthread.h>

#include <algorithm>
#include <future>

#include "logger.h"
#include "ws_client_normal.h"
#include "ws_client_tls.h"

struct WsIoSlot::Endpoints {
    websocketpp::client<client_config> plain;
    websocketpp::client<client_config_tls> tls;
};

template <>
websocketpp::client<client_config>& WsIoSlot::endpoint<client_config>()
{
    return _eps->plain;
}

template <>
websocketpp::client<client_config_tls>& WsIoSlot::endpoint<client_config_tls>()
{
    return _eps->tls;
}

WsIoSlot::WsIoSlot() : _eps(new Endpoints())
{
    // Both endpoints live on this slot's io_context; the perpetual work keeps its thread
    // running between connections.
    _eps->plain.init_asio(&_io);
    _eps->plain.start_perpetual();
    WSClientNormal::setup_endpoint(_eps->plain);
    _eps->tls.init_asio(&_io);
    _eps->tls.start_perpetual();
    WSClientTls::setup_endpoint(_eps->tls);

    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    _thread = std::thread([this, ready = std::move(ready)]() mutable {
        pthread_setname_np(pthread_self(), "zz-ws-io");
        // asio resolves names on a thread of its own per io_context, created by the first
        // resolve. Starting it here, from this thread (whose name it inherits), makes the
        // slot's threads a fixed pair from the start instead of one more at some connect.
        auto warm = std::make_shared<websocketpp::lib::asio::ip::tcp::resolver>(_io);
        warm->async_resolve("127.0.0.1", "0",
                            websocketpp::lib::asio::ip::resolver_base::numeric_host |
                                websocketpp::lib::asio::ip::resolver_base::numeric_service,
                            [warm](const websocketpp::lib::asio::error_code&,
                                   const websocketpp::lib::asio::ip::tcp::resolver::results_type&) {});
        ready.set_value();
        run();
    });
    started.wait();
}

WsIoSlot::~WsIoSlot()
{
    _stopped.store(true);
    _eps->plain.stop_perpetual();
    _eps->tls.stop_perpetual();
    _io.stop();
    if (_thread.joinable()) _thread.join();
    // The endpoints go first (their resolvers belong to _io); then _io destroys the handlers
    // still queued, and with them the connections they hold.
    _eps.reset();
}

void WsIoSlot::run()
{
    // A handler that throws must not end the thread every connection of the slot depends on.
    for (;;) {
        try {
            _io.run();
            return;   // stopped
        } catch (const std::exception& e) {
            LOG_ERROR("=>%s", e.what());
        } catch (...) {
            LOG_ERROR("=>%s", "unknown exception in the WebSocket I/O loop");
        }
    }
}

WsIoPool& WsIoPool::instance()
{
    // Destroyed at process exit or when the plugin is unloaded, which joins the threads while
    // the code they run is still there.
    static WsIoPool pool;
    return pool;
}

WsIoPool::WsIoPool()
{
    // websocketpp learns the byte order in a plain static the first time it converts a 64-bit
    // frame length (frames over 64 KiB), on whichever I/O thread that is; settle it here,
    // before any I/O thread starts.
    (void)websocketpp::lib::net::_htonll(1);
    size_t n = std::min<size_t>(std::max<unsigned>(std::thread::hardware_concurrency(), 1u), 8);
    for (size_t i = 0; i < n; ++i) _slots.emplace_back(new WsIoSlot());
}

WsIoSlot& WsIoPool::assign()
{
    const size_t n = _slots.size();
    const size_t start = _next.fetch_add(1) % n;
    WsIoSlot* best = _slots[start].get();
    for (size_t i = 1; i < n; ++i) {
        WsIoSlot* s = _slots[(start + i) % n].get();
        if (s->_clients.load() < best->_clients.load()) best = s;
    }
    best->_clients.fetch_add(1);
    return *best;
}

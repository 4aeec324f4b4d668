// The WebSocket client an ASR session talks to the cloud recognizer through: the
// owner's callback table, the per-connection owner data and the abstract client.
// This header stays free of the WebSocket library so that the session's users do not
// compile it; the concrete clients are in ws_client_normal.h (ws://) and ws_client_tls.h (wss://).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

enum class FrameType { text = 0, binary = 1 };

// The owner's callbacks, all run on the connection's I/O thread (one of the process's few
// shared ones); a null member is skipped.
typedef struct ws_conn_vtable_s {
    void (*on_connect)(void* user);       // the WebSocket handshake succeeded
    void (*on_disconnect)(void* user);    // an open connection has closed
    // a complete message arrived; msg is followed by a NUL byte
    void (*on_message)(void* user, const char* msg, uint64_t len, FrameType type);
    void (*on_error)(void* user);         // the connection failed before it opened
} ws_conn_vtable_t;

class WSClient;

// Owner data carried by every connection object, so a handler finds the owner and its
// callbacks in the connection it is called for. Written by connect before the connection is
// handed to its I/O thread, read (and owner cleared) only on that thread afterwards.
struct connection_data_t {
    void* content = nullptr;
    ws_conn_vtable_t vtable = {nullptr, nullptr, nullptr, nullptr};
    // The client the connection reports to; null once the client has let go of it, after
    // which the connection's handlers, still queued or yet to come, do nothing.
    WSClient* owner = nullptr;
};

class WSClient {
public:
    WSClient() = default;
    WSClient(const WSClient&) = delete;
    WSClient& operator=(const WSClient&) = delete;
    // Virtual although clients are always held by a shared pointer to their concrete class:
    // deleting through the base must not skip the close in the concrete destructor.
    virtual ~WSClient() = default;

    // Opens the connection and waits until it is open or has failed; true when open.
    // http_code receives the handshake response's HTTP status (0 when none came).
    // Called at most once per client.
    virtual bool connect(std::string uri, const std::map<std::string, std::string>& headers, int timeout_ms,
                         void* content, ws_conn_vtable_t vtable, int& http_code) = 0;
    // Queues one message; true means queued, not delivered.
    virtual bool send(const char* data, size_t len, FrameType type) = 0;
    // Requests a normal close (1000) and, unless called on the connection's I/O thread, waits
    // (bounded) until the connection has ended; no owner callback runs after it returns.
    virtual void close() = 0;
    // Inside on_disconnect: why the connection ended when this side never asked for the close
    // ("[1007] Invalid UTF8 encoding", "[1006] End of File"); empty after a close it asked for.
    virtual std::string close_cause() const = 0;
};

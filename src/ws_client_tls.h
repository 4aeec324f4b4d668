// The WebSocket client over TLS ("wss://"). The recognizer's certificate chain and host
// name are verified against the system's CA store, plus the CA file named by "tls_ca_file";
// "tls_insecure_skip_verify" switches verification off for a deployment that needs it.
#pragma once

#include <memory>

#include <websocketpp/config/asio_client.hpp>

#include "ws_client_normal.h"

// The library's TLS client configuration, with connection_data_t as every connection's
// user base.
struct client_config_tls : public websocketpp::config::asio_tls_client {
    typedef client_config_tls type;
    typedef websocketpp::config::asio_tls_client base;
    typedef connection_data_t connection_base;
};

// Instantiated once, in ws_client_tls.cpp.
extern template class WSClientBase<client_config_tls>;

class WSClientTls : public WSClientBase<client_config_tls> {
public:
    typedef std::shared_ptr<websocketpp::lib::asio::ssl::context> context_ptr;

    WSClientTls() = default;
    ~WSClientTls() override;

    // The base's handlers plus the TLS context of every new connection.
    static void setup_endpoint(client_t& ep);

private:
    // The TLS context of a new connection (run by get_connection, on connect's thread). One
    // context per configured CA file is built at first use and shared by every connection of
    // the process, so the CA store is read once.
    static context_ptr on_tls_init(websocketpp::connection_hdl hdl);
    // Per connection: peer verification and the expected host name (or IP address).
    bool prepare_connection(const connection_ptr& con, std::string& err) override;
    void explain_failure(const connection_ptr& con) override;
};

#include "ws_client_tls.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>

#include "plugin_config.h"
#include "utils.h"

template class WSClientBase<client_config_tls>;

namespace {

namespace ssl = websocketpp::lib::asio::ssl;

// Built once per distinct CA file and never released: the contexts are shared by connections
// of every session, and reading the system store costs milliseconds.
WSClientTls::context_ptr shared_context(const std::string& ca_file)
{
    static std::mutex lock;
    static auto* contexts = new std::map<std::string, WSClientTls::context_ptr>();   // guarded by lock
    std::lock_guard<std::mutex> lk(lock);
    auto it = contexts->find(ca_file);
    if (it != contexts->end()) return it->second;

    // Version-flexible method, every compatibility work-around, SSLv3 off.
    auto ctx = std::make_shared<ssl::context>(ssl::context::sslv23);
    try {
        ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    } catch (const std::exception& e) {
        LOG_ERROR("=>%s", e.what());
    }
    websocketpp::lib::asio::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) LOG_ERROR("=>tls system CA store not loaded: %s", ec.message().c_str());
    if (!ca_file.empty()) {
        ctx->load_verify_file(ca_file, ec);
        if (ec) LOG_ERROR("=>tls_ca_file [%s] not loaded: %s", ca_file.c_str(), ec.message().c_str());
    }
    // OpenSSL fills a certificate's cached extensions (key identifiers, CA flags) the first
    // time a verification looks at it, and the handshakes of several sessions' I/O threads
    // would do that together on the shared trusted certificates. Filling them now, before
    // the context is shared, leaves the handshakes only reading.
    STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx->native_handle()));
    for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
        if (X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i))) X509_check_purpose(x, -1, 0);
    }
    contexts->emplace(ca_file, ctx);
    return ctx;
}

bool is_ip_literal(const std::string& host)
{
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

WSClientTls::~WSClientTls()
{
    // The connection must let go of this client before this part of the object goes: its
    // failure handler calls explain_failure.
    release();
}

void WSClientTls::setup_endpoint(client_t& ep)
{
    WSClientBase<client_config_tls>::setup_endpoint(ep);
    ep.set_tls_init_handler(&WSClientTls::on_tls_init);
}

WSClientTls::context_ptr WSClientTls::on_tls_init(websocketpp::connection_hdl)
{
    return shared_context(get_abs_path(PluginConfig::Param().get("tls_ca_file").to_string()));
}

bool WSClientTls::prepare_connection(const connection_ptr& con, std::string& err)
{
    SSL* ssl = con->get_socket().native_handle();
    if (!ssl) {
        err = "no TLS session";
        return false;
    }
    if (PluginConfig::Param().get("tls_insecure_skip_verify").is_true()) {
        static std::once_flag warned;
        std::call_once(warned, [] { LOG_WARN("=>tls_insecure_skip_verify: recognizer certificate is not verified"); });
        SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
        return true;
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    const std::string& host = con->get_uri()->get_host();
    int ok;
    if (is_ip_literal(host)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = SSL_set1_host(ssl, host.c_str());
    }
    if (ok != 1) {
        err = "host name not usable for certificate verification";
        return false;
    }
    return true;
}

void WSClientTls::explain_failure(const connection_ptr& con)
{
    SSL* ssl = con->get_socket().native_handle();
    if (!ssl || !(SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER)) return;
    long res = SSL_get_verify_result(ssl);
    if (res != X509_V_OK) {
        LOG_ERROR("=>TLS verify [%s] %s", con->get_uri()->str().c_str(), X509_verify_cert_error_string(res));
    }
}

#include "discovery.h"
#include "utils.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <websocketpp/uri.hpp>

#include "logger.h"
#include "plugin_config.h"
#include "readiness.h"
#include "wev_RequestParams.h"
#include "wev_signer.h"

namespace {
const char* const kDefaultCredentialsFile = "/bpz/.bfmlte0944hce21ug";
const char* const kKeySeparator = "####";
}  // namespace

std::string Discovery::_wev_addr;
std::string Discovery::_endpoint;
std::string Discovery::_uri;
std::string Discovery::_ak;
std::string Discovery::_sk;

bool Discovery::run()
{
    ParamConf& conf = PluginConfig::Param();
    const std::string project = conf.get("api.project_id").to_string();
    _endpoint = conf.get("api.endpoint").to_string();
    _uri = "/v1/" + project + "/rasr/continue-stream";
    _wev_addr = "wss://" + _endpoint + _uri;

    std::string path = conf.get("api.credentials_file").to_string();
    if (path.empty()) path = kDefaultCredentialsFile;
    path = get_abs_path(path);

    // Only a regular file is read, and only what was read is deleted: deleting a link would
    // leave the secret it points to on disk while looking as if it were gone.
    std::string content;
    switch (read_regular_file_checked(path, content, SIZE_MAX, false)) {
    case FileRead::ok: {
        const size_t sep = content.find(kKeySeparator);
        if (sep != std::string::npos) {
            _ak = content.substr(0, sep);
            _sk = content.substr(sep + 4);
        }
        // The keys must not outlive start-up on disk.
        if (std::remove(path.c_str()) != 0) {
            LOG_WARN("=> credentials file:[%s] could not be deleted: %s", path.c_str(), std::strerror(errno));
        }
        break;
    }
    case FileRead::symlink:
        LOG_ERROR("=> credentials file:[%s] is a symbolic link, not read", path.c_str());
        break;
    case FileRead::not_regular:
        LOG_ERROR("=> credentials file:[%s] is not a regular file, not read", path.c_str());
        break;
    default:
        break;   // missing or unreadable: the warning below says what follows
    }

    const bool no_keys = _ak.empty() || _sk.empty();
    if (no_keys) {
        LOG_WARN("ak or sk is empty");
    }
    // Every handshake would be refused: new calls are better refused at once, where a
    // balancer can still send them elsewhere.
    Readiness::instance().set(NotReady::no_credentials, no_keys);
    return true;
}

const std::string& Discovery::wev_addr()
{
    return _wev_addr;
}

std::string Discovery::handshake_host(const std::string& addr, const std::string& fallback)
{
    try {
        const websocketpp::uri u(addr);
        if (u.get_valid()) return u.get_host_port();
    } catch (const std::exception& e) {
        LOG_WARN("=> parse address [%s] failed: %s", addr.c_str(), e.what());
    }
    return fallback;
}

std::map<std::string, std::string> Discovery::wev_headers()
{
    // The library replaces any "Host" we add with its own rendering of the address
    // ("host:443" goes out as "host"), so sign what it will actually send.
    RequestParams request("GET", handshake_host(_wev_addr, _endpoint), _uri, "", "");
    Signer signer(_ak, _sk);
    signer.createSignature(&request);

    std::map<std::string, std::string> headers;
    for (const auto& h : request.getHeaders()) {
        headers[h.getKey()] = h.getValue();
    }
    return headers;
}

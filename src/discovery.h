// Where the cloud recognizer lives and how to sign the handshake to it: the address is
// fixed once at start-up from the configuration, the keys come from a credentials file
// that is read once and deleted, and every connection gets freshly signed headers.
#pragma once

#include <map>
#include <string>

class Discovery {
public:
    // Reads "api.endpoint", "api.project_id" and the credentials file named by
    // "api.credentials_file" (relative to the install root), then deletes the file. Only a
    // regular file is read (a symbolic link is refused) and only a file read is deleted.
    // Without both keys the plugin is not ready (no_credentials). Always true.
    static bool run();

    // "wss://" + endpoint + "/v1/" + project + "/rasr/continue-stream".
    static const std::string& wev_addr();

    // "Authorization", "Host" and "X-Sdk-Date" for one handshake, signed at the current time.
    static std::map<std::string, std::string> wev_headers();

    // The "Host" value the WebSocket library sends for addr: the URI's host, with ":port"
    // only when the port is not the scheme's default. fallback when addr does not parse.
    static std::string handshake_host(const std::string& addr, const std::string& fallback);

private:
    // Written only by run(), on the host's thread at plugin creation before any session
    // exists; read-only afterwards (recognition threads read them concurrently).
    static std::string _wev_addr;
    static std::string _endpoint;
    static std::string _uri;
    static std::string _ak;
    static std::string _sk;   // secret key: never logged
};

// A small synchronous URL client on libcurl's easy interface: one object, one handle, one
// transfer per call. Used for grammar fetches, the status service's file reads and the
// scripts' HTTP POST.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include <curl/curl.h>

// An upload source: curl pulls the bytes of ref_str from offset on.
struct BUFFER_STRING_IN {
    const std::string& ref_str;
    size_t offset;
};

// A download sink: curl appends the body to ref_str (offset is not read).
struct BUFFER_STRING_OUT {
    std::string& ref_str;
    size_t offset;
};

// Peer verification is on for every transfer: the system's CA store, plus the PEM file named
// by "tls_ca_file" when set; "tls_insecure_skip_verify" switches it off explicitly.
class UrlEasyIO {
public:
    UrlEasyIO();
    ~UrlEasyIO();
    UrlEasyIO(const UrlEasyIO&) = delete;
    UrlEasyIO& operator=(const UrlEasyIO&) = delete;

    // Body of url, "" on failure. Redirects are not followed.
    std::string read(const std::string& url, size_t timeout_ms);
    // As read, also collecting the response headers.
    std::string get(const std::string& url, size_t timeout_ms);
    // As get, with HTTP Basic authentication.
    std::string get(const std::string& url, const std::string& user, const std::string& passwd, size_t timeout_ms);
    // JSON POST (follows redirects); timeout_ms bounds both the connection and the transfer.
    std::string post(const std::string& url, const std::string& content, size_t timeout_ms);
    // As post, with extra request headers sent in key order as "key: value".
    std::string post(const std::string& url, const std::map<std::string, std::string>& headers,
                     const std::string& content, size_t timeout_ms);
    // Uploads content to url; no time-out.
    bool write(const std::string& url, const std::string& content);

    void set_resp_hdr_kv(const std::string& k, const std::string& v);
    // Names are stored lower-cased with "-" turned into "_" (Content-Type -> content_type).
    const std::map<std::string, std::string>& get_resp_headers() const { return _hdr_map; }
    // Looks key up as given (no normalisation); an absent key is added with an empty value.
    std::string get_resp_hdr_value(const std::string& key);
    const char* last_error() const { return _errmsg.c_str(); }
    // HTTP status of the last transfer; -1 without a handle.
    long get_res_code();

    static size_t on_write(char* ptr, size_t size, size_t nmemb, void* stream);
    static size_t on_read(char* ptr, size_t size, size_t nmemb, void* stream);
    static size_t header_callback(char* buffer, size_t size, size_t nitems, void* userdata);

private:
    // Applies the peer-verification settings of the configuration to the handle.
    bool apply_tls_policy();
    std::string do_post(const std::string& url, const std::map<std::string, std::string>* headers,
                        const std::string& content, size_t timeout_ms);
    std::string perform_body(std::string& body);

    CURL* curl_handle;                              // one thread at a time uses an object
    std::map<std::string, std::string> _hdr_map;    // never emptied by the object
    std::string _errmsg;                            // last failure; kept until the next one
    std::string _extra_ca_file;                     // "tls_ca_file" of the current transfer
};

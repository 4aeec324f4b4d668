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

// A download sink: curl appends the body to ref_str (offset is not read). A body that would
// pass limit (0: none) is refused and over_limit set; a body that cannot be stored sets
// store_failed. Either aborts the transfer.
struct BUFFER_STRING_OUT {
    std::string& ref_str;
    size_t offset;
    size_t limit = 0;
    bool over_limit = false;
    bool store_failed = false;
};

// Peer verification is on for every transfer: the system's CA store, plus the PEM file named
// by "tls_ca_file" when set; "tls_insecure_skip_verify" switches it off explicitly.
// Only http and https go out, redirects included; read also takes file URLs. Every body read
// (file or HTTP) stops at "url_body_limit": a longer one fails the call.
class UrlEasyIO {
public:
    // "url_body_limit" in bytes; 0 or no configuration means 8 MiB.
    static size_t body_limit();

    UrlEasyIO();
    ~UrlEasyIO();
    UrlEasyIO(const UrlEasyIO&) = delete;
    UrlEasyIO& operator=(const UrlEasyIO&) = delete;

    // Body of url (http, https or file), "" on failure. Redirects are not followed.
    std::string read(const std::string& url, size_t timeout_ms);
    // As read (http and https only), also collecting the response headers.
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
    // Limits the transfer to http and https (and file when with_file), its redirects to http
    // and https; false (nothing may go out) when libcurl refuses the restriction.
    bool allow_protocols(bool with_file);
    // Applies the peer-verification settings of the configuration to the handle.
    bool apply_tls_policy();
    std::string do_read(const std::string& url, size_t timeout_ms, bool with_file);
    std::string do_post(const std::string& url, const std::map<std::string, std::string>* headers,
                        const std::string& content, size_t timeout_ms);
    // curl_easy_perform, then the options that point into the call's locals are cleared.
    // False with _errmsg set when the transfer failed or the body was refused.
    bool perform(BUFFER_STRING_OUT& out);
    std::string perform_body(BUFFER_STRING_OUT& out);

    CURL* curl_handle;                              // one thread at a time uses an object
    std::map<std::string, std::string> _hdr_map;    // never emptied by the object
    std::string _errmsg;                            // last failure; kept until the next one
    std::string _extra_ca_file;                     // "tls_ca_file" of the current transfer
};

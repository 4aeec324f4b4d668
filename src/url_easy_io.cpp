/*
 * A libcurl client built around one easy handle per object, offering a read (http, https and
 * file), GETs with optional basic auth, JSON POSTs with extra headers, and an upload. Each
 * transfer first calls allow_protocols and apply_tls_policy, sets its own options, and then goes
 * through perform(), which caps the reply body at url_body_limit and clears the options that point
 * at call-local data. on_write, on_read and header_callback are the libcurl callbacks that fill or
 * drain the call's buffers. Response headers are stored through set_resp_hdr_kv in a per-object
 * map. On failure a message is left in _errmsg and the call returns an empty string or false.
 */
#include "url_easy_io.h"

#include <algorithm>
#include <cctype>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "logger.h"
#include "plugin_config.h"
#include "utils.h"

namespace {

// libcurl's process-wide set-up, done once when the library is loaded, before any thread
// can use the class.
struct CurlInitOnce {
    CurlInitOnce() { curl_global_init(CURL_GLOBAL_ALL); }
    ~CurlInitOnce() { curl_global_cleanup(); }
    CurlInitOnce(const CurlInitOnce&) = delete;
    CurlInitOnce& operator=(const CurlInitOnce&) = delete;
};
// A namespace-scope object: its constructor runs while this library is statically initialised, and
// its destructor runs at unload.
CurlInitOnce CURL_INIT_ONCE;

const char* const kHandleFailed = "curl create handle failed";
// 8 MiB, or 8388608 bytes, is used whenever url_body_limit reads as 0.
const size_t kDefaultBodyLimit = 8 * 1024 * 1024;

// What a transfer may speak: libcurl knows many more protocols (gopher, dict, ftp, smtp, ...),
// through which a URL from a request could talk to any service the server reaches.
struct Protocols {
    const char* names;
    long mask;   // the same set for libcurl before 7.85
};
// kWeb is also the redirect set for every transfer, so even a read that allows file URLs cannot be
// redirected to one.
const Protocols kWeb{"http,https", CURLPROTO_HTTP | CURLPROTO_HTTPS};
const Protocols kWebAndFile{"http,https,file", CURLPROTO_HTTP | CURLPROTO_HTTPS | CURLPROTO_FILE};

// Loads the system's CA store into store: libcurl's built-in locations, or OpenSSL's default
// ones when libcurl names none.
void load_system_cas(CURL* curl, X509_STORE* store)
{
    char* cainfo = nullptr;
    char* capath = nullptr;
#if LIBCURL_VERSION_NUM >= 0x075400
    // On older libcurl both pointers stay null, and the else branch below is never taken.
    curl_easy_getinfo(curl, CURLINFO_CAINFO, &cainfo);
    curl_easy_getinfo(curl, CURLINFO_CAPATH, &capath);
#else
    (void)curl;
#endif
    if (cainfo == nullptr && capath == nullptr) {
        X509_STORE_set_default_paths(store);
    } else {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
        if (cainfo != nullptr) X509_STORE_load_file(store, cainfo);
        if (capath != nullptr) X509_STORE_load_path(store, capath);
#else
        X509_STORE_load_locations(store, cainfo, capath);
#endif
    }
    // Failed loads, such as a missing directory, leave entries on OpenSSL's error queue; clearing
    // them keeps a later TLS call from reporting them.
    ERR_clear_error();
}

// The CURLOPT_SSL_CTX_FUNCTION of a transfer with "tls_ca_file": whether libcurl fills the
// context's store before or after this call differs between its versions, so the system CAs
// are loaded here as well (a certificate already present is skipped), and the extra CAs are
// added to them, never put in their place. userptr is the path of the PEM file.
CURLcode ssl_ctx_add_extra_ca(CURL* curl, void* sslctx, void* userptr)
{
    // userptr is &_extra_ca_file (set in apply_tls_policy). It is a member, so it lives as long as
    // the object owning the handle.
    const std::string* path = static_cast<const std::string*>(userptr);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    if (path == nullptr || store == nullptr) return CURLE_SSL_CACERT_BADFILE;
    BIO* bio = BIO_new_file(path->c_str(), "r");
    if (bio == nullptr) {
        ERR_clear_error();
        LOG_ERROR("=> tls: can not read CA file:[%s]", path->c_str());
        return CURLE_SSL_CACERT_BADFILE;
    }
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();   // the end of the PEM data leaves a "no start line" error behind
    // A readable file with no usable certificate fails the connection instead of quietly trusting
    // only the system CAs.
    if (added == 0) {
        LOG_ERROR("=> tls: no CA certificate in:[%s]", path->c_str());
        return CURLE_SSL_CACERT_BADFILE;
    }
    load_system_cas(curl, store);
    LOG_DEBUG("=> tls: [%d] CA from:[%s] added, store holds [%d] objects", added, path->c_str(),
              sk_X509_OBJECT_num(X509_STORE_get0_objects(store)));
    return CURLE_OK;
}

std::string trim_spaces(const std::string& s)
{
    // Only ' ' is trimmed, not tabs. For example, "  Content-Type " becomes "Content-Type", and a
    // name made only of spaces becomes "".
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

}  // namespace

size_t UrlEasyIO::body_limit()
{
    // The setting is read on every transfer, so a configuration change takes effect on the next
    // call.
    const size_t limit = PluginConfig::Param().get("url_body_limit").to_size_t();
    return limit == 0 ? kDefaultBodyLimit : limit;
}

// curl_easy_init may return null. Every public call checks for this and fails with kHandleFailed
// instead of touching the handle.
UrlEasyIO::UrlEasyIO() : curl_handle(curl_easy_init()) {}

UrlEasyIO::~UrlEasyIO()
{
    if (curl_handle != nullptr) curl_easy_cleanup(curl_handle);
}

bool UrlEasyIO::allow_protocols(bool with_file)
{
    const Protocols& allowed = with_file ? kWebAndFile : kWeb;
#if LIBCURL_VERSION_NUM >= 0x075500
    // with_file widens only the first set; redirects stay limited to http and https in both cases.
    CURLcode rc = curl_easy_setopt(curl_handle, CURLOPT_PROTOCOLS_STR, allowed.names);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl_handle, CURLOPT_REDIR_PROTOCOLS_STR, kWeb.names);
#else
    CURLcode rc = curl_easy_setopt(curl_handle, CURLOPT_PROTOCOLS, allowed.mask);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl_handle, CURLOPT_REDIR_PROTOCOLS, kWeb.mask);
#endif
    if (rc == CURLE_OK) return true;
    _errmsg = std::string("can not restrict protocols to ") + allowed.names + ": " + curl_easy_strerror(rc);
    LOG_ERROR("=> %s", _errmsg.c_str());
    return false;
}

// Options persist on the handle between calls. That is why both branches set the peer and host
// checks, and why the branches without an extra CA clear a context callback that an earlier call
// may have installed.
bool UrlEasyIO::apply_tls_policy()
{
    ParamConf& conf = PluginConfig::Param();
    if (conf.get("tls_insecure_skip_verify").is_true()) {
        curl_easy_setopt(curl_handle, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl_handle, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(curl_handle, CURLOPT_SSL_CTX_FUNCTION, nullptr);
        return true;
    }
    curl_easy_setopt(curl_handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl_handle, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string ca = conf.get("tls_ca_file").to_string();
    // A relative path is made absolute. The result is kept in a member because its address is
    // handed to libcurl below and must stay valid through perform.
    _extra_ca_file = ca.empty() ? ca : get_abs_path(ca);
    if (_extra_ca_file.empty()) {
        curl_easy_setopt(curl_handle, CURLOPT_SSL_CTX_FUNCTION, nullptr);
        return true;
    }
    // The store is rebuilt for every connection so that a CA added for one transfer does not
    // outlive a configuration change on the same handle.
#if LIBCURL_VERSION_NUM >= 0x075700
    curl_easy_setopt(curl_handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
    // This fails with TLS back ends that give no access to the SSL context, which leads to the
    // fallback below.
    CURLcode rc = curl_easy_setopt(curl_handle, CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_add_extra_ca);
    if (rc == CURLE_OK) {
        curl_easy_setopt(curl_handle, CURLOPT_SSL_CTX_DATA, &_extra_ca_file);
        return true;
    }
    // A TLS back end without context access: the file and the system directory side by side.
    char* capath = nullptr;
    curl_easy_getinfo(curl_handle, CURLINFO_CAPATH, &capath);
    // Without a system directory, CAINFO set to the extra file would replace the system CAs
    // instead of adding to them, so the transfer is refused.
    if (capath == nullptr) {
        _errmsg = "tls_ca_file needs libcurl with OpenSSL or a system CA directory";
        LOG_ERROR("=> %s", _errmsg.c_str());
        return false;
    }
    curl_easy_setopt(curl_handle, CURLOPT_CAPATH, capath);
    curl_easy_setopt(curl_handle, CURLOPT_CAINFO, _extra_ca_file.c_str());
    return true;
}

bool UrlEasyIO::perform(BUFFER_STRING_OUT& out)
{
    out.limit = body_limit();
    // The body limit is set just before this call, so it reflects the current configuration.
    CURLcode res = curl_easy_perform(curl_handle);
    // Options pointing into this call's locals must not be reused by a later call.
    curl_easy_setopt(curl_handle, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl_handle, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(curl_handle, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(curl_handle, CURLOPT_WRITEDATA, nullptr);
    // on_write returning 0 makes libcurl report a write error. These flags are tested before res
    // so that the specific reason wins over curl's generic one.
    if (out.over_limit) {
        _errmsg = "body longer than url_body_limit (" + std::to_string(out.limit) + " bytes)";
        LOG_WARN("=> url client: %s, transfer dropped", _errmsg.c_str());
        return false;
    }
    if (out.store_failed) {
        _errmsg = "body could not be stored";
        return false;
    }
    if (res != CURLE_OK) {
        _errmsg = curl_easy_strerror(res);
        return false;
    }
    return true;
}

std::string UrlEasyIO::perform_body(BUFFER_STRING_OUT& out)
{
    if (!perform(out)) return "";
    // out.ref_str is the caller's local body string, so it is moved out rather than copied. An
    // empty body on success also yields "".
    return std::move(out.ref_str);
}

std::string UrlEasyIO::read(const std::string& url, size_t timeout_ms)
{
    // Only this entry point allows file URLs; get passes false.
    return do_read(url, timeout_ms, true);
}

std::string UrlEasyIO::do_read(const std::string& url, size_t timeout_ms, bool with_file)
{
    if (curl_handle == nullptr) {
        _errmsg = kHandleFailed;
        return "";
    }
    if (!allow_protocols(with_file) || !apply_tls_policy()) return "";
    std::string body;
    BUFFER_STRING_OUT out{body, 0};
    curl_easy_setopt(curl_handle, CURLOPT_URL, url.c_str());
    // HTTPGET resets the method after an earlier POST or upload on the same handle. NOSIGNAL keeps
    // libcurl's timeouts from using signals in a threaded process. A timeout of 0 means no limit
    // in libcurl.
    curl_easy_setopt(curl_handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl_handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
    curl_easy_setopt(curl_handle, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(curl_handle, CURLOPT_WRITEFUNCTION, on_write);
    return perform_body(out);
}

std::string UrlEasyIO::get(const std::string& url, size_t timeout_ms)
{
    if (curl_handle == nullptr) {
        _errmsg = kHandleFailed;
        return "";
    }
    // The header callback stays registered on the handle afterwards, so later transfers of this
    // object also record headers.
    curl_easy_setopt(curl_handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl_handle, CURLOPT_HEADERFUNCTION, header_callback);
    return do_read(url, timeout_ms, false);
}

std::string UrlEasyIO::get(const std::string& url, const std::string& user, const std::string& passwd,
                           size_t timeout_ms)
{
    if (curl_handle == nullptr) {
        _errmsg = kHandleFailed;
        return "";
    }
    // These options are not reset after the transfer, so the credentials also apply to later
    // transfers of this object.
    curl_easy_setopt(curl_handle, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(curl_handle, CURLOPT_PASSWORD, passwd.c_str());
    curl_easy_setopt(curl_handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    return get(url, timeout_ms);
}

std::string UrlEasyIO::post(const std::string& url, const std::string& content, size_t timeout_ms)
{
    return do_post(url, nullptr, content, timeout_ms);
}

std::string UrlEasyIO::post(const std::string& url, const std::map<std::string, std::string>& headers,
                            const std::string& content, size_t timeout_ms)
{
    return do_post(url, &headers, content, timeout_ms);
}

std::string UrlEasyIO::do_post(const std::string& url, const std::map<std::string, std::string>* headers,
                               const std::string& content, size_t timeout_ms)
{
    if (curl_handle == nullptr) {
        _errmsg = kHandleFailed;
        return "";
    }
    // What can fail comes before the header list exists: once the handle points at the list,
    // only perform() (which clears the option) stands between it and the free below.
    if (!allow_protocols(false) || !apply_tls_policy()) return "";
    // The JSON Content-Type always comes first, and caller headers are appended after it. An
    // append that fails is skipped, keeping the list built so far. If the first append fails, hdrs
    // is null and no custom header is sent.
    struct curl_slist* hdrs = curl_slist_append(nullptr, "Content-Type: application/json;charset=UTF-8");
    if (headers != nullptr) {
        for (const auto& kv : *headers) {
            struct curl_slist* next = curl_slist_append(hdrs, (kv.first + ": " + kv.second).c_str());
            if (next != nullptr) hdrs = next;
        }
    }
    std::string body;
    BUFFER_STRING_OUT out{body, 0};
    curl_easy_setopt(curl_handle, CURLOPT_URL, url.c_str());
    // The same timeout bounds both connecting and the whole transfer.
    curl_easy_setopt(curl_handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms));
    curl_easy_setopt(curl_handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
    curl_easy_setopt(curl_handle, CURLOPT_NOSIGNAL, 1L);
    // Redirects are followed, but only to http or https, as set by allow_protocols.
    curl_easy_setopt(curl_handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl_handle, CURLOPT_POST, 1L);
    curl_easy_setopt(curl_handle, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(curl_handle, CURLOPT_POSTFIELDS, content.data());
    // The explicit size means libcurl does not use strlen, so content may contain NUL bytes.
    curl_easy_setopt(curl_handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(content.size()));
    curl_easy_setopt(curl_handle, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(curl_handle, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(curl_handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl_handle, CURLOPT_HEADERFUNCTION, header_callback);
    std::string rsp = perform_body(out);
    // The list is freed only after perform has detached it from the handle.
    curl_slist_free_all(hdrs);
    return rsp;
}

bool UrlEasyIO::write(const std::string& url, const std::string& content)
{
    if (curl_handle == nullptr) {
        _errmsg = kHandleFailed;
        return false;
    }
    if (!allow_protocols(false) || !apply_tls_policy()) return false;
    BUFFER_STRING_IN in{content, 0};
    std::string discarded;   // whatever the peer answers to the upload
    // The peer's answer is read through on_write under the same body limit; a longer answer makes
    // write return false.
    BUFFER_STRING_OUT out{discarded, 0};
    curl_easy_setopt(curl_handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_handle, CURLOPT_NOSIGNAL, 1L);
    // For HTTP, an upload is a PUT. The known size lets libcurl send a Content-Length instead of
    // chunked encoding.
    curl_easy_setopt(curl_handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl_handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(content.size()));
    curl_easy_setopt(curl_handle, CURLOPT_READDATA, &in);
    curl_easy_setopt(curl_handle, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(curl_handle, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(curl_handle, CURLOPT_WRITEFUNCTION, on_write);
    return perform(out);
}

void UrlEasyIO::set_resp_hdr_kv(const std::string& k, const std::string& v)
{
    // A repeated header name overwrites the earlier value, so the last occurrence wins.
    _hdr_map[k] = v;
}

std::string UrlEasyIO::get_resp_hdr_value(const std::string& key)
{
    // operator[] inserts an empty entry for an absent key, so a missing header reads as "".
    return _hdr_map[key];
}

long UrlEasyIO::get_res_code()
{
    if (curl_handle == nullptr) return -1;
    long code = 0;
    // The result is 0 when no response has been received yet, and -1 is returned only when there
    // is no handle.
    curl_easy_getinfo(curl_handle, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

// Called from libcurl's C code: nothing may be thrown out of here (nor out of the other
// callbacks); returning less than n aborts the transfer.
size_t UrlEasyIO::on_write(char* ptr, size_t size, size_t nmemb, void* stream)
{
    size_t n = size * nmemb;
    if (n == 0 || stream == nullptr) return 0;
    BUFFER_STRING_OUT* out = static_cast<BUFFER_STRING_OUT*>(stream);
    // The remaining room is limit minus min(limit, stored size), so it cannot underflow. For
    // example, with limit 10, 8 bytes stored and a 3-byte chunk, the room is 2, so the transfer
    // aborts with over_limit. A limit of 0 would mean no cap, but perform always sets a nonzero
    // one.
    if (out->limit != 0 && n > out->limit - std::min(out->limit, out->ref_str.size())) {
        out->over_limit = true;
        return 0;
    }
    try {
        out->ref_str.append(ptr, n);
    } catch (const std::exception& e) {
        out->store_failed = true;
        LOG_ERROR("=> url client: body of [%lu] bytes not stored: %s", static_cast<unsigned long>(out->ref_str.size()),
                  e.what());
        return 0;
    } catch (...) {
        out->store_failed = true;
        LOG_ERROR("=> url client: body of [%lu] bytes not stored: unknown exception",
                  static_cast<unsigned long>(out->ref_str.size()));
        return 0;
    }
    return n;
}

size_t UrlEasyIO::on_read(char* ptr, size_t size, size_t nmemb, void* stream)
{
    if (stream == nullptr) return 0;
    BUFFER_STRING_IN* in = static_cast<BUFFER_STRING_IN*>(stream);
    // When the offset reaches the end, left is 0, and returning 0 tells libcurl the upload is
    // complete. For example, 10 bytes with a 4-byte buffer are sent as 4, 4, 2 and then 0.
    size_t left = in->offset < in->ref_str.size() ? in->ref_str.size() - in->offset : 0;
    size_t n = std::min(size * nmemb, left);
    if (n > 0) in->ref_str.copy(ptr, n, in->offset);
    in->offset += n;
    return n;
}

size_t UrlEasyIO::header_callback(char* buffer, size_t size, size_t nitems, void* userdata)
{
    size_t n = size * nitems;
    try {
        std::string line(buffer, n);
        size_t colon = line.find(':');
        // Lines without a colon, such as the status line "HTTP/1.1 200 OK" or the blank line that
        // ends the headers, are skipped. They still return n, so the transfer goes on.
        if (colon == std::string::npos || userdata == nullptr) return n;

        std::string name = trim_spaces(line.substr(0, colon));
        // Names are normalised, so "Content-Type" is stored as "content_type".
        for (char& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (c == '-') c = '_';
        }
        std::string value = line.substr(colon + 1);
        // Leading spaces are stripped, and trailing whitespace including CRLF is removed. For
        // example, "Content-Length: 42\r\n" is stored as "42".
        size_t b = value.find_first_not_of(' ');
        value = b == std::string::npos ? "" : value.substr(b);
        size_t e = value.find_last_not_of(" \t\f\v\n\r");
        value = e == std::string::npos ? "" : value.substr(0, e + 1);

        static_cast<UrlEasyIO*>(userdata)->set_resp_hdr_kv(name, value);
    } catch (const std::exception& e) {
        LOG_ERROR("=> url client: response header of [%lu] bytes not stored: %s", static_cast<unsigned long>(n), e.what());
        // Returning less than n makes libcurl abort the transfer.
        return 0;
    } catch (...) {
        LOG_ERROR("=> url client: response header of [%lu] bytes not stored: unknown exception",
                  static_cast<unsigned long>(n));
        return 0;
    }
    return n;
}

/*
 * Turns a request body into grammar text for one channel and caches the texts by content id, so
 * that later "session:" bodies can refer to them. load checks the headers and lets
 * get_grm_file_type pick the case and the content id. It then reads the cache, fetches the URI
 * through read_file_content, or takes the body itself. For URI lists, get_url_remove_uid first
 * moves the "$$$$" extension into the user id and the extra-parameter map, which both stay until
 * unload.
 */
#include "grammar_file_load.h"
#include "utils.h"

#include <algorithm>

#include "logger.h"
#include "plugin_config.h"
#include "url_easy_io.h"

namespace {

const char* const kBlanks = " \t\r\n";
const size_t kDefaultFetchTimeoutMs = 60000;

std::string trim_blanks(const std::string& s)
{
    size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

std::string rtrim_blanks(const std::string& s)
{
    size_t e = s.find_last_not_of(kBlanks);
    return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

// "fetch_timeout_limit" in ms; 0 or no configuration means the default fetch time-out.
size_t fetch_timeout_limit()
{
    const size_t limit = PluginConfig::Param().get("fetch_timeout_limit").to_size_t();
    return limit == 0 ? kDefaultFetchTimeoutMs : limit;
}

std::string header(const param_base_t& vals, const char* key)
{
    // A null store reads as having no header, so load refuses the request before it uses vals
    // anywhere else.
    return vals ? vals->get(std::string(key)).to_string() : std::string();
}

}  // namespace

GrammarFile::~GrammarFile()
{
    unload();
}

void GrammarFile::unload()
{
    // Swapping with empty objects frees the memory itself, not only the contents.
    kv_map_t().swap(_sid_files);
    std::string().swap(_grammar_uri);
    std::string().swap(_userid_ex);
    std::map<std::string, std::string>().swap(_param_ex);
}

bool GrammarFile::load(const param_base_t& vals, const std::string& body_buf, std::string& grm_xml)
{
    // Both headers are required in every case, "session:" references included.
    if (header(vals, "content-length").empty() || header(vals, "content-type").empty()) {
        LOG_WARN("not find Content-Length or Content-Type in headers");
        return false;
    }
    std::string contentid;
    switch (get_grm_file_type(vals, body_buf, contentid)) {
    case UNKNOW:
        return false;
    case SESSION:
        // operator[] gives "" for an id that was never cached, and it records that id, so an
        // unknown reference ends with false.
        grm_xml = _sid_files[contentid];
        break;
    case URILIST: {
        std::string uri = get_url_remove_uid(body_buf, _userid_ex);
        // A negative time-out would switch the fetch's bound off; it counts as unset. The
        // request does not choose to hold the server longer than the configured limit.
        const int requested = vals->get("fetch-timeout").to_int();
        const size_t limit = fetch_timeout_limit();
        // Example: with fetch_timeout_limit 30000 and no fetch-timeout, the time-out is 30000. A
        // fetch-timeout of 90000 with a limit of 60000 is lowered to 60000 below.
        size_t timeout = requested > 0 ? static_cast<size_t>(requested) : std::min(kDefaultFetchTimeoutMs, limit);
        if (timeout > limit) {
            LOG_WARN("=> fetch-timeout [%lu] ms above fetch_timeout_limit, lowered to [%lu] ms",
                     static_cast<unsigned long>(timeout), static_cast<unsigned long>(limit));
            timeout = limit;
        }
        grm_xml = read_file_content(uri, timeout);
        // The text, even an empty one, is cached under the content id for later "session:"
        // references.
        _sid_files[contentid] = grm_xml;
        break;
    }
    case CONTENT:
        grm_xml = body_buf;
        _sid_files[contentid] = grm_xml;
        break;
    }
    return !grm_xml.empty();
}

GRM_FILE_TYPE_E GrammarFile::get_grm_file_type(const param_base_t& info, const std::string& body_buf,
                                               std::string& content_id)
{
    static const std::string kSession = "session:";
    // The "session:" prefix is matched case-sensitively and only at the very start of the body.
    if (body_buf.compare(0, kSession.size(), kSession) == 0) {
        content_id = trim_blanks(body_buf.substr(kSession.size()));
        _grammar_uri = content_id;
        return SESSION;
    }
    content_id = header(info, "content-id");
    std::string ctype = header(info, "content-type");
    if (ctype.find("text/uri-list") == std::string::npos) {
        if (content_id.empty()) return UNKNOW;
        _grammar_uri = content_id;
        return CONTENT;
    }
    // Without a Content-ID, the trimmed body names the grammar; this is the URI together with any
    // "$$$$" extension.
    if (content_id.empty()) content_id = trim_blanks(body_buf);
    _grammar_uri = content_id;
    return URILIST;
}

std::string GrammarFile::read_file_content(const std::string& uri, size_t timeout_second)
{
    std::string path = trim_blanks(uri);
    // libcurl takes the scheme in any case, and "file:/path" as well as "file:///path": every
    // file URL is read here, where only a regular file is taken, never by the URL client.
    if (url_has_scheme(path, "file")) {
        std::string name = path.substr(5);
        if (name.compare(0, 2, "//") == 0) name.erase(0, 2);
        std::string content;
        const size_t limit = UrlEasyIO::body_limit();
        switch (read_regular_file_checked(name, content, limit, true)) {
        case FileRead::ok:
            return content;
        case FileRead::too_large:
            LOG_WARN("=> grammar:[%s] longer than url_body_limit (%lu bytes), not loaded", name.c_str(),
                     static_cast<unsigned long>(limit));
            return "";
        default:
            LOG_DEBUG("=> grammar:[%s] read failed", name.c_str());
            return "";
        }
    }
    UrlEasyIO io;
    return io.read(path, timeout_second == 0 ? kDefaultFetchTimeoutMs : timeout_second);
}

std::string GrammarFile::get_url_remove_uid(const std::string& body, std::string& userid)
{
    size_t p = body.find("$$$$");
    if (p == std::string::npos) return rtrim_blanks(body);
    std::string ex = body.substr(p);
    size_t b = ex.find_first_not_of(std::string("$") + kBlanks);
    userid = b == std::string::npos ? std::string() : rtrim_blanks(ex.substr(b));
    LOG_DEBUG("=> find ex param by $$$$ >%s<", userid.c_str());
    spilt_param_ex(userid);
    return body.substr(0, p);
}

void GrammarFile::spilt_param_ex(const std::string& text)
{
    // The added ";" makes the last item end like the others. An item without "=" is only logged,
    // and when a key repeats, the later value wins.
    std::string work = text + ";";
    size_t pos;
    while ((pos = work.find(';')) != std::string::npos) {
        std::string item = work.substr(0, pos);
        work.erase(0, pos + 1);
        size_t eq = item.find('=');
        if (!item.empty() && eq != std::string::npos) {
            _param_ex[item.substr(0, eq)] = item.substr(eq + 1);
            LOG_DEBUG("=> spilt ex param >%s<", item.c_str());
        } else {
            LOG_DEBUG("=> invalid ex param >%s<", item.c_str());
        }
    }
}

// Turns an MRCP request body (inline grammar, "session:" reference or text/uri-list) into
// grammar text, and reads the "$$$$" extension of a URI list (user id and extra parameters).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "kv_param_base.h"

enum GRM_FILE_TYPE_E : int32_t {
    UNKNOW = 0,    // no Content-ID and not a URI list
    CONTENT = 1,   // the body is the grammar; its Content-ID names it
    SESSION = 2,   // "session:" + the Content-ID of a grammar defined earlier
    URILIST = 3,   // the body is a URI
};

// One per channel, used only from the thread that handles that channel's requests.
class GrammarFile {
public:
    GrammarFile() = default;
    ~GrammarFile();
    GrammarFile(const GrammarFile&) = delete;
    GrammarFile& operator=(const GrammarFile&) = delete;

    // Fills grm_xml from the body and the headers in vals ("content-id", "content-type",
    // "content-length", "fetch-timeout", the latter bounded by "fetch_timeout_limit"); true
    // when grm_xml is not empty.
    bool load(const param_base_t& vals, const std::string& body_buf, std::string& grm_xml);
    void unload();

    const std::string& get_grm_uri() const { return _grammar_uri; }
    const std::string& get_userid_ex() const { return _userid_ex; }
    const std::map<std::string, std::string>& get_param_ex() const { return _param_ex; }

    GRM_FILE_TYPE_E get_grm_file_type(const param_base_t& info, const std::string& body_buf, std::string& content_id);
    // Text behind a file URL (a regular file only) or an http(s) URL; "" on failure, and for
    // a text longer than "url_body_limit". timeout_second is in milliseconds (0 means 60000).
    std::string read_file_content(const std::string& uri, size_t timeout_second);
    // The URI before "$$$$"; the text after it (trimmed) goes to userid and is split into pairs.
    std::string get_url_remove_uid(const std::string& body, std::string& userid);
    // Adds the key=value items of text (separated by ";") to the extra parameters.
    void spilt_param_ex(const std::string& text);

private:
    kv_map_t _sid_files;                           // grammar texts of this channel by content id
    std::string _grammar_uri;
    std::string _userid_ex;
    std::map<std::string, std::string> _param_ex;
};

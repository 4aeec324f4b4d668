// Recognition settings carried by an SRGS grammar: the root rule names the mode through
// its first ruleref, and the rule of that name holds the settings as child elements.
#pragma once

#include <string>

#include <apr_pools.h>
#include <apr_xml.h>

#include "kv_param_base.h"

// The process-wide APR pool every GrammarRule parse pool hangs from: created once on first use
// (after apr_initialize), never destroyed. Its allocator carries a mutex, so child pools may be
// created and destroyed from several threads at once.
apr_pool_t* parent_pool();

class GrammarRule : public ParamBase {
public:
    GrammarRule() = default;
    ~GrammarRule() override = default;

    // Parses xml (or the configured default grammar, which replaces every request's grammar)
    // and stores what it finds; the store is never cleared. False when nothing was processed.
    bool invoke(const std::string& xml) override;
    bool doc_process(const apr_xml_doc* doc);

    // Element names and attribute names compare case-insensitively, attribute values exactly.
    static std::string get_value_by_attr(const apr_xml_elem* elem, const char* name);
    static const apr_xml_elem* get_node_by_rule_kv(const apr_xml_elem* elem_base, const char* name,
                                                   const char* attr_key, std::string& attr_value,
                                                   bool must_has_content);
    static std::string get_root_ruleref_uri(const apr_xml_elem* elem_base, const std::string& root_id);
    static std::string get_param_string(const apr_xml_elem* elem_base, const std::string& root_uri_id,
                                        const char* xml_node_name);
    static bool get_callback_url(const apr_xml_elem* elem_base, const std::string& root_uri_id,
                                 std::string& url, std::string& url_tag);
    static std::string get_userword_list(const apr_xml_elem* elem_base, const std::string& root_uri_id);
    static std::string xml_list_to_str(const apr_xml_elem* elem);

private:
    apr_pool_t* _pool = nullptr;    // exists only during one invoke, on the calling thread
};

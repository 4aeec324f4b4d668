/*
 * Reads a grammar XML document with APR's XML parser and stores what it finds in the object's own
 * key/value store. invoke parses inside a child pool of one process-wide parent pool, and
 * doc_process then follows the root attribute to the root rule and its first ruleref, whose target
 * rule becomes the recognition mode. That mode's rule supplies the ASR parameters, four named
 * values, the user-word list and the callback URL, all found through get_node_by_rule_kv. The pool
 * is destroyed afterwards, so every kept value is copied into a std::string first.
 */
#include "kv_param_grammar_rule.h"

#include <strings.h>

#include <apr_allocator.h>
#include <apr_general.h>
#include <apr_thread_mutex.h>

#include "logger.h"
#include "plugin_config.h"

namespace AprUtil {

apr_pool_t* g_pool = nullptr;             // written once inside parent_pool()'s one-time initialisation
apr_allocator_t* g_allocator = nullptr;   // same; kept in sight because APR may place the pool in mmap'ed memory

// A root pool with an allocator of its own that carries a mutex: APR links and unlinks child
// pools under the parent allocator's mutex, and only when there is one.
apr_pool_t* create_parent_pool()
{
    // APR has to be initialised before any pool exists; this runs only once, through parent_pool.
    if (apr_initialize() != APR_SUCCESS) return nullptr;
    apr_allocator_t* allocator = nullptr;
    if (apr_allocator_create(&allocator) != APR_SUCCESS) return nullptr;
    apr_pool_t* pool = nullptr;
    if (apr_pool_create_ex(&pool, nullptr, nullptr, allocator) != APR_SUCCESS) {
        apr_allocator_destroy(allocator);
        return nullptr;
    }
    // Making the pool the allocator's owner ties the allocator's lifetime to the pool, so
    // destroying the pool after a mutex failure frees the allocator as well.
    apr_allocator_owner_set(allocator, pool);
    apr_thread_mutex_t* mutex = nullptr;
    if (apr_thread_mutex_create(&mutex, APR_THREAD_MUTEX_DEFAULT, pool) != APR_SUCCESS) {
        apr_pool_destroy(pool);
        return nullptr;
    }
    apr_allocator_mutex_set(allocator, mutex);
    g_allocator = allocator;
    return pool;
}

}  // namespace AprUtil

apr_pool_t* parent_pool()
{
    // A function-local static is initialised once, even when callers arrive at the same time. A
    // failed creation stays nullptr for the life of the process, and every later invoke then
    // fails.
    static apr_pool_t* const pool = AprUtil::g_pool = AprUtil::create_parent_pool();
    return pool;
}

namespace {

bool name_is(const apr_xml_elem* e, const char* name)
{
    // Element names are compared case-insensitively, so <RULE> matches "rule".
    return e->name != nullptr && name != nullptr && strcasecmp(e->name, name) == 0;
}

bool has_content(const apr_xml_elem* e)
{
    return e->first_child != nullptr || e->first_cdata.first != nullptr;
}

// The first piece of character data right inside the element ("" when there is none).
std::string text_of(const apr_xml_elem* e)
{
    const apr_text* t = e->first_cdata.first;
    return t != nullptr && t->text != nullptr ? std::string(t->text) : std::string();
}

// The top-level rule with the given id.
const apr_xml_elem* find_rule(const apr_xml_elem* elem_base, const std::string& id, bool must_has_content)
{
    // The id is copied because get_node_by_rule_kv writes into an empty value; an empty id
    // therefore matches the first rule.
    std::string value = id;
    return GrammarRule::get_node_by_rule_kv(elem_base, "rule", "id", value, must_has_content);
}

// The first child of rule root_uri_id called name, when it has content.
const apr_xml_elem* find_rule_child(const apr_xml_elem* elem_base, const std::string& root_uri_id,
                                    const char* name)
{
    const apr_xml_elem* rule = find_rule(elem_base, root_uri_id, true);
    if (rule == nullptr) return nullptr;
    std::string any;
    // With an empty value, the first child with this name is taken, whatever its attributes.
    return GrammarRule::get_node_by_rule_kv(rule->first_child, name, "", any, true);
}

}  // namespace

bool GrammarRule::invoke(const std::string& xml)
{
    // The input is copied so that the configured default grammar can take its place.
    std::string work = xml;
    apr_pool_t* parent = parent_pool();
    if (parent == nullptr || apr_pool_create(&_pool, parent) != APR_SUCCESS) {
        _pool = nullptr;
        LOG_ERROR("apr_pool_create failed");
        return false;
    }
    apr_xml_parser* parser = apr_xml_parser_create(_pool);
    if (parser == nullptr) {
        apr_pool_destroy(_pool);
        _pool = nullptr;
        return false;
    }

    // Read once per process; when configured it takes the place of every request's grammar.
    static const std::string default_grammar =
        PluginConfig::Param().get("default_grammar_file_string").to_string();
    if (!default_grammar.empty()) {
        LOG_INFO("Parser grammar file, use default grammar file");
        work = default_grammar;
    }

    bool ok = false;
    apr_xml_doc* doc = nullptr;
    if (apr_xml_parser_feed(parser, work.data(), work.size()) == APR_SUCCESS &&
        apr_xml_parser_done(parser, &doc) == APR_SUCCESS) {
        ok = doc_process(doc);
    }
    if (!ok) {
        char errbuf[2048] = {0};
        apr_xml_parser_geterror(parser, errbuf, sizeof(errbuf));
        LOG_ERROR("%s", errbuf);
    }
    // The pool holds the whole parsed tree, and set has already copied every kept value, so
    // nothing refers to the pool after this.
    apr_pool_destroy(_pool);
    _pool = nullptr;
    return ok;
}

bool GrammarRule::doc_process(const apr_xml_doc* doc)
{
    if (doc == nullptr || doc->root == nullptr) {
        LOG_ERROR("Parser grammar file failed, unknown Document");
        return false;
    }
    const apr_xml_elem* root = doc->root;
    // Example: <grammar root="service"> with <rule id="service"><ruleref
    // uri="#voice-guide"/></rule> gives root "service" and mode "voice-guide", and the rule of
    // that mode supplies every value below.
    std::string root_id = get_value_by_attr(root, "root");
    if (root_id.empty()) {
        LOG_ERROR("Not Find eg:\"root\"=\"service\" node");
        return false;
    }
    set("root", root_id);

    const apr_xml_elem* children = root->first_child;
    std::string uri = get_root_ruleref_uri(children, root_id);
    if (uri.empty()) {
        LOG_ERROR("\"Not Find eg:<ruleref uri=\"#voice-guide\" /> node\"");
        return false;
    }
    std::string mode = uri[0] == '#' ? uri.substr(1) : uri;
    set("_asr_recog_mode", mode);

    std::string params = get_param_string(children, mode, "asr-params");
    if (params.empty()) {
        LOG_DEBUG("rule asr param not set");
    } else {
        params += ";";
        size_t pos;
        // "a=1;b=2" sets a and b. Empty items and items without "=" are skipped, and the named
        // parameters set below can overwrite a key set here.
        while ((pos = params.find(';')) != std::string::npos) {
            std::string item = params.substr(0, pos);
            params.erase(0, pos + 1);
            size_t eq = item.find('=');
            if (item.empty() || eq == std::string::npos) continue;
            set(item.substr(0, eq), item.substr(eq + 1));
        }
    }

    for (const char* name : {"semantic-interrupt", "need-qa", "property", "userwordid"}) {
        std::string v = get_param_string(children, mode, name);
        if (!v.empty()) set(name, v);
    }

    std::string words = get_userword_list(children, mode);
    if (!words.empty()) set("userwordlist", words);

    std::string url, tag;
    if (get_callback_url(children, mode, url, tag)) {
        set("_callback_url", url);
        set("_callback_url_tag", tag);
    }
    return true;
}

std::string GrammarRule::get_value_by_attr(const apr_xml_elem* elem, const char* name)
{
    if (elem == nullptr || name == nullptr) return "";
    for (const apr_xml_attr* a = elem->attr; a != nullptr; a = a->next) {
        // An attribute with an empty value counts as absent, and the search goes on to any later
        // attribute with the same name.
        if (a->name != nullptr && strcasecmp(a->name, name) == 0 && a->value != nullptr && a->value[0] != '\0') {
            return a->value;
        }
    }
    return "";
}

const apr_xml_elem* GrammarRule::get_node_by_rule_kv(const apr_xml_elem* elem_base, const char* name,
                                                     const char* attr_key, std::string& attr_value,
                                                     bool must_has_content)
{
    for (const apr_xml_elem* e = elem_base; e != nullptr; e = e->next) {
        if (!name_is(e, name)) continue;
        // There are two modes. An empty attr_value takes the first element with this name and
        // reports its attribute, while a given value must match that attribute.
        if (attr_value.empty()) {
            attr_value = get_value_by_attr(e, attr_key);
        } else if (get_value_by_attr(e, attr_key) != attr_value) {
            continue;
        }
        // Only the first match counts: if it has no content, the result is null even when a later
        // match has some.
        return must_has_content && !has_content(e) ? nullptr : e;
    }
    return nullptr;
}

std::string GrammarRule::get_root_ruleref_uri(const apr_xml_elem* elem_base, const std::string& root_id)
{
    const apr_xml_elem* rule = find_rule(elem_base, root_id, false);
    if (rule == nullptr) return "";
    std::string uri;
    // The first <ruleref> of the root rule decides, and one without a uri gives "".
    return get_node_by_rule_kv(rule->first_child, "ruleref", "uri", uri, false) != nullptr ? uri : "";
}

std::string GrammarRule::get_param_string(const apr_xml_elem* elem_base, const std::string& root_uri_id,
                                          const char* xml_node_name)
{
    const apr_xml_elem* node = find_rule_child(elem_base, root_uri_id, xml_node_name);
    // text_of returns only the first piece of text, so text split by a child element is cut off at
    // that element.
    return node != nullptr ? text_of(node) : "";
}

bool GrammarRule::get_callback_url(const apr_xml_elem* elem_base, const std::string& root_uri_id,
                                   std::string& url, std::string& url_tag)
{
    const apr_xml_elem* node = find_rule_child(elem_base, root_uri_id, "result-callback-url");
    if (node == nullptr) return false;
    url = text_of(node);
    url_tag = get_value_by_attr(node, "tag");
    // The tag may be filled in even when the result is false because the URL is empty.
    return !url.empty();
}

std::string GrammarRule::get_userword_list(const apr_xml_elem* elem_base, const std::string& root_uri_id)
{
    // Example: rule mode holds <userword><ruleref uri="#words"/></userword>, and rule "words",
    // which must have content, supplies the list.
    const apr_xml_elem* rule = find_rule(elem_base, root_uri_id, false);
    if (rule == nullptr) return "";
    std::string any;
    const apr_xml_elem* userword = get_node_by_rule_kv(rule->first_child, "userword", "", any, false);
    if (userword == nullptr) return "";
    std::string ref;
    if (get_node_by_rule_kv(userword->first_child, "ruleref", "uri", ref, false) == nullptr || ref.empty()) {
        return "";
    }
    if (ref[0] == '#') ref.erase(0, 1);
    if (ref.empty()) return "";
    const apr_xml_elem* words = find_rule(elem_base, ref, true);
    return words != nullptr ? xml_list_to_str(words) : "";
}

std::string GrammarRule::xml_list_to_str(const apr_xml_elem* elem)
{
    if (elem == nullptr || elem->first_child == nullptr) return "";
    std::string out;
    // Only the rule's first child is walked. For example, <rule
    // id="words"><one-of><item>alpha</item><item>beta</item></one-of></rule> gives
    // "alpha\nbeta\n".
    for (const apr_xml_elem* item = elem->first_child->first_child; item != nullptr; item = item->next) {
        // An item without text of its own contributes nothing.
        if (item->first_cdata.first == nullptr) continue;
        out += text_of(item);
        out += "\n";
    }
    return out;
}

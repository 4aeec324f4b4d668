// MRCP messages of the stand-in: creation from APR pools, header sections with presence bits,
// the header field list in arrival order, and the MRCPv2 text of what the plugin sends.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <apr_strings.h>

#include "host_internal.h"

namespace mrcp_host {

namespace {

// Builds, reads and formats MRCP messages kept in APR pools. A request is built from a method
// name, a channel id, header pairs and a body: every header goes into a linked field list in
// arrival order, and known headers also set a presence bit, with a few filled into typed fields.
// message_copy turns a message into a Message whose headers come out as Channel-Identifier, then
// present generic headers, then present recognizer headers, then unknown headers, with
// Content-Length last. Message::to_text renders that as MRCPv2 text, and the C functions create
// responses and events from a request and expose headers and presence bits. Each name's position
// in its table is the id used everywhere else, so the order must match the header enumerators.
const char* const kGenericNames[GENERIC_HEADER_COUNT] = {
    "Active-Request-Id-List", "Proxy-Sync-Id", "Accept-Charset", "Content-Type",
    "Content-Id", "Content-Base", "Content-Encoding", "Content-Location",
    "Content-Length", "Cache-Control", "Logging-Tag", "Vendor-Specific-Parameters",
    "Accept", "Fetch-Timeout", "Set-Cookie", "Set-Cookie2"};

// Recognizer header ids are these positions offset by GENERIC_HEADER_COUNT in the field list, but
// unshifted in resource_present.
const char* const kRecognizerNames[RECOGNIZER_HEADER_COUNT] = {
    "Confidence-Threshold", "Sensitivity-Level", "Speed-Vs-Accuracy", "N-Best-List-Length",
    "No-Input-Timeout", "Recognition-Timeout", "Waveform-Uri", "Completion-Cause",
    "Recognizer-Context-Block", "Start-Input-Timers", "Speech-Complete-Timeout",
    "Speech-Incomplete-Timeout", "Dtmf-Interdigit-Timeout", "Dtmf-Term-Timeout", "Dtmf-Term-Char",
    "Failed-Uri", "Failed-Uri-Cause", "Save-Waveform", "New-Audio-Channel", "Speech-Language"};

const char* const kMethodNames[RECOGNIZER_METHOD_COUNT] = {
    "SET-PARAMS", "GET-PARAMS", "DEFINE-GRAMMAR", "RECOGNIZE", "INTERPRET", "GET-RESULT",
    "START-INPUT-TIMERS", "STOP", "START-PHRASE-ENROLLMENT", "ENROLLMENT-ROLLBACK",
    "END-PHRASE-ENROLLMENT", "MODIFY-PHRASE", "DELETE-PHRASE"};

const char* const kEventNames[RECOGNIZER_EVENT_COUNT] = {
    "START-OF-INPUT", "RECOGNITION-COMPLETE", "INTERPRETATION-COMPLETE", "INTERMEDIATE-RESULT"};

// Indexed by completion cause value, so "success" is cause 0 and "no-match" is cause 1.
const char* const kCauseNames[RECOGNIZER_COMPLETION_CAUSE_COUNT] = {
    "success", "no-match", "no-input-timeout", "recognition-timeout", "grammar-load-failure",
    "grammar-compilation-failure", "recognizer-error", "speech-too-early", "too-much-speech-timeout",
    "uri-failure", "language-unsupported", "cancelled", "semantics-failure", "partial-match",
    "partial-match-maxtime", "no-match-maxtime", "grammar-definition-failure"};

// ASCII case-insensitive equality; the length check first rejects prefixes such as "Accept"
// against "Accept-Charset".
bool iequals(const std::string& a, const char* b)
{
    size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        // The cast to unsigned char keeps tolower defined for bytes above 127.
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// Strips only spaces and tabs; text made only of these yields an empty string.
std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::string str_of(const apt_str_t& s)
{
    // A null buffer reads as empty, so unset apt strings never reach the std::string constructor.
    return s.buf ? std::string(s.buf, s.length) : std::string();
}

// "a=b;c=d" into pairs; a part without "=" has no value (null text).
apt_pair_arr_t* parse_pairs(const std::string& text, apr_pool_t* pool)
{
    apt_pair_arr_t* arr = apr_array_make(pool, 4, sizeof(apt_pair_t));
    size_t pos = 0;
    // Using <= lets the text after the last ';' be taken as a part; empty parts, such as those
    // from ";;" or a trailing ';', are skipped, so "a=1; b ;;c=2" gives (a,1), (b,no value),
    // (c,2).
    while (pos <= text.size()) {
        size_t end = text.find(';', pos);
        if (end == std::string::npos) end = text.size();
        std::string part = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (part.empty()) continue;
        auto* pair = static_cast<apt_pair_t*>(apr_array_push(arr));
        // Zeroing leaves value.buf null for a part without '=', which message_copy uses to omit
        // "=".
        memset(pair, 0, sizeof(*pair));
        size_t eq = part.find('=');
        std::string name = trim(part.substr(0, eq));
        apt_string_assign_n(&pair->name, name.data(), name.size(), pool);
        if (eq != std::string::npos) {
            std::string value = trim(part.substr(eq + 1));
            apt_string_assign_n(&pair->value, value.data(), value.size(), pool);
        }
    }
    return arr;
}

// Appends at the tail so the list keeps arrival order; name and value strings are assigned in the
// message's own pool.
void field_append(mrcp_message_t* msg, const std::string& name, const std::string& value, apr_size_t id)
{
    auto* f = static_cast<apt_header_field_t*>(apr_pcalloc(msg->pool, sizeof(apt_header_field_t)));
    apt_string_assign_n(&f->name, name.data(), name.size(), msg->pool);
    apt_string_assign_n(&f->value, value.data(), value.size(), msg->pool);
    f->id = id;
    if (msg->header.last) msg->header.last->next = f;
    else msg->header.first = f;
    msg->header.last = f;
}

// Returns the first field with this id, so of duplicate headers only the earliest is seen.
const apt_header_field_t* field_find(const mrcp_message_t* msg, apr_size_t id)
{
    for (auto* f = msg->header.first; f; f = f->next) {
        if (f->id == id) return f;
    }
    return nullptr;
}

mrcp_message_t* message_alloc(apr_pool_t* pool)
{
    auto* m = static_cast<mrcp_message_t*>(apr_pcalloc(pool, sizeof(mrcp_message_t)));
    m->pool = pool;
    return m;
}

void copy_channel_id(mrcp_message_t* to, const mrcp_message_t* from, apr_pool_t* pool)
{
    apt_string_assign_n(&to->channel_id.session_id, from->channel_id.session_id.buf,
                        from->channel_id.session_id.length, pool);
    apt_string_assign_n(&to->channel_id.resource_name, from->channel_id.resource_name.buf,
                        from->channel_id.resource_name.length, pool);
}

}  // namespace

const char* generic_header_name(std::size_t id) { return id < GENERIC_HEADER_COUNT ? kGenericNames[id] : nullptr; }
const char* recognizer_header_name(std::size_t id) { return id < RECOGNIZER_HEADER_COUNT ? kRecognizerNames[id] : nullptr; }
const char* method_name(std::size_t id) { return id < RECOGNIZER_METHOD_COUNT ? kMethodNames[id] : nullptr; }
const char* event_name(std::size_t id) { return id < RECOGNIZER_EVENT_COUNT ? kEventNames[id] : nullptr; }

// Generic names are tried first; a recognizer match returns GENERIC_HEADER_COUNT plus its index,
// so "completion-cause" gives GENERIC_HEADER_COUNT + 7. Unknown names give the all-ones value,
// which callers compare against.
apr_size_t header_id_of(const std::string& name)
{
    for (size_t i = 0; i < GENERIC_HEADER_COUNT; ++i) {
        if (iequals(name, kGenericNames[i])) return i;
    }
    for (size_t i = 0; i < RECOGNIZER_HEADER_COUNT; ++i) {
        if (iequals(name, kRecognizerNames[i])) return GENERIC_HEADER_COUNT + i;
    }
    return static_cast<apr_size_t>(-1);
}

std::size_t method_id_of(const std::string& name)
{
    for (size_t i = 0; i < RECOGNIZER_METHOD_COUNT; ++i) {
        if (iequals(name, kMethodNames[i])) return i;
    }
    // Unknown methods return the count, which is one past every valid id.
    return RECOGNIZER_METHOD_COUNT;
}

std::string completion_cause_text(int cause)
{
    char code[16];
    // The code is zero-padded to three digits: cause 1 gives "001 no-match", while an out-of-table
    // cause such as 99 gives just "099".
    snprintf(code, sizeof(code), "%03d", cause);
    if (cause >= 0 && cause < RECOGNIZER_COMPLETION_CAUSE_COUNT) return std::string(code) + " " + kCauseNames[cause];
    return code;
}

const char* request_state_name(mrcp_request_state_e state)
{
    switch (state) {
    case MRCP_REQUEST_STATE_COMPLETE: return "COMPLETE";
    case MRCP_REQUEST_STATE_INPROGRESS: return "IN-PROGRESS";
    case MRCP_REQUEST_STATE_PENDING: return "PENDING";
    // Any state not listed, including MRCP_REQUEST_STATE_NONE, prints as "NONE".
    default: return "NONE";
    }
}

mrcp_message_t* build_request(apr_pool_t* pool, std::size_t request_id, const std::string& method,
                              const std::string& channel_id, const Headers& headers, const std::string& body)
{
    mrcp_message_t* m = message_alloc(pool);
    m->start_line.message_type = MRCP_MESSAGE_TYPE_REQUEST;
    m->start_line.request_id = request_id;
    m->start_line.method_id = method_id_of(method);
    apt_string_assign_n(&m->start_line.method_name, method.data(), method.size(), pool);
    m->start_line.request_state = MRCP_REQUEST_STATE_NONE;
    // The channel id is split at its first '@': "abc@speechsynth" gives session "abc" and resource
    // "speechsynth"; without '@' the whole text is the session and the resource is "speechrecog".
    size_t at = channel_id.find('@');
    std::string session = channel_id.substr(0, at);
    std::string resource = at == std::string::npos ? "speechrecog" : channel_id.substr(at + 1);
    apt_string_assign_n(&m->channel_id.session_id, session.data(), session.size(), pool);
    apt_string_assign_n(&m->channel_id.resource_name, resource.data(), resource.size(), pool);

    mrcp_generic_header_t& g = m->header.generic;
    // Every header, known or not, enters the field list; known ones also set a presence bit, and
    // only the six generic headers below get a typed field.
    for (const auto& h : headers) {
        apr_size_t id = header_id_of(h.first);
        field_append(m, h.first, h.second, id);
        if (id < GENERIC_HEADER_COUNT) {
            m->header.generic_present |= 1u << id;
            switch (id) {
            case GENERIC_HEADER_CONTENT_TYPE: apt_string_assign(&g.content_type, h.second.c_str(), pool); break;
            case GENERIC_HEADER_CONTENT_ID: apt_string_assign(&g.content_id, h.second.c_str(), pool); break;
            // strtoul gives 0 for text without leading digits, so a bad number is read as 0.
            case GENERIC_HEADER_CONTENT_LENGTH: g.content_length = strtoul(h.second.c_str(), nullptr, 10); break;
            case GENERIC_HEADER_LOGGING_TAG: apt_string_assign(&g.logging_tag, h.second.c_str(), pool); break;
            case GENERIC_HEADER_FETCH_TIMEOUT: g.fetch_timeout = strtoul(h.second.c_str(), nullptr, 10); break;
            case GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS: g.vendor_specific_params = parse_pairs(h.second, pool); break;
            default: break;
            }
        } else if (id != static_cast<apr_size_t>(-1)) {
            apr_size_t rid = id - GENERIC_HEADER_COUNT;
            m->header.resource_present |= 1u << rid;
            // Of the recognizer headers, only the completion cause is parsed, with atoi, so "002
            // no-match" becomes cause 2.
            if (rid == RECOGNIZER_HEADER_COMPLETION_CAUSE) {
                m->header.resource.completion_cause =
                    static_cast<mrcp_recog_completion_cause_e>(atoi(h.second.c_str()));
            }
        }
    }
    if (!body.empty()) {
        // A Content-Length given by the caller is kept as given; only when it is absent is one
        // added from the body size.
        if (!(m->header.generic_present & (1u << GENERIC_HEADER_CONTENT_LENGTH))) {
            field_append(m, "Content-Length", std::to_string(body.size()), GENERIC_HEADER_CONTENT_LENGTH);
            m->header.generic_present |= 1u << GENERIC_HEADER_CONTENT_LENGTH;
            g.content_length = body.size();
        }
        apt_string_assign_n(&m->body, body.data(), body.size(), pool);
    }
    return m;
}

Message message_copy(const mrcp_message_t* msg)
{
    Message out;
    const mrcp_start_line_t& sl = msg->start_line;
    out.type = sl.message_type;
    out.request_id = sl.request_id;
    out.method_id = sl.method_id;
    out.name = str_of(sl.method_name);
    // A message without a stored method name, such as an event of unknown id, falls back to the
    // event or method table; if that has no entry either, the name stays empty.
    if (out.name.empty()) {
        const char* n = sl.message_type == MRCP_MESSAGE_TYPE_EVENT ? event_name(sl.method_id) : method_name(sl.method_id);
        if (n) out.name = n;
    }
    out.status_code = sl.status_code;
    out.request_state = sl.request_state;
    out.channel_id = str_of(msg->channel_id.session_id) + "@" + str_of(msg->channel_id.resource_name);
    out.body = str_of(msg->body);

    const mrcp_message_header_t& h = msg->header;
    // Channel-Identifier goes first so Message::header finds it before any header of the same name
    // from the field list.
    out.headers.emplace_back("Channel-Identifier", out.channel_id);
    for (size_t id = 0; id < GENERIC_HEADER_COUNT; ++id) {
        // Content-Length is skipped here and appended last, computed from the actual body size
        // rather than the stored value.
        if (!(h.generic_present & (1u << id)) || id == GENERIC_HEADER_CONTENT_LENGTH) continue;
        std::string value;
        switch (id) {
        case GENERIC_HEADER_CONTENT_TYPE: value = out.content_type = str_of(h.generic.content_type); break;
        case GENERIC_HEADER_CONTENT_ID: value = str_of(h.generic.content_id); break;
        case GENERIC_HEADER_LOGGING_TAG: value = str_of(h.generic.logging_tag); break;
        case GENERIC_HEADER_FETCH_TIMEOUT: value = std::to_string(h.generic.fetch_timeout); break;
        case GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS:
            // Pairs are rejoined with ';' and no spaces, so a request's "a=1; b" is written back
            // as "a=1;b".
            for (int i = 0; i < apt_pair_array_size_get(h.generic.vendor_specific_params); ++i) {
                const apt_pair_t* p = apt_pair_array_get(h.generic.vendor_specific_params, i);
                if (i) value += ";";
                value += str_of(p->name);
                if (p->value.buf) value += "=" + str_of(p->value);
            }
            break;
        default:
            // Other generic headers take their text from the field list; a bit set through
            // mrcp_generic_header_property_add without a matching field yields an empty value.
            if (const apt_header_field_t* f = field_find(msg, id)) value = str_of(f->value);
        }
        out.headers.emplace_back(kGenericNames[id], value);
    }
    for (size_t rid = 0; rid < RECOGNIZER_HEADER_COUNT; ++rid) {
        if (!(h.resource_present & (1u << rid))) continue;
        std::string value;
        if (rid == RECOGNIZER_HEADER_COMPLETION_CAUSE) {
            out.completion_cause = h.resource.completion_cause;
            value = completion_cause_text(out.completion_cause);
        } else if (const apt_header_field_t* f = field_find(msg, GENERIC_HEADER_COUNT + rid)) {
            value = str_of(f->value);
        }
        out.headers.emplace_back(kRecognizerNames[rid], value);
    }
    // Only unknown headers are taken from the list here, since known ones were emitted above in
    // table order, once each.
    for (auto* f = h.first; f; f = f->next) {
        if (f->id == static_cast<apr_size_t>(-1)) out.headers.emplace_back(str_of(f->name), str_of(f->value));
    }
    if (!out.body.empty() || (h.generic_present & (1u << GENERIC_HEADER_CONTENT_LENGTH))) {
        out.headers.emplace_back("Content-Length", std::to_string(out.body.size()));
    }
    return out;
}

// Returns the first case-insensitive match, in the order built by message_copy.
std::optional<std::string> Message::header(const std::string& header_name) const
{
    for (const auto& h : headers) {
        if (iequals(h.first, header_name.c_str())) return h.second;
    }
    return std::nullopt;
}

std::string Message::to_text() const
{
    std::string rest;   // start line after the length
    if (type == MRCP_MESSAGE_TYPE_RESPONSE) {
        // Responses carry no method name; events put it before the request id; requests have no
        // state.
        rest = " " + std::to_string(request_id) + " " + std::to_string(status_code) + " " + request_state_name(request_state);
    } else if (type == MRCP_MESSAGE_TYPE_EVENT) {
        rest = " " + name + " " + std::to_string(request_id) + " " + request_state_name(request_state);
    } else {
        rest = " " + name + " " + std::to_string(request_id);
    }
    rest += "\r\n";
    for (const auto& h : headers) rest += h.first + ": " + h.second + "\r\n";
    rest += "\r\n";
    rest += body;
    // The length counts the whole message, its own digits included.
    const std::string prefix = "MRCP/2.0 ";
    size_t len = prefix.size() + rest.size();
    size_t total = len + std::to_string(len).size();
    while (total != len + std::to_string(total).size()) total = len + std::to_string(total).size();
    return prefix + std::to_string(total) + rest;
}

}  // namespace mrcp_host

using namespace mrcp_host;

extern "C" {

mrcp_message_t* mrcp_response_create(const mrcp_message_t* request, apr_pool_t* pool)
{
    // The response copies id, method and channel from the request and starts with no headers or
    // body, its state COMPLETE with a success status.
    if (!request || !pool) return nullptr;
    mrcp_message_t* m = message_alloc(pool);
    m->start_line.message_type = MRCP_MESSAGE_TYPE_RESPONSE;
    m->start_line.request_id = request->start_line.request_id;
    m->start_line.method_id = request->start_line.method_id;
    apt_string_assign_n(&m->start_line.method_name, request->start_line.method_name.buf,
                        request->start_line.method_name.length, pool);
    m->start_line.status_code = MRCP_STATUS_CODE_SUCCESS;
    m->start_line.request_state = MRCP_REQUEST_STATE_COMPLETE;
    copy_channel_id(m, request, pool);
    return m;
}

mrcp_message_t* mrcp_event_create(const mrcp_message_t* request, apr_size_t event_id, apr_pool_t* pool)
{
    if (!request || !pool) return nullptr;
    mrcp_message_t* m = message_alloc(pool);
    m->start_line.message_type = MRCP_MESSAGE_TYPE_EVENT;
    m->start_line.request_id = request->start_line.request_id;
    m->start_line.method_id = event_id;
    // An event id outside the table leaves the method name unset.
    if (const char* n = event_name(event_id)) apt_string_assign(&m->start_line.method_name, n, pool);
    // Events start as IN-PROGRESS.
    m->start_line.request_state = MRCP_REQUEST_STATE_INPROGRESS;
    copy_channel_id(m, request, pool);
    return m;
}

mrcp_generic_header_t* mrcp_generic_header_get(const mrcp_message_t* message)
{
    return message ? const_cast<mrcp_generic_header_t*>(&message->header.generic) : nullptr;
}

// Returns the same struct as the getter; setting a field here does not mark it present, so
// mrcp_generic_header_property_add must follow for message_copy to output it.
mrcp_generic_header_t* mrcp_generic_header_prepare(mrcp_message_t* message)
{
    return mrcp_generic_header_get(message);
}

apt_bool_t mrcp_generic_header_property_check(const mrcp_message_t* message, apr_size_t id)
{
    if (!message || id >= GENERIC_HEADER_COUNT) return FALSE;
    // Ids at or past GENERIC_HEADER_COUNT report absent rather than testing a bit.
    return (message->header.generic_present & (1u << id)) ? TRUE : FALSE;
}

void mrcp_generic_header_property_add(mrcp_message_t* message, apr_size_t id)
{
    if (message && id < GENERIC_HEADER_COUNT) message->header.generic_present |= 1u << id;
}

void* mrcp_resource_header_get(const mrcp_message_t* message)
{
    // The resource header is always the recognizer header, handed out untyped.
    return message ? const_cast<mrcp_recog_header_t*>(&message->header.resource) : nullptr;
}

void* mrcp_resource_header_prepare(mrcp_message_t* message)
{
    return mrcp_resource_header_get(message);
}

void mrcp_resource_header_property_add(mrcp_message_t* message, apr_size_t id)
{
    // Takes the unshifted recognizer index, unlike field list ids, which carry the
    // GENERIC_HEADER_COUNT offset.
    if (message && id < RECOGNIZER_HEADER_COUNT) message->header.resource_present |= 1u << id;
}

apt_header_field_t* mrcp_message_next_header_field_get(const mrcp_message_t* message, apt_header_field_t* field)
{
    if (!message) return nullptr;
    // A null field starts the walk at the head; it ends when next is null, and unknown headers are
    // included.
    return field ? field->next : message->header.first;
}

}  // extern "C"

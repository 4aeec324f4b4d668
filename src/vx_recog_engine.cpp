// Recognizer engine of the plugin. Hard rules of this file:
//  - Every request gets exactly one response. Channel open/close and every request are
//    turned into messages on the one engine task, which hands each to its channel's queue:
//    a channel's messages are handled one at a time, in order, on the shared workers, and
//    nothing one channel waits for delays another.
//  - Channel and stream callbacks never block: write_frame only hands audio to the task's
//    buffer (or sends a waiting STOP response) and takes no lock but the channel's short one.
//  - Nothing thrown inside the plugin reaches the server.
//  - Events are created from the RECOGNIZE request they belong to and sent as the
//    recognition reports; after RECOGNITION-COMPLETE nothing more is sent for that request.
//  - Responses and events are made from their request's pool, which the server's connection
//    agent allocates from on its own thread (UniMRCP's APR makes that pool thread-safe).
//    Nothing is made from a request's pool once the channel's close has been answered: the
//    close ends the recognition first, and the pool may go with the channel after it.
//  - A call is refused in one place only: its channel's open, when Readiness::admit says no.
#include "vx_recog_engine.h"

#include <mrcp_resource.h>

#include <dlfcn.h>

#include <atomic>
#include <cctype>
#include <new>

#include "logger.h"
#include "plugin_config.h"
#include "readiness.h"
#include "status_http_svc.h"
#include "utils.h"

static apt_bool_t vx_recog_engine_destroy(mrcp_engine_t* engine);
static apt_bool_t vx_recog_engine_open(mrcp_engine_t* engine);
static apt_bool_t vx_recog_engine_close(mrcp_engine_t* engine);
static mrcp_engine_channel_t* vx_recog_engine_channel_create(mrcp_engine_t* engine, apr_pool_t* pool);

static const mrcp_engine_method_vtable_t engine_vtable = {
    vx_recog_engine_destroy,
    vx_recog_engine_open,
    vx_recog_engine_close,
    vx_recog_engine_channel_create,
};

static apt_bool_t vx_recog_channel_destroy(mrcp_engine_channel_t* channel);
static apt_bool_t vx_recog_channel_open(mrcp_engine_channel_t* channel);
static apt_bool_t vx_recog_channel_close(mrcp_engine_channel_t* channel);
static apt_bool_t vx_recog_channel_request_process(mrcp_engine_channel_t* channel, mrcp_message_t* request);

static const mrcp_engine_channel_method_vtable_t channel_vtable = {
    vx_recog_channel_destroy,
    vx_recog_channel_open,
    vx_recog_channel_close,
    vx_recog_channel_request_process,
};

static apt_bool_t vx_recog_stream_destroy(mpf_audio_stream_t* stream);
static apt_bool_t vx_recog_stream_open(mpf_audio_stream_t* stream, mpf_codec_t* codec);
static apt_bool_t vx_recog_stream_close(mpf_audio_stream_t* stream);
static apt_bool_t vx_recog_stream_write(mpf_audio_stream_t* stream, const mpf_frame_t* frame);

static const mpf_audio_stream_vtable_t audio_stream_vtable = {
    vx_recog_stream_destroy,
    nullptr,   // open_rx
    nullptr,   // close_rx
    nullptr,   // read_frame
    vx_recog_stream_open,
    vx_recog_stream_close,
    vx_recog_stream_write,
    nullptr,   // trace
};

namespace {

// The status service was started by engine open (not by an embedder) and is stopped at close.
std::atomic<bool> g_status_svc_ours{false};

// The recorder library belongs to some server builds only (a stock server has none), so its
// entry point is looked up in the loading process instead of being linked against.
using vx_record_init_f = int (*)(const char* base_dir, const char* subdir_type, size_t max_size);

void vx_record_start(const std::string& base_dir, const std::string& subdir, size_t max_size)
{
    auto init = reinterpret_cast<vx_record_init_f>(dlsym(RTLD_DEFAULT, "vx_record_init"));
    if (!init) {
        LOG_WARN("=>save_record_enable is set but this server has no recorder library (vx_record_init)");
        return;
    }
    init(base_dir.c_str(), subdir.empty() ? nullptr : subdir.c_str(), max_size);
}

}  // namespace

extern "C" {

mrcp_plugin_version_t mrcp_plugin_version = {PLUGIN_MAJOR_VERSION, PLUGIN_MINOR_VERSION, PLUGIN_PATCH_VERSION, 0};

mrcp_engine_t* mrcp_plugin_create(apr_pool_t* pool)
{
    VX_AUTO_FUNC("mrcp_plugin_create");
    auto* engine = static_cast<vx_recog_engine_t*>(apr_palloc(pool, sizeof(vx_recog_engine_t)));
    engine->task = nullptr;

    if (!PluginConfig::init()) return nullptr;

    ParamConf& conf = PluginConfig::Param();
    if (conf.get("save_record_enable").is_true()) {
        const std::string base_dir = get_abs_path(conf.get("save_record_base_dir").to_string());
        const std::string subdir = conf.get("save_record_subdir_type").to_string();
        const size_t max_size = conf.get("save_record_max_size").to_size_t() << 20;   // MiB to bytes
        vx_record_start(base_dir, subdir, max_size);
    }

    apt_task_msg_pool_t* msg_pool = apt_task_msg_pool_create_dynamic(sizeof(vx_recog_msg_t), pool);
    engine->task = apt_consumer_task_create(engine, msg_pool, pool);
    if (!engine->task) return nullptr;
    apt_task_t* task = apt_consumer_task_base_get(engine->task);
    apt_task_name_set(task, "VXRN Recog Engine");
    if (apt_task_vtable_t* vtable = apt_task_vtable_get(task)) vtable->process_msg = vx_recog_msg_process;

    return mrcp_engine_create(MRCP_RECOGNIZER_RESOURCE, engine, &engine_vtable, pool);
}

apt_bool_t mrcp_plugin_logger_set(apt_logger_t* logger)
{
    apt_log_instance_set(logger);
    return TRUE;
}

apt_bool_t mrcp_plugin_log_source_set(apt_log_source_t* source)
{
    apt_def_log_source_set(source);
    return apt_log_source_assign("RECOG-PLUGIN", &RECOG_PLUGIN);
}

}  // extern "C"

namespace {

std::string str_of(const apt_str_t& s)
{
    return s.buf ? std::string(s.buf, s.length) : std::string();
}

const char* session_id_or_nil(const mrcp_message_t* msg)
{
    return (msg && msg->channel_id.session_id.buf) ? msg->channel_id.session_id.buf : "nil";
}

vx_recog_channel_t* recog_channel_of(mrcp_engine_channel_t* channel)
{
    return channel ? static_cast<vx_recog_channel_t*>(channel->method_obj) : nullptr;
}

std::shared_ptr<RecogTask> task_of(vx_recog_channel_t* ch)
{
    return (ch && ch->res) ? ch->res->recog_task : nullptr;
}

// Names with a leading underscore hold what the plugin computes (channel id, grammar URL,
// user id, ...), and the stream facts what the audio stream is: a value a request brings
// never replaces one of them.
bool request_key_allowed(const std::string& key)
{
    const bool stream_fact = key == "sample_rate" || key == "bits_per_sample" || key == "rtp_connection_info";
    if (!key.empty() && key[0] != '_' && !stream_fact) return true;
    LOG_WARN("=> request value [%s] ignored: the name is reserved", key.c_str());
    return false;
}

// MRCPv1 names two recognizer headers otherwise; the plugin knows every header by its MRCPv2
// name, whichever version the call speaks.
std::string mrcpv2_header_name(const std::string& lower)
{
    if (lower == "recognizer-start-timers") return "start-input-timers";
    if (lower == "waveform-url") return "waveform-uri";
    return lower;
}

// The request events may be sent for: none while a recognition is being handed over.
mrcp_message_t* current_request(vx_recog_channel_t* ch)
{
    std::lock_guard<std::mutex> g(ch->lock);
    return ch->recog_handover ? nullptr : ch->recog_request;
}

apr_status_t channel_cleanup(void* data)
{
    static_cast<vx_recog_channel_t*>(data)->~vx_recog_channel_t();
    return APR_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------- engine

static apt_bool_t vx_recog_engine_destroy(mrcp_engine_t* engine)
{
    VX_AUTO_FUNC("vx_recog_engine_destroy");
    auto* vx_engine = static_cast<vx_recog_engine_t*>(engine->obj);
    if (vx_engine->task) {
        apt_task_destroy(apt_consumer_task_base_get(vx_engine->task));
        vx_engine->task = nullptr;
    }
    return TRUE;
}

static apt_bool_t vx_recog_engine_open(mrcp_engine_t* engine)
{
    VX_AUTO_FUNC("vx_recog_engine_open");
    auto* vx_engine = static_cast<vx_recog_engine_t*>(engine->obj);
    if (vx_engine->task) apt_task_start(apt_consumer_task_base_get(vx_engine->task));
    // The status service runs while the engine is open when the configuration names its
    // address; an embedder that started it already keeps it (and stops it itself).
    ParamConf& conf = PluginConfig::Param();
    const std::string status_addr = conf.get("status_http_bind_addr").to_string();
    if (!status_addr.empty() && !StatusHttpSvc::is_running())
        g_status_svc_ours = StatusHttpSvc::start(status_addr, conf.getAllowIps());
    return mrcp_engine_open_respond(engine, TRUE);
}

static apt_bool_t vx_recog_engine_close(mrcp_engine_t* engine)
{
    VX_AUTO_FUNC("vx_recog_engine_close");
    auto* vx_engine = static_cast<vx_recog_engine_t*>(engine->obj);
    if (vx_engine->task) apt_task_terminate(apt_consumer_task_base_get(vx_engine->task), TRUE);
    if (g_status_svc_ours.exchange(false)) StatusHttpSvc::stop();
    Readiness::instance().stop();
    return mrcp_engine_close_respond(engine);
}

bool vx_recog_msg_signal(vx_recog_msg_type_e type, mrcp_engine_channel_t* channel, mrcp_message_t* request)
{
    vx_recog_channel_t* ch = recog_channel_of(channel);
    if (!ch || !ch->vx_engine || !ch->vx_engine->task) return false;
    apt_task_t* task = apt_consumer_task_base_get(ch->vx_engine->task);
    apt_task_msg_t* msg = apt_task_msg_get(task);
    if (!msg) return false;
    msg->type = TASK_MSG_USER;
    auto* payload = reinterpret_cast<vx_recog_msg_t*>(msg->data);
    payload->type = type;
    payload->channel = channel;
    payload->request = request;
    return apt_task_msg_signal(task, msg) == TRUE;
}

// The channel is closing or going away: a recognition still running ends without sending
// events for it, and is waited for.
static void vx_recog_channel_end_recognition(vx_recog_channel_t* ch)
{
    if (!ch || !ch->res || !ch->res->recog_task) return;
    {
        std::lock_guard<std::mutex> g(ch->lock);
        ch->recog_handover = true;
    }
    ch->res->recog_task->stop();
}

// Runs on the channel's queue.
static void vx_recog_msg_handle(vx_recog_msg_type_e type, mrcp_engine_channel_t* channel, mrcp_message_t* request)
{
    switch (type) {
    case vx_RECOG_MSG_OPEN_CHANNEL: {
        // The one place a call is refused: the server answers its INVITE with 480.
        NotReady why = NotReady::no_credentials;
        const bool admitted = Readiness::instance().admit(&why);
        if (!admitted) LOG_INFO("=>channel <%s> refused: not ready (%s)", str_of(channel->id).c_str(), not_ready_name(why));
        mrcp_engine_channel_open_respond(channel, admitted ? TRUE : FALSE);
        break;
    }
    case vx_RECOG_MSG_CLOSE_CHANNEL:
        // The recognition ends before the channel is reported closed, so destroying the
        // channel afterwards waits for nothing.
        vx_recog_channel_end_recognition(recog_channel_of(channel));
        mrcp_engine_channel_close_respond(channel);
        break;
    case vx_RECOG_MSG_REQUEST_PROCESS:
        vx_recog_channel_request_dispatch(channel, request);
        break;
    default:
        break;
    }
}

apt_bool_t vx_recog_msg_process(apt_task_t*, apt_task_msg_t* msg)
{
    const auto* payload = reinterpret_cast<const vx_recog_msg_t*>(msg->data);
    const vx_recog_msg_type_e type = payload->type;
    mrcp_engine_channel_t* channel = payload->channel;
    mrcp_message_t* request = payload->request;
    vx_recog_channel_t* ch = recog_channel_of(channel);
    // Opening waits for nothing, and the server sends a channel no request before it is open.
    if (type != vx_RECOG_MSG_OPEN_CHANNEL && ch && ch->res) {
        ch->res->queue->post([type, channel, request] { vx_recog_msg_handle(type, channel, request); });
    } else {
        vx_recog_msg_handle(type, channel, request);
    }
    return TRUE;
}

// ---------------------------------------------------------------- channels

static mrcp_engine_channel_t* vx_recog_engine_channel_create(mrcp_engine_t* engine, apr_pool_t* pool)
{
    VX_AUTO_FUNC("vx_recog_engine_channel_create");
    void* mem = apr_palloc(pool, sizeof(vx_recog_channel_t));
    auto* ch = new (mem) vx_recog_channel_t();
    apr_pool_cleanup_register(pool, ch, channel_cleanup, apr_pool_cleanup_null);
    ch->vx_engine = static_cast<vx_recog_engine_t*>(engine->obj);
    ch->res = new recog_res_t();
    ch->res->recog_task = std::make_shared<RecogTask>();
    ch->res->_vals = std::make_shared<ParamBase>();

    mpf_stream_capabilities_t* caps = mpf_stream_capabilities_create(STREAM_DIRECTION_SEND, pool);
    auto* attribs = static_cast<mpf_codec_attribs_t*>(apr_array_push(caps->codecs.attrib_arr));
    const std::string codec = PluginConfig::Param().get("audio_format").to_string();
    apt_string_assign(&attribs->name, codec.c_str(), pool);
    attribs->bits_per_sample = 0;
    attribs->sample_rates = MPF_SAMPLE_RATE_8000 | MPF_SAMPLE_RATE_16000;

    mpf_termination_t* termination = mrcp_engine_audio_termination_create(ch, &audio_stream_vtable, caps, pool);
    ch->channel = mrcp_engine_channel_create(engine, &channel_vtable, ch, termination, pool);
    return ch->channel;
}

static apt_bool_t vx_recog_channel_destroy(mrcp_engine_channel_t* channel)
{
    vx_recog_channel_t* ch = recog_channel_of(channel);
    VX_AUTO_FUNC_P("vx_recog_channel_destroy", ch);
    if (ch && ch->res) {
        // A server closes a channel (on its queue, after its requests) before destroying it,
        // so the queue is idle by now; a host that destroys at once waits for what is queued.
        ch->res->queue->wait_idle();
        vx_recog_channel_end_recognition(ch);   // nothing left to end after a close
        ch->res->recog_task.reset();
        ch->res->_vals.reset();
        delete ch->res;
        ch->res = nullptr;
    }
    return TRUE;
}

static apt_bool_t vx_recog_channel_open(mrcp_engine_channel_t* channel)
{
    return vx_recog_msg_signal(vx_RECOG_MSG_OPEN_CHANNEL, channel, nullptr) ? TRUE : FALSE;
}

static apt_bool_t vx_recog_channel_close(mrcp_engine_channel_t* channel)
{
    return vx_recog_msg_signal(vx_RECOG_MSG_CLOSE_CHANNEL, channel, nullptr) ? TRUE : FALSE;
}

static apt_bool_t vx_recog_channel_request_process(mrcp_engine_channel_t* channel, mrcp_message_t* request)
{
    return vx_recog_msg_signal(vx_RECOG_MSG_REQUEST_PROCESS, channel, request) ? TRUE : FALSE;
}

// ---------------------------------------------------------------- requests (the channel's queue)

static void set_completion_cause(mrcp_message_t* message, mrcp_recog_completion_cause_e cause)
{
    if (auto* header = static_cast<mrcp_recog_header_t*>(mrcp_resource_header_prepare(message))) {
        header->completion_cause = cause;
        mrcp_resource_header_property_add(message, RECOGNIZER_HEADER_COMPLETION_CAUSE);
    }
}


apt_bool_t vx_recog_channel_request_dispatch(mrcp_engine_channel_t* channel, mrcp_message_t* request)
{
    mrcp_message_t* response = mrcp_response_create(request, request->pool);
    if (!response) {
        LOG_WARN("=> no response for request <%s>", session_id_or_nil(request));
        return TRUE;
    }
    apt_bool_t processed = FALSE;
    switch (request->start_line.method_id) {
    case RECOGNIZER_DEFINE_GRAMMAR:
        processed = vx_recog_channel_define_grammar(channel, request, response);
        break;
    case RECOGNIZER_RECOGNIZE:
        processed = vx_recog_channel_recognize(channel, request, response);
        break;
    case RECOGNIZER_START_INPUT_TIMERS:
        processed = vx_recog_channel_timers_start(channel, request, response);
        break;
    case RECOGNIZER_STOP:
        processed = vx_recog_channel_stop(channel, request, response);
        break;
    default:
        break;
    }
    if (!processed) mrcp_engine_channel_message_send(channel, response);
    return TRUE;
}

apt_bool_t vx_recog_channel_define_grammar(mrcp_engine_channel_t* channel, mrcp_message_t* request,
                                           mrcp_message_t* response)
{
    VX_AUTO_FUNC_P("vx_recog_channel_define_grammar", recog_channel_of(channel));
    fill_channel_values(channel, request);
    // The grammar file keeps what it loaded, for later "session:" references.
    const bool loaded = !fill_grammar_content(channel, request).empty();
    if (!loaded && request->body.buf && request->body.length > 0) {
        // A grammar that could not be fetched or read is a failed definition, not a success.
        const mrcp_generic_header_t* generic = mrcp_generic_header_get(request);
        const bool uri_list = generic && mrcp_generic_header_property_check(request, GENERIC_HEADER_CONTENT_TYPE) &&
                              str_of(generic->content_type).find("text/uri-list") != std::string::npos;
        response->start_line.status_code = MRCP_STATUS_CODE_METHOD_FAILED;
        set_completion_cause(response, uri_list ? RECOGNIZER_COMPLETION_CAUSE_URI_FAILURE
                                                : RECOGNIZER_COMPLETION_CAUSE_GRAM_LOAD_FAILURE);
    }
    response->start_line.request_state = MRCP_REQUEST_STATE_COMPLETE;
    mrcp_engine_channel_message_send(channel, response);
    return TRUE;
}

apt_bool_t vx_recog_channel_recognize(mrcp_engine_channel_t* channel, mrcp_message_t* request,
                                      mrcp_message_t* response)
{
    vx_recog_channel_t* ch = recog_channel_of(channel);
    VX_AUTO_FUNC_P("vx_recog_channel_recognize", ch);
    StatusInfo& info = StatusHttpSvc::get_info();
    info.session_total_num_add(1);

    if (!mrcp_engine_sink_stream_codec_get(channel)) {
        LOG_WARN("Failed to Get Codec Descriptor <%s@%s>", str_of(request->channel_id.session_id).c_str(),
                 str_of(request->channel_id.resource_name).c_str());
        response->start_line.status_code = MRCP_STATUS_CODE_METHOD_FAILED;
        info.session_failed_num_add(1);
        return FALSE;
    }
    std::shared_ptr<RecogTask> task = task_of(ch);
    if (!task) return FALSE;

    task->reset_value(ch->res->_vals);
    {
        std::lock_guard<std::mutex> g(ch->lock);
        ch->first_audio_time = 0;
    }
    task->set_value("_channel_id", str_of(channel->id));
    fill_channel_values(channel, request);

    ch->res->grammar_content = fill_grammar_content(channel, request);
    task->set_value("_grammar_url", ch->res->grammar_file.get_grm_uri());
    ch->res->grammar_file.unload();

    // Audio from here on is this request's, even while the one it replaces is being stopped.
    task->handover();

    response->start_line.request_state = MRCP_REQUEST_STATE_INPROGRESS;
    mrcp_engine_channel_message_send(channel, response);
    {
        // From here a recognition still running belongs to a superseded request: it must
        // not send events for (or clear) this one while it is being stopped.
        std::lock_guard<std::mutex> g(ch->lock);
        ch->recog_request = request;
        ch->recog_handover = true;
    }

    // UniMRCP gives an engine channel no view of its MRCP control connection.
    task->set_value("mrcp_remote_ip", std::string());
    task->set_value("mrcp_remote_port", 0);

    task->stop();   // what start would do first, done here so the hand-over can end before the new thread
    {
        std::lock_guard<std::mutex> g(ch->lock);
        ch->recog_handover = false;
    }
    if (!task->start(ch->res->grammar_content, OnRecogStatusCallback, ch)) {
        // Nothing will ever finish this request: end it here instead of leaving it IN-PROGRESS.
        vx_recog_recognition_complete(ch, RECOGNIZER_COMPLETION_CAUSE_ERROR, "");
        info.session_failed_num_add(1);
        return TRUE;
    }

    info.session_success_num_add(1);
    return TRUE;
}

apt_bool_t vx_recog_channel_timers_start(mrcp_engine_channel_t* channel, mrcp_message_t*,
                                         mrcp_message_t* response)
{
    VX_AUTO_FUNC_P("vx_recog_channel_timers_start", recog_channel_of(channel));
    if (std::shared_ptr<RecogTask> task = task_of(recog_channel_of(channel))) {
        task->start_input_timers();
    }
    return mrcp_engine_channel_message_send(channel, response);
}

apt_bool_t vx_recog_channel_stop(mrcp_engine_channel_t* channel, mrcp_message_t*, mrcp_message_t* response)
{
    vx_recog_channel_t* ch = recog_channel_of(channel);
    VX_AUTO_FUNC_P("vx_recog_channel_stop", ch);
    if (std::shared_ptr<RecogTask> task = task_of(ch)) task->stop();

    mrcp_message_t* request = current_request(ch);
    if (request) vx_recog_recognition_intermediate_complete(ch, RECOGNIZER_COMPLETION_CAUSE_SUCCESS, "");

    mrcp_message_t* earlier = nullptr;
    {
        std::lock_guard<std::mutex> g(ch->lock);
        earlier = ch->stop_response;
        ch->stop_response = response;
        ch->stop_request = request;
    }
    // Two STOPs before any audio frame: the first one's response must not be lost.
    if (earlier) mrcp_engine_channel_message_send(channel, earlier);
    return TRUE;
}

void fill_channel_values(mrcp_engine_channel_t* channel, mrcp_message_t* request)
{
    std::shared_ptr<RecogTask> task = task_of(recog_channel_of(channel));
    if (!task) return;
    for (apt_header_field_t* field = mrcp_message_next_header_field_get(request, nullptr); field;
         field = mrcp_message_next_header_field_get(request, field)) {
        const std::string name = str_of(field->name);
        const std::string value = str_of(field->value);
        if (field->id == GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS) task->set_value("_vendor_specific_parameters", value);
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (request->start_line.version == MRCP_VERSION_1) lower = mrcpv2_header_name(lower);
        if (!request_key_allowed(lower)) continue;
        task->set_value(lower, value);
        LOG_DEBUG("[%s]=>[%s]", name.c_str(), value.c_str());
    }

    const mrcp_generic_header_t* generic = mrcp_generic_header_get(request);
    if (!generic) return;
    if (mrcp_generic_header_property_check(request, GENERIC_HEADER_LOGGING_TAG) && generic->logging_tag.buf) {
        task->set_value("_logging_tag", str_of(generic->logging_tag));
    }
    if (mrcp_generic_header_property_check(request, GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS) &&
        generic->vendor_specific_params) {
        const int count = apt_pair_array_size_get(generic->vendor_specific_params);
        for (int i = 0; i < count; ++i) {
            const apt_pair_t* pair = apt_pair_array_get(generic->vendor_specific_params, i);
            if (!pair) continue;
            const std::string name = str_of(pair->name);
            const std::string value = str_of(pair->value);
            task->set_value("VSP_" + name, value);
            LOG_DEBUG("[VSP_%s]=>[%s]", name.c_str(), value.c_str());
        }
    }
}

std::string fill_grammar_content(mrcp_engine_channel_t* channel, mrcp_message_t* request)
{
    std::string document;
    vx_recog_channel_t* ch = recog_channel_of(channel);
    std::shared_ptr<RecogTask> task = task_of(ch);
    if (!task) return document;
    GrammarFile& grammar = ch->res->grammar_file;
    if (request->body.buf && request->body.length > 0) {
        if (!grammar.load(task->values(), str_of(request->body), document)) {
            LOG_WARN("=>Fetch Grammar File Failed: <%s@%s>", str_of(request->channel_id.session_id).c_str(),
                     str_of(request->channel_id.resource_name).c_str());
        }
    }
    task->set_value("_userid", grammar.get_userid_ex());
    for (const auto& kv : grammar.get_param_ex()) {
        std::string key = kv.first;
        for (char& c : key) c = (c == '-') ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!request_key_allowed(key)) continue;
        task->set_value(key, kv.second);
    }
    return document;
}

// ---------------------------------------------------------------- audio stream (media thread)

static apt_bool_t vx_recog_stream_destroy(mpf_audio_stream_t*)
{
    return TRUE;
}

static apt_bool_t vx_recog_stream_open(mpf_audio_stream_t* stream, mpf_codec_t*)
{
    auto* ch = static_cast<vx_recog_channel_t*>(stream->obj);
    if (!ch) return TRUE;
    std::shared_ptr<RecogTask> task = task_of(ch);
    if (!task) return TRUE;
    const param_base_t& base = ch->res->_vals;

    // UniMRCP gives an engine's stream no view of its RTP connection.
    task->set_value("rtp_connection_info", std::string());
    base->set("rtp_connection_info", std::string());

    const int rate = stream->tx_descriptor ? static_cast<int>(stream->tx_descriptor->sampling_rate) : 0;
    task->set_value("sample_rate", rate);
    base->set("sample_rate", std::to_string(rate));

    // Read once per process: a later change of the setting does not reach open streams.
    static const std::string playLoad = PluginConfig::Param().get("audio_format").to_string();
    const int bits = playLoad == "LPCM" ? 16 : 8;
    task->set_value("bits_per_sample", bits);
    base->set("bits_per_sample", bits);
    return TRUE;
}

static apt_bool_t vx_recog_stream_close(mpf_audio_stream_t*)
{
    return TRUE;
}

static apt_bool_t vx_recog_stream_write(mpf_audio_stream_t* stream, const mpf_frame_t* frame)
{
    auto* ch = static_cast<vx_recog_channel_t*>(stream->obj);
    if (!ch) return TRUE;
    const bool audio = frame && (frame->type & MEDIA_FRAME_TYPE_AUDIO) && frame->codec_frame.buffer &&
                       frame->codec_frame.size > 0;

    // One short hold of the channel's lock per frame: a waiting STOP response, or whether a
    // RECOGNIZE takes this audio.
    mrcp_message_t* stop_response = nullptr;
    bool active = false;
    {
        std::lock_guard<std::mutex> g(ch->lock);
        if (ch->stop_response) {
            stop_response = ch->stop_response;
            ch->stop_response = nullptr;
            if (ch->recog_request == ch->stop_request) ch->recog_request = nullptr;
            ch->stop_request = nullptr;
        } else if (audio && ch->recog_request) {   // no RECOGNIZE active: the audio is dropped
            active = true;
            if (ch->first_audio_time == 0) ch->first_audio_time = apr_time_now();
        }
    }
    if (stop_response) {
        mrcp_engine_channel_message_send(ch->channel, stop_response);
        return TRUE;
    }
    if (!active) return TRUE;
    if (std::shared_ptr<RecogTask> task = task_of(ch)) task->apush(frame->codec_frame.buffer, frame->codec_frame.size);
    return TRUE;
}

// ---------------------------------------------------------------- results (the recognition's reports)

bool OnRecogStatusCallback(void* pUser, const std::string& text, int status)
{
    auto* ch = static_cast<vx_recog_channel_t*>(pUser);
    if (!ch) return false;
    mrcp_message_t* request = nullptr;
    apr_time_t first_audio_time = 0;
    {
        std::lock_guard<std::mutex> g(ch->lock);
        if (!ch->recog_handover) request = ch->recog_request;
        first_audio_time = ch->first_audio_time;
    }
    if (!request) return false;
    if (status == RECOG_STATUS_CONTINUE) return true;

    const char* sid = session_id_or_nil(request);
    const long timediff = static_cast<long>((apr_time_now() - first_audio_time) / 1000);
    bool result = false;
    if (status & RECOG_STATUS_ACTIVITY) {
        LOG_INFO("=> RECOG_STATUS_ACTIVITY <TIMEDIFF:%ld>,<%s>", timediff, sid);
        vx_recog_start_of_input(ch);
        result = true;
    }
    if (status & RECOG_STATUS_INTERMEDIATE) {
        LOG_INFO("=> RECOG_STATUS_INTERMEDIATE <TIMEDIFF:%ld>,<%s>", timediff, sid);
        vx_recog_recognition_intermediate_result(ch, text);
        return true;
    }
    if (status & RECOG_STATUS_COMPLETE) {
        LOG_INFO("=> RECOG_STATUS_COMPLETE<TIMEDIFF:%ld>,<%s>", timediff, sid);
        vx_recog_recognition_complete(ch, RECOGNIZER_COMPLETION_CAUSE_SUCCESS, text);
    } else if (status & RECOG_STATUS_ERROR) {
        LOG_INFO("=> RECOG_STATUS_ERROR <%s>", sid);
        vx_recog_recognition_complete(ch, RECOGNIZER_COMPLETION_CAUSE_ERROR, "");
        StatusInfo& info = StatusHttpSvc::get_info();
        info.session_success_num_sub(1);
        info.session_failed_num_add(1);
    } else if (status & RECOG_STATUS_NO_MATCH) {
        vx_recog_recognition_complete(ch, RECOGNIZER_COMPLETION_CAUSE_NO_MATCH, "");
    } else if (status & RECOG_STATUS_NO_INPUT) {
        vx_recog_recognition_complete(ch, RECOGNIZER_COMPLETION_CAUSE_NO_INPUT_TIMEOUT, "");
    }
    return result;
}

apt_bool_t vx_recog_start_of_input(vx_recog_channel_t* recog_channel)
{
    mrcp_message_t* request = current_request(recog_channel);
    if (!request) return FALSE;
    mrcp_message_t* message = mrcp_event_create(request, RECOGNIZER_START_OF_INPUT, request->pool);
    if (!message) return FALSE;
    message->start_line.request_state = MRCP_REQUEST_STATE_INPROGRESS;
    return mrcp_engine_channel_message_send(recog_channel->channel, message);
}

// A stock UniMRCP server knows no INTERMEDIATE-RESULT: its recognizer resource names fewer
// events, it could not print the event, and its state machine would drop it. Voice guide works
// there; speech-to-text sentences cannot reach the client.
static bool intermediate_result_known(const mrcp_message_t* request)
{
    if (request->resource && request->resource->event_count > RECOGNIZER_INTERMEDIATE_RESULT) return true;
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
        LOG_WARN("=>this server's recognizer resource has no INTERMEDIATE-RESULT event: "
                 "speech-to-text sentences cannot be delivered on this server");
    }
    return false;
}

apt_bool_t vx_recog_recognition_intermediate_result(vx_recog_channel_t* recog_channel, const std::string& xml)
{
    mrcp_message_t* request = current_request(recog_channel);
    if (!request || !intermediate_result_known(request)) return FALSE;
    mrcp_message_t* message = mrcp_event_create(request, RECOGNIZER_INTERMEDIATE_RESULT, request->pool);
    if (!message) return FALSE;
    set_completion_cause(message, RECOGNIZER_COMPLETION_CAUSE_SUCCESS);
    message->start_line.request_state = MRCP_REQUEST_STATE_INPROGRESS;
    if (!xml.empty()) vx_recog_result_add(recog_channel, message, xml);
    return mrcp_engine_channel_message_send(recog_channel->channel, message);
}

apt_bool_t vx_recog_recognition_intermediate_complete(vx_recog_channel_t* recog_channel,
                                                      mrcp_recog_completion_cause_e cause, const std::string& xml)
{
    mrcp_message_t* request = current_request(recog_channel);
    if (!request || !intermediate_result_known(request)) return FALSE;
    mrcp_message_t* message = mrcp_event_create(request, RECOGNIZER_INTERMEDIATE_RESULT, request->pool);
    if (!message) return FALSE;
    set_completion_cause(message, cause);
    message->start_line.request_state = MRCP_REQUEST_STATE_COMPLETE;
    if (!xml.empty()) vx_recog_result_add(recog_channel, message, xml);
    return mrcp_engine_channel_message_send(recog_channel->channel, message);
}

apt_bool_t vx_recog_recognition_complete(vx_recog_channel_t* recog_channel, mrcp_recog_completion_cause_e cause,
                                         const std::string& xml)
{
    mrcp_message_t* request = current_request(recog_channel);
    if (!request) return FALSE;
    mrcp_message_t* message = mrcp_event_create(request, RECOGNIZER_RECOGNITION_COMPLETE, request->pool);
    if (!message) return FALSE;
    set_completion_cause(message, cause);
    message->start_line.request_state = MRCP_REQUEST_STATE_COMPLETE;
    if (cause == RECOGNIZER_COMPLETION_CAUSE_SUCCESS && !xml.empty()) vx_recog_result_add(recog_channel, message, xml);
    {
        // Only this request is finished: a later RECOGNIZE may already have replaced it.
        std::lock_guard<std::mutex> g(recog_channel->lock);
        if (recog_channel->recog_request == request) recog_channel->recog_request = nullptr;
    }
    return mrcp_engine_channel_message_send(recog_channel->channel, message);
}

apt_bool_t vx_recog_result_add(vx_recog_channel_t*, mrcp_message_t* message, const std::string& xml)
{
    mrcp_generic_header_t* generic = mrcp_generic_header_prepare(message);
    if (!generic) return TRUE;
    apt_string_assign_n(&message->body, xml.data(), xml.size(), message->pool);
    apt_string_assign(&generic->content_type, "application/nlsml+xml", message->pool);
    mrcp_generic_header_property_add(message, GENERIC_HEADER_CONTENT_TYPE);
    return TRUE;
}

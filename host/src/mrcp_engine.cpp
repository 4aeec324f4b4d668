// Engines, audio terminations and engine channels as the plugin creates them.
#include <cstring>

#include <apr_strings.h>

#include "host_internal.h"

namespace mrcp_host {

// Returns a reference, so a caller can set it around a channel creation and clear it afterwards.
// While it is null, mrcp_engine_channel_create attaches no events, id or connection.
PendingChannel*& pending_channel()
{
    // Per thread: two servers may open channels at the same time.
    static thread_local PendingChannel* pending = nullptr;
    return pending;
}

}  // namespace mrcp_host

using namespace mrcp_host;

extern "C" {

mpf_stream_capabilities_t* mpf_stream_capabilities_create(mpf_stream_direction_e direction, apr_pool_t* pool)
{
    if (!pool) return nullptr;
    auto* caps = static_cast<mpf_stream_capabilities_t*>(apr_pcalloc(pool, sizeof(mpf_stream_capabilities_t)));
    caps->direction = direction;
    // The codec list starts empty, with room for one entry; named events are allowed by default.
    caps->codecs.attrib_arr = apr_array_make(pool, 1, sizeof(mpf_codec_attribs_t));
    caps->codecs.allow_named_events = TRUE;
    return caps;
}

mrcp_engine_t* mrcp_engine_create(mrcp_resource_type_e resource_id, void* obj,
                                  const mrcp_engine_method_vtable_t* vtable, apr_pool_t* pool)
{
    if (!pool || !vtable) return nullptr;
    // Zeroed by apr_pcalloc, so every field not set here starts null or zero; id is an empty
    // string rather than null.
    auto* engine = static_cast<mrcp_engine_t*>(apr_pcalloc(pool, sizeof(mrcp_engine_t)));
    engine->id = "";
    engine->resource_id = resource_id;
    engine->obj = obj;
    engine->method_vtable = vtable;
    engine->pool = pool;
    return engine;
}

mpf_termination_t* mrcp_engine_audio_termination_create(void* obj, const mpf_audio_stream_vtable_t* stream_vtable,
                                                        mpf_stream_capabilities_t* capabilities, apr_pool_t* pool)
{
    if (!pool || !stream_vtable) return nullptr;
    auto* stream = static_cast<mpf_audio_stream_t*>(apr_pcalloc(pool, sizeof(mpf_audio_stream_t)));
    stream->obj = obj;
    stream->vtable = stream_vtable;
    stream->capabilities = capabilities;
    // Without capabilities the direction defaults to STREAM_DIRECTION_SEND.
    stream->direction = capabilities ? capabilities->direction : STREAM_DIRECTION_SEND;
    auto* term = static_cast<mpf_termination_t*>(apr_pcalloc(pool, sizeof(mpf_termination_t)));
    term->audio_stream = stream;
    term->pool = pool;
    return term;
}

// Nothing is copied from the caller's objects; the channel only points at the vtables, the object
// and the termination it is given.
mrcp_engine_channel_t* mrcp_engine_channel_create(mrcp_engine_t* engine,
                                                  const mrcp_engine_channel_method_vtable_t* method_vtable,
                                                  void* method_obj, mpf_termination_t* termination, apr_pool_t* pool)
{
    if (!engine || !method_vtable || !pool) return nullptr;
    auto* ch = static_cast<mrcp_engine_channel_t*>(apr_pcalloc(pool, sizeof(mrcp_engine_channel_t)));
    ch->method_vtable = method_vtable;
    ch->method_obj = method_obj;
    ch->termination = termination;
    ch->engine = engine;
    ch->pool = pool;
    // With no PendingChannel on this thread, the event vtable, id and connection stay zero, and
    // the caller sets them (Server::open_channel sets the events and id).
    if (PendingChannel* p = pending_channel()) {
        ch->event_vtable = p->events;
        ch->event_obj = p->event_obj;
        // The id is copied into the channel's pool, so the PendingChannel's strings may go away
        // after the call.
        apt_string_assign_n(&ch->id, p->id.data(), p->id.size(), pool);
        if (!p->remote_ip.empty()) {
            auto* conn = static_cast<mrcp_connection_t*>(apr_pcalloc(pool, sizeof(mrcp_connection_t)));
            apt_string_assign(&conn->remote_ip, p->remote_ip.c_str(), pool);
            // Only the port and the address text are looked at; no name lookup is made.
            conn->r_sockaddr = static_cast<apr_sockaddr_t*>(apr_pcalloc(pool, sizeof(apr_sockaddr_t)));
            conn->r_sockaddr->pool = pool;
            conn->r_sockaddr->hostname = apr_pstrdup(pool, p->remote_ip.c_str());
            // The port is narrowed to apr_port_t, which keeps only its low 16 bits.
            conn->r_sockaddr->port = static_cast<apr_port_t>(p->remote_port);
            ch->connection = conn;
        }
    }
    return ch;
}

const mpf_codec_descriptor_t* mrcp_engine_sink_stream_codec_get(const mrcp_engine_channel_t* channel)
{
    if (!channel || !channel->termination || !channel->termination->audio_stream) return nullptr;
    // Null until the host sets the stream's tx_descriptor, as Server::open_channel does just
    // before opening the stream.
    return channel->termination->audio_stream->tx_descriptor;
}

}  // extern "C"

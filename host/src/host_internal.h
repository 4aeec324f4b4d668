// Records and helpers shared by the stand-in's sources, not part of its interface.
#pragma once

#include <string>

#include "mrcp_host.h"
#include "mrcp_host_api.h"

struct mpf_codec_t {
    const mpf_codec_descriptor_t* descriptor;
};

struct mpf_termination_t {
    mpf_audio_stream_t* audio_stream;
    apr_pool_t* pool;
};

namespace mrcp_host {

// A request message in its own pool: start line, channel identifier, header fields in the
// given order (known ones also parsed into the header sections), body.
mrcp_message_t* build_request(apr_pool_t* pool, std::size_t request_id, const std::string& method,
                              const std::string& channel_id, const Headers& headers, const std::string& body);
// A copy of a message the plugin sent, with the headers as they would be printed.
Message message_copy(const mrcp_message_t* msg);

// Names of the header fields, methods and events the stand-in knows.
const char* generic_header_name(std::size_t id);
const char* recognizer_header_name(std::size_t id);
const char* method_name(std::size_t id);
const char* event_name(std::size_t id);
// Field id of a header name (case-insensitive): generic id, GENERIC_HEADER_COUNT + recognizer id,
// or (apr_size_t)-1.
apr_size_t header_id_of(const std::string& name);
// Method id of a method name, RECOGNIZER_METHOD_COUNT when unknown.
std::size_t method_id_of(const std::string& name);

// Set by the Server around create_channel so that mrcp_engine_channel_create can give the new
// channel its host bookkeeping (event table, id, connection) before the plugin sees it.
struct PendingChannel {
    const mrcp_engine_channel_event_vtable_t* events = nullptr;
    void* event_obj = nullptr;
    std::string id;
    std::string remote_ip;     // empty: no connection
    int remote_port = 0;
};
PendingChannel*& pending_channel();

}  // namespace mrcp_host

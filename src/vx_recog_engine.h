// The plugin's face to the MRCP server: the recognizer engine, its message task, the
// channels with their requests, the sink audio stream and the events sent back.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <apt_consumer_task.h>
#include <mrcp_recog_engine.h>

#include "grammar_file_load.h"
#include "kv_param_base.h"
#include "recog_task.h"
#include "work_pool.h"

extern "C" {
// Exported to the server (unmangled, default visibility).
extern __attribute__((visibility("default"))) mrcp_plugin_version_t mrcp_plugin_version;
__attribute__((visibility("default"))) mrcp_engine_t* mrcp_plugin_create(apr_pool_t* pool);
__attribute__((visibility("default"))) apt_bool_t mrcp_plugin_logger_set(apt_logger_t* logger);
__attribute__((visibility("default"))) apt_bool_t mrcp_plugin_log_source_set(apt_log_source_t* source);
}

struct vx_recog_engine_t {
    apt_consumer_task_t* task;   // the engine's one message task; null once destroyed
};

enum vx_recog_msg_type_e {
    vx_RECOG_MSG_OPEN_CHANNEL = 0,
    vx_RECOG_MSG_CLOSE_CHANNEL = 1,
    vx_RECOG_MSG_REQUEST_PROCESS = 2,
};

// Payload of one message to the engine task.
struct vx_recog_msg_t {
    vx_recog_msg_type_e type;
    mrcp_engine_channel_t* channel;
    mrcp_message_t* request;     // null for open and close
};

// A channel's own resources, created with the channel and deleted when it is destroyed.
struct recog_res_t {
    std::shared_ptr<RecogTask> recog_task;   // one for the channel's lifetime
    // The channel's requests and close, in arrival order, one at a time, on the shared
    // workers: whatever one channel waits for (a grammar fetch, a connect, a close) holds up
    // no other channel. (Opening waits for nothing and is answered on the engine task.)
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>();
    std::string grammar_content;             // the channel's queue only
    GrammarFile grammar_file;                // the channel's queue only
    param_base_t _vals;                      // base store (stream facts); the store locks itself
};

// Allocated from the channel's pool (placement new; destructed by a pool cleanup).
struct vx_recog_channel_t {
    vx_recog_engine_t* vx_engine = nullptr;       // set at creation, read-only afterwards
    mrcp_engine_channel_t* channel = nullptr;     // set at creation, read-only afterwards

    // recog_request, stop_response and first_audio_time are shared by the channel's queue (the
    // request handlers), the media thread (write_frame) and the recognition's results
    // (OnRecogStatusCallback). All three, and the two helpers below, are guarded by `lock`:
    // a plain mutex held only to read or write these fields, never while calling the server
    // or the RecogTask, so write_frame never waits behind a send, a join or the network.
    mrcp_message_t* recog_request = nullptr;      // guarded by lock
    mrcp_message_t* stop_response = nullptr;      // guarded by lock
    apr_time_t first_audio_time = 0;              // guarded by lock

    // Created at channel creation, deleted by channel destroy (a server thread). The media
    // thread reads it too; the server detaches the stream before it destroys the channel.
    recog_res_t* res = nullptr;

    std::mutex lock;
    // guarded by lock: the recog_request a pending stop_response belongs to, so that the
    // frame sending the response never clears the request of a later RECOGNIZE.
    mrcp_message_t* stop_request = nullptr;
    // guarded by lock: set while a superseded (or destroyed) recognition is being stopped;
    // its callbacks then end it without sending events for someone else's request.
    bool recog_handover = false;
};

// Task plumbing.
bool vx_recog_msg_signal(vx_recog_msg_type_e type, mrcp_engine_channel_t* channel, mrcp_message_t* request);
apt_bool_t vx_recog_msg_process(apt_task_t* task, apt_task_msg_t* msg);

// Run on the channel's queue.
apt_bool_t vx_recog_channel_request_dispatch(mrcp_engine_channel_t* channel, mrcp_message_t* request);
apt_bool_t vx_recog_channel_define_grammar(mrcp_engine_channel_t* channel, mrcp_message_t* request,
                                           mrcp_message_t* response);
apt_bool_t vx_recog_channel_recognize(mrcp_engine_channel_t* channel, mrcp_message_t* request,
                                      mrcp_message_t* response);
apt_bool_t vx_recog_channel_timers_start(mrcp_engine_channel_t* channel, mrcp_message_t* request,
                                         mrcp_message_t* response);
apt_bool_t vx_recog_channel_stop(mrcp_engine_channel_t* channel, mrcp_message_t* request,
                                 mrcp_message_t* response);
void fill_channel_values(mrcp_engine_channel_t* channel, mrcp_message_t* request);
std::string fill_grammar_content(mrcp_engine_channel_t* channel, mrcp_message_t* request);

// The way back: statuses of the recognition become events.
bool OnRecogStatusCallback(void* pUser, const std::string& text, int status);
apt_bool_t vx_recog_start_of_input(vx_recog_channel_t* recog_channel);
apt_bool_t vx_recog_recognition_intermediate_result(vx_recog_channel_t* recog_channel, const std::string& xml);
apt_bool_t vx_recog_recognition_intermediate_complete(vx_recog_channel_t* recog_channel,
                                                      mrcp_recog_completion_cause_e cause, const std::string& xml);
apt_bool_t vx_recog_recognition_complete(vx_recog_channel_t* recog_channel, mrcp_recog_completion_cause_e cause,
                                         const std::string& xml);
apt_bool_t vx_recog_result_add(vx_recog_channel_t* recog_channel, mrcp_message_t* message, const std::string& xml);

/*
 * The server interface a recognizer plugin is written against: engines, channels,
 * MRCP messages, the consumer task, media streams and logging.
 *
 * This is our own stand-in for the plugin interface of the MRCP server (version 1.7.0).
 * It declares the operations and fields a plugin relies on, with the server's names, and
 * is implemented by libmrcp_host (host/). Nothing here is taken from the server's sources.
 */
#ifndef MRCP_HOST_API_H
#define MRCP_HOST_API_H

#include <apr_pools.h>
#include <apr_tables.h>
#include <apr_time.h>
#include <apr_version.h>
#include <apr_network_io.h>
#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Gives each declared function default visibility, so the shared library still exports it when
   built with hidden visibility; the plugin resolves these symbols when it is loaded. */
#define MRCP_HOST_DECLARE(type) __attribute__((visibility("default"))) type

/* A plain int, so any nonzero value counts as true; TRUE and FALSE are defined only when no other
   header has defined them first. */
typedef int apt_bool_t;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* ---------------------------------------------------------------- strings and pairs */

typedef struct apt_str_t {
    /* Read the text with length rather than relying on the terminator, since only strings the
       server sets are guaranteed to end in NUL. */
    char *buf;         /* NUL-terminated when set by the server */
    apr_size_t length;
} apt_str_t;

typedef struct apt_pair_t {
    apt_str_t name;
    apt_str_t value;
} apt_pair_t;

/* An array of apt_pair_t. */
typedef apr_array_header_t apt_pair_arr_t;

MRCP_HOST_DECLARE(void) apt_string_assign(apt_str_t *str, const char *src, apr_pool_t *pool);
MRCP_HOST_DECLARE(void) apt_string_assign_n(apt_str_t *str, const char *src, apr_size_t length, apr_pool_t *pool);
MRCP_HOST_DECLARE(int) apt_pair_array_size_get(const apt_pair_arr_t *arr);
/* Valid ids run from 0 to apt_pair_array_size_get(arr) - 1. */
MRCP_HOST_DECLARE(const apt_pair_t *) apt_pair_array_get(const apt_pair_arr_t *arr, int id);

/* ---------------------------------------------------------------- logging */

typedef enum {
    /* A lower number means a more severe line: a source set to APT_PRIO_WARNING (4) keeps ERROR
       (3) lines and drops INFO (6) and DEBUG (7). */
    APT_PRIO_EMERGENCY = 0,
    APT_PRIO_ALERT = 1,
    APT_PRIO_CRITICAL = 2,
    APT_PRIO_ERROR = 3,
    APT_PRIO_WARNING = 4,
    APT_PRIO_NOTICE = 5,
    APT_PRIO_INFO = 6,
    APT_PRIO_DEBUG = 7
} apt_log_priority_e;

/* Opaque; plugins only pass pointers to it around. */
typedef struct apt_logger_t apt_logger_t;

/* A named source of log lines with its own priority: lines above it are dropped. */
typedef struct apt_log_source_t {
    const char *name;
    apt_log_priority_e priority;
} apt_log_source_t;

/* The process-wide logger and default source; the loader hands both to the plugin through its
   logger and log-source entry points. */
MRCP_HOST_DECLARE(apt_bool_t) apt_log_instance_set(apt_logger_t *logger);
MRCP_HOST_DECLARE(apt_logger_t *) apt_log_instance_get(void);
MRCP_HOST_DECLARE(void) apt_def_log_source_set(apt_log_source_t *source);
MRCP_HOST_DECLARE(apt_log_source_t *) apt_def_log_source_get(void);
/* Looks the named source up in the server's configuration and points *source at it. */
MRCP_HOST_DECLARE(apt_bool_t) apt_log_source_assign(const char *name, apt_log_source_t **source);
/* The format attribute lets the compiler check the arguments after position 5 against the
   printf-style format string. */
MRCP_HOST_DECLARE(apt_bool_t) apt_log(apt_log_source_t *source, const char *file, int line,
                                      apt_log_priority_e priority, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

/* ---------------------------------------------------------------- consumer task */

typedef struct apt_task_t apt_task_t;
typedef struct apt_consumer_task_t apt_consumer_task_t;
typedef struct apt_task_msg_pool_t apt_task_msg_pool_t;

typedef enum {
    TASK_MSG_CORE = 0,
    TASK_MSG_USER = 1
} apt_task_msg_type_e;

/* A message from a task's pool; msg_pool records the pool the message goes back to once it has
   been handled. */
typedef struct apt_task_msg_t {
    apt_task_msg_pool_t *msg_pool;
    int type;                     /* apt_task_msg_type_e */
    int sub_type;
    /* Declared with one byte, but it really holds the msg_size given to
       apt_task_msg_pool_create_dynamic; the owner casts it to its own struct. */
    char data[1];                 /* the pool's message size, suitably aligned */
} apt_task_msg_t;

/* Found through apt_task_vtable_get; each entry the owner fills in is called on the task's thread,
   and process_msg runs once for every signalled message. */
typedef struct apt_task_vtable_t {
    apt_bool_t (*destroy)(apt_task_t *task);
    apt_bool_t (*start)(apt_task_t *task);
    apt_bool_t (*terminate)(apt_task_t *task);
    apt_bool_t (*process_msg)(apt_task_t *task, apt_task_msg_t *msg);
} apt_task_vtable_t;

MRCP_HOST_DECLARE(apt_task_msg_pool_t *) apt_task_msg_pool_create_dynamic(apr_size_t msg_size, apr_pool_t *pool);
/* obj is held by the task and returned by apt_consumer_task_object_get, so process_msg can reach
   its owner. */
MRCP_HOST_DECLARE(apt_consumer_task_t *) apt_consumer_task_create(void *obj, apt_task_msg_pool_t *msg_pool, apr_pool_t *pool);
MRCP_HOST_DECLARE(apt_task_t *) apt_consumer_task_base_get(const apt_consumer_task_t *task);
MRCP_HOST_DECLARE(void *) apt_consumer_task_object_get(const apt_consumer_task_t *task);
MRCP_HOST_DECLARE(void) apt_task_name_set(apt_task_t *task, const char *name);
MRCP_HOST_DECLARE(const char *) apt_task_name_get(const apt_task_t *task);
MRCP_HOST_DECLARE(apt_task_vtable_t *) apt_task_vtable_get(apt_task_t *task);
MRCP_HOST_DECLARE(apt_bool_t) apt_task_start(apt_task_t *task);
/* Stops the task's thread; with wait TRUE returns after the thread has ended. */
MRCP_HOST_DECLARE(apt_bool_t) apt_task_terminate(apt_task_t *task, apt_bool_t wait);
MRCP_HOST_DECLARE(apt_bool_t) apt_task_destroy(apt_task_t *task);
/* A free message of the task's pool, or NULL when none can be had. */
MRCP_HOST_DECLARE(apt_task_msg_t *) apt_task_msg_get(apt_task_t *task);
/* Queues the message to the task's thread, which calls process_msg and releases it. */
MRCP_HOST_DECLARE(apt_bool_t) apt_task_msg_signal(apt_task_t *task, apt_task_msg_t *msg);

/* ---------------------------------------------------------------- MRCP messages */

typedef enum {
    MRCP_MESSAGE_TYPE_UNKNOWN = 0,
    MRCP_MESSAGE_TYPE_REQUEST = 1,
    MRCP_MESSAGE_TYPE_RESPONSE = 2,
    MRCP_MESSAGE_TYPE_EVENT = 3
} mrcp_message_type_e;

typedef enum {
    /* A response to a request that keeps running carries IN-PROGRESS; the event that ends that
       request carries COMPLETE. */
    MRCP_REQUEST_STATE_COMPLETE = 0,
    MRCP_REQUEST_STATE_INPROGRESS = 1,
    MRCP_REQUEST_STATE_PENDING = 2,
    MRCP_REQUEST_STATE_NONE = 3
} mrcp_request_state_e;

/* 2xx codes mean success and 4xx codes mean the request failed; UNKNOWN (0) means no code has been
   set. */
typedef enum {
    MRCP_STATUS_CODE_UNKNOWN = 0,
    MRCP_STATUS_CODE_SUCCESS = 200,
    MRCP_STATUS_CODE_SUCCESS_WITH_IGNORE = 201,
    MRCP_STATUS_CODE_METHOD_NOT_ALLOWED = 401,
    MRCP_STATUS_CODE_METHOD_NOT_VALID = 402,
    MRCP_STATUS_CODE_UNSUPPORTED_PARAM = 403,
    MRCP_STATUS_CODE_ILLEGAL_PARAM_VALUE = 404,
    MRCP_STATUS_CODE_NOT_FOUND = 405,
    MRCP_STATUS_CODE_MISSING_PARAM = 406,
    MRCP_STATUS_CODE_METHOD_FAILED = 407,
    MRCP_STATUS_CODE_UNRECOGNIZED_MESSAGE = 408,
    MRCP_STATUS_CODE_UNSUPPORTED_PARAM_VALUE = 409
} mrcp_status_code_e;

/* Recognizer methods, in protocol order. */
typedef enum {
    /* Each method id is its position here, so tables sized RECOGNIZER_METHOD_COUNT (13) can be
       indexed by it. */
    RECOGNIZER_SET_PARAMS,
    RECOGNIZER_GET_PARAMS,
    RECOGNIZER_DEFINE_GRAMMAR,
    RECOGNIZER_RECOGNIZE,
    RECOGNIZER_INTERPRET,
    RECOGNIZER_GET_RESULT,
    RECOGNIZER_START_INPUT_TIMERS,
    RECOGNIZER_STOP,
    RECOGNIZER_START_PHRASE_ENROLLMENT,
    RECOGNIZER_ENROLLMENT_ROLLBACK,
    RECOGNIZER_END_PHRASE_ENROLLMENT,
    RECOGNIZER_MODIFY_PHRASE,
    RECOGNIZER_DELETE_PHRASE,
    RECOGNIZER_METHOD_COUNT
} mrcp_recognizer_method_id;

/* Recognizer events. */
typedef enum {
    RECOGNIZER_START_OF_INPUT,
    RECOGNIZER_RECOGNITION_COMPLETE,
    RECOGNIZER_INTERPRETATION_COMPLETE,
    /* Last in the list; a stock recognizer does not know it, and its events stop at
       INTERPRETATION-COMPLETE. */
    RECOGNIZER_INTERMEDIATE_RESULT,
    RECOGNIZER_EVENT_COUNT
} mrcp_recognizer_event_id;

typedef enum {
    /* Each value is the cause's wire number, so 1 prints as "001 no-match". */
    RECOGNIZER_COMPLETION_CAUSE_SUCCESS = 0,
    RECOGNIZER_COMPLETION_CAUSE_NO_MATCH = 1,
    RECOGNIZER_COMPLETION_CAUSE_NO_INPUT_TIMEOUT = 2,
    RECOGNIZER_COMPLETION_CAUSE_RECOGNITION_TIMEOUT = 3,
    RECOGNIZER_COMPLETION_CAUSE_GRAM_LOAD_FAILURE = 4,
    RECOGNIZER_COMPLETION_CAUSE_GRAM_COMP_FAILURE = 5,
    RECOGNIZER_COMPLETION_CAUSE_ERROR = 6,
    RECOGNIZER_COMPLETION_CAUSE_SPEECH_TOO_EARLY = 7,
    RECOGNIZER_COMPLETION_CAUSE_TOO_MUCH_SPEECH_TIMEOUT = 8,
    RECOGNIZER_COMPLETION_CAUSE_URI_FAILURE = 9,
    RECOGNIZER_COMPLETION_CAUSE_LANGUAGE_UNSUPPORTED = 10,
    RECOGNIZER_COMPLETION_CAUSE_CANCELLED = 11,
    RECOGNIZER_COMPLETION_CAUSE_SEMANTICS_FAILURE = 12,
    RECOGNIZER_COMPLETION_CAUSE_PARTIAL_MATCH = 13,
    RECOGNIZER_COMPLETION_CAUSE_PARTIAL_MATCH_MAXTIME = 14,
    RECOGNIZER_COMPLETION_CAUSE_NO_MATCH_MAXTIME = 15,
    RECOGNIZER_COMPLETION_CAUSE_GRAMMAR_DEFINITION_FAILURE = 16,
    /* UNKNOWN shares the value 17 with COUNT, so any cause of 17 or more is not a real cause. */
    RECOGNIZER_COMPLETION_CAUSE_COUNT = 17,
    RECOGNIZER_COMPLETION_CAUSE_UNKNOWN = RECOGNIZER_COMPLETION_CAUSE_COUNT
} mrcp_recog_completion_cause_e;

/* Generic header fields, in protocol order (the id of a header field is its place here). */
typedef enum {
    /* The id doubles as a bit position in generic_present: Content-Type (3) is bit 1<<3 = 8. All
       16 ids fit in the 32-bit mask. */
    GENERIC_HEADER_ACTIVE_REQUEST_ID_LIST = 0,
    GENERIC_HEADER_PROXY_SYNC_ID = 1,
    GENERIC_HEADER_ACCEPT_CHARSET = 2,
    GENERIC_HEADER_CONTENT_TYPE = 3,
    GENERIC_HEADER_CONTENT_ID = 4,
    GENERIC_HEADER_CONTENT_BASE = 5,
    GENERIC_HEADER_CONTENT_ENCODING = 6,
    GENERIC_HEADER_CONTENT_LOCATION = 7,
    GENERIC_HEADER_CONTENT_LENGTH = 8,
    GENERIC_HEADER_CACHE_CONTROL = 9,
    GENERIC_HEADER_LOGGING_TAG = 10,
    GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS = 11,
    GENERIC_HEADER_ACCEPT = 12,
    GENERIC_HEADER_FETCH_TIMEOUT = 13,
    GENERIC_HEADER_SET_COOKIE = 14,
    GENERIC_HEADER_SET_COOKIE2 = 15,
    GENERIC_HEADER_COUNT = 16
} mrcp_generic_header_id;

/* Recognizer header fields the stand-in knows by name. Their field ids are
 * GENERIC_HEADER_COUNT + the value here, so they never collide with generic ids. */
typedef enum {
    /* Each value is also its bit in resource_present; its field id adds 16. For example,
       COMPLETION_CAUSE is 7, so its field id is 23 and its bit is 1<<7 = 128. All 20 fit in 32
       bits. */
    RECOGNIZER_HEADER_CONFIDENCE_THRESHOLD,
    RECOGNIZER_HEADER_SENSITIVITY_LEVEL,
    RECOGNIZER_HEADER_SPEED_VS_ACCURACY,
    RECOGNIZER_HEADER_N_BEST_LIST_LENGTH,
    RECOGNIZER_HEADER_NO_INPUT_TIMEOUT,
    RECOGNIZER_HEADER_RECOGNITION_TIMEOUT,
    RECOGNIZER_HEADER_WAVEFORM_URI,
    RECOGNIZER_HEADER_COMPLETION_CAUSE,
    RECOGNIZER_HEADER_RECOGNIZER_CONTEXT_BLOCK,
    RECOGNIZER_HEADER_START_INPUT_TIMERS,
    RECOGNIZER_HEADER_SPEECH_COMPLETE_TIMEOUT,
    RECOGNIZER_HEADER_SPEECH_INCOMPLETE_TIMEOUT,
    RECOGNIZER_HEADER_DTMF_INTERDIGIT_TIMEOUT,
    RECOGNIZER_HEADER_DTMF_TERM_TIMEOUT,
    RECOGNIZER_HEADER_DTMF_TERM_CHAR,
    RECOGNIZER_HEADER_FAILED_URI,
    RECOGNIZER_HEADER_FAILED_URI_CAUSE,
    RECOGNIZER_HEADER_SAVE_WAVEFORM,
    RECOGNIZER_HEADER_NEW_AUDIO_CHANNEL,
    RECOGNIZER_HEADER_SPEECH_LANGUAGE,
    RECOGNIZER_HEADER_COUNT
} mrcp_recognizer_header_id;

/* Parsed generic values; a field counts only when its bit is set in generic_present, which
   mrcp_generic_header_property_check tests. */
typedef struct mrcp_generic_header_t {
    apt_str_t content_type;
    apt_str_t content_id;
    apr_size_t content_length;
    apt_str_t logging_tag;
    /* Holds the name/value pairs of the header; use apt_pair_array_size_get and apt_pair_array_get
       to read them. */
    apt_pair_arr_t *vendor_specific_params;   /* NULL when the header is absent */
    apr_size_t fetch_timeout;
} mrcp_generic_header_t;

typedef struct mrcp_recog_header_t {
    /* Meaningful only when the COMPLETION_CAUSE bit of resource_present is set. */
    mrcp_recog_completion_cause_e completion_cause;
} mrcp_recog_header_t;

/* One header field as received, in arrival order. */
typedef struct apt_header_field_t apt_header_field_t;
struct apt_header_field_t {
    apt_str_t name;
    apt_str_t value;
    /* (apr_size_t)-1 marks a name that is neither a generic header nor a known recognizer header;
       such fields are still kept in the list. */
    apr_size_t id;                 /* generic id, GENERIC_HEADER_COUNT + recognizer id, or (apr_size_t)-1 */
    apt_header_field_t *next;      /* server bookkeeping: walk with mrcp_message_next_header_field_get */
};

typedef struct mrcp_start_line_t {
    mrcp_message_type_e message_type;
    /* The id that ties a response and its events to the request that caused them. */
    apr_size_t request_id;
    apr_size_t method_id;          /* request: mrcp_recognizer_method_id; event: mrcp_recognizer_event_id */
    apt_str_t method_name;
    /* Set only on responses; events carry no status code. */
    mrcp_status_code_e status_code;
    mrcp_request_state_e request_state;
} mrcp_start_line_t;

/* Printed on the wire as "<session_id>@<resource_name>", as in the Channel-Identifier header. */
typedef struct mrcp_channel_id {
    apt_str_t session_id;
    apt_str_t resource_name;
} mrcp_channel_id;

typedef struct mrcp_message_header_t {
    mrcp_generic_header_t generic;
    mrcp_recog_header_t resource;
    apr_uint32_t generic_present;  /* bit per mrcp_generic_header_id */
    apr_uint32_t resource_present; /* bit per mrcp_recognizer_header_id */
    /* Kept with last so new fields can be appended at the end, which preserves arrival order when
       they are walked. */
    apt_header_field_t *first;     /* fields in arrival order */
    apt_header_field_t *last;
} mrcp_message_header_t;

typedef struct mrcp_message_t {
    mrcp_start_line_t start_line;
    mrcp_channel_id channel_id;
    mrcp_message_header_t header;
    apt_str_t body;
    /* The pool holding the message's strings and headers; they live as long as the pool does. */
    apr_pool_t *pool;
} mrcp_message_t;

MRCP_HOST_DECLARE(mrcp_message_t *) mrcp_response_create(const mrcp_message_t *request, apr_pool_t *pool);
/* event_id is a mrcp_recognizer_event_id, for example RECOGNIZER_RECOGNITION_COMPLETE. */
MRCP_HOST_DECLARE(mrcp_message_t *) mrcp_event_create(const mrcp_message_t *request, apr_size_t event_id, apr_pool_t *pool);
/* The generic header of the message (never NULL for messages made by the server). */
MRCP_HOST_DECLARE(mrcp_generic_header_t *) mrcp_generic_header_get(const mrcp_message_t *message);
/* Use this one for writing. After setting a field, call mrcp_generic_header_property_add with its
   mrcp_generic_header_id to mark it present. */
MRCP_HOST_DECLARE(mrcp_generic_header_t *) mrcp_generic_header_prepare(mrcp_message_t *message);
MRCP_HOST_DECLARE(apt_bool_t) mrcp_generic_header_property_check(const mrcp_message_t *message, apr_size_t id);
MRCP_HOST_DECLARE(void) mrcp_generic_header_property_add(mrcp_message_t *message, apr_size_t id);
/* The recognizer header of the message (a mrcp_recog_header_t). */
MRCP_HOST_DECLARE(void *) mrcp_resource_header_get(const mrcp_message_t *message);
MRCP_HOST_DECLARE(void *) mrcp_resource_header_prepare(mrcp_message_t *message);
/* id is a mrcp_recognizer_header_id without the GENERIC_HEADER_COUNT offset, for example
   RECOGNIZER_HEADER_COMPLETION_CAUSE. */
MRCP_HOST_DECLARE(void) mrcp_resource_header_property_add(mrcp_message_t *message, apr_size_t id);
/* NULL gives the first field; a field gives the next one; NULL after the last. */
MRCP_HOST_DECLARE(apt_header_field_t *) mrcp_message_next_header_field_get(const mrcp_message_t *message,
                                                                            apt_header_field_t *field);

/* ---------------------------------------------------------------- media */

typedef enum {
    /* These are bit flags: DUPLEX is SEND | RECEIVE (0x1 | 0x2 = 0x3). */
    STREAM_DIRECTION_NONE = 0x0,
    STREAM_DIRECTION_SEND = 0x1,
    STREAM_DIRECTION_RECEIVE = 0x2,
    STREAM_DIRECTION_DUPLEX = 0x3
} mpf_stream_direction_e;

typedef enum {
    /* Bits combine in one int: 8000 | 16000 is 0x03. */
    MPF_SAMPLE_RATE_NONE = 0x00,
    MPF_SAMPLE_RATE_8000 = 0x01,
    MPF_SAMPLE_RATE_16000 = 0x02,
    MPF_SAMPLE_RATE_32000 = 0x04,
    MPF_SAMPLE_RATE_48000 = 0x08
} mpf_sample_rates_e;

typedef struct mpf_codec_attribs_t {
    apt_str_t name;
    apr_byte_t bits_per_sample;    /* 0: any */
    int sample_rates;              /* mpf_sample_rates_e bits */
} mpf_codec_attribs_t;

/* attrib_arr lists the codecs the stream accepts; a codec is agreed from these. */
typedef struct mpf_codec_capabilities_t {
    apr_array_header_t *attrib_arr;   /* of mpf_codec_attribs_t */
    apt_bool_t allow_named_events;
} mpf_codec_capabilities_t;

typedef struct mpf_stream_capabilities_t {
    mpf_stream_direction_e direction;
    mpf_codec_capabilities_t codecs;
} mpf_stream_capabilities_t;

/* For PCMU at 8000 Hz, a 10 ms frame holds 80 samples of one byte each, so it is 80 bytes. */
typedef struct mpf_codec_descriptor_t {
    apr_byte_t payload_type;
    apt_str_t name;
    apr_uint16_t sampling_rate;
    apr_byte_t channel_count;
} mpf_codec_descriptor_t;

typedef struct mpf_codec_t mpf_codec_t;

typedef enum {
    /* A frame handed over when no audio is queued has no AUDIO bit set, so test type &
       MEDIA_FRAME_TYPE_AUDIO before reading codec_frame. */
    MEDIA_FRAME_TYPE_NONE = 0x0,
    MEDIA_FRAME_TYPE_AUDIO = 0x1,
    MEDIA_FRAME_TYPE_VIDEO = 0x2,
    MEDIA_FRAME_TYPE_EVENT = 0x4
} mpf_frame_type_e;

/* size is the number of valid bytes in buffer for this frame. */
typedef struct mpf_codec_frame_t {
    void *buffer;
    apr_size_t size;
} mpf_codec_frame_t;

typedef struct mpf_frame_t {
    int type;                      /* mpf_frame_type_e bits */
    int marker;
    mpf_codec_frame_t codec_frame;
} mpf_frame_t;

typedef struct mpf_audio_stream_t mpf_audio_stream_t;

/* For the plugin's sink stream, the host calls open_tx with the agreed codec, then write_frame
   once per media round, then close_tx, and finally destroy. */
typedef struct mpf_audio_stream_vtable_t {
    apt_bool_t (*destroy)(mpf_audio_stream_t *stream);
    apt_bool_t (*open_rx)(mpf_audio_stream_t *stream, mpf_codec_t *codec);
    apt_bool_t (*close_rx)(mpf_audio_stream_t *stream);
    apt_bool_t (*read_frame)(mpf_audio_stream_t *stream, mpf_frame_t *frame);
    apt_bool_t (*open_tx)(mpf_audio_stream_t *stream, mpf_codec_t *codec);
    apt_bool_t (*close_tx)(mpf_audio_stream_t *stream);
    /* Runs on the media clock's thread, once per round; the time it takes is what the overrun and
       late-round counters measure. */
    apt_bool_t (*write_frame)(mpf_audio_stream_t *stream, const mpf_frame_t *frame);
    void (*trace)(mpf_audio_stream_t *stream, mpf_stream_direction_e direction, void *output);
} mpf_audio_stream_vtable_t;

struct mpf_audio_stream_t {
    void *obj;
    const mpf_audio_stream_vtable_t *vtable;
    mpf_stream_capabilities_t *capabilities;
    mpf_stream_direction_e direction;
    mpf_codec_descriptor_t *rx_descriptor;
    /* Read this to learn the rate and codec of the incoming audio. */
    mpf_codec_descriptor_t *tx_descriptor;   /* the agreed format of the audio handed to the plugin */
    const char *rtp_conn;                    /* text describing the RTP connection */
};

typedef struct mpf_termination_t mpf_termination_t;

/* direction says which way the stream carries audio; codecs still has to be filled in by the
   caller. */
MRCP_HOST_DECLARE(mpf_stream_capabilities_t *) mpf_stream_capabilities_create(mpf_stream_direction_e direction, apr_pool_t *pool);

/* ---------------------------------------------------------------- engine and channels */

typedef struct mrcp_engine_t mrcp_engine_t;
typedef struct mrcp_engine_channel_t mrcp_engine_channel_t;

typedef enum {
    MRCP_SYNTHESIZER_RESOURCE = 0,
    MRCP_RECOGNIZER_RESOURCE = 1
} mrcp_resource_type_e;

/* The server calls open first and waits for on_open; create_channel is used while the engine is
   open; close waits for on_close; destroy comes last, after every channel is closed. */
typedef struct mrcp_engine_method_vtable_t {
    apt_bool_t (*destroy)(mrcp_engine_t *engine);
    apt_bool_t (*open)(mrcp_engine_t *engine);
    apt_bool_t (*close)(mrcp_engine_t *engine);
    mrcp_engine_channel_t *(*create_channel)(mrcp_engine_t *engine, apr_pool_t *pool);
} mrcp_engine_method_vtable_t;

/* Filled in by the server when it loads the engine; plugins reach it only through the respond
   helpers below. */
typedef struct mrcp_engine_event_vtable_t {
    apt_bool_t (*on_open)(mrcp_engine_t *engine, apt_bool_t status);
    apt_bool_t (*on_close)(mrcp_engine_t *engine);
} mrcp_engine_event_vtable_t;

/* open and close each finish when the plugin calls the matching respond helper. A FALSE from
   process_request means the request was refused, so no response will come. destroy runs last. */
typedef struct mrcp_engine_channel_method_vtable_t {
    apt_bool_t (*destroy)(mrcp_engine_channel_t *channel);
    apt_bool_t (*open)(mrcp_engine_channel_t *channel);
    apt_bool_t (*close)(mrcp_engine_channel_t *channel);
    apt_bool_t (*process_request)(mrcp_engine_channel_t *channel, mrcp_message_t *request);
} mrcp_engine_channel_method_vtable_t;

typedef struct mrcp_engine_channel_event_vtable_t {
    apt_bool_t (*on_open)(mrcp_engine_channel_t *channel, apt_bool_t status);
    apt_bool_t (*on_close)(mrcp_engine_channel_t *channel);
    /* Returns FALSE when the host refuses the send; the host can be set to refuse a chosen number
       of sends. */
    apt_bool_t (*on_message)(mrcp_engine_channel_t *channel, mrcp_message_t *message);
} mrcp_engine_channel_event_vtable_t;

struct mrcp_engine_t {
    const char *id;
    mrcp_resource_type_e resource_id;
    /* Whatever obj the plugin passed to mrcp_engine_create. */
    void *obj;                                   /* the plugin's engine object */
    const mrcp_engine_method_vtable_t *method_vtable;
    const mrcp_engine_event_vtable_t *event_vtable;
    void *event_obj;                             /* server bookkeeping */
    apr_pool_t *pool;
};

/* The MRCP control connection a channel belongs to. */
typedef struct mrcp_connection_t {
    apt_str_t remote_ip;
    apr_sockaddr_t *r_sockaddr;
} mrcp_connection_t;

struct mrcp_engine_channel_t {
    const mrcp_engine_channel_method_vtable_t *method_vtable;
    /* The method_obj the plugin passed to mrcp_engine_channel_create. */
    void *method_obj;                            /* the plugin's channel object */
    const mrcp_engine_channel_event_vtable_t *event_vtable;
    void *event_obj;                             /* server bookkeeping */
    mpf_termination_t *termination;
    mrcp_engine_t *engine;
    apt_str_t id;                                /* channel identifier, e.g. "6b3e...@speechrecog" */
    mrcp_connection_t *connection;               /* may be NULL when the channel has none */
    apr_pool_t *pool;
};

/* Called by the plugin's creator function with its own engine object and method table; resource_id
   is MRCP_RECOGNIZER_RESOURCE for a recognizer. */
MRCP_HOST_DECLARE(mrcp_engine_t *) mrcp_engine_create(mrcp_resource_type_e resource_id, void *obj,
                                                      const mrcp_engine_method_vtable_t *vtable, apr_pool_t *pool);
/* Builds the plugin's audio side from its stream table and capabilities; the result is passed to
   mrcp_engine_channel_create. */
MRCP_HOST_DECLARE(mpf_termination_t *) mrcp_engine_audio_termination_create(void *obj,
                                                                           const mpf_audio_stream_vtable_t *stream_vtable,
                                                                           mpf_stream_capabilities_t *capabilities,
                                                                           apr_pool_t *pool);
MRCP_HOST_DECLARE(mrcp_engine_channel_t *) mrcp_engine_channel_create(mrcp_engine_t *engine,
                                                                      const mrcp_engine_channel_method_vtable_t *method_vtable,
                                                                      void *method_obj, mpf_termination_t *termination,
                                                                      apr_pool_t *pool);
/* The codec agreed for audio sent to the plugin, NULL when none was agreed. */
MRCP_HOST_DECLARE(const mpf_codec_descriptor_t *) mrcp_engine_sink_stream_codec_get(const mrcp_engine_channel_t *channel);

/* Each helper calls straight into the event table set by the server. A plugin calls it from its
   open or close handler, or later from another thread, and that call is what ends the server's
   wait. */
static inline apt_bool_t mrcp_engine_open_respond(mrcp_engine_t *engine, apt_bool_t status)
{
    return engine->event_vtable->on_open(engine, status);
}
static inline apt_bool_t mrcp_engine_close_respond(mrcp_engine_t *engine)
{
    return engine->event_vtable->on_close(engine);
}
static inline apt_bool_t mrcp_engine_channel_open_respond(mrcp_engine_channel_t *channel, apt_bool_t status)
{
    return channel->event_vtable->on_open(channel, status);
}
static inline apt_bool_t mrcp_engine_channel_close_respond(mrcp_engine_channel_t *channel)
{
    return channel->event_vtable->on_close(channel);
}
/* Sends a response or an event; may be called from any thread. */
static inline apt_bool_t mrcp_engine_channel_message_send(mrcp_engine_channel_t *channel, mrcp_message_t *message)
{
    return channel->event_vtable->on_message(channel, message);
}

/* ---------------------------------------------------------------- plugin entry points */

typedef apr_version_t mrcp_plugin_version_t;
/* The type of the plugin's mrcp_plugin_create, which the loader calls once with a pool and which
   must return the engine (NULL fails the load). */
typedef mrcp_engine_t *(*mrcp_plugin_creator_f)(apr_pool_t *pool);
/* The types of the optional hooks through which the loader hands over the logger and the log
   source. */
typedef apt_bool_t (*mrcp_plugin_logger_set_f)(apt_logger_t *logger);
typedef apt_bool_t (*mrcp_plugin_log_source_set_f)(apt_log_source_t *source);

/* A plugin declares the interface version it was built against, and the loader checks it before
   creating the engine. */
#define MRCP_PLUGIN_MAJOR_VERSION 1
#define MRCP_PLUGIN_MINOR_VERSION 7
#define MRCP_PLUGIN_PATCH_VERSION 0

#ifdef __cplusplus
}
#endif

#endif /* MRCP_HOST_API_H */

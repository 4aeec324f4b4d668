// An in-process driver of UniMRCP's server-side plugin interface: loads a recognizer plugin
// through UniMRCP's engine loader, opens its engine and channels as the server does, sends MRCP
// requests parsed by UniMRCP's own parser, feeds audio through a media clock, and reads back every
// response and event the plugin sends, with deadlines. Tests and mrcp_host_cli use it alike.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <apt_log.h>
#include <mpf_codec_descriptor.h>
#include <mpf_stream.h>
#include <mrcp_engine_types.h>
#include <mrcp_message.h>
#include <mrcp_recog_header.h>
#include <mrcp_recog_resource.h>

namespace mrcp_host {

using Headers = std::vector<std::pair<std::string, std::string>>;   // name, value; in order
using ms = std::chrono::milliseconds;

// One response or event as the plugin sent it, copied out of the plugin's message.
struct Message {
    mrcp_message_type_e type = MRCP_MESSAGE_TYPE_UNKNOWN;
    std::size_t request_id = 0;
    std::string name;              // response: the request's method name; event: the event name
    std::size_t method_id = 0;     // response: mrcp_recognizer_method_id; event: mrcp_recognizer_event_id
    int status_code = 0;           // responses only
    mrcp_request_state_e request_state = MRCP_REQUEST_STATE_UNKNOWN;
    std::string channel_id;        // "<session id>@<resource name>"
    int completion_cause = -1;     // -1 when the Completion-Cause header is absent
    std::string content_type;      // empty when absent
    Headers headers;               // as UniMRCP's generator printed them, in order
    std::string body;
    std::string text;              // the whole message as UniMRCP's generator printed it
    // When the plugin handed the message over (on_message entry). steady_clock is
    // CLOCK_MONOTONIC on Linux, so it compares with times taken in other processes.
    std::chrono::steady_clock::time_point received{};

    bool is_response() const { return type == MRCP_MESSAGE_TYPE_RESPONSE; }
    bool is_event(const std::string& event_name = "") const
    {
        return type == MRCP_MESSAGE_TYPE_EVENT && (event_name.empty() || name == event_name);
    }
    // Value of the named header (case-insensitive), nullopt when absent.
    std::optional<std::string> header(const std::string& header_name) const;
    // MRCPv2 wire text: start line, headers, blank line, body (CRLF line ends).
    const std::string& to_text() const { return text; }
};

// "000 success", "001 no-match", ...; "NNN" alone for unknown codes.
std::string completion_cause_text(int cause);
// MRCPv2 request-state names: "COMPLETE", "IN-PROGRESS", "PENDING".
const char* request_state_name(mrcp_request_state_e state);

// A request as the server would hand it over: the MRCPv2 text made from the arguments (see
// Channel::send_request), parsed by UniMRCP's parser into a message in pool. Null when it
// does not parse. channel_id: "<session id>@<resource name>".
mrcp_message_t* make_request(apr_pool_t* pool, const std::string& method, std::size_t request_id,
                             const std::string& channel_id, const Headers& headers = {},
                             const std::string& body = {});
// A copy of a message a plugin sends, printed by UniMRCP's generator (which may add the
// Content-Length header to the message).
Message copy_message(mrcp_message_t* message);

struct ServerOptions {
    // Deliver rounds of frames back to back while any stream has queued audio (tests,
    // benchmarks); with nothing queued, rounds come every period again. Every round gives
    // every open stream one frame: audio when it has some queued, else an empty one.
    bool fast = false;
    // Media clock rate: a frame every 10 ms / speed.
    double speed = 1.0;
};

struct ChannelOptions {
    std::string codec = "PCMU";         // "PCMU", "PCMA", "LPCM"; empty: no codec agreed, no stream
    int sampling_rate = 8000;           // 8000 or 16000
    std::string id;                     // "<session id>[@speechrecog]"; empty: 16 random hex digits
    ms timeout{5000};                   // deadline for the plugin's on_open / on_close answers
    // Requests carry the recognizer resource of a stock UniMRCP server, which knows no
    // INTERMEDIATE-RESULT (its events end with INTERPRETATION-COMPLETE).
    bool stock_recognizer = false;
};

class Server;

// One engine channel with its sink stream. Owned by its Server; stays readable (history,
// counters) after close until the Server is gone.
class Channel {
public:
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    const std::string& id() const;               // Channel-Identifier: "<session id>@speechrecog"
    const std::string& session_id() const;       // the engine channel's id, as the server sets it
    mrcp_engine_channel_t* raw() const;          // null once destroyed
    mpf_audio_stream_t* stream() const;          // the plugin's sink stream
    const mpf_codec_descriptor_t* codec() const; // null when no codec was agreed
    // Bytes of audio in one 10 ms frame for the agreed codec (0 without one).
    std::size_t frame_bytes() const;

    // Writes the MRCPv2 request text (start line, Channel-Identifier, headers in order, body;
    // Content-Length added when a body is given without one), parses it with UniMRCP's parser
    // and hands the message to the plugin. Returns the request id, or 0 when the text did not
    // parse or the plugin refused the request (process_request returned FALSE).
    std::size_t send_request(const std::string& method, const Headers& headers = {},
                             const std::string& body = {});

    // Appends audio for the media clock, which hands it out one frame at a time.
    void queue_audio(const void* data, std::size_t size);
    void queue_audio(const std::string& bytes) { queue_audio(bytes.data(), bytes.size()); }
    std::size_t queued_audio() const;
    bool wait_audio_drained(ms timeout) const;
    std::uint64_t frames_written() const;        // write_frame calls made on this stream
    std::uint64_t audio_frames_written() const;  // of those, frames carrying audio

    // The next recorded message not yet read, in sending order; nullopt at the deadline.
    std::optional<Message> next_message(ms timeout);
    // The first unread message matching pred (it is marked read; others stay unread).
    std::optional<Message> wait_message(const std::function<bool(const Message&)>& pred, ms timeout);
    std::optional<Message> wait_event(const std::string& event_name, ms timeout);
    std::optional<Message> wait_response(std::size_t request_id, ms timeout);
    // Every message recorded so far, read or not.
    std::vector<Message> history() const;

    // The next n on_message calls answer FALSE and record nothing (send failure paths).
    void fail_sends(int n);
    int failed_sends() const;                    // on_message calls answered FALSE so far

    bool is_open() const;                        // opened and not yet closed

    struct Impl;

private:
    friend class Server;
    Channel();
    std::unique_ptr<Impl> _impl;
};

class Server {
public:
    explicit Server(ServerOptions options = {});
    // Closes open channels, closes and destroys the engine, stops the media clock.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Loads the plugin through UniMRCP's engine loader (dlopen, version check, logger and log
    // source hand-over, mrcp_plugin_create) and sets the engine up as the server does (id,
    // config, codec manager, event handlers). False (with an error log line and error()) when
    // anything fails, including a plugin that creates no engine.
    bool load(const std::string& plugin_path);
    const std::string& error() const;            // why the last load/open failed
    mrcp_engine_t* engine() const;

    // Call the engine's open/close and wait for its on_open/on_close answer.
    bool open_engine(ms timeout = ms(5000));
    bool close_engine(ms timeout = ms(5000));
    // The engine's destroy; the engine is gone afterwards. Channels must be closed first.
    void destroy();

    // Creates the engine channel, opens it (waits on_open), then opens the sink stream
    // (tx_descriptor, open_tx with the codec manager's codec) and attaches it to the media
    // clock. Null on failure.
    Channel* open_channel(const ChannelOptions& options = {});
    // close (waits on_close), detach and close the stream, destroy the channel.
    bool close_channel(Channel* channel);
    // Without close: detach the stream, the plugin's channel destroy, stream destroy.
    bool destroy_channel(Channel* channel);

    // Media clock controls and statistics.
    void set_fast(bool fast);
    std::chrono::nanoseconds longest_write_frame() const;
    void reset_longest_write_frame();
    // Rounds of frames run by the media clock since the server was made; of those, the
    // overruns (the round's write_frame calls took more than one period of the media thread's
    // CPU time: the work itself does not fit in a frame, however quiet the machine) and the
    // late ones (started more than one period after they were due: a frame time missed, by a
    // round that ran long in wall time or by a machine too busy to run the media thread).
    // Fast rounds are never late.
    std::uint64_t media_rounds() const;
    std::uint64_t overrun_media_rounds() const;
    std::uint64_t late_media_rounds() const;
    // The media thread's CPU time spent in rounds, summed (the work the plugin's write_frame
    // calls cost, whatever the machine's load).
    std::chrono::nanoseconds media_round_cpu() const;

    struct Impl;

private:
    std::unique_ptr<Impl> _impl;
};

}  // namespace mrcp_host

// What produces the recognizer's answers for one connection. The service does the wire
// protocol (handshake, START/END, frames, delays); a backend only sees the START config,
// the audio bytes and the END command, and says what to send back.
//
// The scenario backend (scenario.h) plays a scripted list of steps; a speech decoder can be
// plugged in instead through RecognizerService::Options::backend_factory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace local_recognizer {

// One thing to send back, in order.
struct Reply {
    enum Kind {
        eJson,     // a JSON object in a text frame (EVENT, RESULT or anything else)
        eText,     // text sent verbatim (e.g. something that is not JSON)
        eRawText,  // bytes sent verbatim in a text frame, UTF-8 or not (the library checks none)
        eBinary,   // a binary frame (the real recognizer never sends one)
        eDrop,     // cut the TCP connection without a close handshake
        eClose,    // a normal close (1000)
        eStall,    // stop reading the connection: nothing that comes after is answered, a close neither
    };
    Kind kind = eJson;
    std::string payload;   // serialised JSON, text or bytes
    // Offset in payload of kStampDigits zeros that stamp_send_time() overwrites with the
    // CLOCK_MONOTONIC time in ns when the reply is written; npos: no stamp.
    size_t stamp_at = std::string::npos;

    static constexpr size_t kStampDigits = 19;   // zero-padded ns, enough for 300 years of uptime

    static Reply json(const nlohmann::json& j) { return Reply{eJson, j.dump()}; }
    static Reply text(std::string s) { return Reply{eText, std::move(s)}; }
    static Reply raw_text(std::string s) { return Reply{eRawText, std::move(s)}; }
    static Reply binary(std::string s) { return Reply{eBinary, std::move(s)}; }
    static Reply drop() { return Reply{eDrop, std::string()}; }
    static Reply close() { return Reply{eClose, std::string()}; }
    static Reply stall() { return Reply{eStall, std::string()}; }

    // {"resp_type":"EVENT","event":name}
    static Reply event(const std::string& name);
    // {"resp_type":"RESULT","segments":[one segment]}
    static Reply result(const std::string& text, int start_ms, int end_ms, bool is_final, double score);
    // The same with " t" and a send-time placeholder appended to the text: receivers on this
    // machine measure the delay from the write (CLOCK_MONOTONIC is shared between processes).
    static Reply stamped_result(const std::string& text, int start_ms, int end_ms, bool is_final, double score);

    // Fills the placeholder (if any) with the current CLOCK_MONOTONIC time; called by the
    // service right before the frame is written.
    void stamp_send_time();
};

// One segment object as the recognizer sends it.
nlohmann::json make_segment(const std::string& text, int start_ms, int end_ms, bool is_final, double score);

// Bytes of audio per millisecond for the START config's "audio_format" ("pcm16k16bit" -> 32,
// "ulaw8k8bit" -> 8, ...); 8 when the name is not understood.
size_t bytes_per_ms(const std::string& audio_format);

// One instance per connection, called from one thread at a time: the service's I/O thread
// for the scenario backend, the connection's worker thread for one made by backend_factory.
class RecognizerBackend {
public:
    virtual ~RecognizerBackend() = default;
    // The START command's "config" object (an empty object when absent). Replies are sent
    // after the START answer. False refuses the recognition: the service closes the connection.
    virtual bool start(const nlohmann::json& config, std::vector<Reply>& out) = 0;
    // Every binary frame received after START, as it arrives.
    virtual void audio(const std::string& data, std::vector<Reply>& out) = 0;
    // The END command; replies are sent before the END answer.
    virtual void finish(bool cancel, std::vector<Reply>& out) = 0;
};

}  // namespace local_recognizer

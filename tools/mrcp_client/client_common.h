// What the two MRCP client programs share: mrcp_client (a real MRCPv2 client over SIP, MRCPv2
// and RTP, on UniMRCP's client library) and mrcp_host_cli (the plugin in the in-process
// harness). The options of a run, the WAV input, the requests made from them, the bookkeeping
// of one call (which request comes next, what completes it) and the printing of what came back.
// Nothing here knows UniMRCP: the two programs link different UniMRCP libraries (the client's and
// the server's export the same symbols), and each turns its messages into a MessageInfo.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace mrcp_cli {

using Headers = std::vector<std::pair<std::string, std::string>>;   // name, value; in order
// CLOCK_MONOTONIC on Linux: stamps compare with those taken in other processes.
using Clock = std::chrono::steady_clock;

// The options both programs take (see kRunUsage).
struct RunOptions {
    int channels = 1;
    std::string grammar_file;                  // absolute once checked
    std::string content_id;                    // DEFINE-GRAMMAR the file under this id first
    std::string content_type = "application/srgs+xml";
    std::vector<std::string> grammar_uris;
    bool recognize = false;                    // RECOGNIZE even without a grammar
    Headers headers;                           // extra RECOGNIZE headers
    std::string vsp;                           // Vendor-Specific-Parameters of RECOGNIZE
    std::string wav;                           // absolute once checked
    std::string codec = "PCMU";                // stream format without a WAV
    int rate = 8000;
    long tail_silence = 0;                     // ms of silence streamed after the WAV's audio
    long start_input_timers_at = -1;           // ms after RECOGNIZE was accepted; -1: never
    long stop_at = -1;                         // ms after RECOGNIZE was accepted; -1: never
    long timeout = 30000;                      // ms for every call to complete
    // The Completion-Cause a RECOGNITION-COMPLETE must carry for the call to be good (the code,
    // 0 for "000 success"); -1: any.
    int expect_cause = 0;
    int log_level = 6;
};

// Usage lines of the options above.
extern const char* const kRunUsage;

enum class OptionParse { taken, not_mine, bad };
// Reads the option at argv[i] when it is a run option (i then indexes its last word); bad, with
// a reason in err, when its value is missing or malformed.
OptionParse parse_run_option(int argc, char** argv, int& i, RunOptions& o, std::string& err);
// Checks the values and makes file paths absolute, so that they still name the same files
// after the working directory changes (the plugin makes <plugin dir>/../bin its own at load).
bool check_run_options(RunOptions& o, std::string& err);

// "dir/file" made absolute against the working directory; unchanged when already absolute.
std::string absolute_path(const std::string& path);
bool read_file(const std::string& path, std::string& out);

// Audio as the caller streams it: "PCMU", "PCMA" or "LPCM" (16-bit little-endian) at 8000 or
// 16000 Hz, mono.
struct Audio {
    std::string codec = "PCMU";
    int rate = 8000;
    std::string bytes;
};
// A mono PCMU, PCMA or 16-bit linear WAV file at 8000 or 16000 Hz; false with a reason.
bool read_wav(const std::string& path, Audio& out, std::string& err);
// ms of silence in a codec: the encoded zero sample.
std::string silence(const std::string& codec, int rate, long ms);
// Bytes of one ms of audio in a codec.
std::size_t bytes_per_ms(const std::string& codec, int rate);
// The run's audio: the WAV (or none, in --codec at --rate), then the tail silence.
bool load_audio(const RunOptions& o, Audio& out, std::string& err);

struct Request {
    std::string method;
    Headers headers;
    std::string body;
};
// The requests of one call: DEFINE-GRAMMAR (empty method when none) and RECOGNIZE (empty
// method when the run recognizes nothing). Reads the grammar file; false with a reason.
struct CallRequests {
    Request define_grammar;
    Request recognize;
};
bool make_requests(const RunOptions& o, CallRequests& out, std::string& err);

// A message that came back, in the terms the bookkeeping needs.
struct MessageInfo {
    bool response = false;          // else an event
    std::string name;               // response: the request's method; event: the event name
    std::size_t request_id = 0;
    int status_code = 0;            // responses
    std::string request_state;      // "COMPLETE", "IN-PROGRESS", "PENDING"
    int completion_cause = -1;      // the Completion-Cause code; -1 when there is none
};

// What a call wants its driver to do next.
enum class Action { none, define_grammar, recognize, start_audio, start_input_timers, stop };

// One call's requests and completions. Done and good when RECOGNIZE got its RECOGNITION-COMPLETE
// with the expected Completion-Cause (RunOptions::expect_cause), or when STOP was answered after the closing INTERMEDIATE-RESULT (request state COMPLETE) of the
// recognition; done and failed when a request was refused, the call broke, or time ran out.
// Driven from one thread.
class Call {
public:
    Call(std::string name, const RunOptions& o, const CallRequests& requests);

    const std::string& name() const { return _name; }
    // The first request, once the channel is up: DEFINE-GRAMMAR or RECOGNIZE (none when there
    // is nothing to send: the call is then done).
    Action begin();
    Action on_message(const MessageInfo& m, Clock::time_point now);
    // START-INPUT-TIMERS or STOP once its time has come (each once).
    Action due(Clock::time_point now);
    // Ends the call as failed (a no-op once done); the reason goes to stderr.
    void fail(const std::string& why);

    bool done() const { return _done; }
    bool ok() const { return _ok; }
    bool accepted() const { return _accepted; }

private:
    void finish(bool ok, const std::string& why);

    std::string _name;
    long _sit_at, _stop_at;
    int _expect_cause;
    bool _define, _recognize;
    std::size_t _recog_id = 0;
    bool _accepted = false;        // RECOGNIZE answered 2xx IN-PROGRESS
    bool _sit_sent = false, _stop_sent = false;
    bool _closing_seen = false;    // the INTERMEDIATE-RESULT in state COMPLETE after STOP
    bool _done = false, _ok = false;
    Clock::time_point _accepted_at;
};

// 0 when every call is done and good, else 1.
int exit_status(const std::vector<Call>& calls);

// Seconds and microseconds of a monotonic time: "12345.678901".
std::string monotonic_text(Clock::time_point t);
// One message as it came back: a line "# t=<seconds.micros> <call> <name>" (when it was
// received, CLOCK_MONOTONIC) then its MRCPv2 text and a blank line. Flushed.
void print_message(FILE* out, Clock::time_point received, const std::string& call, const std::string& name,
                   const std::string& text);

}  // namespace mrcp_cli

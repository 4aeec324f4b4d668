/*
 * Shared parts of the MRCP test client. Options are parsed into RunOptions one argument at a time,
 * then checked and their paths made absolute; from them come the audio to stream (a WAV's samples
 * or nothing, plus trailing silence) and the DEFINE-GRAMMAR and RECOGNIZE requests. Each Call is a
 * small state machine: begin gives the first request, on_message and due turn replies and elapsed
 * time into the next Action, and the first finish fixes the call's outcome. exit_status folds all
 * the calls' outcomes into the process status, and print_message writes each received message with
 * a timestamped header.
 */
#include "client_common.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace mrcp_cli {

// The exit-status paragraph is what Call::finish and exit_status implement.
const char* const kRunUsage =
    "  --channels N               calls at once (default 1)\n"
    "  --grammar FILE             grammar document: inline in RECOGNIZE, or with --content-id\n"
    "  --content-id ID            define FILE by DEFINE-GRAMMAR, then RECOGNIZE \"session:ID\"\n"
    "  --content-type TYPE        grammar content type (default application/srgs+xml)\n"
    "  --grammar-uri URI          RECOGNIZE a text/uri-list of URIs (repeatable; \"session:ID\" too)\n"
    "  --recognize                RECOGNIZE even without a grammar\n"
    "  --header \"Name: value\"     extra RECOGNIZE header (repeatable, kept in order)\n"
    "  --vsp \"a=b;c=d\"            Vendor-Specific-Parameters of RECOGNIZE\n"
    "  --wav FILE                 mono PCMU, PCMA or 16-bit linear WAV at 8000 or 16000 Hz\n"
    "  --codec NAME --rate HZ     stream format without --wav: PCMU, PCMA or LPCM (default PCMU 8000)\n"
    "  --tail-silence MS          after the WAV's audio, stream MS of silence (lets the recognizer end\n"
    "                             the last utterance before STOP)\n"
    "  --start-input-timers-at MS send START-INPUT-TIMERS MS after RECOGNIZE was accepted\n"
    "  --stop-at MS               send STOP MS after RECOGNIZE was accepted\n"
    "  --timeout MS               give up waiting for completions after MS (default 30000)\n"
    "  --expect-cause N|any       the Completion-Cause a RECOGNITION-COMPLETE must carry (default 0,\n"
    "                             \"000 success\"; e.g. 2 when a no-input timeout is what the test wants)\n"
    "  --log-level 0..7           log lines at or above this priority to stderr\n"
    "Every message that comes back is printed after a line \"# t=<CLOCK_MONOTONIC s.us> <call> <name>\".\n"
    "The exit status is 0 only when every RECOGNIZE got its RECOGNITION-COMPLETE with the expected\n"
    "Completion-Cause (or, after STOP, the closing INTERMEDIATE-RESULT and then the STOP response); a\n"
    "recognition that completes with another cause, or a call that fails, gives 1; bad options 2.\n";

namespace {

// Rejects an empty string, trailing characters ("12ms") and values out of the range of long (errno
// set). strtol skips leading whitespace, so " 5" is taken.
bool to_long(const std::string& s, long& out)
{
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

// Little-endian readers for read_wav; the caller checks that the bytes are inside s.
uint32_t le32(const std::string& s, size_t at)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

uint16_t le16(const std::string& s, size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

// "Completion-Cause 006" (three digits, as on the wire), or that there was none.
std::string cause_text(int cause)
{
    // A negative cause stands for none; %03d gives the three wire digits, so 6 becomes
    // "Completion-Cause 006".
    if (cause < 0) return "no Completion-Cause";
    char buf[32];
    snprintf(buf, sizeof buf, "Completion-Cause %03d", cause);
    return buf;
}

bool known_codec(const std::string& codec)
{
    return codec == "PCMU" || codec == "PCMA" || codec == "LPCM";
}

}  // namespace

// i points at the option on entry. For a valued option it is moved onto the value, so the caller's
// loop continues after it. not_mine leaves i unchanged, so the caller can try its own options.
OptionParse parse_run_option(int argc, char** argv, int& i, RunOptions& o, std::string& err)
{
    const std::string a = argv[i];
    if (a == "--recognize") {
        o.recognize = true;
        return OptionParse::taken;
    }
    static const char* const kValued[] = {"--channels", "--grammar", "--content-id", "--content-type",
                                          "--grammar-uri", "--header", "--vsp", "--wav", "--codec", "--rate",
                                          "--tail-silence", "--start-input-timers-at", "--stop-at", "--timeout",
                                          "--log-level", "--expect-cause"};
    bool valued = false;
    for (const char* name : kValued) valued = valued || a == name;
    if (!valued) return OptionParse::not_mine;
    // A valued option that is the last argument is bad.
    if (i + 1 >= argc) {
        err = a + " needs a value";
        return OptionParse::bad;
    }
    const std::string v = argv[++i];
    long n = 0;
    // Writes out only when v is a whole number of at least min. "--channels 0" reports "wants a
    // number of at least 1".
    auto number = [&](long& out, long min) {
        if (!to_long(v, n) || n < min) {
            err = a + " wants a number of at least " + std::to_string(min) + ", not \"" + v + "\"";
            return false;
        }
        out = n;
        return true;
    };
    long tmp = 0;
    bool ok = true;
    if (a == "--channels") {
        ok = number(tmp, 1);
        o.channels = static_cast<int>(tmp);
    } else if (a == "--grammar") o.grammar_file = v;
    else if (a == "--content-id") o.content_id = v;
    else if (a == "--content-type") o.content_type = v;
    else if (a == "--grammar-uri") o.grammar_uris.push_back(v);
    else if (a == "--vsp") o.vsp = v;
    else if (a == "--wav") o.wav = v;
    else if (a == "--codec") o.codec = v;
    else if (a == "--rate") {
        ok = number(tmp, 1);
        o.rate = static_cast<int>(tmp);
    } else if (a == "--tail-silence") ok = number(o.tail_silence, 0);
    else if (a == "--start-input-timers-at") ok = number(o.start_input_timers_at, 0);
    else if (a == "--stop-at") ok = number(o.stop_at, 0);
    else if (a == "--timeout") ok = number(o.timeout, 0);
    else if (a == "--expect-cause") {
        // -1 is the value on_message takes as accepting any Completion-Cause.
        if (v == "any") {
            o.expect_cause = -1;
        } else if (!to_long(v, n) || n < 0 || n > 999) {
            err = "--expect-cause wants a Completion-Cause code (0 to 999) or any, not \"" + v + "\"";
            ok = false;
        } else {
            o.expect_cause = static_cast<int>(n);
        }
    }
    else if (a == "--log-level") {
        ok = number(tmp, 0);
        o.log_level = static_cast<int>(tmp);
    } else if (a == "--header") {
        // A missing colon, or one at position 0 (empty name), is refused. Spaces after the colon
        // are stripped, so "X-A:  b" gives the pair ("X-A", "b") and "X-A:" gives an empty value.
        const size_t colon = v.find(':');
        if (colon == std::string::npos || colon == 0) {
            err = "--header wants \"Name: value\", not \"" + v + "\"";
            return OptionParse::bad;
        }
        const size_t b = v.find_first_not_of(' ', colon + 1);
        o.headers.emplace_back(v.substr(0, colon), b == std::string::npos ? "" : v.substr(b));
    }
    return ok ? OptionParse::taken : OptionParse::bad;
}

// Runs after every option is parsed, so the codec and rate checks also cover the defaults. A --wav
// file's own format replaces them later in load_audio.
bool check_run_options(RunOptions& o, std::string& err)
{
    if (!known_codec(o.codec) || (o.rate != 8000 && o.rate != 16000)) {
        err = "--codec must be PCMU, PCMA or LPCM and --rate 8000 or 16000";
        return false;
    }
    // No lower check is needed: parse_run_option already refuses a level below 0.
    if (o.log_level > 7) {
        err = "--log-level goes from 0 to 7";
        return false;
    }
    if (!o.content_id.empty() && o.grammar_file.empty()) {
        err = "--content-id needs --grammar";
        return false;
    }
    if (!o.grammar_file.empty()) o.grammar_file = absolute_path(o.grammar_file);
    if (!o.wav.empty()) o.wav = absolute_path(o.wav);
    return true;
}

// Joins a relative path to the current directory, doubling the buffer while getcwd reports ERANGE.
// Any other getcwd failure returns the path unchanged. Leading "./" pieces are dropped:
// "./a/b.wav" with cwd "/home/x" gives "/home/x/a/b.wav", and with cwd "/" gives "/a/b.wav". "../"
// is kept as written.
std::string absolute_path(const std::string& path)
{
    if (path.empty() || path[0] == '/') return path;
    std::string cwd(4096, '\0');
    while (!getcwd(&cwd[0], cwd.size())) {
        if (errno != ERANGE) return path;
        cwd.resize(cwd.size() * 2);
    }
    // The buffer was zero-filled, so strlen finds where getcwd's text ends.
    cwd.resize(strlen(cwd.c_str()));
    std::string rel = path;
    while (rel.compare(0, 2, "./") == 0) rel.erase(0, 2);
    return cwd + (cwd.back() == '/' ? "" : "/") + rel;
}

// An empty file reads as true with empty out. Only failing to open, or a read error, gives false.
bool read_file(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return !in.bad();
}

// Walks the RIFF chunks from offset 12. A fmt chunk shorter than 16 bytes, or a data chunk before
// any fmt, is passed over rather than refused. The first data chunk after a valid fmt is returned,
// with codec and rate taken from the file.
bool read_wav(const std::string& path, Audio& out, std::string& err)
{
    std::string f;
    if (!read_file(path, f) || f.size() < 12 || f.compare(0, 4, "RIFF") != 0 || f.compare(8, 4, "WAVE") != 0) {
        err = path + " is not a readable WAV file";
        return false;
    }
    bool have_fmt = false;
    for (size_t at = 12; at + 8 <= f.size();) {
        const std::string id = f.substr(at, 4);
        size_t size = le32(f, at + 4);
        const size_t body = at + 8;
        // A chunk claiming more bytes than remain is cut to what is there.
        if (size > f.size() - body) size = f.size() - body;   // a truncated file: what is there
        if (id == "fmt " && size >= 16) {
            uint16_t format = le16(f, body);
            if (format == 0xFFFE && size >= 26) format = le16(f, body + 24);   // extensible: the sub-format
            const uint16_t channels = le16(f, body + 2);
            const uint32_t rate = le32(f, body + 4);
            const uint16_t bits = le16(f, body + 14);
            std::string codec;
            if (format == 1 && bits == 16) codec = "LPCM";
            else if (format == 6 && bits == 8) codec = "PCMA";
            else if (format == 7 && bits == 8) codec = "PCMU";
            if (codec.empty() || channels != 1 || (rate != 8000 && rate != 16000)) {
                err = path + ": want mono PCMU, PCMA or 16-bit PCM at 8000 or 16000 Hz";
                return false;
            }
            out.codec = codec;
            out.rate = static_cast<int>(rate);
            have_fmt = true;
        } else if (id == "data" && have_fmt) {
            out.bytes = f.substr(body, size);
            return true;
        }
        // Chunks are padded to even length: a 3-byte chunk's successor starts at body + 4.
        at = body + size + (size & 1);
    }
    err = path + " has no fmt and data chunks";
    return false;
}

// 8000 Hz PCMU gives 8 bytes per ms; 16000 Hz LPCM gives 16 × 2 = 32.
std::size_t bytes_per_ms(const std::string& codec, int rate)
{
    return static_cast<std::size_t>(rate / 1000) * (codec == "LPCM" ? 2 : 1);
}

// A negative ms gives no bytes. LPCM silence is zero samples; the G.711 codecs use their silence
// byte. 500 ms of PCMU at 8000 Hz is 4000 bytes of 0xFF.
std::string silence(const std::string& codec, int rate, long ms)
{
    const size_t n = bytes_per_ms(codec, rate) * static_cast<size_t>(ms < 0 ? 0 : ms);
    if (codec == "LPCM") return std::string(n, '\0');
    return std::string(n, codec == "PCMA" ? '\xD5' : '\xFF');
}

// The silence is appended in the WAV's format when a WAV was read, so it matches the audio before
// it.
bool load_audio(const RunOptions& o, Audio& out, std::string& err)
{
    out = Audio{o.codec, o.rate, {}};
    if (!o.wav.empty() && !read_wav(o.wav, out, err)) return false;
    out.bytes += silence(out.codec, out.rate, o.tail_silence);
    return true;
}

// Grammar sources are tried in order: --grammar-uri wins, and any grammar file is then not sent.
// Next, a file with --content-id becomes a DEFINE-GRAMMAR plus a RECOGNIZE of "session:ID"; a file
// alone goes inline. An empty grammar file counts as none. When the method stays empty, the Call
// sends no RECOGNIZE.
bool make_requests(const RunOptions& o, CallRequests& out, std::string& err)
{
    out = CallRequests{};
    std::string grammar;
    if (!o.grammar_file.empty() && !read_file(o.grammar_file, grammar)) {
        err = "cannot read " + o.grammar_file;
        return false;
    }
    Request& r = out.recognize;
    r.headers = o.headers;
    if (!o.vsp.empty()) r.headers.emplace_back("Vendor-Specific-Parameters", o.vsp);
    if (!o.grammar_uris.empty()) {
        // URIs are joined with CRLF: "a" and "session:g" give "a\r\nsession:g".
        for (const auto& u : o.grammar_uris) r.body += (r.body.empty() ? "" : "\r\n") + u;
        r.headers.emplace_back("Content-Type", "text/uri-list");
    } else if (!grammar.empty() && !o.content_id.empty()) {
        out.define_grammar = Request{"DEFINE-GRAMMAR", {{"Content-Type", o.content_type}, {"Content-Id", o.content_id}}, grammar};
        r.body = "session:" + o.content_id;
        r.headers.emplace_back("Content-Type", "text/uri-list");
    } else if (!grammar.empty()) {
        r.body = grammar;
        r.headers.emplace_back("Content-Type", o.content_type);
        // An inline grammar without a Content-ID cannot be named, and the plugin ignores it.
        bool has_id = false;
        // The check ignores case, so a --header "content-id: x" is kept and no "grammar-1" is
        // added.
        for (const auto& h : r.headers) has_id = has_id || strcasecmp(h.first.c_str(), "Content-ID") == 0;
        if (!has_id) r.headers.emplace_back("Content-ID", "grammar-1");
    }
    if (o.recognize || !grammar.empty() || !o.grammar_uris.empty()) r.method = "RECOGNIZE";
    return true;
}

// ---------------------------------------------------------------------------------------------

Call::Call(std::string name, const RunOptions& o, const CallRequests& requests)
    : _name(std::move(name)),
      _sit_at(o.start_input_timers_at),
      _stop_at(o.stop_at),
      _expect_cause(o.expect_cause),
      _define(!requests.define_grammar.method.empty()),
      _recognize(!requests.recognize.method.empty())
{
}

// DEFINE-GRAMMAR comes first when there is one. A call with neither request succeeds at once and
// asks for nothing.
Action Call::begin()
{
    if (_done) return Action::none;
    if (_define) return Action::define_grammar;
    if (_recognize) return Action::recognize;
    finish(true, "");
    return Action::none;
}

// Only 2xx counts as success. A RECOGNIZE must come back IN-PROGRESS. Its time starts the clock
// that due measures from, and its request id is what later events must carry; events for any other
// request are ignored.
Action Call::on_message(const MessageInfo& m, Clock::time_point now)
{
    if (_done) return Action::none;
    const bool success = m.status_code >= 200 && m.status_code < 300;
    if (m.response && m.name == "DEFINE-GRAMMAR") {
        if (!success) {
            finish(false, "DEFINE-GRAMMAR failed");
            return Action::none;
        }
        if (_recognize) return Action::recognize;
        finish(true, "");
    } else if (m.response && m.name == "RECOGNIZE") {
        if (success && m.request_state == "IN-PROGRESS") {
            _accepted = true;
            _accepted_at = now;
            _recog_id = m.request_id;
            return Action::start_audio;
        }
        finish(false, "RECOGNIZE was not accepted");
    } else if (!m.response && _accepted && m.request_id == _recog_id) {
        if (m.name == "RECOGNITION-COMPLETE") {
            // With the default 0 and a cause of 2, the reason reads "RECOGNITION-COMPLETE with
            // Completion-Cause 002, not Completion-Cause 000".
            if (_expect_cause < 0 || m.completion_cause == _expect_cause) finish(true, "");
            else finish(false, "RECOGNITION-COMPLETE with " + cause_text(m.completion_cause) + ", not " + cause_text(_expect_cause));
        }
        else if (m.name == "INTERMEDIATE-RESULT" && m.request_state == "COMPLETE") _closing_seen = true;
    } else if (m.response && m.name == "STOP" && _stop_sent) {
        if (!success) finish(false, "STOP failed");
        else finish(_closing_seen, "STOP was answered without a closing INTERMEDIATE-RESULT");
    }
    return Action::none;
}

// Times count from RECOGNIZE's acceptance, and a negative time turns its action off. Each action
// is given once, and at most one per call. When both are due on the same tick, START-INPUT-TIMERS
// comes first and STOP on the next call to due.
Action Call::due(Clock::time_point now)
{
    if (_done || !_accepted) return Action::none;
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - _accepted_at).count();
    if (_sit_at >= 0 && !_sit_sent && since >= _sit_at) {
        _sit_sent = true;
        return Action::start_input_timers;
    }
    if (_stop_at >= 0 && !_stop_sent && since >= _stop_at) {
        _stop_sent = true;
        return Action::stop;
    }
    return Action::none;
}

void Call::fail(const std::string& why)
{
    finish(false, why);
}

// The first outcome sticks and later calls are ignored. A failure is printed to stderr as "<name>
// reason".
void Call::finish(bool ok, const std::string& why)
{
    if (_done) return;
    _done = true;
    _ok = ok;
    if (!ok) fprintf(stderr, "<%s> %s\n", _name.c_str(), why.c_str());
}

// Any call not done, or done with failure, gives 1; an empty list gives 0.
int exit_status(const std::vector<Call>& calls)
{
    for (const auto& c : calls)
        if (!c.done() || !c.ok()) return 1;
    return 0;
}

// Microseconds since the clock's epoch as seconds.microseconds: 12345678 us gives "12.345678".
std::string monotonic_text(Clock::time_point t)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    char buf[48];
    snprintf(buf, sizeof buf, "%" PRId64 ".%06" PRId64, static_cast<int64_t>(us / 1000000), static_cast<int64_t>(us % 1000000));
    return buf;
}

// Ends the text with CRLF when it lacks a final newline, then adds a blank line. The flush makes
// each message appear at once, even when the output is a pipe.
void print_message(FILE* out, Clock::time_point received, const std::string& call, const std::string& name,
                   const std::string& text)
{
    std::string s = "# t=" + monotonic_text(received) + " " + call + " " + name + "\n" + text;
    if (s.back() != '\n') s += "\r\n";
    s += "\r\n";   // a blank line between messages
    fwrite(s.data(), 1, s.size(), out);
    fflush(out);
}

}  // namespace mrcp_cli

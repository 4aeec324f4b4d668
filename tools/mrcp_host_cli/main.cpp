// mrcp_host_cli: runs a recognizer plugin in the in-process harness from the command line.
// Loads the plugin, opens its engine and channels, optionally sends DEFINE-GRAMMAR, RECOGNIZE,
// START-INPUT-TIMERS and STOP while streaming a WAV file, and prints every response and event
// as MRCPv2 text. Exit status 0 only when every request got its completion.
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "host_log.h"
#include "mrcp_host.h"

using namespace mrcp_host;
using clk = std::chrono::steady_clock;

namespace {

const char* kUsage =
    "usage: mrcp_host_cli --plugin PATH [options]\n"
    "  --plugin PATH              the plugin shared object (its config: <plugin dir>/../conf/<this program>.toml)\n"
    "  --channels N               channels to open (default 1)\n"
    "  --grammar FILE             grammar document: inline in RECOGNIZE, or with --content-id\n"
    "  --content-id ID            define FILE by DEFINE-GRAMMAR, then RECOGNIZE \"session:ID\"\n"
    "  --content-type TYPE        grammar content type (default application/srgs+xml)\n"
    "  --grammar-uri URI          RECOGNIZE a text/uri-list of URIs (repeatable; \"session:ID\" too)\n"
    "  --recognize                RECOGNIZE even without a grammar\n"
    "  --header \"Name: value\"     extra RECOGNIZE header (repeatable, kept in order)\n"
    "  --vsp \"a=b;c=d\"            Vendor-Specific-Parameters of RECOGNIZE\n"
    "  --wav FILE                 mono PCMU, PCMA or 16-bit linear WAV at 8000 or 16000 Hz\n"
    "  --codec NAME --rate HZ     stream format without --wav (default PCMU 8000)\n"
    "  --tail-silence MS          after the WAV's audio, stream MS of silence (lets the recognizer end\n"
    "                             the last utterance before STOP)\n"
    "  --speed N | --fast         media clock N times real time, or as fast as possible\n"
    "  --start-input-timers-at MS send START-INPUT-TIMERS MS after RECOGNIZE was accepted\n"
    "  --stop-at MS               send STOP MS after RECOGNIZE was accepted\n"
    "  --timeout MS               give up waiting for completions after MS (default 30000)\n"
    "  --log-level 0..7           log lines at or above this priority to stderr (default 6)\n";

struct Options {
    std::string plugin;
    int channels = 1;
    std::string grammar_file, content_id, content_type = "application/srgs+xml";
    std::vector<std::string> grammar_uris;
    bool recognize = false;
    Headers headers;
    std::string vsp;
    std::string wav;
    std::string codec = "PCMU";
    int rate = 8000;
    double speed = 1.0;
    bool fast = false;
    long sit_at = -1, stop_at = -1, timeout = 30000;
    long tail_silence = 0;
    int log_level = 6;
};

bool parse_args(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") return false;
        if (a == "--fast") { o.fast = true; continue; }
        if (a == "--recognize") { o.recognize = true; continue; }
        if (!next(v)) {
            fprintf(stderr, "mrcp_host_cli: %s needs a value\n", a.c_str());
            return false;
        }
        if (a == "--plugin") o.plugin = v;
        else if (a == "--channels") o.channels = atoi(v.c_str());
        else if (a == "--grammar") o.grammar_file = v;
        else if (a == "--content-id") o.content_id = v;
        else if (a == "--content-type") o.content_type = v;
        else if (a == "--grammar-uri") o.grammar_uris.push_back(v);
        else if (a == "--vsp") o.vsp = v;
        else if (a == "--wav") o.wav = v;
        else if (a == "--codec") o.codec = v;
        else if (a == "--rate") o.rate = atoi(v.c_str());
        else if (a == "--speed") o.speed = atof(v.c_str());
        else if (a == "--start-input-timers-at") o.sit_at = atol(v.c_str());
        else if (a == "--stop-at") o.stop_at = atol(v.c_str());
        else if (a == "--tail-silence") o.tail_silence = atol(v.c_str());
        else if (a == "--timeout") o.timeout = atol(v.c_str());
        else if (a == "--log-level") o.log_level = atoi(v.c_str());
        else if (a == "--header") {
            size_t colon = v.find(':');
            if (colon == std::string::npos) {
                fprintf(stderr, "mrcp_host_cli: --header wants \"Name: value\"\n");
                return false;
            }
            size_t b = v.find_first_not_of(' ', colon + 1);
            o.headers.emplace_back(v.substr(0, colon), b == std::string::npos ? "" : v.substr(b));
        } else {
            fprintf(stderr, "mrcp_host_cli: unknown option %s\n", a.c_str());
            return false;
        }
    }
    if (o.plugin.empty()) {
        fprintf(stderr, "mrcp_host_cli: --plugin is required\n");
        return false;
    }
    if (o.channels < 1 || o.speed <= 0 || (o.rate != 8000 && o.rate != 16000)) {
        fprintf(stderr, "mrcp_host_cli: bad --channels, --speed or --rate\n");
        return false;
    }
    return true;
}

bool read_file(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

uint32_t le32(const std::string& s, size_t at)
{
    return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 | static_cast<uint8_t>(s[at + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}
uint16_t le16(const std::string& s, size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

// The audio of a mono WAV file and its codec name and rate; false with a message on stderr.
// ms of silence in the stream's codec: the encoded zero sample.
std::string silence(const std::string& codec, int rate, long ms)
{
    size_t samples = static_cast<size_t>(rate) * static_cast<size_t>(ms) / 1000;
    if (codec == "LPCM") return std::string(samples * 2, '\0');
    return std::string(samples, codec == "PCMA" ? '\xD5' : '\xFF');
}

bool read_wav(const std::string& path, std::string& audio, std::string& codec, int& rate)
{
    std::string f;
    if (!read_file(path, f) || f.size() < 12 || f.compare(0, 4, "RIFF") != 0 || f.compare(8, 4, "WAVE") != 0) {
        fprintf(stderr, "mrcp_host_cli: %s is not a readable WAV file\n", path.c_str());
        return false;
    }
    bool have_fmt = false;
    for (size_t at = 12; at + 8 <= f.size();) {
        std::string id = f.substr(at, 4);
        uint32_t size = le32(f, at + 4);
        size_t body = at + 8;
        if (size > f.size() - body) size = static_cast<uint32_t>(f.size() - body);   // truncated file
        if (id == "fmt " && size >= 16) {
            uint16_t format = le16(f, body);
            if (format == 0xFFFE && size >= 26) format = le16(f, body + 24);   // extensible: sub-format
            uint16_t channels = le16(f, body + 2);
            rate = static_cast<int>(le32(f, body + 4));
            uint16_t bits = le16(f, body + 14);
            if (format == 1 && bits == 16) codec = "LPCM";
            else if (format == 6 && bits == 8) codec = "PCMA";
            else if (format == 7 && bits == 8) codec = "PCMU";
            else codec.clear();
            if (codec.empty() || channels != 1 || (rate != 8000 && rate != 16000)) {
                fprintf(stderr, "mrcp_host_cli: %s: want mono PCMU, PCMA or 16-bit PCM at 8000/16000 Hz\n", path.c_str());
                return false;
            }
            have_fmt = true;
        } else if (id == "data" && have_fmt) {
            audio = f.substr(body, size);
            return true;
        }
        at = body + size + (size & 1);
    }
    fprintf(stderr, "mrcp_host_cli: %s has no fmt/data chunks\n", path.c_str());
    return false;
}

struct Run {
    Channel* ch = nullptr;
    size_t recog_id = 0, sit_id = 0, stop_id = 0;
    bool accepted = false;          // RECOGNIZE answered 2xx IN-PROGRESS
    bool closing_seen = false;      // INTERMEDIATE-RESULT with state COMPLETE after STOP
    bool done = false, ok = false;
    clk::time_point accepted_at;
};

void print(const Message& m)
{
    std::string text = m.to_text();
    if (text.back() != '\n') text += "\r\n";
    text += "\r\n";   // a blank line between messages
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

void finish(Run& r, bool ok, const char* why)
{
    r.done = true;
    r.ok = ok;
    if (!ok) fprintf(stderr, "mrcp_host_cli: <%s> %s\n", r.ch->id().c_str(), why);
}

void handle(Run& r, const Message& m, const std::string& audio)
{
    print(m);
    if (m.is_response() && m.request_id == r.recog_id) {
        if (m.status_code >= 200 && m.status_code < 300 && m.request_state == MRCP_REQUEST_STATE_INPROGRESS) {
            r.accepted = true;
            r.accepted_at = clk::now();
            if (!audio.empty()) r.ch->queue_audio(audio);
        } else {
            finish(r, false, "RECOGNIZE was not accepted");
        }
    } else if (m.is_event("RECOGNITION-COMPLETE") && m.request_id == r.recog_id) {
        finish(r, true, "");
    } else if (m.is_event("INTERMEDIATE-RESULT") && m.request_id == r.recog_id &&
               m.request_state == MRCP_REQUEST_STATE_COMPLETE) {
        r.closing_seen = true;
    } else if (m.is_response() && r.stop_id && m.request_id == r.stop_id) {
        finish(r, r.closing_seen, "STOP was answered without a closing INTERMEDIATE-RESULT");
    }
}

// DEFINE-GRAMMAR, waited for; false when it was not answered 2xx.
bool define_grammar(Channel* ch, const Options& o, const std::string& grammar)
{
    size_t id = ch->send_request("DEFINE-GRAMMAR", {{"Content-Type", o.content_type}, {"Content-Id", o.content_id}}, grammar);
    auto resp = id ? ch->wait_response(id, ms(o.timeout)) : std::nullopt;
    if (resp) print(*resp);
    if (!resp || resp->status_code < 200 || resp->status_code >= 300) {
        fprintf(stderr, "mrcp_host_cli: <%s> DEFINE-GRAMMAR failed\n", ch->id().c_str());
        return false;
    }
    return true;
}

int drive(const Options& o, std::vector<Run>& runs, const std::string& audio)
{
    std::string grammar;
    if (!o.grammar_file.empty() && !read_file(o.grammar_file, grammar)) {
        fprintf(stderr, "mrcp_host_cli: cannot read %s\n", o.grammar_file.c_str());
        return 1;
    }
    Headers headers = o.headers;
    if (!o.vsp.empty()) headers.emplace_back("Vendor-Specific-Parameters", o.vsp);
    std::string body;
    if (!o.grammar_uris.empty()) {
        for (const auto& u : o.grammar_uris) body += (body.empty() ? "" : "\r\n") + u;
        headers.emplace_back("Content-Type", "text/uri-list");
    } else if (!grammar.empty() && !o.content_id.empty()) {
        body = "session:" + o.content_id;
        headers.emplace_back("Content-Type", "text/uri-list");
    } else if (!grammar.empty()) {
        body = grammar;
        headers.emplace_back("Content-Type", o.content_type);
        // An inline grammar without a Content-ID cannot be named, and the plugin ignores it.
        bool has_id = false;
        for (const auto& h : headers) has_id |= strcasecmp(h.first.c_str(), "Content-ID") == 0;
        if (!has_id) headers.emplace_back("Content-ID", "grammar-1");
    }
    for (Run& r : runs) {
        if (!grammar.empty() && !o.content_id.empty() && !define_grammar(r.ch, o, grammar)) return 1;
        r.recog_id = r.ch->send_request("RECOGNIZE", headers, body);
        if (!r.recog_id) finish(r, false, "RECOGNIZE was refused");
    }

    const auto deadline = clk::now() + ms(o.timeout);
    for (;;) {
        bool pending = false;
        for (Run& r : runs) pending |= !r.done;
        if (!pending) break;
        if (clk::now() >= deadline) {
            for (Run& r : runs) {
                if (!r.done) finish(r, false, "timed out waiting for completion");
            }
            break;
        }
        for (Run& r : runs) {
            if (r.done) continue;
            auto since = r.accepted ? clk::now() - r.accepted_at : clk::duration::zero();
            if (r.accepted && o.sit_at >= 0 && !r.sit_id && since >= ms(o.sit_at))
                r.sit_id = r.ch->send_request("START-INPUT-TIMERS");
            if (r.accepted && o.stop_at >= 0 && !r.stop_id && since >= ms(o.stop_at))
                r.stop_id = r.ch->send_request("STOP");
            // One channel waits on its own messages; several take turns in short slices.
            ms slice = runs.size() == 1 ? ms(10) : ms(2);
            if (auto m = r.ch->next_message(slice)) handle(r, *m, audio);
        }
    }
    for (Run& r : runs) {   // late messages, e.g. the STOP response after a completion
        while (auto m = r.ch->next_message(ms(0))) print(*m);
    }
    int failed = 0;
    for (Run& r : runs) failed += r.ok ? 0 : 1;
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse_args(argc, argv, o)) {
        fputs(kUsage, stderr);
        return 2;
    }
    log_console_priority_set(o.log_level);

    std::string audio;
    std::string codec = o.codec;
    int rate = o.rate;
    if (!o.wav.empty() && !read_wav(o.wav, audio, codec, rate)) return 2;
    if (o.tail_silence > 0) audio += silence(codec, rate, o.tail_silence);

    ServerOptions so;
    so.fast = o.fast;
    so.speed = o.speed;
    Server server(so);
    if (!server.load(o.plugin)) {
        fprintf(stderr, "mrcp_host_cli: %s\n", server.error().c_str());
        return 1;
    }
    if (!server.open_engine()) {
        fprintf(stderr, "mrcp_host_cli: %s\n", server.error().c_str());
        return 1;
    }
    std::vector<Run> runs;
    int status = 0;
    for (int i = 0; i < o.channels; ++i) {
        ChannelOptions co;
        co.codec = codec;
        co.sampling_rate = rate;
        Channel* ch = server.open_channel(co);
        if (!ch) {
            fprintf(stderr, "mrcp_host_cli: %s\n", server.error().c_str());
            status = 1;
            break;
        }
        runs.push_back(Run{});
        runs.back().ch = ch;
    }
    bool recognize = o.recognize || !o.grammar_file.empty() || !o.grammar_uris.empty();
    if (status == 0 && recognize) status = drive(o, runs, audio);

    for (Run& r : runs) {
        if (!server.close_channel(r.ch)) status = 1;
    }
    if (!server.close_engine()) status = 1;
    server.destroy();
    return status;
}

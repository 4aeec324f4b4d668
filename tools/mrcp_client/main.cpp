// mrcp_client: a real MRCP client on UniMRCP's client library, against any MRCP server: MRCPv2
// (the default), named by its SIP address, or MRCPv1 (--mrcp-version 1), named by its RTSP
// address. Each call is one session (SIP, or RTSP over TCP) with one recognizer channel: SDP
// offers the one codec of the WAV (PCMU, PCMA, or L16 at its rate), the WAV is streamed over RTP
// in real time once RECOGNIZE is accepted, and every response and event that comes back is
// printed as the MRCP text of its version after a line stamping when it arrived
// (CLOCK_MONOTONIC). The options, the requests and what ends a call are those of mrcp_host_cli,
// which runs the plugin in-process instead, and are the same over both versions.
//
// The client's configuration is built in memory (no files): one signalling agent (SIP over UDP
// with an MRCPv2 connection agent, or RTSP), one media engine, an RTP factory on the given port
// range and one profile.
//
// Threads: main drives the calls (requests, timers, printing); UniMRCP's client task hands every
// response and event to on_app_message, which copies it into the event queue; the media engine's
// thread reads audio frames (read_frame).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <apr_general.h>
#include <apt_log.h>
#include <apt_pool.h>
#include <mpf_codec_descriptor.h>
#include <mpf_stream.h>
#include <mpf_stream_descriptor.h>
#include <mrcp_application.h>
#include <mrcp_generic_header.h>
#include <mrcp_message.h>
#include <mrcp_recog_header.h>
#include <mrcp_recog_resource.h>
#include <mrcp_stream.h>
#include <unimrcp_client.h>

#include "client_common.h"

using namespace mrcp_cli;
using ms = std::chrono::milliseconds;

namespace {

const char* const kProfile = "zz-mrcp";

const char* const kUsage =
    "usage: mrcp_client --server HOST:PORT [options]\n"
    "  --server HOST:PORT         the server: its SIP address (SIP over UDP) for MRCPv2, its RTSP\n"
    "                             address (TCP) for MRCPv1\n"
    "  --mrcp-version 1|2         MRCPv2 (default), or MRCPv1 (RTSP); MRCPv1 names its messages as\n"
    "                             MRCPv1 does: START-OF-SPEECH, RECOGNITION-START-TIMERS\n"
    "  --client-ip ADDR           local address for SIP and RTP (default: the one that reaches the server)\n"
    "  --client-sip-port N        local SIP port (default: a free one; MRCPv2 only)\n"
    "  --rtp-ports MIN-MAX        local RTP port range, two ports per call (default 4000-5000)\n"
    "  --stop-count N             with --stop-at: send N STOPs, each as soon as the last is answered\n"
    "                             (default 1); the call waits for every one of them to be answered\n"
    "  --stop-burst               with --stop-count: send the N STOPs at once, without waiting\n"
    "  --one-connection           with --channels: set the other calls up once the first one's channel\n"
    "                             is, so that they share its MRCPv2 connection\n"
    "  --hangup-at MS             end the session (SIP BYE) MS after RECOGNIZE was accepted, without\n"
    "                             STOP; the call is good once the server has answered the BYE\n"
    "  --cycles N                 run each call's requests N times over in its session (default 1):\n"
    "                             the next RECOGNIZE goes out once the previous one is done and good,\n"
    "                             and the audio starts over when it runs out\n"
    "  --cycles-for MS            with --cycles: start no new cycle once MS have passed since the\n"
    "                             first RECOGNIZE went out (the call is then good as it stands)\n"
    "  --print-sent               on stderr, \"# sent t=<CLOCK_MONOTONIC s.us> <call> <METHOD|BYE>\" for\n"
    "                             every request and hang-up sent, and \"# ended t=... <call>\" when\n"
    "                             the server answered the session's end\n";
const char* const kNotes =
    "A call offers the audio's codec alone: PCMU or PCMA at 8 kHz, else with the payload types of\n"
    "UniMRCP's 16 kHz list (L16/96/8000 PCMU/97/16000 PCMA/98/16000 L16/99/16000), which the server\n"
    "must accept. UniMRCP's log lines go to stderr from --log-level (default 4, warnings).\n";

struct Options {
    std::string server_host;
    int server_port = 0;
    int mrcp_version = 2;
    std::string client_ip;
    int client_sip_port = 0;
    int rtp_min = 4000, rtp_max = 5000;
    long stop_count = 1;
    long hangup_at = -1;   // ms after RECOGNIZE was accepted; -1: never
    long cycles = 1;
    long cycles_for = -1;   // ms; -1: no time limit
    bool stop_burst = false;
    bool print_sent = false;
    bool one_connection = false;   // the calls after the first share its MRCPv2 connection
    RunOptions run;
};

bool parse_port(const std::string& s, int& out)
{
    char* end = nullptr;
    const long v = strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || v <= 0 || v > 65535) return false;
    out = static_cast<int>(v);
    return true;
}

bool parse_args(int argc, char** argv, Options& o)
{
    o.run.log_level = APT_PRIO_WARNING;
    std::string err;
    for (int i = 1; i < argc && err.empty(); ++i) {
        const std::string a = argv[i];
        switch (parse_run_option(argc, argv, i, o.run, err)) {
        case OptionParse::taken: continue;
        case OptionParse::bad: break;
        case OptionParse::not_mine:
            if (a == "--help" || a == "-h") return false;
            if (a == "--print-sent" || a == "--stop-burst" || a == "--one-connection") {
                (a == "--print-sent" ? o.print_sent : a == "--stop-burst" ? o.stop_burst : o.one_connection) = true;
                break;
            }
            if (i + 1 >= argc) {
                err = "unknown option or missing value: " + a;
                break;
            }
            const std::string v = argv[++i];
            if (a == "--server") {
                // HOST:PORT or [IPv6]:PORT
                const size_t colon = v.rfind(':');
                std::string host = colon == std::string::npos ? "" : v.substr(0, colon);
                if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
                if (host.empty() || !parse_port(v.substr(colon + 1), o.server_port)) err = "--server wants HOST:PORT";
                o.server_host = host;
            } else if (a == "--stop-count" || a == "--hangup-at" || a == "--cycles" || a == "--cycles-for") {
                char* end = nullptr;
                const long n = strtol(v.c_str(), &end, 10);
                const long min = a == "--hangup-at" || a == "--cycles-for" ? 0 : 1;
                if (v.empty() || *end != '\0' || n < min) err = a + " wants a number of at least " + std::to_string(min);
                else
                    (a == "--stop-count" ? o.stop_count
                     : a == "--hangup-at" ? o.hangup_at
                     : a == "--cycles"    ? o.cycles
                                          : o.cycles_for) = n;
            } else if (a == "--mrcp-version") {
                if (v != "1" && v != "2") err = "--mrcp-version wants 1 or 2";
                else o.mrcp_version = v == "1" ? 1 : 2;
            } else if (a == "--client-ip") {
                o.client_ip = v;
            } else if (a == "--client-sip-port") {
                if (!parse_port(v, o.client_sip_port)) err = "--client-sip-port wants a port";
            } else if (a == "--rtp-ports") {
                const size_t dash = v.find('-');
                if (dash == std::string::npos || !parse_port(v.substr(0, dash), o.rtp_min) ||
                    !parse_port(v.substr(dash + 1), o.rtp_max) || o.rtp_min + 1 >= o.rtp_max)
                    err = "--rtp-ports wants MIN-MAX with at least two ports";
            } else {
                err = "unknown option: " + a;
            }
        }
    }
    if (err.empty() && o.server_host.empty()) err = "--server is required";
    if (err.empty()) check_run_options(o.run, err);
    if (err.empty() && o.hangup_at >= 0 && o.cycles > 1) err = "--hangup-at ends the session: no --cycles with it";
    if (err.empty() && o.mrcp_version == 1 && o.client_sip_port)
        err = "--client-sip-port: MRCPv1 calls over RTSP (TCP), without SIP";
    if (!err.empty()) {
        fprintf(stderr, "mrcp_client: %s\n", err.c_str());
        return false;
    }
    return true;
}

// The local address the kernel picks to reach host:port (over UDP, nothing is sent).
std::string local_address_for(const std::string& host, int port)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return "";
    std::string out;
    const int fd = socket(res->ai_family, SOCK_DGRAM, 0);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        char text[INET6_ADDRSTRLEN] = "";
        const void* addr = local.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr)
                                                       : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr);
        if (inet_ntop(local.ss_family, addr, text, sizeof text)) out = text;
    }
    if (fd >= 0) close(fd);
    freeaddrinfo(res);
    return out;
}

// A UDP port on ip that was free a moment ago; 0 when none could be bound.
int free_udp_port(const std::string& ip)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (getaddrinfo(ip.c_str(), "0", &hints, &res) != 0 || !res) return 0;
    int port = 0;
    const int fd = socket(res->ai_family, SOCK_DGRAM, 0);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (fd >= 0 && bind(fd, res->ai_addr, res->ai_addrlen) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
        port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    if (fd >= 0) close(fd);
    freeaddrinfo(res);
    return port;
}

std::string xml_escaped(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// The SDP codec of the audio: PCMU and PCMA at 8 kHz by their static payload types, the others
// with the dynamic ones of UniMRCP's own 16 kHz codec list ("PCMU PCMA L16/96/8000 PCMU/97/16000
// PCMA/98/16000 L16/99/16000"). UniMRCP's RTP stream sends with the payload type it offered and
// receives only the one it answered with, so the two sides must number a codec alike.
std::string sdp_codec(const Audio& a)
{
    if (a.codec == "LPCM") return a.rate == 8000 ? "L16/96/8000" : "L16/99/16000";
    if (a.rate == 8000) return a.codec;
    return a.codec + (a.codec == "PCMU" ? "/97/16000" : "/98/16000");
}

// Over MRCPv2 a SIP agent, an MRCPv2 connection agent and SIP settings; over MRCPv1 an RTSP agent
// and RTSP settings with UniMRCP's own resource location and names (rtsp://HOST:PORT/media/
// speechrecognizer), which its server and most MRCPv1 servers use.
std::string client_config(const Options& o, const Audio& audio)
{
    const std::string ip = xml_escaped(o.client_ip);
    const std::string connections = std::to_string(o.run.channels > 100 ? o.run.channels : 100);
    const std::string server_port = std::to_string(o.server_port);
    std::string agents, signalling, profile;
    if (o.mrcp_version == 1) {
        agents = "    <rtsp-uac id=\"RTSP-Agent-1\" type=\"UniRTSP\">\n"
                 "      <max-connection-count>" + connections + "</max-connection-count><sdp-origin>mrcp_client</sdp-origin>\n"
                 "    </rtsp-uac>\n";
        signalling = "    <rtsp-settings id=\"RTSP-Settings-1\"><server-port>" + server_port +
                     "</server-port><resource-location>media</resource-location>\n"
                     "      <resource-map><param name=\"speechrecog\" value=\"speechrecognizer\"/></resource-map>\n"
                     "    </rtsp-settings>\n";
        profile = "    <mrcpv1-profile id=\"" + std::string(kProfile) + "\">\n"
                  "      <rtsp-uac>RTSP-Agent-1</rtsp-uac><rtsp-settings>RTSP-Settings-1</rtsp-settings>\n"
                  "      <media-engine>Media-Engine-1</media-engine><rtp-factory>RTP-Factory-1</rtp-factory>\n"
                  "      <rtp-settings>RTP-Settings-1</rtp-settings>\n"
                  "    </mrcpv1-profile>\n";
    } else {
        agents = "    <sip-uac id=\"SIP-Agent-1\" type=\"SofiaSIP\">\n"
                 "      <sip-port>" + std::to_string(o.client_sip_port) + "</sip-port><sip-transport>udp</sip-transport>\n"
                 "      <ua-name>zezaze_zuro mrcp_client</ua-name><sdp-origin>mrcp_client</sdp-origin>\n"
                 "    </sip-uac>\n"
                 "    <mrcpv2-uac id=\"MRCPv2-Agent-1\">\n"
                 "      <max-connection-count>" + connections + "</max-connection-count>\n"
                 "      <max-shared-use-count>100</max-shared-use-count><offer-new-connection>false</offer-new-connection>\n"
                 "      <rx-buffer-size>8192</rx-buffer-size><tx-buffer-size>8192</tx-buffer-size>\n"
                 "    </mrcpv2-uac>\n";
        signalling = "    <sip-settings id=\"SIP-Settings-1\"><server-port>" + server_port + "</server-port></sip-settings>\n";
        profile = "    <mrcpv2-profile id=\"" + std::string(kProfile) + "\">\n"
                  "      <sip-uac>SIP-Agent-1</sip-uac><mrcpv2-uac>MRCPv2-Agent-1</mrcpv2-uac>\n"
                  "      <media-engine>Media-Engine-1</media-engine><rtp-factory>RTP-Factory-1</rtp-factory>\n"
                  "      <sip-settings>SIP-Settings-1</sip-settings><rtp-settings>RTP-Settings-1</rtp-settings>\n"
                  "    </mrcpv2-profile>\n";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<unimrcpclient version=\"1.0\">\n"
           "  <properties><ip>" + ip + "</ip><server-ip>" + xml_escaped(o.server_host) + "</server-ip></properties>\n"
           "  <components>\n"
           "    <resource-factory><resource id=\"speechrecog\" enable=\"true\"/></resource-factory>\n" +
           agents +
           "    <media-engine id=\"Media-Engine-1\"><realtime-rate>1</realtime-rate></media-engine>\n"
           "    <rtp-factory id=\"RTP-Factory-1\"><rtp-port-min>" + std::to_string(o.rtp_min) +
           "</rtp-port-min><rtp-port-max>" + std::to_string(o.rtp_max) + "</rtp-port-max></rtp-factory>\n"
           "  </components>\n"
           "  <settings>\n"
           "    <rtp-settings id=\"RTP-Settings-1\">\n"
           "      <jitter-buffer><adaptive>1</adaptive><playout-delay>50</playout-delay>"
           "<max-playout-delay>600</max-playout-delay><time-skew-detection>1</time-skew-detection></jitter-buffer>\n"
           "      <ptime>20</ptime><codecs>" + sdp_codec(audio) + "</codecs>\n"
           "      <rtcp enable=\"false\"/>\n"
           "    </rtp-settings>\n" +
           signalling +
           "  </settings>\n"
           "  <profiles>\n" +
           profile +
           "  </profiles>\n"
           "</unimrcpclient>\n";
}

// UniMRCP's log lines at or above the chosen priority, to stderr.
std::atomic<int> g_log_priority{APT_PRIO_WARNING};

apt_bool_t log_to_stderr(const char* file, int line, const char*, apt_log_priority_e priority, const char* format,
                         va_list args)
{
    if (static_cast<int>(priority) > g_log_priority.load(std::memory_order_relaxed)) return TRUE;
    char text[4096];
    vsnprintf(text, sizeof text, format, args);
    const char* base = file ? strrchr(file, '/') : nullptr;
    fprintf(stderr, "[%d] %s:%d %s\n", static_cast<int>(priority), base ? base + 1 : (file ? file : "?"), line, text);
    return TRUE;
}

volatile sig_atomic_t g_interrupted = 0;
void on_signal(int)
{
    g_interrupted = 1;
}

std::string str_of(const apt_str_t& s)
{
    return s.buf ? std::string(s.buf, s.length) : std::string();
}

const char* state_name(mrcp_request_state_e s)
{
    switch (s) {
    case MRCP_REQUEST_STATE_COMPLETE: return "COMPLETE";
    case MRCP_REQUEST_STATE_INPROGRESS: return "IN-PROGRESS";
    case MRCP_REQUEST_STATE_PENDING: return "PENDING";
    default: return "NONE";
    }
}

// What the client task hands over to main, copied out of UniMRCP's memory.
struct Event {
    enum Kind { channel_added, message, terminated, session_ended } kind = message;
    std::size_t call = 0;
    Clock::time_point received;
    bool ok = true;                // channel_added: the session is up
    std::string codec;             // channel_added: the source stream's codec, "PCMU/8000"
    MessageInfo info;              // message
    std::string channel_id, text;  // message
    // message: one of our own requests handed back unanswered (the client library gave up
    // waiting for its response)
    bool unanswered = false;
};

class EventQueue {
public:
    void push(Event e)
    {
        {
            std::lock_guard<std::mutex> g(_lock);
            _events.push_back(std::move(e));
        }
        _cv.notify_one();
    }
    bool pop(Event& out, Clock::time_point until)
    {
        std::unique_lock<std::mutex> g(_lock);
        if (!_cv.wait_until(g, until, [&] { return !_events.empty(); })) return false;
        out = std::move(_events.front());
        _events.pop_front();
        return true;
    }

private:
    std::mutex _lock;
    std::condition_variable _cv;
    std::deque<Event> _events;   // guarded by _lock
};

// One call: a session with one recognizer channel and its audio source.
struct Session {
    std::size_t index = 0;
    EventQueue* events = nullptr;
    const std::string* audio = nullptr;   // the run's audio; read-only while calls run
    char fill = 0;                        // the codec's silence, to fill the last frame
    // Written by main before the session is started, read-only afterwards.
    mrcp_session_t* session = nullptr;
    mrcp_channel_t* channel = nullptr;
    bool loop_audio = false;              // written before the session is started: start over at the end
    std::atomic<bool> streaming{false};   // set by main once RECOGNIZE is accepted
    std::size_t pos = 0;                  // media thread only: next byte of audio to send
    bool ended = false;                   // main only: the session's termination was answered
    // main only:
    long stops_sent = 0, stops_answered = 0;
    long stops_left = 0;                  // --stop-count: STOPs still to send, each once the last is answered
    bool hangup_sent = false;
    long cycles_done = 0;                 // cycles done and good
    long cycles = 1;                      // the cycles this call runs (--cycles; --cycles-for ends it sooner)
    long unanswered = 0;                  // requests the server never answered (sent again)
    Clock::time_point accepted_at;        // the current RECOGNIZE's IN-PROGRESS response
    bool accepted = false;
};

// The media engine's thread asks for one frame per tick: the next piece of audio once
// RECOGNIZE is accepted, then (after the audio) frames without audio.
apt_bool_t read_frame(mpf_audio_stream_t* stream, mpf_frame_t* frame)
{
    Session* s = static_cast<Session*>(stream->obj);
    if (!s || !s->streaming.load(std::memory_order_acquire)) return TRUE;
    const std::string& audio = *s->audio;
    const std::size_t size = frame->codec_frame.size;
    if (s->loop_audio && s->pos >= audio.size()) s->pos = 0;
    if (s->pos >= audio.size() || size == 0) return TRUE;
    const std::size_t n = std::min(size, audio.size() - s->pos);
    char* out = static_cast<char*>(frame->codec_frame.buffer);
    memcpy(out, audio.data() + s->pos, n);
    if (n < size) memset(out + n, s->fill, size - n);
    s->pos += n;
    frame->type |= MEDIA_FRAME_TYPE_AUDIO;
    return TRUE;
}

const mpf_audio_stream_vtable_t kSourceStream = {nullptr, nullptr, nullptr, read_frame, nullptr, nullptr, nullptr, nullptr};

// The message as UniMRCP's generator prints it (start line, Channel-Identifier, headers), then
// the body.
std::string message_text(mrcp_message_t* message)
{
    for (std::size_t size = 4096 + message->body.length; size <= (1u << 24); size *= 2) {
        std::vector<char> buf(size);
        apt_text_stream_t stream;
        apt_text_stream_init(&stream, buf.data(), buf.size());
        if (mrcp_message_generate(nullptr, message, &stream) == TRUE)
            return std::string(stream.text.buf, static_cast<std::size_t>(stream.pos - stream.text.buf)) + str_of(message->body);
    }
    return {};
}

// On UniMRCP's client task: copies what main needs and queues it.
apt_bool_t on_app_message(const mrcp_app_message_t* am)
{
    Session* s = am->session ? static_cast<Session*>(mrcp_application_session_object_get(am->session)) : nullptr;
    if (!s) return TRUE;
    Event e;
    e.call = s->index;
    e.received = Clock::now();
    if (am->message_type == MRCP_APP_MESSAGE_TYPE_SIGNALING) {
        const mrcp_sig_message_t& sig = am->sig_message;
        if (sig.message_type == MRCP_SIG_MESSAGE_TYPE_RESPONSE && sig.command_id == MRCP_SIG_COMMAND_CHANNEL_ADD) {
            e.kind = Event::channel_added;
            e.ok = sig.status == MRCP_SIG_STATUS_CODE_SUCCESS;
            const mpf_codec_descriptor_t* d = am->channel ? mrcp_application_source_descriptor_get(am->channel) : nullptr;
            if (d) e.codec = str_of(d->name) + "/" + std::to_string(d->sampling_rate);
        } else if (sig.message_type == MRCP_SIG_MESSAGE_TYPE_RESPONSE && sig.command_id == MRCP_SIG_COMMAND_SESSION_TERMINATE) {
            e.kind = Event::session_ended;
        } else if (sig.message_type == MRCP_SIG_MESSAGE_TYPE_EVENT && sig.event_id == MRCP_SIG_EVENT_TERMINATE) {
            e.kind = Event::terminated;
        } else {
            return TRUE;
        }
    } else if (am->control_message) {
        mrcp_message_t* m = am->control_message;
        const mrcp_start_line_t& sl = m->start_line;
        e.kind = Event::message;
        e.info.response = sl.message_type == MRCP_MESSAGE_TYPE_RESPONSE;
        e.info.name = str_of(sl.method_name);
        e.info.request_id = sl.request_id;
        e.info.status_code = sl.status_code;
        e.info.request_state = state_name(sl.request_state);
        if (mrcp_resource_header_property_check(m, RECOGNIZER_HEADER_COMPLETION_CAUSE) == TRUE) {
            const auto* h = static_cast<const mrcp_recog_header_t*>(mrcp_resource_header_get(m));
            if (h) e.info.completion_cause = static_cast<int>(h->completion_cause);
        }
        e.unanswered = sl.message_type == MRCP_MESSAGE_TYPE_REQUEST;
        e.channel_id = str_of(m->channel_id.session_id) + "@" + str_of(m->channel_id.resource_name);
        e.text = message_text(m);
    } else {
        return TRUE;
    }
    s->events->push(std::move(e));
    return TRUE;
}

mrcp_method_id method_id_of(const std::string& method)
{
    static const std::pair<const char*, mrcp_method_id> kMethods[] = {
        {"DEFINE-GRAMMAR", RECOGNIZER_DEFINE_GRAMMAR}, {"RECOGNIZE", RECOGNIZER_RECOGNIZE},
        {"START-INPUT-TIMERS", RECOGNIZER_START_INPUT_TIMERS}, {"STOP", RECOGNIZER_STOP}};
    for (const auto& m : kMethods)
        if (method == m.first) return m.second;
    return RECOGNIZER_METHOD_COUNT;
}

// Builds the request in the session and hands it to the client task; false when it cannot.
// UniMRCP's application API makes requests in the session's pool, from the caller's thread, as
// its own clients do, while the client task may take memory from the same pool for an event of
// the session: UniMRCP's APR makes that pool thread-safe.
bool send_request(Session& s, const Request& q)
{
    mrcp_message_t* m = mrcp_application_message_create(s.session, s.channel, method_id_of(q.method));
    if (!m) return false;
    for (const auto& h : q.headers) {
        apt_header_field_t* f = apt_header_field_create_c(h.first.c_str(), h.second.c_str(), m->pool);
        if (!f || mrcp_message_header_field_add(m, f) != TRUE) return false;
    }
    if (!q.body.empty()) apt_string_assign_n(&m->body, q.body.data(), q.body.size(), m->pool);
    return mrcp_application_message_send(s.session, s.channel, m) == TRUE;
}

class Client {
public:
    Client(const Options& o, const Audio& audio, const CallRequests& requests)
        : _o(o), _audio(audio), _requests(requests)
    {
    }

    // Sets the library up and runs every call to its end; the exit status.
    int run()
    {
        if (apr_initialize() != APR_SUCCESS) {
            fprintf(stderr, "mrcp_client: cannot initialise APR\n");
            return 1;
        }
        _pool = apt_pool_create();
        g_log_priority = _o.run.log_level;
        apt_log_instance_create(APT_LOG_OUTPUT_NONE, static_cast<apt_log_priority_e>(_o.run.log_level), _pool);
        apt_log_ext_handler_set(log_to_stderr);
        int status = 1;
        _client = unimrcp_client_create2(client_config(_o, _audio).c_str());
        _app = _client ? mrcp_application_create(on_app_message, this, _pool) : nullptr;
        if (!_app) {
            fprintf(stderr, "mrcp_client: cannot create UniMRCP's client\n");
        } else if (mrcp_client_application_register(_client, _app, "zz-mrcp-client") != TRUE ||
                   mrcp_client_start(_client) != TRUE) {
            fprintf(stderr, "mrcp_client: cannot start UniMRCP's client\n");
        } else {
            status = calls();
            mrcp_client_shutdown(_client);
        }
        if (_client) mrcp_client_destroy(_client);
        apt_log_instance_destroy();
        apr_pool_destroy(_pool);
        apr_terminate();
        return status;
    }

private:
    int calls()
    {
        for (int i = 0; i < _o.run.channels; ++i) {
            auto s = std::make_unique<Session>();
            s->index = _sessions.size();
            s->events = &_events;
            s->audio = &_audio.bytes;
            s->fill = silence(_audio.codec, _audio.rate, 1)[0];
            s->loop_audio = _o.cycles > 1;
            s->cycles = _o.cycles;
            _calls.emplace_back("call-" + std::to_string(i + 1), _o.run, _requests);
            _sessions.push_back(std::move(s));
        }
        // --one-connection: the others once the first call's channel (and connection) is up.
        open_calls(0, _o.one_connection ? 1 : _sessions.size());
        const auto deadline = Clock::now() + ms(_o.run.timeout);
        _cycles_until = Clock::now() + ms(_o.cycles_for);
        while (!all_done()) {
            if (g_interrupted) {
                for (Call& c : _calls) c.fail("interrupted");
                break;
            }
            if (Clock::now() >= deadline) {
                for (Call& c : _calls) c.fail("timed out waiting for completion");
                break;
            }
            for (std::size_t i = 0; i < _calls.size(); ++i) {
                act(i, _calls[i].due(Clock::now()));
                hang_up_when_due(i);
            }
            Event e;
            if (_events.pop(e, std::min(deadline, Clock::now() + ms(5)))) handle(e);
        }
        int status = 0;
        for (std::size_t i = 0; i < _calls.size(); ++i)
            if (!good(i)) status = 1;
        if (_o.cycles > 1)
            for (std::size_t i = 0; i < _calls.size(); ++i)
                fprintf(stderr, "mrcp_client: %s ran %ld of %ld cycles; %ld requests got no response\n",
                        _calls[i].name().c_str(), _sessions[i]->cycles_done + (good(i) ? 1 : 0), _sessions[i]->cycles,
                        _sessions[i]->unanswered);
        close_all();
        return status;
    }

    void print_sent(std::size_t i, const char* what)
    {
        if (_o.print_sent)
            fprintf(stderr, "# sent t=%s %s %s\n", monotonic_text(Clock::now()).c_str(), _calls[i].name().c_str(), what);
    }

    // --hangup-at: the session ends (BYE) once its time after RECOGNIZE's acceptance has come.
    void hang_up_when_due(std::size_t i)
    {
        Session& s = *_sessions[i];
        if (_o.hangup_at < 0 || !s.accepted || s.hangup_sent || _calls[i].done() ||
            Clock::now() - s.accepted_at < ms(_o.hangup_at))
            return;
        s.hangup_sent = true;
        print_sent(i, "BYE");
        if (!mrcp_application_session_terminate(s.session)) _calls[i].fail("cannot end the session");
    }

    // A call's last cycle is over: failed, or good with every STOP answered (after a hang-up:
    // once the server has answered it).
    bool finished(std::size_t i) const
    {
        const Session& s = *_sessions[i];
        const Call& c = _calls[i];
        if (s.hangup_sent && !c.done()) return s.ended;
        return c.done() &&
               (!c.ok() || (s.stops_answered >= s.stops_sent && s.stops_left == 0 && s.cycles_done + 1 >= s.cycles));
    }

    bool good(std::size_t i) const
    {
        const Session& s = *_sessions[i];
        const Call& c = _calls[i];
        if (s.hangup_sent && !c.done()) return s.ended;
        return c.done() && c.ok() && s.stops_answered >= s.stops_sent && s.stops_left == 0 &&
               s.cycles_done + 1 >= s.cycles;
    }

    // --cycles: a cycle done and good (every STOP answered) starts the next one in the session.
    void next_cycle_when_due(std::size_t i)
    {
        Session& s = *_sessions[i];
        const Call& c = _calls[i];
        if (!c.done() || !c.ok() || s.stops_answered < s.stops_sent || s.stops_left > 0) return;
        if (_o.cycles_for >= 0 && Clock::now() >= _cycles_until) s.cycles = s.cycles_done + 1;
        if (s.cycles_done + 1 >= s.cycles) return;
        ++s.cycles_done;
        s.stops_sent = s.stops_answered = 0;
        s.accepted = false;
        _calls[i] = Call(c.name(), _o.run, _requests);
        act(i, _calls[i].begin());
    }

    void open_calls(std::size_t from, std::size_t to)
    {
        for (std::size_t i = from; i < to; ++i)
            if (!open(*_sessions[i])) _calls[i].fail("cannot set the session up");
    }

    bool open(Session& s)
    {
        s.session = mrcp_application_session_create(_app, kProfile, &s);
        if (!s.session) return false;
        apr_pool_t* pool = mrcp_application_session_pool_get(s.session);
        mpf_stream_capabilities_t* caps = mpf_source_stream_capabilities_create(pool);
        mpf_codec_capabilities_add(&caps->codecs, _audio.rate == 16000 ? MPF_SAMPLE_RATE_16000 : MPF_SAMPLE_RATE_8000,
                                   _audio.codec.c_str());
        mpf_termination_t* term = mrcp_application_audio_termination_create(s.session, &kSourceStream, caps, &s);
        s.channel = term ? mrcp_application_channel_create(s.session, MRCP_RECOGNIZER_RESOURCE, term, nullptr, &s) : nullptr;
        return s.channel && mrcp_application_channel_add(s.session, s.channel) == TRUE;
    }

    bool all_done() const
    {
        for (std::size_t i = 0; i < _calls.size(); ++i)
            if (!finished(i)) return false;
        return true;
    }

    void act(std::size_t i, Action a)
    {
        Session& s = *_sessions[i];
        const Request* q = nullptr;
        Request simple;
        switch (a) {
        case Action::none: return;
        case Action::start_audio: s.streaming.store(true, std::memory_order_release); return;
        case Action::define_grammar: q = &_requests.define_grammar; break;
        case Action::recognize: q = &_requests.recognize; break;
        case Action::start_input_timers: simple.method = "START-INPUT-TIMERS"; q = &simple; break;
        case Action::stop: simple.method = "STOP"; q = &simple; break;
        }
        print_sent(i, q->method.c_str());
        if (!send_request(s, *q)) {
            _calls[i].fail("cannot send " + q->method);
            return;
        }
        if (a == Action::stop) {
            ++s.stops_sent;
            // By default each further STOP goes out once the last is answered; a burst builds
            // them all now, in the session's pool, while the client task may be working in it.
            s.stops_left = _o.stop_count - 1;
            while (_o.stop_burst && s.stops_left > 0) {
                --s.stops_left;
                print_sent(i, "STOP");
                if (!send_request(s, simple)) {
                    _calls[i].fail("cannot send STOP");
                    return;
                }
                ++s.stops_sent;
            }
        }
    }

    void handle(const Event& e)
    {
        Session& s = *_sessions[e.call];
        Call& c = _calls[e.call];
        const std::string audio_codec = _audio.codec + "/" + std::to_string(_audio.rate);
        switch (e.kind) {
        case Event::channel_added:
            if (_o.one_connection && e.call == 0) open_calls(1, _sessions.size());
            if (!e.ok) c.fail("the server did not take the session (SIP or MRCP set-up failed)");
            else if (e.codec != audio_codec)
                c.fail(e.codec.empty() ? "the server took no audio stream in " + audio_codec
                                       : "the stream runs " + e.codec + ", not " + audio_codec);
            else act(e.call, c.begin());
            break;
        case Event::message:
            print_message(stdout, e.received, e.channel_id, e.info.name, e.text);
            if (e.unanswered) {
                // Over many cycles a lost request is counted and sent again (STOP and RECOGNIZE
                // are the only ones a cycle repeats); otherwise it fails the call.
                const std::string what = e.info.name + " " + std::to_string(e.info.request_id);
                ++s.unanswered;
                if (_o.cycles > 1 && (e.info.name == "STOP" || e.info.name == "RECOGNIZE")) {
                    fprintf(stderr, "<%s> %s got no response; sent again\n", c.name().c_str(), what.c_str());
                    print_sent(e.call, e.info.name.c_str());
                    const Request stop{"STOP", {}, {}};
                    if (!send_request(s, e.info.name == "STOP" ? stop : _requests.recognize))
                        c.fail("cannot send " + e.info.name);
                } else {
                    c.fail(what + " got no response");
                }
                break;
            }
            if (e.info.response && e.info.name == "STOP") {
                ++s.stops_answered;
                if (s.stops_left > 0) {
                    --s.stops_left;
                    print_sent(e.call, "STOP");
                    if (!send_request(s, Request{"STOP", {}, {}})) c.fail("cannot send STOP");
                    ++s.stops_sent;
                }
            }
            if (e.info.response && e.info.name == "RECOGNIZE" && e.info.request_state == "IN-PROGRESS") {
                s.accepted = true;
                s.accepted_at = e.received;
            }
            act(e.call, c.on_message(e.info, Clock::now()));
            next_cycle_when_due(e.call);
            break;
        case Event::terminated: c.fail("the server ended the session"); break;
        case Event::session_ended:
            s.ended = true;
            if (_o.print_sent) fprintf(stderr, "# ended t=%s %s\n", monotonic_text(e.received).c_str(), c.name().c_str());
            break;
        }
    }

    // Ends every session (BYE), printing what still comes back, then releases them.
    void close_all()
    {
        for (std::size_t i = 0; i < _sessions.size(); ++i) {
            Session* s = _sessions[i].get();
            if (s->streaming) s->streaming.store(false, std::memory_order_release);
            if (s->hangup_sent) continue;   // already ending (or ended)
            if (s->session) print_sent(i, "BYE");
            if (s->session && !mrcp_application_session_terminate(s->session)) s->ended = true;
            if (!s->session) s->ended = true;
        }
        const auto deadline = Clock::now() + ms(10000);
        for (;;) {
            bool waiting = false;
            for (auto& s : _sessions) waiting = waiting || !s->ended;
            if (!waiting) break;
            Event e;
            if (!_events.pop(e, deadline)) {
                fprintf(stderr, "mrcp_client: sessions did not end within 10 s\n");
                break;
            }
            if (e.kind == Event::message) print_message(stdout, e.received, e.channel_id, e.info.name, e.text);
            if (e.kind == Event::session_ended) {
                _sessions[e.call]->ended = true;
                if (_o.print_sent)
                    fprintf(stderr, "# ended t=%s %s\n", monotonic_text(e.received).c_str(), _calls[e.call].name().c_str());
            }
        }
        for (auto& s : _sessions)
            if (s->session && s->ended) mrcp_application_session_destroy(s->session);
    }

    const Options& _o;
    const Audio& _audio;
    const CallRequests& _requests;
    apr_pool_t* _pool = nullptr;
    mrcp_client_t* _client = nullptr;
    mrcp_application_t* _app = nullptr;
    EventQueue _events;
    std::vector<std::unique_ptr<Session>> _sessions;   // main only (each Session says what others touch)
    std::vector<Call> _calls;                           // main only; _calls[i] runs in _sessions[i]
    Clock::time_point _cycles_until;                    // main only: --cycles-for's end
};

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse_args(argc, argv, o)) {
        fputs(kUsage, stderr);
        fputs(kRunUsage, stderr);
        fputs(kNotes, stderr);
        return 2;
    }
    if (o.client_ip.empty()) o.client_ip = local_address_for(o.server_host, o.server_port);
    if (o.client_ip.empty()) {
        fprintf(stderr, "mrcp_client: no local address reaches %s; give --client-ip\n", o.server_host.c_str());
        return 2;
    }
    if (o.mrcp_version == 2 && !o.client_sip_port) o.client_sip_port = free_udp_port(o.client_ip);
    if (o.mrcp_version == 2 && !o.client_sip_port) {
        fprintf(stderr, "mrcp_client: no free UDP port on %s; give --client-sip-port\n", o.client_ip.c_str());
        return 2;
    }
    Audio audio;
    CallRequests requests;
    std::string err;
    if (!load_audio(o.run, audio, err) || !make_requests(o.run, requests, err)) {
        fprintf(stderr, "mrcp_client: %s\n", err.c_str());
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Client client(o, audio, requests);
    return client.run();
}

// Faults through the real server, one case per row: unimrcpserver -w loads the plugin, the
// plugin streams to the local recognizer program over wss:// (scripted answers), and our MRCP
// client calls over SIP, MRCPv2 and RTP on loopback. Each case warms the server up with one
// good recognition, takes the server's thread and open-descriptor counts once they have
// settled, turns its fault on (the recognizer reads a new scenario, goes away, comes back with
// a certificate nobody trusts, ...), makes its call, and then checks:
//   - what came back to the client, in order;
//   - how long the faulty step took, against the time-outs of the steps involved plus 1 s
//     (stamps taken by the client: the request or hang-up sent, the answer received);
//   - a log line that names the fault (or shows the step it hit), after the warm-up's;
//   - that the server's threads (at most) and descriptors come back to the baseline once the call is
//     gone, and that no sanitizer spoke (run the sanitizer builds for that).
// Faults that live in the configuration (a missing file, a script that raises) are there from
// the start: the warm-up is then the case's own call and must end the same way.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recordings.h"
#include "test_support.h"
#include "unimrcp_server.h"

namespace {

using ms = std::chrono::milliseconds;
using zz_test::ClientMessage;
using zz_test::LocalRecognizerProcess;
using zz_test::UnimrcpServer;

const std::string kClient = ZZ_MRCP_CLIENT_PATH;
const std::string kSpeechToText = std::string(ZZ_SOURCE_DIR) + "/conf/grammars/speech-to-text.xml";
// A voice-guide grammar that leaves the recognition timeout to the request.
const char* const kVoiceGuide =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<grammar xmlns=\"http://www.w3.org/2001/06/grammar\" version=\"1.0\" root=\"service\">\n"
    "<rule id=\"service\"><ruleref uri=\"#voice-guide\"/></rule>\n"
    "<rule id=\"voice-guide\"><asr-params>speech-complete-timeout=500</asr-params></rule>\n"
    "</grammar>\n";
using zz_test::kHelloThere;
const char* const kCompletedWithHello =
    "RECOGNIZE 200 IN-PROGRESS, START-OF-INPUT IN-PROGRESS, RECOGNITION-COMPLETE COMPLETE 000 [hello there]";
const char* const kRecognizerError = "RECOGNIZE 200 IN-PROGRESS, RECOGNITION-COMPLETE COMPLETE 006";
const char* const kStopped = "RECOGNIZE 200 IN-PROGRESS, INTERMEDIATE-RESULT COMPLETE 000, STOP 200 COMPLETE";
const char* const kRaises = "error(\"zz: this script raises\")\n";

// Time-outs of the steps a call goes through (the library's defaults where the plugin sets none).
constexpr int kHandshake = 5000;   // opening handshake (TCP, TLS and upgrade)
constexpr int kClose = 5000;       // close handshake
constexpr int kChunk = 200;        // audio gathered before the first frame goes out ("recog_chunk_ms")
constexpr int kStartAnswer = 4000; // how long START may stay unanswered ("start_response_timeout_ms")
constexpr int kSlack = 1000;

// What turns a case's fault on once the server is warm.
enum class Fault {
    scenario,          // the recognizer reads the case's scenario
    no_recognizer,     // the recognizer goes away: nothing listens on its port
    silent_peer,       // its port accepts connections and never answers
    untrusted_cert,    // a recognizer with a certificate of another CA takes its port
    silent_grammar,    // the call's grammar URI names a server that never answers
    configuration,     // the fault is in the configuration from the start
    no_configuration,  // the server starts without the plugin's configuration file
};

struct FaultCase {
    const char* name;
    Fault fault;
    const char* scenario;                // Fault::scenario: what the recognizer answers
    std::vector<std::string> call;       // the call's options (grammar, audio, timers, requests)
    const char* script_key;              // Fault::configuration: a script setting pointed at kRaises
    const char* exchange;                // what came back, as summary() writes it
    const char* log_line;                // the server's log names the fault
    // The faulty step: from a request (or "BYE") sent to the last message of that name
    // received (or "ended": the session's end answered), within budget_ms; 0: not timed.
    const char* from;
    const char* to;
    int budget_ms;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string input_of(const ClientMessage& m)
{
    std::string text;
    zz_test::between(m.body(), "<input mode=\"speech\">", "</input>", text);
    return zz_test::xml_unescape(text);
}

// "NAME [code] STATE [cause] [[input]]" per message, ", " between them; a run of equal ones
// once with " xN".
std::string summary(const std::vector<ClientMessage>& msgs)
{
    std::vector<std::string> items;
    for (const auto& m : msgs) {
        std::string s = m.name + (m.is_response() ? " " + m.status_code() : "") + " " + m.request_state();
        const std::string cause = m.header("Completion-Cause");
        if (!cause.empty()) s += " " + cause.substr(0, 3);
        if (!m.body().empty()) s += " [" + input_of(m) + "]";
        items.push_back(s);
    }
    std::string out;
    for (size_t i = 0; i < items.size();) {
        size_t j = i;
        while (j < items.size() && items[j] == items[i]) ++j;
        out += (out.empty() ? "" : ", ") + items[i] + (j - i > 1 ? " x" + std::to_string(j - i) : "");
        i = j;
    }
    return out;
}

// The client's stamp (CLOCK_MONOTONIC s) of the first "# sent ... <what>" or "# ended" line on
// its stderr; -1 when there is none.
double stamp_of(const std::string& err, const std::string& kind, const std::string& what)
{
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, kind.size() + 5, "# " + kind + " t=") != 0) continue;
        if (!what.empty() && (line.size() <= what.size() ||
                              line.compare(line.size() - what.size() - 1, std::string::npos, " " + what) != 0))
            continue;
        return atof(line.c_str() + kind.size() + 5);
    }
    return -1;
}

class FaultThroughServer : public ::testing::TestWithParam<FaultCase> {
protected:
    void start_recognizer(std::unique_ptr<LocalRecognizerProcess>& rec, const std::string& dir,
                          const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {"--scenario", _scenario};
        args.insert(args.end(), extra.begin(), extra.end());
        rec = std::make_unique<LocalRecognizerProcess>(dir, "scenario", args);
        std::string err;
        ASSERT_TRUE(rec->start(err)) << err;
    }

    void start_server(const FaultCase& c)
    {
        _scenario = _work.write("scenario.json", kHelloThere);
        start_recognizer(_recognizer, _work.path());
        if (HasFatalFailure()) return;
        zz_test::TomlValues strings = {{"audio_format", "PCMU"}};
        if (c.script_key) strings.emplace_back(c.script_key, _work.write("raises.lua", kRaises));
        std::vector<std::string> missing;
        UnimrcpServer::Options opt;
        opt.prefix = zz_test::unimrcp_prefix("patched");
        ASSERT_TRUE(zz_test::unimrcp_installed(opt.prefix)) << "no UniMRCP in " << opt.prefix << " (run scripts/build-unimrcp)";
        opt.plugin = ZZ_PLUGIN_PATH;
        opt.toml = zz_test::plugin_toml("127.0.0.1:" + std::to_string(_recognizer->port()),
                                        _work.write("plugin.keys", LocalRecognizerProcess::kCredentials),
                                        _recognizer->ca_file(), strings, missing);
        zz_test::TomlValues lines = {{"start_response_timeout_ms", std::to_string(kStartAnswer)}};
        lines.insert(lines.end(), _lines.begin(), _lines.end());
        opt.toml = zz_test::toml_with_lines(opt.toml, lines, missing);
        ASSERT_TRUE(missing.empty()) << "not in the shipped configuration: " << missing.front();
        _server = std::make_unique<UnimrcpServer>(opt);
        ASSERT_EQ(_server->error(), "");
        if (c.fault == Fault::no_configuration) {
            const std::string toml = _server->value("UNIMRCP_ROOT") + "/conf/unimrcpserver.toml";
            ASSERT_TRUE(std::filesystem::remove(toml)) << toml;
        }
        std::string err;
        ASSERT_TRUE(_server->start(err)) << err;
    }

    // One call of our client with args after the options every call of this file uses.
    UnimrcpServer::ClientRun run_call(const std::vector<std::string>& args) const
    {
        std::vector<std::string> all = {"--print-sent", "--timeout", "30000", "--log-level", "3"};
        all.insert(all.end(), args.begin(), args.end());
        return _server->run_client(kClient, all, ms(60000));
    }

    // The same, kept for the failure report.
    UnimrcpServer::ClientRun call(const std::vector<std::string>& args)
    {
        _run = run_call(args);
        return _run;
    }

    // The server's open descriptors, one per line (diagnostics).
    std::string descriptors() const
    {
        std::string out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(_server->pid()) + "/fd", ec))
            out += std::filesystem::read_symlink(e.path(), ec).string() + "\n";
        return out;
    }
    int threads() const { return zz_test::process_thread_count(_server->pid()); }
    int fds() const { return zz_test::process_fd_count(_server->pid()); }

    // Waits until the counts have held still for a second and takes them as the baseline.
    void take_baseline()
    {
        int t = -2, f = -2;
        auto changed = std::chrono::steady_clock::now();
        ASSERT_TRUE(zz_test::wait_until(
            [&] {
                const int nt = threads(), nf = fds();
                const auto now = std::chrono::steady_clock::now();
                if (nt != t || nf != f) changed = now;
                t = nt;
                f = nf;
                return now - changed >= ms(1000);
            },
            ms(20000)))
            << "the server's threads and descriptors did not settle (" << t << ", " << f << ")";
        _threads = t;
        _fds = f;
        _base_fds = descriptors();
        ASSERT_GT(_threads, 0);
    }

    void TearDown() override
    {
        if (!_server) return;
        _server->stop();
        EXPECT_EQ(_server->sanitizer_reports(), "");
        if (HasFailure()) ADD_FAILURE() << zz_test::failure_report(*_server, _run, _recognizer.get());
    }

    zz_test::TempDir _work;
    zz_test::TomlValues _lines;   // configuration lines of the case (key = value as written)
    std::string _scenario;   // the recognizer's scenario file
    std::unique_ptr<LocalRecognizerProcess> _recognizer, _stranger;
    std::unique_ptr<UnimrcpServer> _server;
    UnimrcpServer::ClientRun _run;
    int _threads = -1, _fds = -1;
    std::string _base_fds;   // the baseline's descriptors (diagnostics)
};

TEST_P(FaultThroughServer, EndsAsSpecifiedAndReleasesWhatItTook)
{
    const FaultCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_server(c));
    const std::string vg = _work.write("vg.xml", kVoiceGuide);
    auto args_of = [&](const std::vector<std::string>& a) {
        std::vector<std::string> out;
        for (const auto& s : a) out.push_back(s == "VG" ? vg : s == "STT" ? kSpeechToText : s);
        return out;
    };
    const bool in_configuration = c.fault == Fault::configuration || c.fault == Fault::no_configuration;

    // Warm-up: lazily made pools and connections are not leaks.
    const auto warm = call(args_of(in_configuration ? c.call : std::vector<std::string>{"--grammar", "VG", "--tail-silence", "3000"}));
    ASSERT_EQ(summary(zz_test::client_messages(warm.out)), in_configuration ? c.exchange : kCompletedWithHello) << "warm-up";
    ASSERT_NO_FATAL_FAILURE(take_baseline());
    // The fault's lines come after this (a missing configuration speaks at start-up only).
    const size_t log_mark = c.fault == Fault::no_configuration ? 0 : _server->log().size();

    std::string err;
    zz_test::SilentListener silent;
    std::vector<std::string> args = args_of(c.call);
    switch (c.fault) {
    case Fault::scenario:
        zz_test::write_file(_scenario, c.scenario);
        ASSERT_TRUE(_recognizer->reload_scenario(err)) << err;
        break;
    case Fault::no_recognizer: _recognizer->stop(); break;
    case Fault::silent_peer:
        _recognizer->stop();
        ASSERT_TRUE(silent.listen_on(_recognizer->port()));
        break;
    case Fault::untrusted_cert:
        _recognizer->stop();
        _work.write("stranger/pki/.keep", "");
        ASSERT_NO_FATAL_FAILURE(
            start_recognizer(_stranger, _work.file("stranger"), {"--wss-port", std::to_string(_recognizer->port())}));
        ASSERT_EQ(_stranger->port(), _recognizer->port());
        break;
    case Fault::silent_grammar:
        ASSERT_TRUE(silent.listen_on(0));
        args.insert(args.end(), {"--grammar-uri", "http://127.0.0.1:" + std::to_string(silent.port()) + "/vg.xml"});
        break;
    case Fault::configuration:
    case Fault::no_configuration: break;
    }

    // The client is told the cause the case ends with, so that it exits 0 on it.
    const size_t complete = std::string(c.exchange).find("RECOGNITION-COMPLETE COMPLETE ");
    if (complete != std::string::npos)
        args.insert(args.end(), {"--expect-cause", std::string(c.exchange).substr(complete + 30, 3)});
    const auto r = call(args);
    ASSERT_TRUE(_server->running()) << "the server ended during the call";
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    const std::vector<ClientMessage> msgs = zz_test::client_messages(r.out);
    EXPECT_EQ(summary(msgs), c.exchange);
    if (c.fault == Fault::no_configuration) {
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("the server did not take the session"), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.exit_code, 0);
    }
    EXPECT_NE(_server->log().find(c.log_line, log_mark), std::string::npos)
        << "no \"" << c.log_line << "\" in the server's log after the warm-up";

    if (c.budget_ms > 0) {
        const double from = stamp_of(r.err, "sent", c.from);
        double to = -1;
        if (std::string(c.to) == "ended") to = stamp_of(r.err, "ended", "");
        for (const auto& m : msgs)
            if (m.name == c.to) to = m.t;
        ASSERT_GT(from, 0) << "no " << c.from << " sent";
        ASSERT_GT(to, 0) << "no " << c.to << " received";
        EXPECT_LE((to - from) * 1000, c.budget_ms) << c.from << " sent -> " << c.to;
    }

    // The call is over (the client waits for the end of its session): what it took is given back.
    int t = -1, f = -1;
    EXPECT_TRUE(zz_test::wait_until(
        [&] {
            t = threads();
            f = fds();
            // Workers started for the call end once idle; the baseline may hold some too.
            return t <= _threads && f == _fds;
        },
        ms(15000)))
        << "threads " << t << " (before: " << _threads << "), open descriptors " << f << " (before: " << _fds << ")"
        << "\ndescriptors before:\n" << _base_fds << "now:\n" << descriptors();
}

// One call's recognizer stops reading, so its STOP waits out the close time-out in the plugin.
// A second call, set up (SIP, channel open) and recognized meanwhile, is served at once: it
// waits neither for that STOP nor for the server's tasks, on which the plugin does no waiting.
TEST_F(FaultThroughServer, AStalledCallHoldsUpNoOtherCall)
{
    ASSERT_NO_FATAL_FAILURE(start_server(FaultCase{"Stalled", Fault::scenario, nullptr, {}, nullptr, "", "", "", "", 0}));
    // The recognizer stalls on the one call whose grammar names this vocabulary.
    std::string scenario = kHelloThere;
    scenario.insert(1, R"("stall_when": {"vocabulary_id": "stall"}, )");
    zz_test::write_file(_scenario, scenario);
    std::string err;
    ASSERT_TRUE(_recognizer->reload_scenario(err)) << err;
    std::string stalled = zz_test::read_file(kSpeechToText);
    stalled.replace(stalled.find("speech-complete-timeout=500"), 27, "speech-complete-timeout=500;userwordid=stall");
    const std::string stalled_stt = _work.write("stalled.xml", stalled);
    const std::string vg = _work.write("vg.xml", kVoiceGuide);

    // The two calls share the client's RTP range, half each; the second has a SIP port of its own.
    const int rtp_min = std::stoi(_server->value("CLIENT_RTP_MIN"));
    const int rtp_max = std::stoi(_server->value("CLIENT_RTP_MAX"));
    const int half = rtp_min + (rtp_max - rtp_min + 1) / 2;
    UnimrcpServer::ClientRun stalled_run;
    std::thread first([&] {
        stalled_run = run_call({"--grammar", stalled_stt, "--tail-silence", "8000", "--stop-at", "500", "--rtp-ports",
                                std::to_string(rtp_min) + "-" + std::to_string(half - 1)});
    });
    // Its STOP has reached the plugin once the END command goes out on the stalled connection.
    const bool stopping = zz_test::wait_until(
        [&] { return _server->log().find(R"(=> {"command":"END","cancel":false})") != std::string::npos; }, ms(20000));
    UnimrcpServer::ClientRun other;
    if (stopping) {
        other = run_call({"--grammar", vg, "--tail-silence", "3000", "--client-sip-port",
                          std::to_string(zz_test::free_port()), "--rtp-ports",
                          std::to_string(half) + "-" + std::to_string(rtp_max)});
    }
    first.join();
    ASSERT_TRUE(stopping) << "the stalled call's STOP never reached the recognizer's connection";
    ASSERT_TRUE(_server->running());

    EXPECT_EQ(summary(zz_test::client_messages(other.out)), kCompletedWithHello) << other.err;
    // The sentence came in the one chunk the recognizer still read.
    EXPECT_EQ(summary(zz_test::client_messages(stalled_run.out)),
              "RECOGNIZE 200 IN-PROGRESS, START-OF-INPUT IN-PROGRESS, INTERMEDIATE-RESULT IN-PROGRESS 000 [hello there], "
              "INTERMEDIATE-RESULT COMPLETE 000, STOP 200 COMPLETE")
        << stalled_run.err;
    double other_done = -1, stop_answered = -1;
    for (const auto& m : zz_test::client_messages(other.out))
        if (m.name == "RECOGNITION-COMPLETE") other_done = m.t;
    for (const auto& m : zz_test::client_messages(stalled_run.out))
        if (m.name == "STOP") stop_answered = m.t;
    ASSERT_GT(other_done, 0);
    ASSERT_GT(stop_answered, 0);
    EXPECT_LT(other_done, stop_answered) << "the other call waited for the stalled call's STOP";
}

// Requests and events cross on one MRCPv2 connection, on purpose and for a while: the client's
// four calls share the connection, each cycling RECOGNIZE/STOP as fast as answers come, while
// the recognizer sends a sentence per 10 ms of audio. The server's connection agent then parses
// requests into the connection's pool while the plugin's workers make events from the same pool.
// Every request is answered exactly once, and the server neither fails to parse nor aborts (its
// APR checks pools for unguarded use from two threads) nor draws a sanitizer report.
TEST_F(FaultThroughServer, RequestsAndEventsCrossingOnOneConnectionAreEachAnsweredOnce)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const int run_ms = 20000;
#else
    const int run_ms = 60000;
#endif
    const int calls = 4;
    _lines = {{"recog_chunk_ms", "20"}};
    ASSERT_NO_FATAL_FAILURE(start_server(FaultCase{"Crossing", Fault::scenario, nullptr, {}, nullptr, "", "", "", "", 0}));
    zz_test::write_file(_scenario, R"({"result_every_ms": 10})");
    std::string err;
    ASSERT_TRUE(_recognizer->reload_scenario(err)) << err;

    _run = _server->run_client(kClient,
                               {"--print-sent", "--log-level", "3", "--grammar", kSpeechToText, "--tail-silence",
                                "8000", "--channels", std::to_string(calls), "--one-connection", "--stop-at", "200",
                                "--cycles", "1000000", "--cycles-for", std::to_string(run_ms), "--timeout",
                                std::to_string(run_ms + 30000)},
                               ms(run_ms + 60000));
    const auto& r = _run;
    ASSERT_TRUE(_server->running()) << "the server ended during the run";
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);

    // Requests sent and responses received, per call and method.
    std::map<std::string, int> sent, answered;
    std::istringstream lines(r.err);
    std::string line;
    int unanswered_lines = 0;
    while (std::getline(lines, line)) {
        if (line.compare(0, 9, "# sent t=") == 0) {
            std::istringstream words(line.substr(9));
            std::string t, call_name, method;
            words >> t >> call_name >> method;
            ++sent[call_name + " " + method];
        }
        if (line.find("requests got no response") != std::string::npos &&
            line.find("; 0 requests got no response") == std::string::npos)
            ++unanswered_lines;
    }
    int intermediate = 0;   // sentences (not the closing results of STOP)
    for (const auto& m : zz_test::client_messages(r.out)) {
        if (m.name == "INTERMEDIATE-RESULT" && m.request_state() == "IN-PROGRESS") ++intermediate;
        if (!m.is_response()) continue;
        ++answered[m.channel + " " + m.name];
    }
    EXPECT_EQ(unanswered_lines, 0) << "requests were handed back unanswered";
    int recognizes = 0, answers = 0;
    for (const auto& [what, n] : sent) {
        const std::string method = what.substr(what.find(' ') + 1);
        if (method == "RECOGNIZE") recognizes += n;
        if (method == "RECOGNIZE" || method == "STOP") answers += n;
    }
    int responses = 0;
    for (const auto& [what, n] : answered) responses += n;
    EXPECT_EQ(responses, answers) << "every RECOGNIZE and STOP answered exactly once";
    EXPECT_GE(recognizes, calls * 10) << "too few cycles to cross anything";
    EXPECT_GT(intermediate, recognizes) << "the sentences did not reach the client";
    EXPECT_EQ(_server->log().find("Failed to Parse"), std::string::npos);
    // The server names the connection of every message it sends: "Send MRCPv2 Data <local> <-> <peer>".
    std::set<std::string> peers;
    std::istringstream log(_server->log());
    while (std::getline(log, line)) {
        const size_t at = line.find("Send MRCPv2 Data ");
        const size_t arrow = line.find(" <-> ", at);
        if (at != std::string::npos && arrow != std::string::npos)
            peers.insert(line.substr(arrow + 5, line.find(' ', arrow + 5) - arrow - 5));
    }
    EXPECT_EQ(peers.size(), 1u) << "the calls did not share one MRCPv2 connection";
    RecordProperty("cycles", recognizes);
    RecordProperty("intermediate_results", intermediate);
    std::cout << recognizes << " cycles, " << intermediate << " INTERMEDIATE-RESULTs in " << run_ms << " ms over "
              << calls << " calls\n";
}

const std::vector<std::string> kVoiceGuideCall = {"--grammar", "VG", "--tail-silence", "8000"};
const std::vector<std::string> kStopCall = {"--grammar", "STT", "--tail-silence", "8000", "--stop-at", "500"};

INSTANTIATE_TEST_SUITE_P(
    Rows, FaultThroughServer,
    ::testing::Values(
        // The recognizer cannot be had: the session fails, the first poll completes with 006.
        FaultCase{"RecognizerUnreachable", Fault::no_recognizer, nullptr, kVoiceGuideCall, nullptr, kRecognizerError,
                  "=>FAILED [", "RECOGNIZE", "RECOGNITION-COMPLETE", kHandshake + kSlack},
        FaultCase{"RecognizerSilent", Fault::silent_peer, nullptr, kVoiceGuideCall, nullptr, kRecognizerError,
                  "=>FAILED [", "RECOGNIZE", "RECOGNITION-COMPLETE", kHandshake + kSlack},
        FaultCase{"HandshakeRefused401", Fault::scenario, R"({"refuse_handshake": 401})", kVoiceGuideCall, nullptr,
                  kRecognizerError, "|401]", "RECOGNIZE", "RECOGNITION-COMPLETE", kHandshake + kSlack},
        FaultCase{"UntrustedCertificate", Fault::untrusted_cert, nullptr, kVoiceGuideCall, nullptr, kRecognizerError,
                  "=>TLS verify [", "RECOGNIZE", "RECOGNITION-COMPLETE", kHandshake + kSlack},
        // START is never answered: the audio stays buffered and the no-input timer ends it.
        FaultCase{"NoStartAnswer", Fault::scenario, R"({"answer_start": false})",
                  {"--grammar", "VG", "--tail-silence", "8000", "--header", "No-Input-Timeout: 1000",
                   "--start-input-timers-at", "0"},
                  nullptr, "RECOGNIZE 200 IN-PROGRESS, START-INPUT-TIMERS 200 COMPLETE, RECOGNITION-COMPLETE COMPLETE 002",
                  "=> noinput_time_duration:", "RECOGNIZE", "RECOGNITION-COMPLETE", kHandshake + 1000 + kSlack},
        // START is never answered and no START-INPUT-TIMERS comes: the session is taken for lost
        // once START has waited its bound.
        FaultCase{"StartNeverAnswered", Fault::scenario, R"({"answer_start": false})", kVoiceGuideCall, nullptr,
                  kRecognizerError, "START not answered within start_response_timeout_ms (4000 ms)", "RECOGNIZE",
                  "RECOGNITION-COMPLETE", kHandshake + kStartAnswer + kSlack},
        // A text frame that is not UTF-8 (stray bytes, raw GBK) fails the WebSocket connection
        // (1007) before any message reaches the plugin: the session is lost, and the log says why.
        FaultCase{"TextFrameNotUtf8", Fault::scenario, R"({"steps":[{"at_bytes": 1, "raw_hex": "7b22ff227d"}]})",
                  kVoiceGuideCall, nullptr, kRecognizerError, "connection to the recognizer ended: [1007]", "RECOGNIZE",
                  "RECOGNITION-COMPLETE", kHandshake + kChunk + kClose + kSlack},
        FaultCase{"TextFrameInGbk", Fault::scenario,
                  R"({"steps":[{"at_bytes": 1, "raw_hex": "7b22726573705f74797065223a22524553554c54222c227365676d656e7473223a5b7b22726573756c74223a7b2274657874223a22c4e3bac3227d7d5d7d"}]})",
                  kVoiceGuideCall, nullptr, kRecognizerError, "connection to the recognizer ended: [1007]", "RECOGNIZE",
                  "RECOGNITION-COMPLETE", kHandshake + kChunk + kClose + kSlack},
        // A JSON escape of half a surrogate pair: that character is read as U+FFFD, said once, and
        // the recognition goes on.
        FaultCase{"LoneSurrogateEscape", Fault::scenario,
                  R"({"steps":[{"at_bytes": 1600, "raw": "{\"resp_type\":\"RESULT\",\"segments\":[{\"start_time\":0,\"end_time\":400,\"is_final\":true,\"result\":{\"text\":\"hello \\udcd6there\",\"score\":0.9}}]}"}]})",
                  kVoiceGuideCall, nullptr,
                  "RECOGNIZE 200 IN-PROGRESS, START-OF-INPUT IN-PROGRESS, RECOGNITION-COMPLETE COMPLETE 000 [hello \xEF\xBF\xBDthere]",
                  "a lone surrogate escape in a message of the recognizer, read as U+FFFD", "RECOGNIZE",
                  "RECOGNITION-COMPLETE", kHandshake + kChunk + kSlack},
        // What the recognizer sends breaks the protocol: the session closes, 006.
        FaultCase{"InvalidJson", Fault::scenario, R"({"steps":[{"at_bytes": 1, "raw": "{\"resp_type\": \"RESULT\", "}]})",
                  kVoiceGuideCall, nullptr, kRecognizerError, "<= {\"resp_type\": \"RESULT\", ", "RECOGNIZE",
                  "RECOGNITION-COMPLETE", kHandshake + kChunk + kClose + kSlack},
        FaultCase{"BinaryFrame", Fault::scenario, R"({"steps":[{"at_bytes": 1, "binary": "xyz"}]})", kVoiceGuideCall,
                  nullptr, kRecognizerError, "recv error binary data!!!", "RECOGNIZE", "RECOGNITION-COMPLETE",
                  kHandshake + kChunk + kClose + kSlack},
        FaultCase{"UnknownRespType", Fault::scenario, R"({"steps":[{"at_bytes": 1, "message": {"resp_type": "PAUSE"}}]})",
                  kVoiceGuideCall, nullptr, kRecognizerError, "<= {\"resp_type\":\"PAUSE\"}", "RECOGNIZE",
                  "RECOGNITION-COMPLETE", kHandshake + kChunk + kClose + kSlack},
        // Speech has begun (the first chunk brought a partial result) when the connection is cut
        // (no close handshake), once a second of audio has gone out.
        FaultCase{"DroppedMidStream", Fault::scenario,
                  R"({"steps":[{"at_bytes": 1, "text": "hello", "is_final": false}, {"at_bytes": 8001, "action": "drop"}]})",
                  kVoiceGuideCall, nullptr,
                  "RECOGNIZE 200 IN-PROGRESS, START-OF-INPUT IN-PROGRESS, RECOGNITION-COMPLETE COMPLETE 006",
                  "=> RECOG_STATUS_ERROR", "RECOGNIZE", "RECOGNITION-COMPLETE", kHandshake + 1000 + kChunk + kClose + kSlack},
        // Every answer 2 s late (START and the sentence): still the sentence, in time.
        FaultCase{"SlowRecognizer", Fault::scenario,
                  R"({"reply_delay_ms": 2000, "steps":[{"at_bytes": 1600, "text": "hello there", "is_final": true}]})",
                  kVoiceGuideCall, nullptr, kCompletedWithHello, "=> RECOG_STATUS_COMPLETE", "RECOGNIZE",
                  "RECOGNITION-COMPLETE", kHandshake + 2 * 2000 + kChunk + kSlack},
        // The recognizer closes (or cuts) the connection as the END command arrives.
        FaultCase{"CloseDuringStop", Fault::scenario, R"({"steps":[{"at_end": true, "action": "close"}]})", kStopCall,
                  nullptr, kStopped, "\"command\":\"END\"", "STOP", "STOP", kClose + kSlack},
        FaultCase{"DropDuringStop", Fault::scenario, R"({"steps":[{"at_end": true, "action": "drop"}]})", kStopCall,
                  nullptr, kStopped, "\"command\":\"END\"", "STOP", "STOP", kClose + kSlack},
        // The recognizer has stopped reading: the close after END is never answered, and the
        // close handshake's time-out ends the session.
        FaultCase{"StopWhileRecognizerStalls", Fault::scenario, R"({"steps":[{"at_bytes": 1, "action": "stall"}]})",
                  kStopCall, nullptr, kStopped, "\"command\":\"END\"", "STOP", "STOP", kClose + kSlack},
        // The caller hangs up while the recognition runs: the channel goes, and its session with it.
        FaultCase{"HangUpDuringRecognition", Fault::scenario, R"({"steps":[]})",
                  {"--grammar", "STT", "--tail-silence", "8000", "--hangup-at", "500"}, nullptr,
                  "RECOGNIZE 200 IN-PROGRESS", "\"command\":\"END\"", "BYE", "ended", kClose + kSlack},
        FaultCase{"HangUpWhileRecognizerStalls", Fault::scenario, R"({"steps":[{"at_bytes": 1, "action": "stall"}]})",
                  {"--grammar", "STT", "--tail-silence", "8000", "--hangup-at", "500"}, nullptr,
                  "RECOGNIZE 200 IN-PROGRESS", "\"command\":\"END\"", "BYE", "ended", kClose + kSlack},
        // Twenty STOPs back to back: one closing result, every STOP answered.
        FaultCase{"StopStorm", Fault::scenario, R"({"steps":[]})",
                  {"--grammar", "STT", "--tail-silence", "8000", "--stop-at", "500", "--stop-count", "20"}, nullptr,
                  "RECOGNIZE 200 IN-PROGRESS, INTERMEDIATE-RESULT COMPLETE 000, STOP 200 COMPLETE x20",
                  "\"command\":\"END\"", "STOP", "STOP", kClose + kSlack},
        // The same twenty at once, built in the client's session pool while its task works there.
        FaultCase{"StopBurst", Fault::scenario, R"({"steps":[]})",
                  {"--grammar", "STT", "--tail-silence", "8000", "--stop-at", "500", "--stop-count", "20",
                   "--stop-burst"},
                  nullptr, "RECOGNIZE 200 IN-PROGRESS, INTERMEDIATE-RESULT COMPLETE 000, STOP 200 COMPLETE x20",
                  "\"command\":\"END\"", "STOP", "STOP", kClose + kSlack},
        // No configuration file: the plugin makes no engine, the server runs on without it.
        FaultCase{"MissingConfiguration", Fault::no_configuration, nullptr, kVoiceGuideCall, nullptr, "",
                  "=> can not read config:[", "", "", 0},
        // Scripts that raise: the hook's fallback applies and the recognition goes on.
        FaultCase{"ResultScriptRaises", Fault::configuration, nullptr, kVoiceGuideCall, "xml_result_generate_script",
                  "RECOGNIZE 200 IN-PROGRESS, START-OF-INPUT IN-PROGRESS, RECOGNITION-COMPLETE COMPLETE 000",
                  "zz: this script raises,lua call get_xml_result failed", "RECOGNIZE", "RECOGNITION-COMPLETE",
                  kHandshake + kChunk + kSlack},
        FaultCase{"ParamAdjustScriptRaises", Fault::configuration, nullptr, kVoiceGuideCall, "param_adjust_script",
                  kCompletedWithHello, "\"command\":\"START\"", "RECOGNIZE", "RECOGNITION-COMPLETE",
                  kHandshake + kChunk + kSlack},
        // A grammar server that never answers, with a short Fetch-Timeout: RECOGNIZE is answered
        // once the fetch has given up, and the recognition runs without a grammar.
        FaultCase{"GrammarFetchTimeout", Fault::silent_grammar, nullptr,
                  {"--tail-silence", "8000", "--header", "Fetch-Timeout: 500"}, nullptr, kCompletedWithHello,
                  "=>Fetch Grammar File Failed", "RECOGNIZE", "RECOGNIZE", 500 + kSlack}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace

// mrcp_host_cli: runs a recognizer plugin in the in-process harness from the command line.
// Loads the plugin, opens its engine and channels, optionally sends DEFINE-GRAMMAR, RECOGNIZE,
// START-INPUT-TIMERS and STOP while streaming a WAV file, and prints every response and event
// as MRCPv2 text. Exit status 0 only when every request got its completion. mrcp_client does
// the same through a real MRCP server; the two share their options and bookkeeping.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client_common.h"
#include "host_log.h"
#include "mrcp_host.h"

using namespace mrcp_host;
using namespace mrcp_cli;

namespace {

const char* const kUsage =
    "usage: mrcp_host_cli --plugin PATH [options]\n"
    "  --plugin PATH              the plugin shared object (its config: <plugin dir>/../conf/<this program>.toml)\n"
    "  --speed N | --fast         media clock N times real time, or as fast as possible\n";
const char* const kNotes =
    "Log lines go to stderr from --log-level (default 6, info).\n";

struct Options {
    std::string plugin;
    double speed = 1.0;
    bool fast = false;
    RunOptions run;
};

// Shared run options are offered to parse_run_option first, and only arguments it reports as
// not_mine are checked here. Any false return, including --help, makes main print all three usage
// texts and exit with 2.
bool parse_args(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        std::string err;
        switch (parse_run_option(argc, argv, i, o.run, err)) {
        case OptionParse::taken: continue;
        case OptionParse::bad: fprintf(stderr, "mrcp_host_cli: %s\n", err.c_str()); return false;
        case OptionParse::not_mine: break;
        }
        if (a == "--help" || a == "-h") return false;
        if (a == "--fast") {
            o.fast = true;
        } else if ((a == "--plugin" || a == "--speed") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (a == "--plugin") o.plugin = v;
            else o.speed = atof(v.c_str());
        } else {
            fprintf(stderr, "mrcp_host_cli: unknown option or missing value: %s\n", a.c_str());
            return false;
        }
    }
    std::string err;
    if (o.plugin.empty()) err = "--plugin is required";
    else if (o.speed <= 0) err = "--speed must be above 0";
    else if (!check_run_options(o.run, err)) {
    }
    if (!err.empty()) {
        fprintf(stderr, "mrcp_host_cli: %s\n", err.c_str());
        return false;
    }
    // The plugin makes <plugin dir>/../bin the working directory when it loads.
    o.plugin = absolute_path(o.plugin);
    return true;
}

// Copies only the fields a Call needs to advance its state, and turns the request state into its
// name.
MessageInfo info_of(const Message& m)
{
    MessageInfo i;
    i.response = m.is_response();
    i.name = m.name;
    i.request_id = m.request_id;
    i.status_code = m.status_code;
    i.request_state = request_state_name(m.request_state);
    i.completion_cause = m.completion_cause;
    return i;
}

struct Run {
    Channel* ch;
    Call call;
};

// Each line carries the message's receive time and the channel id, so output from several channels
// can be told apart.
void print(const Run& r, const Message& m)
{
    print_message(stdout, m.received, r.ch->id(), m.name, m.to_text());
}

// A zero id means the channel refused the request; recording that on the call makes the final exit
// status nonzero. Callers in act ignore the id.
size_t send(Run& r, const Request& q)
{
    const size_t id = r.ch->send_request(q.method, q.headers, q.body);
    if (!id) r.call.fail(q.method + " was refused");
    return id;
}

// Turns the next step chosen by the Call into a channel operation. start_audio does nothing when
// no audio was loaded.
void act(Run& r, Action a, const CallRequests& requests, const std::string& audio)
{
    switch (a) {
    case Action::define_grammar: send(r, requests.define_grammar); break;
    case Action::recognize: send(r, requests.recognize); break;
    case Action::start_audio:
        if (!audio.empty()) r.ch->queue_audio(audio);
        break;
    case Action::start_input_timers: send(r, Request{"START-INPUT-TIMERS", {}, {}}); break;
    case Action::stop: send(r, Request{"STOP", {}, {}}); break;
    case Action::none: break;
    }
}

// Every call gets its first action, then the loop polls all channels until each call is done or
// the single shared deadline from --timeout passes.
void drive(const RunOptions& o, std::vector<Run>& runs, const CallRequests& requests, const std::string& audio)
{
    for (Run& r : runs) act(r, r.call.begin(), requests, audio);
    const auto deadline = Clock::now() + ms(o.timeout);
    for (;;) {
        bool pending = false;
        for (const Run& r : runs) pending = pending || !r.call.done();
        if (!pending) break;
        if (Clock::now() >= deadline) {
            // When the deadline passes, every unfinished call is marked failed, and the loop ends
            // even though some channels may still produce messages.
            for (Run& r : runs) r.call.fail("timed out waiting for completion");
            break;
        }
        // One channel waits on its own messages; several take turns in short slices.
        const ms slice = runs.size() == 1 ? ms(10) : ms(2);
        for (Run& r : runs) {
            if (r.call.done()) continue;
            // Due actions are checked before waiting, so timed steps are sent even on a channel
            // that receives no messages.
            act(r, r.call.due(Clock::now()), requests, audio);
            // next_message waits at most one slice, so a quiet channel delays the others by no
            // more than 2 ms per round.
            if (auto m = r.ch->next_message(slice)) {
                print(r, *m);
                act(r, r.call.on_message(info_of(*m), Clock::now()), requests, audio);
            }
        }
    }
    for (Run& r : runs) {   // late messages, e.g. the STOP response after a completion
        while (auto m = r.ch->next_message(ms(0))) print(r, *m);
    }
}

}  // namespace

// Exit status is 2 for bad arguments, audio or requests, 1 for plugin or channel failures, and
// otherwise whatever exit_status derives from the calls.
int main(int argc, char** argv)
{
    Options o;
    if (!parse_args(argc, argv, o)) {
        fputs(kUsage, stderr);
        fputs(kRunUsage, stderr);
        fputs(kNotes, stderr);
        return 2;
    }
    // The console log level is set before any audio or plugin loading, so those steps log at the
    // chosen level.
    log_console_priority_set(o.run.log_level);

    Audio audio;
    CallRequests requests;
    std::string err;
    if (!load_audio(o.run, audio, err) || !make_requests(o.run, requests, err)) {
        fprintf(stderr, "mrcp_host_cli: %s\n", err.c_str());
        return 2;
    }

    ServerOptions so;
    so.fast = o.fast;
    so.speed = o.speed;
    Server server(so);
    if (!server.load(o.plugin) || !server.open_engine()) {
        fprintf(stderr, "mrcp_host_cli: %s\n", server.error().c_str());
        return 1;
    }
    std::vector<Run> runs;
    int status = 0;
    // If one channel fails to open, no further channels are opened and nothing is driven, but the
    // channels already opened are still closed below.
    for (int i = 0; i < o.run.channels; ++i) {
        ChannelOptions co;
        co.codec = audio.codec;
        co.sampling_rate = audio.rate;
        Channel* ch = server.open_channel(co);
        if (!ch) {
            fprintf(stderr, "mrcp_host_cli: %s\n", server.error().c_str());
            status = 1;
            break;
        }
        runs.push_back(Run{ch, Call(ch->id(), o.run, requests)});
    }
    if (status == 0) {
        drive(o.run, runs, requests, audio.bytes);
        std::vector<Call> calls;
        // The calls are copied out of their runs because exit_status takes a vector of Call.
        for (const Run& r : runs) calls.push_back(r.call);
        status = exit_status(calls);
    }

    for (Run& r : runs) {
        // Even when every request completed, a failed close still changes the exit status to 1.
        if (!server.close_channel(r.ch)) status = 1;
    }
    if (!server.close_engine()) status = 1;
    // destroy runs last, after every channel and the engine have been closed.
    server.destroy();
    return status;
}

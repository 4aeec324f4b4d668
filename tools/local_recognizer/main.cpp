// The local recognizer as a program, for scripts and manual runs. Prints one line per
// listener ("ws 127.0.0.1:PORT", "wss 127.0.0.1:PORT") and runs until SIGINT or SIGTERM
// (or, with --until-stdin-eof, until its standard input closes). SIGHUP reads the --scenario
// file again for the handshakes that follow and prints "scenario reloaded" (or "scenario: "
// and the reason, keeping the old one): a test can warm a server up against a well-behaved
// recognizer and then make it misbehave on the same address.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "recognizer_service.h"
#include "sdk_auth.h"
#include "test_pki.h"
#ifdef ZZ_HAVE_SPHINX_BACKEND
#include "sphinx_recognizer_backend.h"
#endif

using namespace local_recognizer;

namespace {

// Prints the option summary to stderr; the caller chooses the exit status.
void usage()
{
    std::cerr << "usage: local_recognizer [options]\n"
                 "  --host ADDR               listen address (default 127.0.0.1)\n"
                 "  --ws-port N               plain listener, 0 = any free port\n"
                 "  --wss-port N              TLS listener, 0 = any free port (needs --cert, --key)\n"
                 "  --cert FILE --key FILE    PEM certificate chain and private key\n"
                 "  --credentials FILE        accepted keys: access key, \"####\", secret key (repeatable)\n"
                 "  --no-auth                 accept handshakes without checking the signature\n"
                 "  --scenario FILE           what to answer (JSON, see scenario.h); SIGHUP re-reads it\n"
                 "  --backend NAME            answer from a backend instead of the scenario's steps (sphinx)\n"
                 "  --spare-decoders N        sphinx: decoders kept loaded for the next connections (default 1)\n"
                 "  --misbehave NAME[@BYTES]  invalid_json, binary, unknown_type, bad_event, drop, close\n"
                 "  --refuse-handshake STATUS refuse every handshake with this HTTP status\n"
                 "  --no-start                never answer START\n"
                 "  --delay-ms N              delay every reply by N ms\n"
                 "  --start-delay-ms N        delay the START answer by N ms more\n"
                 "  --result-every-ms N       one final RESULT per N ms of audio\n"
                 "  --stamp-results           end each generated text with \" t<CLOCK_MONOTONIC ns at sending>\"\n"
                 "  --stall-when JSON         answer a START whose config holds these values, then stop\n"
                 "                            reading its connection (e.g. '{\"vocabulary_id\":\"x\"}')\n"
                 "  --dump-dir DIR            write conn-<id>.audio and conn-<id>.txt there\n"
                 "  --until-stdin-eof         exit when standard input closes\n"
                 "  --verbose                 diagnostic lines on stderr\n"
                 "  --make-test-pki DIR       only write a test CA and server certificates into DIR\n";
}

// Backends by name for --backend; null for a name this build does not have.
std::function<std::unique_ptr<RecognizerBackend>()> named_backend(const std::string& name, int spare_decoders)
{
#ifdef ZZ_HAVE_SPHINX_BACKEND
    // Present only in builds with ZZ_HAVE_SPHINX_BACKEND; elsewhere every name falls through to
    // null.
    if (name == "sphinx") {
        // Load decoders now, not while a START waits for its answer.
        std::string err;
        sphinx::ModelConfig cfg = sphinx::default_model_config();
        // The default of 0 keeps the model config's own spare count; only a positive value
        // replaces it.
        if (spare_decoders > 0) cfg.spare = static_cast<size_t>(spare_decoders);
        // A failure prints the sphinx reason here and returns null, so main then reports an
        // unknown backend and exits 2 before any listener opens.
        if (!sphinx::SphinxModel::configure(cfg, err) || !sphinx::SphinxModel::warm_up(err)) {
            std::cerr << "sphinx: " << err << "\n";
            return nullptr;
        }
        // Called once per START, so each connection gets a backend of its own.
        return [] { return std::unique_ptr<RecognizerBackend>(new sphinx::SphinxRecognizerBackend()); };
    }
#endif
    (void)name;
    (void)spare_decoders;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    // Scenario overrides from the command line are kept in the locals below and applied after the
    // --scenario file is loaded, so they win over the file whatever the argument order.
    RecognizerService::Options opt;
    std::string scenario_file, backend, stall_when;
    std::vector<std::pair<std::string, size_t>> misbehaviours;
    // -1 marks a value not given, so an explicit 0 still overrides the file; refuse uses 0 for
    // that.
    int refuse = 0, delay = -1, start_delay = -1, every = -1, spare_decoders = 0;
    bool no_start = false, until_eof = false, stamp = false;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the following argument as the value; inside a lambda it cannot return from main,
        // so a missing value exits with status 2 directly.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << a << " needs a value\n";
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--host") opt.host = next();
        else if (a == "--ws-port") opt.ws_port = std::atoi(next().c_str());
        else if (a == "--wss-port") opt.wss_port = std::atoi(next().c_str());
        else if (a == "--cert") opt.cert_file = next();
        else if (a == "--key") opt.key_file = next();
        else if (a == "--credentials") {
            // Each --credentials adds one key pair; a repeated access key replaces the earlier
            // secret.
            std::string ak, sk, path = next();
            if (!read_credentials_file(path, ak, sk)) {
                std::cerr << "cannot read credentials from " << path << "\n";
                return 2;
            }
            opt.keys[ak] = sk;
        } else if (a == "--no-auth") opt.require_auth = false;
        else if (a == "--scenario") scenario_file = next();
        else if (a == "--backend") backend = next();
        else if (a == "--spare-decoders") spare_decoders = std::atoi(next().c_str());
        else if (a == "--misbehave") {
            std::string v = next();
            size_t at = v.find('@');
            // "drop@4096" gives ("drop", 4096); without '@' substr keeps the whole value and the
            // byte count is 0, as it is for text strtoul cannot read.
            misbehaviours.emplace_back(v.substr(0, at),
                                       at == std::string::npos ? 0 : std::strtoul(v.c_str() + at + 1, nullptr, 10));
        } else if (a == "--refuse-handshake") refuse = std::atoi(next().c_str());
        else if (a == "--no-start") no_start = true;
        else if (a == "--delay-ms") delay = std::atoi(next().c_str());
        else if (a == "--start-delay-ms") start_delay = std::atoi(next().c_str());
        else if (a == "--result-every-ms") every = std::atoi(next().c_str());
        else if (a == "--stamp-results") stamp = true;
        else if (a == "--stall-when") stall_when = next();
        else if (a == "--dump-dir") opt.dump_dir = next();
        else if (a == "--until-stdin-eof") until_eof = true;
        else if (a == "--make-test-pki") {
            // Acts at once and exits; options after it are never read, those before it have no
            // effect.
            TestPki pki;
            std::string err;
            if (!make_test_pki(next(), pki, err)) {
                std::cerr << err << "\n";
                return 1;
            }
            std::cout << "ca " << pki.ca_file << "\ncert " << pki.cert_file << "\nkey " << pki.key_file << "\n";
            return 0;
        } else if (a == "--verbose") opt.log = [](const std::string& s) { std::cerr << "local_recognizer: " << s << "\n"; };
        else {
            usage();
            // Any unknown argument prints usage; --help and -h exit 0, anything else 2.
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    // With neither port given, a plain listener on a free port is opened.
    if (opt.ws_port < 0 && opt.wss_port < 0) opt.ws_port = 0;
    // Authentication stays on unless --no-auth; with no keys to check against, the program refuses
    // to run.
    if (opt.require_auth && opt.keys.empty()) {
        std::cerr << "no --credentials given (use --no-auth to accept any handshake)\n";
        return 2;
    }

    std::string err;
    // The file is loaded first; misbehaviours and the single-value flags are layered on top of it
    // below.
    if (!scenario_file.empty() && !Scenario::load(scenario_file, opt.scenario, err)) {
        std::cerr << "scenario: " << err << "\n";
        return 2;
    }
    for (const auto& m : misbehaviours) {
        if (!opt.scenario.add_misbehaviour(m.first, m.second, err)) {
            std::cerr << err << "\n";
            return 2;
        }
    }
    // Only values actually given replace what the file set.
    if (refuse) opt.scenario.refuse_handshake = refuse;
    if (no_start) opt.scenario.answer_start = false;
    if (delay >= 0) opt.scenario.reply_delay_ms = delay;
    if (start_delay >= 0) opt.scenario.start_delay_ms = start_delay;
    if (every >= 0) opt.scenario.result_every_ms = every;
    if (stamp) opt.scenario.stamp_results = true;
    if (!stall_when.empty()) {
        // Parsed without exceptions: bad JSON yields a discarded value, which is not an object
        // either, so it gets the same error as an array would.
        nlohmann::json j = nlohmann::json::parse(stall_when, nullptr, false);
        if (!j.is_object()) {
            std::cerr << "--stall-when: not a JSON object\n";
            return 2;
        }
        opt.scenario.stall_when = j;
    }
    // An empty name or "scenario" leaves backend_factory unset, so answers come from the
    // scenario's steps.
    if (!backend.empty() && backend != "scenario") {
        opt.backend_factory = named_backend(backend, spare_decoders);
        if (!opt.backend_factory) {
            std::cerr << "unknown backend: " << backend << "\n";
            return 2;
        }
    }

    // Signals are taken by sigwait below; block them before any thread exists.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // The --until-stdin-eof thread inherits this mask too, so its SIGTERM is also taken by
    // sigwait.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    RecognizerService service(opt);
    if (!service.start(err)) {
        std::cerr << "cannot start: " << err << "\n";
        return 1;
    }
    // The bound ports are printed, so a 0 request shows the port actually chosen; the flush lets a
    // script reading a pipe see them at once.
    if (service.ws_port() >= 0) std::cout << "ws " << opt.host << ":" << service.ws_port() << "\n";
    if (service.wss_port() >= 0) std::cout << "wss " << opt.host << ":" << service.wss_port() << "\n";
    std::cout.flush();

    if (until_eof) {
        std::thread([] {
            char buf[256];
            // read returns 0 at end of input and -1 on error; either ends the loop and the thread
            // signals its own process, which ends the wait below.
            while (::read(0, buf, sizeof buf) > 0) {
            }
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }
    int sig = 0;
    // Only SIGHUP keeps the loop going; SIGINT, SIGTERM or a failing sigwait lead to stop.
    while (sigwait(&set, &sig) == 0 && sig == SIGHUP) {
        // Misbehaviours and delays of the command line are not applied again: the file says it all.
        Scenario fresh;
        // std::endl flushes each status line, so a test waiting for it sees it straight away.
        if (scenario_file.empty()) std::cout << "scenario: no --scenario file to read again" << std::endl;
        else if (!Scenario::load(scenario_file, fresh, err)) std::cout << "scenario: " << err << std::endl;
        else {
            // Only handshakes from now on use the new scenario; open connections keep the copy
            // taken at their handshake.
            service.set_scenario(fresh);
            std::cout << "scenario reloaded" << std::endl;
        }
    }
    // Closes the open connections and joins all threads before the exit.
    service.stop();
    return 0;
}

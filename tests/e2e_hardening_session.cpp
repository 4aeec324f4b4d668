// What a recognizer, a caller and an operator can do to a recognition, through the real server:
// unimrcpserver loads the plugin, the plugin streams to the local recognizer (scripted answers),
// our MRCP client calls over SIP, MRCPv2 and RTP on loopback, and the status API runs beside.
//   - recognized text holding characters XML cannot carry still gives a document a strict
//     parser (expat) takes;
//   - request headers and grammar URI pairs cannot change what the audio stream is;
//   - the status API's recording switch applies from the next recognition on.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "unimrcp_server.h"
#include "xml_check.h"

namespace {

using ms = std::chrono::milliseconds;
using zz_test::ClientMessage;
using zz_test::LocalRecognizerProcess;
using zz_test::UnimrcpServer;

const std::string kClient = ZZ_MRCP_CLIENT_PATH;
const std::string kVoiceGuide = std::string(ZZ_SOURCE_DIR) + "/conf/grammars/voice-guide.xml";
using zz_test::kHelloThere;

// The names in dir (empty when it does not exist).
std::vector<std::string> files_in(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

class SessionThroughServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        _scenario = _work.write("scenario.json", kHelloThere);
        _recognizer = std::make_unique<LocalRecognizerProcess>(_work.path(), "scenario",
                                                               std::vector<std::string>{"--scenario", _scenario});
        ASSERT_TRUE(_recognizer->start(err)) << err;
        _status_port = zz_test::free_port();
        ASSERT_GT(_status_port, 0);
        UnimrcpServer::Options opt;
        opt.prefix = zz_test::unimrcp_prefix("patched");
        ASSERT_TRUE(zz_test::unimrcp_installed(opt.prefix)) << "no UniMRCP in " << opt.prefix << " (run scripts/build-unimrcp)";
        opt.plugin = ZZ_PLUGIN_PATH;
        // A name of its own: the status service's counter file must not be another server's.
        opt.exe_name = "zzsession-" + std::to_string(getpid());
        _counters = "/dev/shm/tovi-mrcp." + std::to_string(getuid()) + "/" + opt.exe_name;
        std::vector<std::string> missing;
        std::string toml = zz_test::plugin_toml(
            "127.0.0.1:" + std::to_string(_recognizer->port()),
            _work.write("plugin.keys", LocalRecognizerProcess::kCredentials), _recognizer->ca_file(),
            {{"audio_format", "PCMU"},
             {"status_http_bind_addr", "127.0.0.1:" + std::to_string(_status_port)},
             {"audio_file_save_dir", _work.file("audio")},
             {"audio_file_save_fmt", "wav"}},
            missing);
        opt.toml = zz_test::toml_with_lines(
            toml, {{"status_http_allow_list", "[\"127.0.0.1\"]"}, {"audio_file_save_enable", "false"}}, missing);
        ASSERT_TRUE(missing.empty()) << "not in the shipped configuration: " << missing.front();
        _server = std::make_unique<UnimrcpServer>(opt);
        ASSERT_EQ(_server->error(), "");
        ASSERT_TRUE(_server->start(err)) << err;
    }

    void TearDown() override
    {
        if (!_counters.empty()) unlink(_counters.c_str());
        if (!_server) return;
        _server->stop();
        EXPECT_EQ(_server->sanitizer_reports(), "");
        if (HasFailure()) ADD_FAILURE() << zz_test::failure_report(*_server, _run, _recognizer.get());
    }

    void use_scenario(const std::string& text)
    {
        zz_test::write_file(_scenario, text);
        std::string err;
        ASSERT_TRUE(_recognizer->reload_scenario(err)) << err;
    }

    // One call; the messages that came back (each test checks the completion's cause itself).
    std::vector<ClientMessage> call(const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {"--timeout", "30000", "--log-level", "3", "--expect-cause", "any"};
        all.insert(all.end(), args.begin(), args.end());
        _run = _server->run_client(kClient, all, ms(60000));
        EXPECT_FALSE(_run.timed_out);
        EXPECT_EQ(_run.exit_code, 0);
        return zz_test::client_messages(_run.out);
    }

    static const ClientMessage* completion(const std::vector<ClientMessage>& msgs)
    {
        for (const auto& m : msgs)
            if (m.name == "RECOGNITION-COMPLETE") return &m;
        return nullptr;
    }

    // PUT /v10/config from an allowed client; the reply's body.
    std::string put_config(const std::string& body)
    {
        const zz_test::CommandResult r = zz_test::run_command(
            {"curl", "-sS", "--max-time", "10", "-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
             body, "http://127.0.0.1:" + std::to_string(_status_port) + "/v10/config"},
            ms(20000));
        return r.exit_code == 0 ? r.output : "curl failed: " + r.output;
    }

    zz_test::TempDir _work;
    std::string _scenario, _counters;
    int _status_port = -1;
    std::unique_ptr<LocalRecognizerProcess> _recognizer;
    std::unique_ptr<UnimrcpServer> _server;
    UnimrcpServer::ClientRun _run;
};

// U+FFFE, U+FFFF and control characters in the recognizer's text: the document still parses,
// and carries the rest of the text.
TEST_F(SessionThroughServer, RecognizedTextXmlCannotHoldIsLeftOut)
{
    ASSERT_NO_FATAL_FAILURE(use_scenario(
        R"({"steps":[{"at_bytes": 1600, "text": "hello\ufffe there\uffff\u0001", "start_time": 0, "end_time": 400, "is_final": true, "score": 0.9}]})"));
    const auto msgs = call({"--grammar", kVoiceGuide, "--tail-silence", "3000"});
    const ClientMessage* done = completion(msgs);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->header("Completion-Cause"), "000 success");
    const zz_test::XmlCheck x = zz_test::expat_check(done->body());
    ASSERT_TRUE(x.well_formed) << x.error << "\n" << done->body();
    EXPECT_EQ(x.input, "hello there");
}

// An 8 kHz PCMU call that claims 16 kHz, and 0 bits per sample, by request header and by the
// grammar URI's pairs: the recognizer is told the stream's format, and the voice-guide
// recognition time-out, which counts the audio's duration, still ends the recognition.
TEST_F(SessionThroughServer, RequestValuesCannotChangeWhatTheStreamIs)
{
    // Speech begins at once and never finishes.
    ASSERT_NO_FATAL_FAILURE(use_scenario(R"({"steps":[{"at_bytes": 1, "text": "hel", "is_final": false}]})"));
    const std::string grammar = _work.write(
        "vg.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<grammar xmlns=\"http://www.w3.org/2001/06/grammar\" version=\"1.0\" root=\"service\">\n"
                  "<rule id=\"service\"><ruleref uri=\"#voice-guide\"/></rule>\n"
                  "<rule id=\"voice-guide\"><asr-params>recognition-timeout=1000</asr-params></rule>\n"
                  "</grammar>\n");
    const auto msgs = call({"--grammar-uri", "file://" + grammar + "$$$$sample-rate=16000;bits-per-sample=0",
                            "--header", "sample_rate: 16000", "--header", "bits_per_sample: 0", "--tail-silence",
                            "8000"});
    const ClientMessage* done = completion(msgs);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->header("Completion-Cause"), "001 no-match");
    const std::string log = _server->log();
    EXPECT_NE(log.find(R"("audio_format":"ulaw8k8bit")"), std::string::npos);
    EXPECT_EQ(log.find("ulaw16k8bit"), std::string::npos);
    for (const char* name : {"sample_rate", "bits_per_sample"}) {
        size_t n = 0;
        const std::string line = std::string("=> request value [") + name + "] ignored: the name is reserved";
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        EXPECT_EQ(n, 2u) << line;   // the header's and the pair's
    }
}

TEST_F(SessionThroughServer, RecordingSwitchAppliesFromTheNextRecognition)
{
    const std::string dir = _work.file("audio");
    const std::vector<std::string> args = {"--grammar", kVoiceGuide, "--tail-silence", "3000"};
    auto completed = [&] {
        const std::vector<ClientMessage> msgs = call(args);
        const ClientMessage* done = completion(msgs);
        return done != nullptr && done->header("Completion-Cause") == "000 success";
    };
    ASSERT_TRUE(completed());
    EXPECT_TRUE(files_in(dir).empty());

    ASSERT_EQ(put_config(R"({"config":[{"name":"save_audio","value":true}]})"), "{}");
    ASSERT_TRUE(completed());
    const std::vector<std::string> recorded = files_in(dir);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].substr(recorded[0].size() - 4), ".wav");
    EXPECT_GT(zz_test::read_file(dir + "/" + recorded[0]).size(), 44u) << "no audio in " << recorded[0];

    ASSERT_EQ(put_config(R"({"config":[{"name":"save_audio","value":false}]})"), "{}");
    ASSERT_TRUE(completed());
    EXPECT_EQ(files_in(dir), recorded);
}

}  // namespace

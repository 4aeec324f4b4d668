// The real plugin loaded from an install tree by the in-process harness: engine lifecycle,
// the request handlers and what they store, and the held STOP response.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "host_log.h"
#include "mrcp_host.h"
#include "plugin_install.h"
#include "test_support.h"

using namespace mrcp_host;
using zz_test::TempDir;

namespace {

// Bound on every wait in this file (responses, events, dump file, frames): a step that never comes
// fails its test after ten seconds instead of hanging it.
const ms kWait{10000};

using zz_test::exe_name;

zz_test::InstallTree& tree()
{
    // Every test works on the tree InstallTree::get hands back for ZZ_PLUGIN_PATH, and
    // configured() rewrites its files, so each test sets up the configuration it needs before
    // loading.
    return zz_test::InstallTree::get(ZZ_PLUGIN_PATH);
}

// The tree, configured: a recognizer address nobody listens on, credentials kept inside the
// tree, plus extra_toml.
zz_test::InstallTree& configured(const std::string& extra_toml = "")
{
    zz_test::InstallTree& t = tree();
    // Written again on each call because loading the plugin deletes it, as the first test checks;
    // a later load would otherwise find no credentials.
    t.root().write("cred", "AK####SK");
    // free_port gives a port with no listener, so any recognition fails to connect (completion
    // cause 6 below). extra_toml is appended after [asr.params], so it can open its own sections
    // such as [save.record] or [local.params].
    t.write_conf("[api]\nendpoint = \"127.0.0.1:" + std::to_string(zz_test::free_port()) +
                 "\"\nproject_id = \"p\"\ncredentials_file = \"" + t.root().file("cred") +
                 "\"\n[asr.params]\naudio_format = \"PCMU\"\n" + extra_toml);
    return t;
}

// Counts the plugin's entry and exit trace lines for one function, e.g. "=>PLUGIN Enter
// [vx_recog_channel_stop]"; equal counts of 1 mean it ran once and returned.
size_t enter_count(const LogCapture& cap, const std::string& fn) { return cap.count("=>PLUGIN Enter [" + fn + "]"); }
size_t leave_count(const LogCapture& cap, const std::string& fn) { return cap.count("=>PLUGIN Leave [" + fn + "]"); }

// Parses the key=value lines the user information script writes.
std::map<std::string, std::string> parse_dump(const std::string& text)
{
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first '=' only, so "vendor-specific-parameters=Foo=bar;flag" keeps the
        // value "Foo=bar;flag"; lines without '=' are skipped and a repeated key keeps its last
        // value.
        size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// A user information script (run by every recognition before it connects) that writes the
// values of the recognition's store to out_path.
std::string dump_script(const std::string& out_path)
{
    // The script writes to "<out_path>.tmp" and renames it, so waiting for out_path to exist only
    // ever sees a complete file. A key with no global is written as "nil", so a test expecting ""
    // shows the plugin set that value to an empty string.
    return "KEYS = {'confidence-threshold', 'no-input-timeout', 'vendor-specific-parameters',\n"
           "  '_vendor_specific_parameters', 'VSP_Foo', 'VSP_flag', '_logging_tag', 'logging-tag', '_channel_id',\n"
           "  '_grammar_url', '_extra_info', 'speech_rate', 'mrcp_remote_ip', 'mrcp_remote_port', 'sample_rate',\n"
           "  'bits_per_sample', 'rtp_connection_info', 'content-id'}\n"
           "function get_user_info()\n"
           "  local f = io.open('" + out_path + ".tmp', 'w')\n"
           "  for _, k in ipairs(KEYS) do f:write(k, '=', tostring(_G[k]), '\\n') end\n"
           "  f:close()\n"
           "  os.rename('" + out_path + ".tmp', '" + out_path + "')\n"
           "  return 'ok'\n"
           "end\n";
}

}  // namespace

TEST(EngineE2E, LoadsFromItsInstallTreeOpensAndCloses)
{
    zz_test::InstallTree& tree = configured();
    LogCapture cap;
    {
        Server server;
        ASSERT_TRUE(server.load(tree.plugin())) << server.error();
        ASSERT_TRUE(server.open_engine());
        Channel* ch = server.open_channel();
        ASSERT_NE(ch, nullptr);
        ASSERT_TRUE(server.close_channel(ch));
        ASSERT_TRUE(server.close_engine());
        // Inside the block so the server is gone before the counts are checked, which makes
        // destroy and close part of what is counted.
        server.destroy();
    }
    for (const char* fn : {"mrcp_plugin_create", "vx_recog_engine_open", "vx_recog_engine_close",
                           "vx_recog_engine_destroy", "vx_recog_engine_channel_create", "vx_recog_channel_destroy"}) {
        EXPECT_EQ(enter_count(cap, fn), 1u) << fn;
        EXPECT_EQ(leave_count(cap, fn), 1u) << fn;
    }
    // The configuration came from the tree and the credentials were consumed.
    EXPECT_TRUE(cap.contains("=> config:[" + tree.root().path() + "/plugin/../conf/" + exe_name() + ".toml]"));
    EXPECT_FALSE(zz_test::file_exists(tree.root().file("cred")));
    // The credential text never reaches the log, and the credentials file is gone after load.
    EXPECT_FALSE(cap.contains("AK####SK"));
}

TEST(EngineE2E, NoConfigurationNoEngine)
{
    // Qualified because the local reference of the same name shadows the helper. This test skips
    // configured() and removes the configuration instead.
    zz_test::InstallTree& tree = ::tree();
    tree.remove_conf();
    LogCapture cap;
    Server server;
    EXPECT_FALSE(server.load(tree.plugin()));
    EXPECT_EQ(server.engine(), nullptr);
    EXPECT_NE(server.error().find("Failed to Create MRCP Engine"), std::string::npos) << server.error();
    EXPECT_TRUE(cap.contains("=> can not read config:[", APT_PRIO_ERROR));
    EXPECT_EQ(enter_count(cap, "mrcp_plugin_create"), 1u);
    EXPECT_EQ(leave_count(cap, "mrcp_plugin_create"), 1u);
}

// A server build with a recorder library has it started once at load, with the absolute base
// directory, the sub-directory type (null when empty) and the size in bytes.
TEST(EngineE2E, RecorderLibraryOfTheServerIsStartedAtLoad)
{
    // RTLD_GLOBAL makes the recorder's symbols visible to the plugin loaded afterwards;
    // vx_record_calls returns what the library recorded of its calls.
    void* recorder = dlopen(ZZ_RECORD_LIB_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(recorder, nullptr) << dlerror();
    auto calls = reinterpret_cast<const char* (*)()>(dlsym(recorder, "vx_record_calls"));
    ASSERT_NE(calls, nullptr);
    zz_test::InstallTree& tree = configured("[save.record]\nsave_record_enable = true\n"
                                            "save_record_base_dir = \"rec\"\nsave_record_max_size = 100\n");
    LogCapture cap;
    Server server;
    ASSERT_TRUE(server.load(tree.plugin())) << server.error();
    // save_record_max_size 100 arrives as 104857600 = 100 × 1024 × 1024 bytes, and "rec" is
    // resolved against the plugin's directory.
    EXPECT_EQ(std::string(calls()), tree.root().path() + "/plugin/../rec|(null)|104857600\n");
    // With the library present, the missing-recorder warning naming vx_record_init is not logged.
    EXPECT_FALSE(cap.contains("vx_record_init"));
}

// A server without one (a stock UniMRCP server) loads the plugin anyway, with one warning.
TEST(EngineE2E, RecorderMissingFromTheServerIsOneWarning)
{
    zz_test::InstallTree& tree = configured("[save.record]\nsave_record_enable = true\n");
    LogCapture cap;
    Server server;
    ASSERT_TRUE(server.load(tree.plugin())) << server.error();
    // Exactly one warning, and the engine still opens afterwards.
    EXPECT_EQ(cap.count("has no recorder library (vx_record_init)", APT_PRIO_WARNING), 1u);
    EXPECT_TRUE(server.open_engine());
}

TEST(EngineE2E, SetParamsIsAnsweredAtOnceAndStoresNothing)
{
    zz_test::InstallTree& tree = configured();
    Server server;
    ASSERT_TRUE(server.load(tree.plugin())) << server.error();
    ASSERT_TRUE(server.open_engine());
    Channel* ch = server.open_channel();
    ASSERT_NE(ch, nullptr);
    // Started after setup so only what SET-PARAMS logs is seen; a stored header would log
    // "[name]=>[value]".
    LogCapture cap;
    size_t id = ch->send_request("SET-PARAMS", {{"No-Input-Timeout", "1234"}});
    ASSERT_NE(id, 0u);
    auto resp = ch->wait_response(id, kWait);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_EQ(resp->request_state, MRCP_REQUEST_STATE_COMPLETE);
    EXPECT_FALSE(cap.contains("[No-Input-Timeout]=>["));
}

TEST(EngineE2E, StopWithoutRecognitionHoldsItsResponseForTheNextFrame)
{
    zz_test::InstallTree& tree = configured();
    Server server;
    ASSERT_TRUE(server.load(tree.plugin())) << server.error();
    ASSERT_TRUE(server.open_engine());
    {
        // No stream, so no frame: the STOP response stays held. Requests are handled in
        // order on one task, so once the next response is out, STOP's handler has finished.
        ChannelOptions opts;
        // An empty codec gives the channel no stream, so write_frame is never called and the held
        // STOP response has nothing to release it.
        opts.codec = "";
        Channel* ch = server.open_channel(opts);
        ASSERT_NE(ch, nullptr);
        LogCapture cap;
        size_t stop_id = ch->send_request("STOP");
        // Acts as a barrier: requests are handled in order, so this response means STOP's handler
        // has already returned.
        size_t next_id = ch->send_request("SET-PARAMS");
        ASSERT_TRUE(ch->wait_response(next_id, kWait));
        for (const auto& m : ch->history()) {
            EXPECT_FALSE(m.is_event()) << m.name;
            EXPECT_NE(m.request_id, stop_id) << "STOP answered without a frame";
        }
        EXPECT_EQ(ch->frames_written(), 0u);
        EXPECT_EQ(enter_count(cap, "vx_recog_channel_stop"), 1u);
        EXPECT_EQ(leave_count(cap, "vx_recog_channel_stop"), 1u);
    }
    {
        // A default channel has a codec, so frames are written and the first one carries out the
        // held STOP response.
        Channel* ch = server.open_channel();
        ASSERT_NE(ch, nullptr);
        size_t stop_id = ch->send_request("STOP");
        auto resp = ch->wait_response(stop_id, kWait);
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status_code, 200);
        // The response goes out from inside a write_frame call, which is counted once it returns.
        EXPECT_TRUE(zz_test::wait_until([&] { return ch->frames_written() > 0; }, kWait));
        for (const auto& m : ch->history()) EXPECT_FALSE(m.is_event()) << m.name;
    }
}

TEST(EngineE2E, RecognizeWithoutCodecFailsWith407)
{
    zz_test::InstallTree& tree = configured();
    Server server;
    ASSERT_TRUE(server.load(tree.plugin())) << server.error();
    ASSERT_TRUE(server.open_engine());
    ChannelOptions opts;
    opts.codec = "";
    Channel* ch = server.open_channel(opts);
    ASSERT_NE(ch, nullptr);
    LogCapture cap;
    size_t id = ch->send_request("RECOGNIZE");
    auto resp = ch->wait_response(id, kWait);
    ASSERT_TRUE(resp);
    // With no codec descriptor RECOGNIZE is refused with 407, and the handler is still left
    // exactly once.
    EXPECT_EQ(resp->status_code, 407);
    EXPECT_TRUE(cap.contains("Failed to Get Codec Descriptor <", APT_PRIO_WARNING));
    EXPECT_EQ(leave_count(cap, "vx_recog_channel_recognize"), 1u);
}

TEST(EngineE2E, RecognizeStoresHeadersVendorParametersAndGrammarExtras)
{
    TempDir work;
    const std::string dump = work.file("values.txt");
    work.write("user.lua", dump_script(dump));
    const std::string grammar = work.write("g.xml", "<grammar/>");
    zz_test::InstallTree& tree = configured("[local.params]\nuser_info_script = \"" + work.file("user.lua") + "\"\n");
    Server server;
    ASSERT_TRUE(server.load(tree.plugin())) << server.error();
    ASSERT_TRUE(server.open_engine());

    // Twice on one engine: the second recognition stores afresh.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Removes the previous round's file so the wait below sees only this round's dump.
        unlink(dump.c_str());
        Channel* ch = server.open_channel();
        ASSERT_NE(ch, nullptr);
        LogCapture cap;
        // The body is the grammar URI, then "$$$$", then extra information; that tail becomes
        // _extra_info, and its Speech-Rate item becomes speech_rate.
        size_t id = ch->send_request("RECOGNIZE",
                                     {{"Confidence-Threshold", "0.5"},
                                      {"No-Input-Timeout", "5000"},
                                      {"Logging-Tag", "tag1"},
                                      {"Vendor-Specific-Parameters", "Foo=bar;flag"},
                                      {"Content-Type", "text/uri-list"},
                                      {"Content-Id", "g1"}},
                                     "file://" + grammar + "$$$$uid=100;Speech-Rate=fast");
        auto resp = ch->wait_response(id, kWait);
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status_code, 200);
        EXPECT_EQ(resp->request_state, MRCP_REQUEST_STATE_INPROGRESS);
        ASSERT_TRUE(zz_test::wait_until([&] { return zz_test::file_exists(dump); }, kWait));
        auto vals = parse_dump(zz_test::read_file(dump));
        EXPECT_EQ(vals["confidence-threshold"], "0.5");
        EXPECT_EQ(vals["no-input-timeout"], "5000");
        EXPECT_EQ(vals["vendor-specific-parameters"], "Foo=bar;flag");
        EXPECT_EQ(vals["_vendor_specific_parameters"], "Foo=bar;flag");
        EXPECT_EQ(vals["VSP_Foo"], "bar");
        // "flag" has no '=', so its VSP_ entry is stored as an empty string and not left unset.
        EXPECT_EQ(vals["VSP_flag"], "");
        EXPECT_EQ(vals["_logging_tag"], "tag1");
        EXPECT_EQ(vals["logging-tag"], "tag1");
        EXPECT_EQ(vals["_channel_id"], ch->session_id());   // the engine channel's id: the session's
        EXPECT_EQ(vals["content-id"], "g1");
        EXPECT_EQ(vals["_grammar_url"], "g1");
        EXPECT_EQ(vals["_extra_info"], "uid=100;Speech-Rate=fast");   // "_userid" as the request stored it
        EXPECT_EQ(vals["speech_rate"], "fast");
        // An engine channel knows nothing of the control connection or the RTP session.
        EXPECT_EQ(vals["mrcp_remote_ip"], "");
        EXPECT_EQ(vals["mrcp_remote_port"], "0");
        // 8000 Hz and 8 bits per sample follow from the configured PCMU audio format.
        EXPECT_EQ(vals["sample_rate"], "8000");
        EXPECT_EQ(vals["bits_per_sample"], "8");
        EXPECT_EQ(vals["rtp_connection_info"], "");
        EXPECT_TRUE(cap.contains("[Confidence-Threshold]=>[0.5]", APT_PRIO_DEBUG));
        EXPECT_TRUE(cap.contains("[VSP_Foo]=>[bar]", APT_PRIO_DEBUG));

        // Nobody listens at the recognizer's address: the recognition ends in error, without body.
        auto done = ch->wait_event("RECOGNITION-COMPLETE", kWait);
        ASSERT_TRUE(done);
        // Cause 6 is what a recognition gets when no recognizer answers at the configured address.
        EXPECT_EQ(done->completion_cause, 6);
        EXPECT_EQ(done->request_state, MRCP_REQUEST_STATE_COMPLETE);
        EXPECT_TRUE(done->body.empty());
        EXPECT_TRUE(done->content_type.empty());
        EXPECT_TRUE(cap.contains("=> RECOG_STATUS_ERROR <", APT_PRIO_INFO));
        // Closing each round's channel lets the second round start on a fresh channel of the same
        // engine.
        ASSERT_TRUE(server.close_channel(ch));
    }
}

TEST(EngineE2E, DefineGrammarAndStartInputTimersAreAnswered)
{
    zz_test::InstallTree& tree = configured();
    Server server;
    ASSERT_TRUE(server.load(tree.plugin())) << server.error();
    ASSERT_TRUE(server.open_engine());
    Channel* ch = server.open_channel();
    ASSERT_NE(ch, nullptr);

    size_t id = ch->send_request("DEFINE-GRAMMAR", {{"Content-Type", "application/srgs+xml"}, {"Content-Id", "g1"}},
                                 "<grammar/>");
    auto resp = ch->wait_response(id, kWait);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_EQ(resp->request_state, MRCP_REQUEST_STATE_COMPLETE);

    // A response the server refused to take is sent once more.
    ch->fail_sends(1);
    id = ch->send_request("START-INPUT-TIMERS");
    resp = ch->wait_response(id, kWait);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status_code, 200);
    // Exactly one refused send: the retry went through on the first attempt.
    EXPECT_EQ(ch->failed_sends(), 1);
}

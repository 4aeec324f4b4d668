// The harness on its own, driven against a tiny fake plugin (tests/fixtures).
#include <apt_consumer_task.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_log.h"
#include "mrcp_host.h"
#include "test_support.h"

using namespace mrcp_host;

namespace {

// Deadline for every wait that is expected to succeed. The waits expected to fail use 10 to 50 ms
// instead, so a passing run stays quick.
const ms kWait{5000};

// The fake plugin's own record of what reached its stream.
struct FakeStats {
    // Every audio byte the fake plugin received on one channel, joined in arrival order. The three
    // counters are filled, in this order, from the three counts that fake_plugin_audio reports.
    std::string audio;
    unsigned long audio_frames = 0, empty_frames = 0, other_frames = 0;
};

// With RTLD_NOLOAD, dlopen only returns the library if a Server has already loaded it; it never
// loads it again. So the EXPECT catches a helper called before any load.
void* fake_handle()
{
    void* h = dlopen(FAKE_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(h, nullptr);
    return h;
}

// Asks the plugin, through its exported fake_plugin_audio, for one channel's bytes and frame
// counters. The returned length is clamped to the buffer's size before copying, so a larger n
// cannot read past the buffer.
FakeStats fake_stats(const std::string& channel_id)
{
    using fn_t = size_t (*)(const char*, char*, size_t, unsigned long*);
    auto fn = reinterpret_cast<fn_t>(dlsym(fake_handle(), "fake_plugin_audio"));
    FakeStats st;
    unsigned long counts[3] = {0, 0, 0};
    // 1 << 20 is 1,048,576 bytes. The most any test queues is the LPCM 16 kHz case, 320 * 10 + 160
    // = 3360 bytes.
    std::vector<char> buf(1 << 20);
    size_t n = fn(channel_id.c_str(), buf.data(), buf.size(), counts);
    st.audio.assign(buf.data(), std::min(n, buf.size()));
    st.audio_frames = counts[0];
    st.empty_frames = counts[1];
    st.other_frames = counts[2];
    return st;
}

// Size in bytes of the index-th frame the plugin's stream received on that channel.
size_t fake_frame_size(const std::string& channel_id, size_t index)
{
    using fn_t = size_t (*)(const char*, size_t);
    return reinterpret_cast<fn_t>(dlsym(fake_handle(), "fake_plugin_frame_size"))(channel_id.c_str(), index);
}

// A counter kept inside the plugin. The destroyed-channel test expects it to stay 0 after a
// channel is torn down without a close.
unsigned long fake_late_writes()
{
    using fn_t = unsigned long (*)();
    return reinterpret_cast<fn_t>(dlsym(fake_handle(), "fake_plugin_late_writes"))();
}

// Each test gets a Server that has loaded the fake plugin and opened its engine. The order load,
// then open_engine is needed: HostLoad shows that open_engine fails when load did not succeed.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.load(FAKE_PLUGIN_PATH)) << server.error();
        ASSERT_TRUE(server.open_engine(kWait));
    }
    // Built before SetUp runs. Its options differ from a default Server, which the real-time media
    // test notes runs at 10 ms per frame.
    Server server{ServerOptions{true, 1.0}};
};

}  // namespace

// ---------------------------------------------------------------- loading

TEST(HostLoad, RejectsWhatCannotBeServed)
{
    // Each case fails load at a different stage: the file is missing, the plugin's version is
    // rejected, or the plugin refuses to create an engine.
    struct Case {
        const char* path;
        const char* env;          // set while loading
        const char* error_text;   // expected in error() and in an error log line
    } cases[] = {
        {"/nonexistent/plugin.so", nullptr, "Failed to Load Plugin [/nonexistent/plugin.so]: Failed to Load DSO"},
        {FAKE_PLUGIN_V18_PATH, nullptr, "Incompatible Plugin Version Found [1.8.0] < [1.7.0]"},
        {FAKE_PLUGIN_PATH, "FAKE_PLUGIN_NO_ENGINE", "Failed to Create MRCP Engine"},
    };
    // Each case gets a fresh LogCapture, so one case's error line cannot satisfy another's check.
    // The environment variable is set only around load and unset right after, so later cases and
    // tests do not see it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_text);
        LogCapture log;
        if (c.env) setenv(c.env, "1", 1);
        Server server;
        EXPECT_FALSE(server.load(c.path));
        if (c.env) unsetenv(c.env);
        EXPECT_EQ(server.engine(), nullptr);
        EXPECT_NE(server.error().find(c.error_text), std::string::npos) << server.error();
        EXPECT_TRUE(log.contains(c.error_text, APT_PRIO_ERROR));
        // Once load has failed there is no engine. open_engine must then return false at once
        // rather than wait, and open_channel must return null.
        EXPECT_FALSE(server.open_engine(ms(10)));
        EXPECT_EQ(server.open_channel(), nullptr);
    }
}

TEST(HostLoad, HandsThePluginTheLogSourceAndAnswersEngineCallbacks)
{
    LogCapture log;
    Server server;
    ASSERT_TRUE(server.load(FAKE_PLUGIN_PATH)) << server.error();
    ASSERT_NE(server.engine(), nullptr);
    EXPECT_EQ(server.engine()->resource_id, MRCP_RECOGNIZER_RESOURCE);
    // The engine loader handed the plugin the process's logger: its lines reach the handler.
    bool from_plugin = false;
    // Sets the flag if any captured line carries both the plugin's source file and its create
    // message.
    for (const auto& l : log.lines()) from_plugin |= l.file == "fake_plugin.cpp" && l.text == "fake plugin create";
    EXPECT_TRUE(from_plugin);
    EXPECT_STREQ(server.engine()->id, "libfake_plugin");
    EXPECT_NE(server.engine()->codec_manager, nullptr);
    EXPECT_NE(server.engine()->config, nullptr);
    // A full lifecycle: open, then close, then destroy. After destroy, engine() is null again.
    EXPECT_TRUE(server.open_engine(kWait));
    EXPECT_TRUE(server.close_engine(kWait));
    server.destroy();
    EXPECT_EQ(server.engine(), nullptr);
}

// With FAKE_PLUGIN_NO_ANSWER set, the plugin never answers the open. open_engine gives up after 50
// ms and records "not answered" in error().
TEST(HostLoad, UnansweredEngineOpenFailsAtTheDeadline)
{
    setenv("FAKE_PLUGIN_NO_ANSWER", "1", 1);
    Server server;
    ASSERT_TRUE(server.load(FAKE_PLUGIN_PATH));
    EXPECT_FALSE(server.open_engine(ms(50)));
    unsetenv("FAKE_PLUGIN_NO_ANSWER");
    EXPECT_NE(server.error().find("not answered"), std::string::npos);
}

// ---------------------------------------------------------------- task

namespace {
struct TaskProbe {
    std::vector<int> seen;   // written only by the task thread until terminate returns
    // Stays true only while every message's data pointer is aligned for a pointer.
    bool aligned = true;
};
// probe_process receives only the task and the message. It reaches the probe through this global,
// which must be set before the task starts.
TaskProbe* g_probe = nullptr;
// Each message carries its int at offset sizeof(void*) in data. It is read with memcpy, so the
// int's own alignment does not matter; only the data pointer's alignment is checked.
apt_bool_t probe_process(apt_task_t*, apt_task_msg_t* msg)
{
    TaskProbe* probe = g_probe;
    probe->aligned &= reinterpret_cast<uintptr_t>(msg->data) % alignof(void*) == 0;
    int value;
    memcpy(&value, msg->data + sizeof(void*), sizeof(value));
    probe->seen.push_back(value);
    return TRUE;
}
}  // namespace

TEST(HostTask, ProcessesQueuedMessagesInOrderBeforeTerminateReturns)
{
    apr_pool_t* pool = nullptr;
    process_init();
    apr_pool_create(&pool, nullptr);
    TaskProbe probe;
    g_probe = &probe;
    // Each message gets 3 * sizeof(void*) bytes of data. That leaves room for the pointer-sized
    // slot plus the int written after it: 12 of 24 bytes on a 64-bit build.
    apt_consumer_task_t* ct = apt_consumer_task_create(&probe, apt_task_msg_pool_create_dynamic(3 * sizeof(void*), pool), pool);
    apt_task_t* task = apt_consumer_task_base_get(ct);
    ASSERT_EQ(apt_consumer_task_object_get(ct), &probe);
    // The handler is replaced before apt_task_start, so the task thread uses it from the first
    // message on.
    apt_task_vtable_get(task)->process_msg = probe_process;
    apt_task_name_set(task, "Probe");
    EXPECT_STREQ(apt_task_name_get(task), "Probe");
    ASSERT_TRUE(apt_task_start(task));
    // 500 messages, each taken fresh from the task's pool. Message i carries i, so the order can
    // be checked afterwards.
    for (int i = 0; i < 500; ++i) {
        apt_task_msg_t* msg = apt_task_msg_get(task);
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(msg->type, TASK_MSG_USER);
        memcpy(msg->data + sizeof(void*), &i, sizeof(i));
        ASSERT_TRUE(apt_task_msg_signal(task, msg));
    }
    // Terminating with wait set to TRUE means every signalled message is processed before the call
    // returns. Only then does this thread read probe.seen.
    EXPECT_TRUE(apt_task_terminate(task, TRUE));
    ASSERT_EQ(probe.seen.size(), 500u);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(probe.seen[i], i);
    EXPECT_TRUE(probe.aligned);
    // The task was created from the pool, so the task is destroyed first and the pool last.
    EXPECT_TRUE(apt_task_destroy(task));
    apr_pool_destroy(pool);
}

// ---------------------------------------------------------------- channels and requests

TEST_F(HostTest, RequestHeadersAreWalkedInArrivalOrderAndParsed)
{
    Channel* ch = server.open_channel({});
    ASSERT_NE(ch, nullptr);
    EXPECT_TRUE(ch->is_open());
    // Headers are given in this order on purpose. The plugin walks them in arrival order, and the
    // expected body lists them the same way.
    Headers headers = {{"No-Input-Timeout", "5000"},
                       {"Vendor-Specific-Parameters", "a=b; c=d;flag"},
                       {"X-Custom", "v"},
                       {"logging-tag", "tag1"},
                       {"Content-Type", "application/srgs+xml"}};
    size_t id = ch->send_request("SET-PARAMS", headers, "hello");
    ASSERT_NE(id, 0u);
    auto resp = ch->wait_response(id, kWait);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_EQ(resp->request_state, MRCP_REQUEST_STATE_COMPLETE);
    EXPECT_EQ(resp->name, "SET-PARAMS");
    EXPECT_EQ(resp->channel_id, ch->id());
    EXPECT_EQ(resp->content_type, "text/plain");
    // Content-Length=5 was not among the given headers; it is added from the 5-byte body "hello",
    // after them. The vendor-specific parameters are split on ';' with spaces trimmed, so "flag"
    // has no value and prints as <null>. The unlisted X-Custom header gets id -1.
    EXPECT_EQ(resp->body,
              "No-Input-Timeout=5000 id=20\n"
              "Vendor-Specific-Parameters=a=b; c=d;flag id=11\n"
              "X-Custom=v id=-1\n"
              "logging-tag=tag1 id=10\n"
              "Content-Type=application/srgs+xml id=3\n"
              "Content-Length=5 id=8\n"
              "vsp a=b\nvsp c=d\nvsp flag=<null>\n"
              "logging-tag tag1\n"
              "content-type application/srgs+xml\n"
              "content-length 5\n"
              "codec PCMU/8000\n"
              "channel " + ch->session_id() + "\n"
              "body hello\n");
    // After close_channel, raw() is null and send_request returns 0, the same value that marks any
    // refused send.
    EXPECT_TRUE(server.close_channel(ch));
    EXPECT_FALSE(ch->is_open());
    EXPECT_EQ(ch->raw(), nullptr);
    EXPECT_EQ(ch->send_request("STOP"), 0u);
}

// An empty codec string opens the channel with no codec, so the plugin reports "codec none". Only
// the part of the id before '@', here "00ff", shows as the channel. The whole id comes back in
// Channel-Identifier.
TEST_F(HostTest, ChannelWithoutCodecOrConnection)
{
    ChannelOptions opt;
    opt.codec = "";
    opt.id = "00ff@speechrecog";
    Channel* ch = server.open_channel(opt);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->codec(), nullptr);
    size_t id = ch->send_request("GET-PARAMS");
    auto resp = ch->wait_response(id, kWait);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "codec none\nchannel 00ff\nbody \n");
    EXPECT_EQ(resp->header("Channel-Identifier"), "00ff@speechrecog");
}

// X-Events n makes the plugin send START-OF-INPUT, then n INTERMEDIATE-RESULT events numbered 1 to
// n, then RECOGNITION-COMPLETE. Channel b's messages pile up while a is read; they must still come
// out in order.
TEST_F(HostTest, EventsFromAnotherThreadAreRecordedInOrder)
{
    // Two channels at once, so the two event threads and the task thread all send together.
    Channel* a = server.open_channel({});
    Channel* b = server.open_channel({});
    ASSERT_TRUE(a && b);
    const int n = 200;
    size_t ida = a->send_request("RECOGNIZE", {{"X-Events", std::to_string(n)}});
    size_t idb = b->send_request("RECOGNIZE", {{"X-Events", std::to_string(n)}});
    for (auto [ch, id] : {std::make_pair(a, ida), std::make_pair(b, idb)}) {
        auto m = ch->next_message(kWait);
        ASSERT_TRUE(m);
        EXPECT_TRUE(m->is_response());
        EXPECT_EQ(m->request_state, MRCP_REQUEST_STATE_INPROGRESS);
        m = ch->next_message(kWait);
        ASSERT_TRUE(m);
        EXPECT_TRUE(m->is_event("START-OF-INPUT"));
        EXPECT_EQ(m->request_state, MRCP_REQUEST_STATE_INPROGRESS);
        for (int i = 1; i <= n; ++i) {
            m = ch->next_message(kWait);
            ASSERT_TRUE(m);
            ASSERT_TRUE(m->is_event("INTERMEDIATE-RESULT"));
            ASSERT_EQ(m->body, std::to_string(i));
            ASSERT_EQ(m->request_id, id);
        }
        m = ch->next_message(kWait);
        ASSERT_TRUE(m);
        EXPECT_TRUE(m->is_event("RECOGNITION-COMPLETE"));
        EXPECT_EQ(m->completion_cause, 0);
        EXPECT_EQ(m->request_state, MRCP_REQUEST_STATE_COMPLETE);
        EXPECT_EQ(m->content_type, "application/nlsml+xml");
        // One IN-PROGRESS response, START-OF-INPUT, 200 intermediates and the completion: 200 + 3
        // = 203 recorded messages.
        EXPECT_EQ(ch->history().size(), static_cast<size_t>(n + 3));
    }
}

TEST_F(HostTest, ReadingWithDeadlines)
{
    Channel* ch = server.open_channel({});
    ASSERT_NE(ch, nullptr);
    // Nothing has been sent yet, so a 30 ms read must return nothing.
    EXPECT_FALSE(ch->next_message(ms(30)));
    size_t id = ch->send_request("RECOGNIZE", {{"X-Events", "2"}});
    // Waiting for a later message leaves the earlier ones unread, in order.
    auto done = ch->wait_event("RECOGNITION-COMPLETE", kWait);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->request_id, id);
    // The only completion has already been taken out, so a second wait for it times out.
    EXPECT_FALSE(ch->wait_event("RECOGNITION-COMPLETE", ms(20)));
    // The messages skipped by wait_event are still queued, oldest first: the response,
    // START-OF-INPUT, then bodies "1" and "2".
    auto first = ch->next_message(kWait);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->is_response());
    EXPECT_TRUE(ch->next_message(kWait)->is_event("START-OF-INPUT"));
    EXPECT_EQ(ch->next_message(kWait)->body, "1");
    EXPECT_EQ(ch->next_message(kWait)->body, "2");
    EXPECT_FALSE(ch->next_message(ms(20)));
}

TEST_F(HostTest, RefusedSendIsCountedAndNotRecorded)
{
    Channel* ch = server.open_channel({});
    ASSERT_NE(ch, nullptr);
    // The next send is refused once. The plugin retries, so the response still arrives. Only the
    // delivered message reaches history, while the refusal shows up in failed_sends.
    ch->fail_sends(1);
    size_t id = ch->send_request("START-INPUT-TIMERS");
    ASSERT_TRUE(ch->wait_response(id, kWait));   // the plugin's second try
    EXPECT_EQ(ch->failed_sends(), 1);
    EXPECT_EQ(ch->history().size(), 1u);
}

// ---------------------------------------------------------------- media clock

TEST_F(HostTest, MediaClockDeliversQueuedAudioIntactInTenMillisecondFrames)
{
    struct Case {
        const char* codec;
        int rate;
        size_t frame;
    } cases[] = {{"PCMU", 8000, 80}, {"PCMA", 8000, 80}, {"LPCM", 8000, 160}, {"LPCM", 16000, 320}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + "/" + std::to_string(c.rate));
        ChannelOptions opt;
        opt.codec = c.codec;
        opt.sampling_rate = c.rate;
        Channel* ch = server.open_channel(opt);
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(ch->frame_bytes(), c.frame);
        // 10.5 frames of audio, for example 80 * 10 + 40 = 840 bytes for PCMU. The varying byte
        // pattern makes any lost, repeated or reordered byte change the result.
        std::string audio(c.frame * 10 + c.frame / 2, '\0');
        for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7 + i / 251);
        // The split at 3 * frame + 1 (241 bytes for PCMU) puts a queue boundary inside a frame.
        // The host must join the two chunks into whole frames: 10 full frames plus one half frame
        // make 11 audio frames.
        ch->queue_audio(audio.substr(0, 3 * c.frame + 1));
        ch->queue_audio(audio.substr(3 * c.frame + 1));
        ASSERT_TRUE(ch->wait_audio_drained(kWait));
        // Idle rounds after the audio bring empty frames.
        uint64_t after = ch->frames_written();
        ASSERT_TRUE(zz_test::wait_until([&] { return ch->frames_written() >= after + 3; }, kWait));
        FakeStats st = fake_stats(ch->session_id());
        EXPECT_EQ(st.audio, audio);
        EXPECT_EQ(st.audio_frames, 11u);
        EXPECT_EQ(ch->audio_frames_written(), 11u);
        for (size_t i = 0; i < 10; ++i) EXPECT_EQ(fake_frame_size(ch->session_id(), i), c.frame);
        EXPECT_EQ(fake_frame_size(ch->session_id(), 10), c.frame / 2);
        EXPECT_GE(st.empty_frames, 3u);
        EXPECT_EQ(st.other_frames, 0u);
        EXPECT_TRUE(server.close_channel(ch));
    }
    // The longest frame write, measured across all four cases, must be above zero.
    EXPECT_GT(server.longest_write_frame().count(), 0);
}

TEST(HostMedia, RealTimeClockAlsoDrains)
{
    Server server;   // 10 ms per frame
    ASSERT_TRUE(server.load(FAKE_PLUGIN_PATH));
    ASSERT_TRUE(server.open_engine(kWait));
    Channel* ch = server.open_channel({});
    ASSERT_NE(ch, nullptr);
    // Five 80-byte PCMU frames, about 50 ms on the real clock, so kWait leaves plenty of room.
    ch->queue_audio(std::string(80 * 5, 'x'));
    ASSERT_TRUE(ch->wait_audio_drained(kWait));
    EXPECT_EQ(fake_stats(ch->session_id()).audio, std::string(80 * 5, 'x'));
}

TEST_F(HostTest, DestroyedChannelsStreamIsNeverCalledAgain)
{
    Channel* gone = server.open_channel({});
    ASSERT_NE(gone, nullptr);
    ASSERT_TRUE(zz_test::wait_until([&] { return gone->frames_written() > 2; }, kWait));
    // destroy_channel is called without close_channel, while the channel's frames are still being
    // written.
    ASSERT_TRUE(server.destroy_channel(gone));   // abrupt: no close first
    uint64_t frozen = gone->frames_written();
    // Enough rounds for any stale call to the destroyed stream to show up.
    Channel* other = server.open_channel({});
    ASSERT_NE(other, nullptr);
    // More than five rounds on a second channel give any write still aimed at the destroyed stream
    // time to happen. That write would raise gone's count or the plugin's late-write counter.
    ASSERT_TRUE(zz_test::wait_until([&] { return other->frames_written() > 5; }, kWait));
    EXPECT_EQ(gone->frames_written(), frozen);
    EXPECT_EQ(fake_late_writes(), 0u);
}

// ---------------------------------------------------------------- message text

TEST_F(HostTest, MessagesPrintAsMrcpText)
{
    // Options given by position: codec, sampling rate, channel id, then kWait.
    Channel* ch = server.open_channel(ChannelOptions{"PCMU", 8000, "1a2b@speechrecog", kWait});
    ASSERT_NE(ch, nullptr);
    size_t id = ch->send_request("RECOGNIZE", {{"X-Events", "0"}});
    auto done = ch->wait_event("RECOGNITION-COMPLETE", kWait);
    ASSERT_TRUE(done);
    // rest is everything after the length field. The body "<result/>" is 9 bytes, hence
    // Content-Length: 9. The cause 0 prints as "000 success".
    std::string rest = " RECOGNITION-COMPLETE " + std::to_string(id) +
                       " COMPLETE\r\n"
                       "Channel-Identifier: 1a2b@speechrecog\r\n"
                       "Completion-Cause: 000 success\r\n"         // in the order the plugin set them
                       "Content-Type: application/nlsml+xml\r\n"
                       "Content-Length: 9\r\n"
                       "\r\n"
                       "<result/>";
    std::string text = done->to_text();
    // The declared length counts the whole message, including its own digits. For example, if the
    // 9-byte "MRCP/2.0 " plus rest came to 150 bytes, adding 3 digits would give 153.
    size_t len = 9 + rest.size();
    len += std::to_string(len).size();
    EXPECT_EQ(text, "MRCP/2.0 " + std::to_string(len) + rest);

    // The IN-PROGRESS response is still readable after wait_event took the later completion.
    auto resp = ch->wait_response(id, kWait);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->to_text().find("MRCP/2.0 "), 0u);
    EXPECT_NE(resp->to_text().find(" " + std::to_string(id) + " 200 IN-PROGRESS\r\n"), std::string::npos);
}

TEST(HostText, LengthCountsItsOwnDigits)
{
    // Request and response bodies whose messages cross from three to four length digits; the
    // fake plugin echoes the request's body into its response.
    Server server{ServerOptions{true, 1.0}};
    ASSERT_TRUE(server.load(FAKE_PLUGIN_PATH)) << server.error();
    ASSERT_TRUE(server.open_engine(kWait));
    Channel* ch = server.open_channel({});
    ASSERT_NE(ch, nullptr);
    std::set<size_t> digits;
    // Bodies from 600 to 999 bytes push whole messages past 1000 bytes. The declared length
    // therefore goes from 3 digits to 4, and the set must hold exactly {3, 4}.
    for (size_t body = 600; body < 1000; ++body) {
        size_t id = ch->send_request("SET-PARAMS", {}, std::string(body, 'b'));
        ASSERT_NE(id, 0u);
        auto resp = ch->wait_response(id, kWait);
        ASSERT_TRUE(resp);
        ASSERT_NE(resp->body.find("\nbody " + std::string(body, 'b') + "\n"), std::string::npos) << "body " << body;
        const std::string& text = resp->to_text();
        ASSERT_EQ(text.find("MRCP/2.0 "), 0u);
        // The declared length is the text between "MRCP/2.0 " and the next space. It must equal
        // the size of the whole message.
        const std::string declared = text.substr(9, text.find(' ', 9) - 9);
        ASSERT_EQ(std::stoul(declared), text.size()) << "body " << body;
        digits.insert(declared.size());
    }
    EXPECT_EQ(digits, (std::set<size_t>{3, 4}));
    EXPECT_EQ(completion_cause_text(0), "000 success");
    EXPECT_EQ(completion_cause_text(2), "002 no-input-timeout");
    EXPECT_EQ(completion_cause_text(6), "006 recognizer-error");
    // A known cause prints as its 3-digit code plus a name. An unknown one such as 99 prints only
    // its zero-padded code, "099".
    EXPECT_EQ(completion_cause_text(99), "099");
}

// ---------------------------------------------------------------- host program

#ifdef MRCP_HOST_CLI_PATH
namespace {
struct CliResult {
    // Stays -1 when the process did not exit normally, since WIFEXITED is false.
    int status = -1;
    std::string out, err;
};

// Runs the CLI through the shell. env is put in front as variable assignments. args is inserted
// unquoted, so callers quote their own values. stdout and stderr go to files in dir, which each
// call overwrites.
CliResult run_cli(const zz_test::TempDir& dir, const std::string& args, const std::string& env = "")
{
    std::string out = dir.file("out.txt"), err = dir.file("err.txt");
    std::string cmd = env + " '" MRCP_HOST_CLI_PATH "' --plugin '" FAKE_PLUGIN_PATH "' " + args + " >'" + out +
                      "' 2>'" + err + "'";
    CliResult r;
    int rc = system(cmd.c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = zz_test::read_file(out);
    r.err = zz_test::read_file(err);
    return r;
}

size_t count_of(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    // The search restarts one past each match, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A mono 16-bit 8 kHz WAV of the given samples.
std::string wav_lpcm8k(size_t samples)
{
    // Writes v little-endian in n bytes, for example le(16000, 4) gives 0x80 0x3e 0x00 0x00.
    auto le = [](uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
        return s;
    };
    // Two bytes per sample. The header fields are: RIFF size 36 + data; fmt chunk size 16; format
    // 1; 1 channel; 8000 Hz; byte rate 16000 (8000 * 2); block align 2; 16 bits per sample. Every
    // data byte is 0x01.
    uint32_t data = static_cast<uint32_t>(samples * 2);
    return "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) + le(16000, 4) +
           le(2, 2) + le(16, 2) + "data" + le(data, 4) + std::string(data, '\x01');
}
}  // namespace

TEST(HostCli, ExitStatusFollowsCompletions)
{
    zz_test::TempDir dir;
    // 8000 samples at 8 kHz is one second, or 16000 data bytes.
    std::string wav = dir.write("a.wav", wav_lpcm8k(8000));
    std::string grammar = dir.write("g.xml", "<grammar/>");
    struct Case {
        std::string args, env;
        int status;
        std::vector<std::pair<std::string, size_t>> out;   // text expected in stdout, and how often
        std::string err;                                   // text expected in stderr
    } cases[] = {
        {"--log-level 6", "", 0, {}, "Engine [libfake_plugin] opened"},
        {"", "FAKE_PLUGIN_NO_ENGINE=1", 1, {}, "Failed to Create MRCP Engine"},
        {"--recognize --header 'X-Events: 3' --channels 2 --fast --wav '" + wav + "'", "", 0,
         {{"RECOGNITION-COMPLETE 1 COMPLETE", 2}, {"codec LPCM/8000", 2}}, ""},
        {"--recognize --header 'X-Events: -1' --vsp 'a=b;c=d' --fast --stop-at 20", "", 0,
         {{"INTERMEDIATE-RESULT 1 COMPLETE", 1}, {" 2 200 COMPLETE", 1}, {"vsp c=d", 1}}, ""},
        {"--recognize --header 'X-Events: -1' --timeout 100", "", 1, {}, "timed out waiting for completion"},
        {"--grammar '" + grammar + "' --content-id g1 --header 'X-Events: 0'", "", 0,
         {{"Content-Id=g1 id=4", 1}, {"body session:g1", 1}, {"RECOGNITION-COMPLETE 2 COMPLETE", 1}}, ""},
        {"--grammar-uri http://127.0.0.1:1/a.xml --grammar-uri session:g2 --header 'X-Events: 0'", "", 0,
         {{"content-type text/uri-list", 1}, {"body http://127.0.0.1:1/a.xml\r\nsession:g2", 1}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        CliResult r = run_cli(dir, c.args, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Each expected stdout text must occur exactly n times, not just at least once.
        for (const auto& [text, n] : c.out) EXPECT_EQ(count_of(r.out, text), n) << text << "\n" << r.out;
        // An empty err means the case makes no claim about stderr.
        if (!c.err.empty()) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
}
#endif

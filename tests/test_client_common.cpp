// What makes a call of our MRCP client programs (mrcp_client, mrcp_host_cli) good, and so their
// exit status: a recognition counts only when it completes with the cause the caller expects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_common.h"

using namespace mrcp_cli;

namespace {

MessageInfo recognize_accepted()
{
    MessageInfo m;
    m.response = true;
    m.name = "RECOGNIZE";
    m.request_id = 1;
    m.status_code = 200;
    m.request_state = "IN-PROGRESS";
    return m;
}

MessageInfo recognition_complete(int cause)
{
    MessageInfo m;
    m.name = "RECOGNITION-COMPLETE";
    m.request_id = 1;
    m.request_state = "COMPLETE";
    m.completion_cause = cause;
    return m;
}

// Parses one option the way the programs do; the parse result and the error text.
OptionParse parse(std::vector<std::string> words, RunOptions& o, std::string& err)
{
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(&w[0]);
    int i = 0;
    return parse_run_option(static_cast<int>(argv.size()), argv.data(), i, o, err);
}

}  // namespace

TEST(ClientCall, RecognitionIsGoodOnlyWithTheExpectedCause)
{
    struct Case {
        int expect;   // RunOptions::expect_cause
        int cause;    // the completion's, -1: none
        bool good;
    };
    const Case cases[] = {
        {0, 0, true},  {0, 6, false}, {0, 2, false}, {0, -1, false},   // by default only "000 success"
        {2, 2, true},  {6, 6, true},  {2, 0, false},                  // the cause a test asks for
        {-1, 6, true}, {-1, -1, true},                               // any
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("expect " + std::to_string(c.expect) + ", cause " + std::to_string(c.cause));
        RunOptions o;
        o.expect_cause = c.expect;
        CallRequests requests;
        requests.recognize.method = "RECOGNIZE";
        Call call("call-1", o, requests);
        ASSERT_EQ(call.begin(), Action::recognize);
        ASSERT_EQ(call.on_message(recognize_accepted(), Clock::now()), Action::start_audio);
        call.on_message(recognition_complete(c.cause), Clock::now());
        EXPECT_TRUE(call.done());
        EXPECT_EQ(call.ok(), c.good);
        EXPECT_EQ(exit_status({call}), c.good ? 0 : 1);
    }
}

TEST(ClientCall, ExpectCauseOptionTakesACodeOrAny)
{
    struct Case {
        const char* value;
        OptionParse result;
        int expect;
    };
    const Case cases[] = {{"2", OptionParse::taken, 2},   {"006", OptionParse::taken, 6}, {"any", OptionParse::taken, -1},
                          {"-1", OptionParse::bad, 0},    {"1000", OptionParse::bad, 0},  {"success", OptionParse::bad, 0},
                          {"", OptionParse::bad, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        RunOptions o;
        std::string err;
        EXPECT_EQ(parse({"--expect-cause", c.value}, o, err), c.result);
        EXPECT_EQ(o.expect_cause, c.expect);
        EXPECT_EQ(err.empty(), c.result == OptionParse::taken) << err;
    }
    RunOptions o;
    std::string err;
    EXPECT_EQ(parse({"--expect-cause"}, o, err), OptionParse::bad);
    EXPECT_NE(err.find("needs a value"), std::string::npos) << err;
}

// From recognition statuses to MRCP events: which event each status bit set sends, with which
// cause, state and body, what the callback answers, and how the session counters move.
#include <gtest/gtest.h>

#include <apr_general.h>

#include <mutex>
#include <string>
#include <vector>

#include "host_log.h"
#include "mrcp_host.h"
#include "recog_task.h"
#include "status_http_svc.h"
#include "vx_recog_engine.h"

namespace {

// Keeps a plain copy of each message the callback sends, so the checks read values rather than
// pointers into pool memory. has_cause is false when the copied completion_cause is negative.
struct Sent {
    std::string name;
    mrcp_request_state_e state;
    bool has_cause;
    int cause;
    std::string body;
    std::string content_type;
};

// The sender in kEvents is a plain function, so it reaches the fixture's vector only through this
// pointer. SetUp points it at _sent and TearDown sets it back to null.
std::vector<Sent>* g_sent = nullptr;

// Copies the outgoing message field by field into g_sent and reports the send as done. A negative
// completion_cause is stored as has_cause false, which the table test reads as -1.
apt_bool_t record_message(mrcp_engine_channel_t*, mrcp_message_t* m)
{
    mrcp_host::Message copy = mrcp_host::copy_message(m);
    Sent s;
    s.name = copy.name;
    s.state = copy.request_state;
    s.has_cause = copy.completion_cause >= 0;
    s.cause = copy.completion_cause;
    s.body = copy.body;
    s.content_type = copy.content_type;
    g_sent->push_back(s);
    return TRUE;
}

// Only the third slot, the message sender, is filled, so every event the code under test sends
// ends up in g_sent.
const mrcp_engine_channel_event_vtable_t kEvents = {nullptr, nullptr, record_message};

// A channel record with a RECOGNIZE in progress, and the server pieces the senders touch.
class RecogEvents : public ::testing::Test {
protected:
    // Wires the recognizer channel to an engine channel whose events are recorded. It then gives
    // the channel a RECOGNIZE request (id 7) as if one were in progress. The ASSERT stops the test
    // if the request could not be built.
    void SetUp() override
    {
        mrcp_host::process_init();
        apr_pool_create(&_pool, nullptr);
        g_sent = &_sent;
        _engine_channel.event_vtable = &kEvents;
        _recog.channel = &_engine_channel;
        _request = mrcp_host::make_request(_pool, "RECOGNIZE", 7, "sess@speechrecog");
        ASSERT_NE(_request, nullptr);
        _recog.recog_request = _request;
    }
    void TearDown() override
    {
        // Cleared before the pool goes, because the pool owns the request the channel still points
        // at.
        g_sent = nullptr;
        apr_pool_destroy(_pool);
    }
    bool request_active()
    {
        // Read under the channel's own lock, the same lock the loop below takes when it puts the
        // request back.
        std::lock_guard<std::mutex> g(_recog.lock);
        return _recog.recog_request != nullptr;
    }

    apr_pool_t* _pool = nullptr;
    mrcp_engine_channel_t _engine_channel{};
    vx_recog_channel_t _recog;
    mrcp_message_t* _request = nullptr;
    std::vector<Sent> _sent;
};

const std::string kDoc = "<?xml version=\"1.0\"?><result/>";

}  // namespace

TEST_F(RecogEvents, StatusTable)
{
    struct Case {
        int status;
        std::string doc;
        bool returns;
        std::vector<std::string> events;
        int cause;            // of the last event, -1: no Completion-Cause header
        bool body;            // the last event carries the document
        bool request_cleared;
    };
    // Each row gives a status, the callback's return value, the event names in order, and what the
    // last event carries. Cases with request_cleared true also expect the last event in state
    // COMPLETE.
    const Case cases[] = {
        {RECOG_STATUS_CONTINUE, kDoc, true, {}, -1, false, false},
        {RECOG_STATUS_CONTINUE | RECOG_STATUS_ACTIVITY, "", true, {"START-OF-INPUT"}, -1, false, false},
        {RECOG_STATUS_CONTINUE | RECOG_STATUS_INTERMEDIATE, kDoc, true, {"INTERMEDIATE-RESULT"}, 0, true, false},
        {RECOG_STATUS_CONTINUE | RECOG_STATUS_INTERMEDIATE, "", true, {"INTERMEDIATE-RESULT"}, 0, false, false},
        // A voice-guide sentence that begins and ends speech at once: both events, and the
        // thread polls once more because of the activity bit.
        {0x15, kDoc, true, {"START-OF-INPUT", "RECOGNITION-COMPLETE"}, 0, true, true},
        {RECOG_STATUS_COMPLETE, "", false, {"RECOGNITION-COMPLETE"}, 0, false, true},
        {RECOG_STATUS_CONTINUE | RECOG_STATUS_NO_MATCH, kDoc, false, {"RECOGNITION-COMPLETE"}, 1, false, true},
        {RECOG_STATUS_CONTINUE | RECOG_STATUS_NO_INPUT, kDoc, false, {"RECOGNITION-COMPLETE"}, 2, false, true},
        {RECOG_STATUS_ERROR, kDoc, false, {"RECOGNITION-COMPLETE"}, 6, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("status 0x" + std::to_string(c.status));
        _sent.clear();
        {
            std::lock_guard<std::mutex> g(_recog.lock);
            // Put back on every pass, because the rows with request_cleared true leave the channel
            // without a request.
            _recog.recog_request = _request;
        }
        EXPECT_EQ(OnRecogStatusCallback(&_recog, c.doc, c.status), c.returns);
        std::vector<std::string> names;
        for (auto& s : _sent) names.push_back(s.name);
        EXPECT_EQ(names, c.events);
        if (!_sent.empty()) {
            const Sent& last = _sent.back();
            // A message without a Completion-Cause header is compared as -1, matching the table's
            // convention.
            EXPECT_EQ(last.has_cause ? last.cause : -1, c.cause);
            EXPECT_EQ(last.body, c.body ? c.doc : "");
            // The NLSML content type appears only on an event that carries the document.
            EXPECT_EQ(last.content_type, c.body ? "application/nlsml+xml" : "");
            EXPECT_EQ(last.state, c.request_cleared ? MRCP_REQUEST_STATE_COMPLETE : MRCP_REQUEST_STATE_INPROGRESS);
        }
        EXPECT_EQ(!request_active(), c.request_cleared);
    }
}

TEST_F(RecogEvents, NothingIsSentOnceTheRequestIsComplete)
{
    // The first completion clears the request. After that, neither an intermediate result nor an
    // error sends anything, and both return false. A null channel returns false as well.
    EXPECT_FALSE(OnRecogStatusCallback(&_recog, kDoc, RECOG_STATUS_COMPLETE));
    _sent.clear();
    EXPECT_FALSE(OnRecogStatusCallback(&_recog, kDoc, RECOG_STATUS_CONTINUE | RECOG_STATUS_INTERMEDIATE));
    EXPECT_FALSE(OnRecogStatusCallback(&_recog, kDoc, RECOG_STATUS_ERROR));
    EXPECT_FALSE(OnRecogStatusCallback(nullptr, kDoc, RECOG_STATUS_COMPLETE));
    EXPECT_TRUE(_sent.empty());
}

TEST_F(RecogEvents, LostSessionMovesOneSessionFromSuccessToFailed)
{
    StatusInfo& info = StatusHttpSvc::get_info();
    // Adding 3 first keeps the success count above zero, so success - 1 below cannot wrap the
    // unsigned counter.
    info.session_success_num_add(3);
    uint64_t success = info.session_success_num_get();
    uint64_t failed = info.session_failed_num_get();
    // An error status on an active request moves one session from success to failed.
    EXPECT_FALSE(OnRecogStatusCallback(&_recog, "", RECOG_STATUS_ERROR));
    EXPECT_EQ(info.session_success_num_get(), success - 1);
    EXPECT_EQ(info.session_failed_num_get(), failed + 1);
}

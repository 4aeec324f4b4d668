// Readiness and channel admission: which reasons keep new calls out, how refused handshakes
// (and only those) make the recognizer count as refusing, and how the probe brings the
// plugin back. Time is the test's own clock; the probe is the test's function.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <apt_log.h>

#include "host_log.h"
#include "readiness.h"
#include "test_support.h"

using mrcp_host::LogCapture;
using ms = std::chrono::milliseconds;

namespace {

// A clock the test moves by hand.
struct TestClock {
    Readiness::clock::time_point t{};
    std::function<Readiness::clock::time_point()> fn()
    {
        return [this] { return t; };
    }
};

Readiness::Options options(TestClock& clock, std::function<int()> probe = nullptr)
{
    Readiness::Options o;
    o.now = clock.fn();
    o.probe = std::move(probe);
    o.probe_every = ms(1);
    return o;
}

}  // namespace

TEST(Readiness, EachReasonRefusesChannelsUntilItIsCleared)
{
    mrcp_host::process_init();
    TestClock clock;
    Readiness r(options(clock));
    EXPECT_TRUE(r.ready());
    EXPECT_TRUE(r.admit());

    LogCapture cap;
    r.set(NotReady::no_credentials, true);
    r.set(NotReady::no_credentials, true);   // no change, no second line
    EXPECT_EQ(cap.count("=>not ready: no_credentials", APT_PRIO_WARNING), 1u);
    EXPECT_FALSE(r.ready());
    EXPECT_EQ(r.reasons(), std::vector<NotReady>{NotReady::no_credentials});

    NotReady why = NotReady::recognizer_refusing;
    EXPECT_FALSE(r.admit(&why));
    EXPECT_EQ(why, NotReady::no_credentials);
    EXPECT_FALSE(r.admit());
    EXPECT_EQ(r.refused(NotReady::no_credentials), 2u);
    EXPECT_EQ(r.refused(NotReady::recognizer_refusing), 0u);

    // Both at once: the first in declaration order is the one a refusal names.
    r.set(NotReady::recognizer_refusing, true);
    EXPECT_EQ(r.reasons(), (std::vector<NotReady>{NotReady::no_credentials, NotReady::recognizer_refusing}));
    EXPECT_FALSE(r.admit(&why));
    EXPECT_EQ(why, NotReady::no_credentials);
    r.set(NotReady::no_credentials, false);
    EXPECT_TRUE(cap.contains("=>no_credentials cleared; still not ready", APT_PRIO_WARNING));
    EXPECT_FALSE(r.admit(&why));
    EXPECT_EQ(why, NotReady::recognizer_refusing);
    r.set(NotReady::recognizer_refusing, false);
    EXPECT_TRUE(cap.contains("=>recognizer_refusing cleared; ready again", APT_PRIO_WARNING));
    EXPECT_TRUE(r.admit());
    EXPECT_EQ(r.refused(NotReady::no_credentials), 3u);
    EXPECT_EQ(r.refused(NotReady::recognizer_refusing), 1u);

    EXPECT_STREQ(not_ready_name(NotReady::no_credentials), "no_credentials");
    EXPECT_STREQ(not_ready_name(NotReady::recognizer_refusing), "recognizer_refusing");
}

// Only refusals (401, 403) in a row over the whole span count; an opened handshake resets the
// count and clears the state; what any server of a cluster would see alike never counts.
TEST(Readiness, RefusedHandshakesInARowForAWhileMakeTheRecognizerRefusing)
{
    mrcp_host::process_init();
    struct Step {
        long at_s;     // on the test's clock
        bool opened;
        int code;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool refusing;
    };
    const Case cases[] = {
        {"three 401 over 30 s", {{0, false, 401}, {15, false, 401}, {30, false, 401}}, true},
        {"403 counts like 401", {{0, false, 403}, {15, false, 401}, {30, false, 403}}, true},
        {"three 401 within 10 s", {{0, false, 401}, {5, false, 401}, {10, false, 401}}, false},
        {"many 401 within 29 s", {{0, false, 401}, {1, false, 401}, {2, false, 401}, {29, false, 401}}, false},
        {"two 401 over 60 s", {{0, false, 401}, {60, false, 401}}, false},
        {"an opened one between resets the count",
         {{0, false, 401}, {10, false, 401}, {20, true, 101}, {30, false, 401}, {40, false, 401}}, false},
        {"no answer, time-outs, 5xx and 404 for a minute",
         {{0, false, 0}, {20, false, 500}, {40, false, 503}, {50, false, 404}, {60, false, 0}}, false},
        {"a blip between refusals neither counts nor resets",
         {{0, false, 401}, {10, false, 0}, {20, false, 401}, {30, false, 502}, {31, false, 401}}, true},
        {"an opened one clears it", {{0, false, 401}, {15, false, 401}, {30, false, 401}, {31, true, 101}}, false},
    };
    for (const auto& c : cases) {
        TestClock clock;
        Readiness r(options(clock));
        for (const auto& s : c.steps) {
            clock.t = Readiness::clock::time_point{} + std::chrono::seconds(s.at_s);
            r.handshake(s.opened, s.code);
        }
        EXPECT_EQ(r.holds(NotReady::recognizer_refusing), c.refusing) << c.name;
        EXPECT_EQ(r.admit(), !c.refusing) << c.name;
    }
}

TEST(Readiness, AProbeThatIsAcceptedMakesThePluginReadyAgain)
{
    mrcp_host::process_init();
    TestClock clock;
    std::atomic<int> probes{0};
    Readiness r(options(clock, [&] { return ++probes < 3 ? 401 : 101; }));
    LogCapture cap;
    r.set(NotReady::recognizer_refusing, true);
    ASSERT_TRUE(zz_test::wait_until([&] { return r.ready(); }, ms(10000))) << "probes: " << probes.load();
    EXPECT_EQ(probes.load(), 3);
    EXPECT_EQ(cap.count("=>recognizer probe: not accepted (HTTP 401)", APT_PRIO_INFO), 2u);
    EXPECT_TRUE(cap.contains("=>recognizer probe: handshake accepted (HTTP 101)", APT_PRIO_INFO));
    EXPECT_TRUE(r.admit());

    // Refusing again after that starts a new probe; it is the accepted one that clears it.
    r.set(NotReady::recognizer_refusing, true);
    EXPECT_TRUE(zz_test::wait_until([&] { return r.ready(); }, ms(10000)));
    EXPECT_EQ(probes.load(), 4);
}

TEST(Readiness, StopEndsTheProbeAndARefusedChannelStartsItAgain)
{
    mrcp_host::process_init();
    TestClock clock;
    std::atomic<int> probes{0};
    std::atomic<bool> accept{false};
    Readiness r(options(clock, [&] {
        ++probes;
        return accept ? 101 : 401;
    }));
    r.set(NotReady::recognizer_refusing, true);
    ASSERT_TRUE(zz_test::wait_until([&] { return probes >= 2; }, ms(10000)));
    r.stop();   // returns once the prober has ended
    const int after_stop = probes.load();
    EXPECT_FALSE(r.ready());

    // Nothing probes until a refused channel notices; then the probe clears the state.
    accept = true;
    EXPECT_FALSE(r.admit());
    EXPECT_TRUE(zz_test::wait_until([&] { return r.ready(); }, ms(10000)));
    EXPECT_GT(probes.load(), after_stop);
}

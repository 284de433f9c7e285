// Listeners of the sessions' changes: run at once, in stage order, only for
// their event; a listener may publish in turn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SessionEvents.h"

TEST(SessionEventsTest, ListenersRunInStageOrderForTheirEventOnly)
{
    CSessionEvents events;
    std::vector<std::string> heard;
    // The listener holds who by value because the parameter is gone once note returns, and heard
    // by reference so that all listeners write to one list.
    auto note = [&](const char* who) { return [&heard, who](ESessionEvent, IAuthServer*) { heard.push_back(who); }; };
    // Subscribed out of stage order on purpose: the stage decides who runs first, and within the
    // policy stage the order of subscription does.
    events.Subscribe(SESSION_EVENT_ALL_LOGGED_OUT, SESSION_STAGE_IKE, note("ike"));
    events.Subscribe(SESSION_EVENT_ALL_LOGGED_OUT, SESSION_STAGE_POLICY, note("policy-1"));
    events.Subscribe(SESSION_EVENT_ALL_LOGGED_OUT, SESSION_STAGE_TUNNEL, note("tunnel"));
    events.Subscribe(SESSION_EVENT_ALL_LOGGED_OUT, SESSION_STAGE_POLICY, note("policy-2"));
    events.Subscribe(SESSION_EVENT_SERVICE_STOP, SESSION_STAGE_CORE, note("core"));
    // The count is no real event: subscribing to it and publishing it must both have no effect.
    events.Subscribe(SESSION_EVENT_COUNT, SESSION_STAGE_CORE, note("out of range"));

    events.Publish(SESSION_EVENT_ALL_LOGGED_OUT);
    EXPECT_EQ((std::vector<std::string>{"policy-1", "policy-2", "tunnel", "ike"}), heard);
    heard.clear();
    events.Publish(SESSION_EVENT_REMOVED);
    events.Publish(SESSION_EVENT_COUNT);
    EXPECT_TRUE(heard.empty());
    events.Clear();
    events.Publish(SESSION_EVENT_ALL_LOGGED_OUT);
    EXPECT_TRUE(heard.empty());
}

TEST(SessionEventsTest, ListenerGetsTheSessionAndMayPublish)
{
    CSessionEvents events;
    // Only the address is compared and nothing reads through it, so any distinct non-null pointer
    // will do.
    IAuthServer* const session = reinterpret_cast<IAuthServer*>(&events);
    std::vector<IAuthServer*> removed;
    int idle = 0;
    events.Subscribe(SESSION_EVENT_REMOVED, SESSION_STAGE_POLICY, [&](ESessionEvent ev, IAuthServer* ps) {
        EXPECT_EQ(SESSION_EVENT_REMOVED, ev);
        removed.push_back(ps);
        // Publishes from inside a running listener on the same thread; a plain mutex held by
        // Publish while it calls listeners would deadlock here. The inner listener has run by the
        // time the outer Publish returns, hence idle is 1.
        events.Publish(SESSION_EVENT_IPSEC_IDLE);
    });
    events.Subscribe(SESSION_EVENT_IPSEC_IDLE, SESSION_STAGE_IKE, [&](ESessionEvent, IAuthServer*) { ++idle; });
    events.Publish(SESSION_EVENT_REMOVED, session);
    EXPECT_EQ(std::vector<IAuthServer*>{session}, removed);
    EXPECT_EQ(1, idle);
}

// What other parts of the service hear of the client service's sessions.
// The parts subscribe at start-up (Runtime/SessionWiring.cpp); a change is
// told to every listener of it at once, on the caller's thread, in the
// order of the listeners' stages, so a session's rules are withdrawn before
// the session is let go of and the tunnel is cleared before the IKE library
// ends.
#ifndef USERAUTH_SESSIONEVENTS_H
#define USERAUTH_SESSIONEVENTS_H

#include <qg_lock.h>

#include <functional>
#include <vector>

class IAuthServer;

enum ESessionEvent {
    // A session left the registry, logged out; it is let go of afterwards.
    SESSION_EVENT_REMOVED = 0,
    // The last logged-in session logged out.
    SESSION_EVENT_ALL_LOGGED_OUT,
    // No IPSec session is logged in any more (bulk logout, stop, check).
    SESSION_EVENT_IPSEC_IDLE,
    // The client service starts (its event loop enabled or not).
    SESSION_EVENT_SERVICE_START,
    // The client service stops, its sessions logged out.
    SESSION_EVENT_SERVICE_STOP,
    SESSION_EVENT_COUNT
};

// The stages listeners run in, first to last.
enum ESessionStage {
    SESSION_STAGE_POLICY = 10,
    SESSION_STAGE_TUNNEL = 20,
    SESSION_STAGE_IKE = 30,
    SESSION_STAGE_CORE = 40,
    SESSION_STAGE_KEY_WATCH = 50
};

class CSessionEvents {
public:
    typedef std::function<void(ESessionEvent event, IAuthServer* session)> Listener;

    // The service's own; a part may make its own for its own changes.
    static CSessionEvents* Instance();

    // Adds a listener of one event at a stage; listeners of one stage run
    // in the order they subscribed.
    void Subscribe(ESessionEvent event, int stage, Listener listener);
    // Forgets every listener (for a service set up again).
    void Clear();
    // Tells every listener of the event, in stage order.
    void Publish(ESessionEvent event, IAuthServer* session = nullptr);

private:
    struct SEntry {
        int stage;
        Listener listener;
    };
    CMyMutex m_lock;
    std::vector<SEntry> m_listeners[SESSION_EVENT_COUNT];
};

#endif

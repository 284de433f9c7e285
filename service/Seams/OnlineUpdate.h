// The update addresses the gateway's terminal policy announces (stand-in
// until the gateway policies are built: the record stays empty unless
// Update is given the policy's element).
#ifndef SEAMS_ONLINEUPDATE_H
#define SEAMS_ONLINEUPDATE_H

#include <libxml/tree.h>

#include <mutex>

struct OnlineUpdate {
    char szAndroidUpdateURL[512];
    char szWindowsUpdateURL[512];
};

class COnlineUpdate {
public:
    static COnlineUpdate* Instance();
    // "AndroidUpdateURL" and "WindowsUpdateURL" children, when present,
    // replace their address (at most 511 characters). 0.
    int Update(xmlNodePtr node);
    // Copies the record; -1 for a null target.
    int GetOnlineUpdate(OnlineUpdate* out);

private:
    std::mutex m_mutex;
    OnlineUpdate m_OnlineUpdate = {{0}, {0}};
};

#endif

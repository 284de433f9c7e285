// The push sender to the desktop program: one UDP datagram to 127.0.0.1 on
// the notification port per push, header {version 2, code, length} in host
// order, then the payload.
#ifndef SEAMS_UIEVENTDISPATCHER_H
#define SEAMS_UIEVENTDISPATCHER_H

#include <memory>

class CUIEventDispatcher {
public:
    // -1 no socket, -2 null payload or more than 16384 bytes, else 0.
    int SendMessage(int cmd, const char* data, int len);
};

typedef std::shared_ptr<CUIEventDispatcher> CUIEVENTDISPATCHERPTR;

#endif

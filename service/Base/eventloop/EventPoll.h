// The poller interface of an event base: watched sockets and their handlers.
#ifndef EVENTPOLL_H
#define EVENTPOLL_H

#include <sys/time.h>

class Command;

// All bits: removing them takes a socket off its poller completely.
const int EP_ALL_EVENTS = 255;

class EventPoll {
public:
    enum EventType {
        EVENT_READ = 1,
        EVENT_WRITE = 2,
        EVENT_ERROR = 4,
        EVENT_LISTEN = 8,
        EVENT_TUNNEL = 16,
        EVENT_TIMEOUT = 32,
        EVENT_PERSIST = 64,
        EVENT_HUP = 128
    };

    virtual ~EventPoll() {}
    // Waits at most timeout and hands every ready socket to its handler.
    virtual int poll(const timeval& timeout) = 0;
    virtual int flush() = 0;
    virtual int addEvents(int sock, Command* cmd, int events) = 0;
    virtual int removeEvents(int sock, Command* cmd, int events) = 0;
    virtual int getSocketCount() = 0;
};

#endif

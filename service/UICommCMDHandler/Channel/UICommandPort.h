// The command port's listening socket watched by every loop that serves
// commands: each loop accepts and serves its own connections, so a request
// costs no hand-off between threads. The kernel wakes one waiting loop per
// connection; a busy loop leaves it to one that waits.
#ifndef UICOMMANDPORT_H
#define UICOMMANDPORT_H

#include <vector>

class IUICommandHandlerSource;
class ep_event_base;
struct ep_event_st;

class CUICommandPort {
public:
    CUICommandPort() = default;
    ~CUICommandPort() = default;
    CUICommandPort(const CUICommandPort&) = delete;
    CUICommandPort& operator=(const CUICommandPort&) = delete;

    // Watches the listening socket fd (the port owns it from now on) on each
    // of loops. 0, or -1 when no loop took it (fd closed then). source:
    // where handlers come from (the factory when null).
    int Open(int fd, const std::vector<ep_event_base*>& loops, IUICommandHandlerSource* source = nullptr);
    // Every loop lets go of the socket; the last one closes it.
    void Close();
    // The listening socket while open, else -1.
    int Socket() const { return m_fd; }

private:
    int m_fd = -1;
    std::vector<ep_event_st*> m_events;
};

#endif

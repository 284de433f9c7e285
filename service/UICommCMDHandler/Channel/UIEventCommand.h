// The loopback command port: the accept handler on the listen loop, and the
// per-connection callback that frames one request on a worker loop, makes
// its handler and runs it.
#ifndef UIEVENTCOMMAND_H
#define UIEVENTCOMMAND_H

#include "ClientComm/SocketCommand.h"

#include <netinet/in.h>

class IUICommandHandlerSource;
struct ep_event_st;

// A request not complete within this time is dropped with its connection.
const int kUIRequestDeadlineSec = 10;

class CUIEventCommand : public CSocketCommand {
public:
    // source: where handlers come from (the factory when null).
    CUIEventCommand(long id, int fd, IUICommandHandlerSource* source = nullptr);
    void readEventReceived() override;
    void errorEventReceived() override;

private:
    IUICommandHandlerSource* m_source;
    // The listener's own address when it names one: every accepted
    // connection has it as its local address (family 0 otherwise).
    sockaddr_in m_local{};
};

// The per-connection event callback; -5 when a handler keeps the connection.
int ThrdUICMDHandler(ep_event_st* ev, int fd, int what, void* arg);

#endif

// The loopback command port: the accept handler, and the per-connection
// callback that frames one request on a worker loop, makes its handler and
// runs it. On the listen loop the handler passes each connection to a
// worker; on a worker (the port watched by every serving worker) it serves
// the connection where it was accepted.
#ifndef UIEVENTCOMMAND_H
#define UIEVENTCOMMAND_H

#include "ClientComm/SocketCommand.h"

#include <netinet/in.h>

#include <memory>

class IUICommandHandlerSource;
struct ep_event_st;

// A request not complete within this time is dropped with its connection.
const int kUIRequestDeadlineSec = 10;

// A listening socket that several loops watch: closed when the last of
// their handlers lets go, so that no loop is left watching a number that
// has been closed (and perhaps given to another socket).
class CSharedListenSocket {
public:
    explicit CSharedListenSocket(int fd) : m_fd(fd) {}
    ~CSharedListenSocket();
    CSharedListenSocket(const CSharedListenSocket&) = delete;
    CSharedListenSocket& operator=(const CSharedListenSocket&) = delete;
    int Fd() const { return m_fd; }

private:
    int m_fd;
};

class CUIEventCommand : public CSocketCommand {
public:
    // Owns fd; hands each connection to a worker. source: where handlers
    // come from (the factory when null).
    CUIEventCommand(long id, int fd, IUICommandHandlerSource* source = nullptr);
    // One of the loops watching a shared socket: serves each connection on
    // the loop that accepted it.
    CUIEventCommand(long id, std::shared_ptr<CSharedListenSocket> socket, IUICommandHandlerSource* source = nullptr);
    ~CUIEventCommand() override;
    void readEventReceived() override;
    void errorEventReceived() override;

private:
    void LearnLocalAddress();

    IUICommandHandlerSource* m_source;
    std::shared_ptr<CSharedListenSocket> m_shared;
    // The listener's own address when it names one: every accepted
    // connection has it as its local address (family 0 otherwise).
    sockaddr_in m_local{};
};

// The per-connection event callback; -5 when a handler keeps the connection.
int ThrdUICMDHandler(ep_event_st* ev, int fd, int what, void* arg);

#endif

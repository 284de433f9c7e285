// A command that owns its socket and its event: the poller deletes the
// command when the socket leaves it, and the command then closes both.
#ifndef CLIENTCOMM_SOCKETCOMMAND_H
#define CLIENTCOMM_SOCKETCOMMAND_H

#include "Command.h"
#include "ep_event.h"

#include <unistd.h>

class CSocketCommand : public Command {
public:
    CSocketCommand(long id, int fd) : Command(id), fd_(fd) {}
    ~CSocketCommand() override
    {
        if (fd_ >= 0) close(fd_);
        if (m_pevent != nullptr) {
            m_pevent->iSock = -1;
            ep_event_free(m_pevent);
        }
    }
    int execute() override { return 1; }
    void writeEventReceived() override {}
    void errorEventReceived() override {}

    int fd_;
};

#endif

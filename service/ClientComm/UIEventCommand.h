// Accept handler of the local command port (stand-in until the local command
// service is built): each accepted connection is served by a worker loop,
// which reads and drops what the client sends until it closes.
#ifndef CLIENTCOMM_UIEVENTCOMMAND_H
#define CLIENTCOMM_UIEVENTCOMMAND_H

#include "SocketCommand.h"

class CUIEventCommand : public CSocketCommand {
public:
    CUIEventCommand(long id, int fd) : CSocketCommand(id, fd) {}
    void readEventReceived() override;
};

#endif

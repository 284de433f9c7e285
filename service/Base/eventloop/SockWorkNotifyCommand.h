// Handler of a base's wake-up socket: runs the requests other threads post.
#ifndef SOCKWORKNOTIFYCOMMAND_H
#define SOCKWORKNOTIFYCOMMAND_H

#include "Command.h"

class ep_event_base;

class CSockWorkNotifyCommand : public Command {
public:
    CSockWorkNotifyCommand(long cuid, int sock, ep_event_base* base);
    ~CSockWorkNotifyCommand() override;

    int execute() override { return 1; }
    void readEventReceived() override;
    void writeEventReceived() override {}
    void errorEventReceived() override;
    int HandleEventMessage();
    int HandleEixt();

private:
    int iSock;
    ep_event_base* ep_base;
};

#endif

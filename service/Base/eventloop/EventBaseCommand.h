// Default handler of an event: turns the poller's reports into the event's callback.
#ifndef EVENTBASECOMMAND_H
#define EVENTBASECOMMAND_H

#include "Command.h"

class CEventBaseCommand : public Command {
public:
    explicit CEventBaseCommand(ep_event_st* ev) : Command(ev) {}
    explicit CEventBaseCommand(long cuid) : Command(cuid) {}
    ~CEventBaseCommand() override;

    int execute() override { return 1; }
    void readEventReceived() override;
    void writeEventReceived() override;
    void errorEventReceived() override;
    // Hands the event back to its base, which cleans it up.
    void Clean();
};

#endif

// Kernel device events: reports USB-key insertion and removal to the
// desktop program while certificate login is in use.
#ifndef USBEVENTCOMMAND_H
#define USBEVENTCOMMAND_H

#include "ClientComm/SocketCommand.h"

enum E_KEY_PLUG_STATE { KEY_PLUG_OUT = 0, KEY_PLUG_IN = 1, KEY_PLUG_IDLE = 2 };

class CUsbEventCommand : public CSocketCommand {
public:
    CUsbEventCommand(int fd, bool keyRemoved);
    void readEventReceived() override;

    void SetIsSkfSwitching(bool on) { m_bSkfSwitching = on; }
    void SetIsKeyRemove(bool on) { m_bKeyRemove = on; }
    void SetKeyState(char state) { m_keystate = state; }
    char KeyState() const { return m_keystate; }

    // Handles the first line of one kernel message.
    void HandleUevent(const char* text);

    bool m_bSkfSwitching = false;
    bool m_bKeyRemove;
    volatile char m_keystate = KEY_PLUG_IDLE;
};

void* ThrdAutoDetectSKFMiddleware(void* command);

// Opens the netlink socket of kernel object events; -1 on failure.
int OpenUeventSocket();

#endif

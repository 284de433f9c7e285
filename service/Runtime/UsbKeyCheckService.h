// The thread that waits for USB-key insertion and removal in the engine.
#ifndef RUNTIME_USBKEYCHECKSERVICE_H
#define RUNTIME_USBKEYCHECKSERVICE_H

#include "TVNThread.h"

#include <atomic>

class CUSBkeyCheckService : public TVNThread {
public:
    static CUSBkeyCheckService* Instance();
    void Start() override;
    // Asks the loop to end; the pending wait is cancelled by the caller.
    int Stop();
    bool Running() const { return m_bRunning; }

private:
    void HandleEvent(unsigned int event);

    std::atomic<bool> m_bExit{false};
    std::atomic<bool> m_bRunning{false};
};

#endif

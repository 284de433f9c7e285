// The thread that waits for USB-key insertion and removal in the engine.
#ifndef RUNTIME_USBKEYCHECKSERVICE_H
#define RUNTIME_USBKEYCHECKSERVICE_H

#include "TVNThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class CUSBkeyCheckService : public TVNThread {
public:
    static CUSBkeyCheckService* Instance();
    void Start() override;
    // Asks the loop to end and ends a retry pause; a pending engine wait is
    // cancelled by the caller.
    int Stop();
    bool Running() const { return m_bRunning; }
    // Pause between waits while no engine can wait for key events (tests
    // shorten it); a pause under way ends and the next one takes the new value.
    void SetRetryPause(std::chrono::milliseconds pause);

private:
    void HandleEvent(unsigned int event);
    // Notes a change between "waits fail" and "waits work", once per change.
    void NoteWaitState(bool failing);
    void PauseBeforeRetry();

    std::atomic<bool> m_bExit{false};
    std::atomic<bool> m_bRunning{false};
    std::atomic<std::chrono::milliseconds> m_retryPause{std::chrono::seconds(5)};
    bool m_bWaitFailing = false;
    bool m_bPauseChanged = false;  // under m_pauseLock
    std::mutex m_pauseLock;
    std::condition_variable m_pauseWake;
};

// Starts the watcher thread: it waits for key events in the engine and,
// during a certificate login, reports them and logs out on removal.
void StartUsbKeyWatcher();
// Ends the watcher at service stop: cancels the pending wait and joins it.
void StopUsbKeyWatcher();

#endif

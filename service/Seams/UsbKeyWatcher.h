// The USB-key watcher thread: waits for key events in the engine and, during
// a certificate login, reports them and logs out on removal
// (Runtime/UsbKeyCheckService.cpp).
#ifndef SEAMS_USBKEYWATCHER_H
#define SEAMS_USBKEYWATCHER_H

void StartUsbKeyWatcher();
// Ends the watcher at service stop: cancels the pending wait and joins it.
void StopUsbKeyWatcher();

#endif

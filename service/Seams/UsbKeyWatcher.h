// The USB-key watcher thread of the service runtime (stand-in: key events
// reach the service through the kernel's device events instead).
#ifndef SEAMS_USBKEYWATCHER_H
#define SEAMS_USBKEYWATCHER_H

void StartUsbKeyWatcher();

#endif

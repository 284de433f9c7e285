/*
 * Writes one log line at start and creates no thread.
 */
#include "UsbKeyWatcher.h"

#include <TvnLog.h>

void StartUsbKeyWatcher() { TvnWriteLog(V4LOG_INFO, "USB-key watcher not built, key events come from the kernel"); }

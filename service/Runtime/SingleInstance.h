// The single-instance lock on the pid file in the configuration folder.
#ifndef RUNTIME_SINGLEINSTANCE_H
#define RUNTIME_SINGLEINSTANCE_H

// 0 when this process now holds the lock (the pid is written), 1 when
// another instance holds it, -1 when the pid file cannot be used.
int vpn_already_running();
int lock_file(int fd);
bool CheckServiceExist();

#endif

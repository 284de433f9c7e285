// The sessions whose expiry timers run. A timer's argument is a key, not
// the session: a tick that comes after its session stopped the timer finds
// no session, and stopping waits for a tick that is running.
#ifndef UASMODULE_UASTOKENTIMERS_H
#define UASMODULE_UASTOKENTIMERS_H

#include <stdint.h>

class UasAuthServer;

namespace uastimers {

uintptr_t Register(UasAuthServer* session);
// Forgets the key; returns once no tick of it runs any more.
void Unregister(uintptr_t key);
// Runs the session's check when the key is still registered.
void RunTick(uintptr_t key);

}  // namespace uastimers

#endif

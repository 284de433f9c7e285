// The gateway's 32-bit error numbers and the service error each one becomes:
// one table for the login methods, the domain handshake, the terminal
// commands and the policy downloads.
#ifndef USERAUTH_SERVERERRORHANDLER_H
#define USERAUTH_SERVERERRORHANDLER_H

#include <stdint.h>

class CServerErrorHandler {
public:
    // The local code for a gateway number; -600 for a number the table lacks.
    static int V4Error(uint32_t error);
    // The local errors that end a gateway session at once.
    static bool IsFatalError(int error);
};

#endif

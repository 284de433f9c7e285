// Gateway statuses of the domain handshake that the channel treats apart
// (the service error of each comes from CServerErrorHandler::V4Error).
#ifndef DOMAIN_DOMAINSTATUS_H
#define DOMAIN_DOMAINSTATUS_H

#include <stdint.h>

const uint32_t kDomainStatusSessionTimeout = 0xEEDDCCB9u;

#endif

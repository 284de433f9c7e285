// Gateway refusal statuses of the domain handshake and the service error
// each one becomes.
#ifndef DOMAIN_DOMAINSTATUS_H
#define DOMAIN_DOMAINSTATUS_H

#include <stdint.h>

// The local code for a gateway status; -600 for an unknown one.
int DomainStatusToError(uint32_t status);

const uint32_t kDomainStatusSessionTimeout = 0xEEDDCCB9u;

#endif

// Network filter library interface used by the service (stand-in).
#ifndef SEAMS_TNFE_H
#define SEAMS_TNFE_H

#include <stdint.h>

#include <string>
#include <vector>

extern "C" {
// Starts the capture service with the redirection port (0: 10800).
int NC_NatInit(int port);
// Removes the capture rules on a detached thread and returns at once.
int NC_NatClean();
int NC_NatUpdatePolicy();

typedef struct _st_TNFE_NetRule {
    char szOwnerID[128];
    char szSourceIp[48];
    char szSourceMask[48];
    char szDestIp[48];
    char szDestMask[48];
    uint8_t nSrcMaskLen;
    uint8_t nDestMaskLen;
    uint8_t ip_protocol;
    uint8_t ipVersion;
    uint16_t nSourceStartPort;
    uint16_t nSourceEndPort;
    uint16_t nDestStartPort;
    uint16_t nDestEndPort;
    uint32_t ifindex;
    uint8_t ucCtlType;
    uint8_t resv[3];
} TNFE_NETRULE;

int TNFE_Init();
int TNFE_Finish();
int TNFE_AddNetRule(TNFE_NETRULE* rule);
int TNFE_DisableNetWork();
int TNFE_EnableNetWork();
int TNFE_PermitDNS();
}

// The redirection port the capture service uses (for tests and logs).
int NC_NatPort();

// The filter calls the stand-in received, in order ("Init", "Finish",
// "AddNetRule <ip> <mask> <start>-<end> v<ver>", ...), and a reset of that
// record and of the rule list; for tests.
std::vector<std::string> TnfeStandInCalls();
void TnfeStandInReset();

#endif

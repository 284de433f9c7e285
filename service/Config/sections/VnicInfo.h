// Virtual-interface settings shared with the tunnel manager.
#ifndef CONFIG_VNICINFO_H
#define CONFIG_VNICINFO_H

#include <stdint.h>

struct VirtualNetInterfaceCardInfo {
    uint16_t nMTU = 1500;
    uint8_t nType = 1;
    uint8_t resv = 0;
    char Ip[24] = {0};
    char Mask[24] = {0};
    char Gateway[24] = {0};
    char DNS[24] = {0};
};

#endif

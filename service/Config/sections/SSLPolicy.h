// The fields of one application policy that the SPI rules are built from.
#ifndef CONFIG_SSLPOLICY_H
#define CONFIG_SSLPOLICY_H

#include <stdint.h>

struct SSLPolicy {
    char AppIp[24] = {0};
    char Mask[24] = {0};
    char AppIpV6[24] = {0};
    uint16_t nMaskIPv6Len = 0;
    uint16_t AppStartPort = 0;
    uint16_t AppEndPort = 0;
};

#endif

// Command 18: the service-wide tunnel and proxy traffic totals.
#ifndef UITRAFFICSTATISTICS_H
#define UITRAFFICSTATISTICS_H

#include "UICommandBaseHandler.h"

class CUITrafficStatistics : public CUICommandBaseHandler {
public:
    explicit CUITrafficStatistics(int fd) : CUICommandBaseHandler(18, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
};

// The received and sent byte counts as the traffic answers carry them.
neb::CJsonObject TrafficCounters(uint64_t recv, uint64_t send);

#endif

/*
 * Formats a local port mapping as one line of text for its rule.
 */
#include "LocalReverseProxyPolicy.h"

#include <stdio.h>

std::string LocalReverseProxyPolicy::tostring() const
{
    char line[320];
    snprintf(line, sizeof(line), "[%u:%u map to %u  belong to %s]", LocalPort, LocalPort, ServiceMapport,
             OwnerName().c_str());
    return line;
}

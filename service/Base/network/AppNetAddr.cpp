/*
 * Renders a flow as one log line, choosing the address form by the length stored in the flow.
 */
#include "AppNetAddr.h"

#include <arpa/inet.h>
#include <stdio.h>

namespace {
std::string AddrText(const _unAppIpAddr& a, bool v6)
{
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(v6 ? AF_INET6 : AF_INET, v6 ? (const void*)a.v6 : (const void*)a.v4, text, sizeof(text));
    return text;
}
}  // namespace

std::string _stAppNetAddr::tostring() const
{
    // Two IPv6 texts of up to 45 characters plus ports and protocol still fit.
    char line[160];
    snprintf(line, sizeof(line), "%s:%u--->%s:%u p:%u ", AddrText(s, IsV6()).c_str(), sport_,
             AddrText(u, IsV6()).c_str(), port_, proto_);
    return line;
}

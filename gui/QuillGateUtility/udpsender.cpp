#include "udpsender.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>

namespace {
const char kProcUdp[] = "/proc/net/udp";
const char kProcUdp6[] = "/proc/net/udp6";
const long kMaxLines = 1L << 18;  // bound on what is read from a kernel table
}  // namespace

bool IsUdpSenderOfUid(int senderPort, int receiverPort, uid_t uid)
{
    const unsigned loopback = htonl(INADDR_LOOPBACK);  // as the table prints it
    bool connected = false;
    FILE* f = fopen(kProcUdp, "re");
    if (f == nullptr) {
        return false;
    }
    char line[512];
    bool stranger = false;
    for (long n = 0; n < kMaxLines && !stranger && fgets(line, sizeof(line), f) != nullptr; ++n) {
        unsigned la, lp, ra, rp, owner;
        if (sscanf(line, " %*u: %x:%x %x:%x %*x %*x:%*x %*x:%*x %*x %u", &la, &lp, &ra, &rp, &owner) != 5 ||
            static_cast<int>(lp) != senderPort || (la != loopback && la != 0)) {
            continue;
        }
        stranger = owner != uid;
        connected = connected || (!stranger && la == loopback && ra == loopback && static_cast<int>(rp) == receiverPort);
    }
    fclose(f);
    // An IPv6 socket on the port may send as 127.0.0.1 too: any other user's there counts against.
    f = fopen(kProcUdp6, "re");
    for (long n = 0; f != nullptr && n < kMaxLines && !stranger && fgets(line, sizeof(line), f) != nullptr; ++n) {
        unsigned lp, owner;
        if (sscanf(line, " %*u: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %*x %*x:%*x %*x:%*x %*x %u", &lp, &owner) == 2 &&
            static_cast<int>(lp) == senderPort) {
            stranger = owner != uid;
        }
    }
    if (f != nullptr) {
        fclose(f);
    }
    return connected && !stranger;
}

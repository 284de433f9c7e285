#include "udpsender.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>

namespace {
const char kProcUdp[] = "/proc/net/udp";
const char kProcUdp6[] = "/proc/net/udp6";
const char kUnprivilegedPortStart[] = "/proc/sys/net/ipv4/ip_unprivileged_port_start";
const long kMaxLines = 1L << 18;  // bound on what is read from a kernel table
}  // namespace

namespace {
struct PortScan {
    bool stranger = false;   // another user's socket holds the port
    bool held = false;       // a socket of uid holds it on 127.0.0.1 or every address
    bool connected = false;  // one of those is connected to 127.0.0.1:peer
};

PortScan ScanPort(int port, int peer, uid_t uid)
{
    const unsigned loopback = htonl(INADDR_LOOPBACK);  // as the table prints it
    PortScan scan;
    FILE* f = fopen(kProcUdp, "re");
    if (f == nullptr) {
        scan.stranger = true;  // unknown counts against
        return scan;
    }
    char line[512];
    for (long n = 0; n < kMaxLines && !scan.stranger && fgets(line, sizeof(line), f) != nullptr; ++n) {
        unsigned la, lp, ra, rp, owner;
        if (sscanf(line, " %*u: %x:%x %x:%x %*x %*x:%*x %*x:%*x %*x %u", &la, &lp, &ra, &rp, &owner) != 5 ||
            static_cast<int>(lp) != port || (la != loopback && la != 0)) {
            continue;
        }
        scan.stranger = owner != uid;
        scan.held = !scan.stranger;
        scan.connected = scan.connected || (scan.held && la == loopback && ra == loopback && static_cast<int>(rp) == peer);
    }
    fclose(f);
    // An IPv6 socket on the port may send as 127.0.0.1 too: any other user's there counts against.
    f = fopen(kProcUdp6, "re");
    for (long n = 0; f != nullptr && n < kMaxLines && !scan.stranger && fgets(line, sizeof(line), f) != nullptr; ++n) {
        unsigned lp, owner;
        if (sscanf(line, " %*u: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %*x %*x:%*x %*x:%*x %*x %u", &lp, &owner) == 2 &&
            static_cast<int>(lp) == port) {
            scan.stranger = owner != uid;
        }
    }
    if (f != nullptr) {
        fclose(f);
    }
    return scan;
}
}  // namespace

bool IsUdpSenderOfUid(int senderPort, int receiverPort, uid_t uid)
{
    const PortScan scan = ScanPort(senderPort, receiverPort, uid);
    return scan.connected && !scan.stranger;
}

bool IsUdpPortHeldBy(int port, uid_t uid)
{
    const PortScan scan = ScanPort(port, -1, uid);
    return scan.held && !scan.stranger;
}

bool LowPortsAreOpen()
{
    FILE* f = fopen(kUnprivilegedPortStart, "re");
    if (f == nullptr) {
        return false;  // a kernel without the setting: below 1024 is root's
    }
    int start = 1024;
    const bool read = fscanf(f, "%d", &start) == 1;
    fclose(f);
    return read && start < 1024;
}

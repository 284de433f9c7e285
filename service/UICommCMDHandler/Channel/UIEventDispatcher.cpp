/*
 * Turns each push into one framed datagram and sends it only after checking who is bound to the
 * target port. The constructor sets up the cipher and tries to open the sending socket.
 * SendMessage opens the socket if that failed, runs the payload through the cipher, frames it, has
 * ReceiverPermitted look at the port's owners, and then sends. The socket and its port number are
 * shared state, set under m_lock and kept until the destructor, which takes no lock, so no push
 * may still be running at that point.
 */
#include "UIEventDispatcher.h"

#include "BaseConfigStorage.h"
#include "LoopbackReceivers.h"
#include "UICommDataCipher.h"
#include "UICommandPeer.h"

#include <TvnLog.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Three 32-bit words; 12 + 16372 bytes of payload gives the 16384-byte datagram.
const int kHeaderSize = 12;
// Ports tried for the sender, highest first; below 1024 only root binds.
const int kFirstPort = 1023;
// Both ends are tried, so 512 ports fail before the search gives up.
const int kLastPort = 512;
const int kPrivilegedPorts = 1024;

// A socket on 127.0.0.1 and a port below 1024, or -1.
int BindPrivileged(int* port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return -1;
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int p = kFirstPort; p >= kLastPort; --p) {
        me.sin_port = htons(static_cast<uint16_t>(p));
        if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof(me)) == 0) {
            *port = p;
            return fd;
        }
        // Only a taken port is worth another try; a missing privilege, for example, would fail the
        // same way on every port below 1024.
        if (errno != EADDRINUSE) break;
    }
    close(fd);
    return -1;
}

// Where unprivileged programs may bind low ports, the source port proves nothing.
void WarnUnprivilegedPorts()
{
    FILE* f = fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "re");
    if (f == nullptr) return;
    int start = kPrivilegedPorts;
    // A file that does not parse gives no warning, since the comparison runs only after one number
    // was read. A value of 1024 is silent, 1000 warns.
    if (fscanf(f, "%d", &start) == 1 && start < kPrivilegedPorts)
        TvnWriteLog(V4LOG_WARN,
                    "net.ipv4.ip_unprivileged_port_start is %d: any program may send notifications from a port "
                    "below 1024",
                    start);
    fclose(f);
}

}  // namespace

CUIEventDispatcher::CUIEventDispatcher() : pCipher_(new CUICommDataCipher())
{
    pCipher_->Init(nullptr, nullptr, nullptr);
    WarnUnprivilegedPorts();
    // Socket expects m_lock to be held. Its result can be ignored here because SendMessage calls
    // it again and retries the bind.
    std::lock_guard<std::mutex> g(m_lock);
    Socket();
}

CUIEventDispatcher::~CUIEventDispatcher()
{
    if (m_fd >= 0) close(m_fd);
    delete pCipher_;
}

// Returns the open socket or makes it on first need. A failure leaves m_fd at -1, so the next call
// starts over from port 1023.
int CUIEventDispatcher::Socket()
{
    if (m_fd >= 0) return m_fd;
    int port = 0;
    m_fd = BindPrivileged(&port);
    if (m_fd < 0) {
        TvnWriteLog(V4LOG_ERROR, "CAuthServiceState::create socket failed! errno %d", errno);
        return -1;
    }
    m_sourcePort = port;
    TvnWriteLog(V4LOG_INFO, "UI notifications are sent from 127.0.0.1:%d", port);
    return m_fd;
}

// Permits a push only when the lookup succeeded, found at least one receiver, and each one's uid
// is permitted; a single foreign uid among several is enough to withhold it.
bool CUIEventDispatcher::ReceiverPermitted(int port)
{
    std::vector<CUdpReceiver> owners;
    uid_t stranger = static_cast<uid_t>(-1);
    const int listed = LoopbackUdpReceivers(port, m_sourcePort, &owners);
    bool ok = listed == 0 && !owners.empty();
    for (const CUdpReceiver& r : owners) {
        if (!IsPermittedUid(r.uid)) {
            stranger = r.uid;
            ok = false;
            break;
        }
    }
    // Logged once until a permitted receiver is back.
    if (ok) {
        m_withheldNoted = false;
    } else if (!m_withheldNoted.exchange(true)) {
        // exchange returns the old flag, so only the first refusal in a run gets here; a later
        // refusal for another reason stays silent until a success clears the flag.
        if (listed == -2)
            TvnWriteLog(V4LOG_ERROR, "UI notifications withheld: more sockets than can be checked receive on the "
                        "notification port %d", port);
        else if (owners.empty())
            TvnWriteLog(V4LOG_WARN,
                        "UI notifications withheld: nothing on 127.0.0.1 receives on the notification port %d", port);
        else
            TvnWriteLog(V4LOG_ERROR,
                        "UI notifications withheld: the notification port %d is bound by uid %d, neither root nor "
                        "the desktop user, where a push to 127.0.0.1 would reach it",
                        port, static_cast<int>(stranger));
    }
    return ok;
}

int CUIEventDispatcher::SendMessage(int cmd, const char* data, int len)
{
    // The cast turns a negative length into a huge one: -1 becomes 4294967295 and fails the same
    // test as 16373. Length 0 with a non-null pointer passes.
    if (data == nullptr || static_cast<unsigned>(len) > static_cast<unsigned>(kMaxPayload)) {
        TvnWriteLog(V4LOG_ERROR, "CAuthServiceState::SendUIUpdateInfo pUpdateInfo is NULL or info len is invalid");
        return -2;
    }
    int fd;
    {
        // The lock covers only the opening. A descriptor, once set, is not replaced, so it can be
        // used after the lock is released.
        std::lock_guard<std::mutex> g(m_lock);
        fd = Socket();
    }
    if (fd < 0) return -1;
    std::vector<unsigned char> packet(static_cast<size_t>(kHeaderSize) + kMaxPayload, 0);
    int outLen = 0;
    pCipher_->Encrypt(reinterpret_cast<const unsigned char*>(data), len, packet.data() + kHeaderSize, &outLen);
    uint32_t header[3] = {static_cast<uint32_t>(protocol_ver_), static_cast<uint32_t>(cmd),
                          static_cast<uint32_t>(outLen)};
    // Filled in after encryption because the third word is the length Encrypt reported, not the
    // caller's len. With outLen 32 the datagram is 44 bytes.
    memcpy(packet.data(), header, sizeof(header));
    // Read per push: the setting may change while the service runs.
    const int port = CBaseConfigStorage::Instance()->BaseInfoCopy().nUIStateSvcPort;
    // Checked for every push, just before sending, because the sockets bound to the port can
    // change between two pushes.
    if (!ReceiverPermitted(port)) return -3;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size_t total = static_cast<size_t>(kHeaderSize) + outLen;
    ssize_t sent = sendto(fd, packet.data(), total, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    if (sent != static_cast<ssize_t>(total))
        TvnWriteLog(V4LOG_ERROR, "CAuthServiceState:SendUIUpdateInfo Send failed! error no is:%d", errno);
    else
        TvnWriteLog(V4LOG_DEBUG, "CUIEventDispatcher:SendMessage Send succeed!cmd=%d, buflen=%d", cmd, outLen);
    return 0;
}

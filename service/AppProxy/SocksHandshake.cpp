/*
 * Reads a local client's SOCKS4, 4a or 5 CONNECT request from the socket into an SSocksReq and
 * later writes the reply in the same version. SocksClientTreat reads the version byte and passes
 * the rest to Socks4 or Socks5, which consume the fields strictly in wire order. Host names are
 * resolved here, so a parsed request holds a numeric address. SendClientResponse relies on the
 * version and address left in that record.
 */
#include "SocksHandshake.h"

#include <TcpUtils.h>
#include <TvnLog.h>
#include <errno.h>
#include <netdb.h>
#include <string.h>

namespace {

// The wait is for one read, not for the handshake: a client that trickles bytes starts it again
// each time, so the whole request needs a CSetupTimeLimit.
const int kWaitSec = 1;

bool Recv(int fd, void* buf, int n) { return RecvN(fd, buf, n, kWaitSec); }

int Fail(int code, const char* text)
{
    // Saved first, because writing the log may change errno.
    int err = errno;
    if (text != nullptr) TvnWriteLog(V4LOG_ERROR, text, err);
    TvnWriteLog(V4LOG_ERROR, "LocalSocksProxy SocksParse error, ret:%d NetErr:%d", code, err);
    return code;
}

// SOCKS4 user id (or SOCKS4a host name): bytes up to a NUL within max bytes.
bool RecvNulString(int fd, char* out, int max)
{
    // Read one byte at a time so that nothing beyond the NUL is taken from the stream. The NUL
    // counts towards max: a buffer of 256 holds at most 255 characters, and a longer string fails.
    for (int i = 0; i < max; i++) {
        if (!Recv(fd, out + i, 1)) return false;
        if (out[i] == 0) return true;
    }
    return false;
}


// Called with the version byte already read. The order is command, port, address, user id and, for
// 4a, the host name.
int Socks4(int fd, SSocksReq& req)
{
    if (!Recv(fd, &req.byCmd, 1)) return Fail(-2, "LocalSocksProxy ClientTreat  Recvcmd failed!ErrorNO:%d");
    if (req.byCmd != SOCKS_CMD_CONNECT) {
        // A SOCKS4 reply is 8 bytes, and 0x5B in the second one means rejected.
        static const uint8_t reject[8] = {0, 0x5B, 0, 0, 0, 0, 0, 0};
        SendN(fd, reject, sizeof(reject), -1);
        return Fail(-3, "LocalSocksProxy socks proxy request cmd invalid");
    }
    // The two bytes are stored as they arrive, in network order, and SendClientResponse copies
    // them back without conversion.
    if (!Recv(fd, &req.wPort, 2)) return Fail(-4, "LocalSocksProxy ClientTreat Recv Port Failed!ErrorNO:%d");
    if (!Recv(fd, req.aAddr, 4)) return Fail(-5, "LocalSocksProxy Client Treate Recv Addr Failed!ErrorNO:%d");
    if (!RecvNulString(fd, req.szUserName, sizeof(req.szUserName))) {
        return Fail(-6, "LocalSocksProxy Client Treate Recv UserName Failed!ErrorNO:%d");
    }
    // 4a: 0.0.0.x (x non-zero) means a host name follows the user id.
    if (req.aAddr[0] == 0 && req.aAddr[1] == 0 && req.aAddr[2] == 0 && req.aAddr[3] != 0) {
        char name[256] = {0};
        if (!RecvNulString(fd, name, sizeof(name))) {
            return Fail(-18, "LocalSocksProxy Client Treate Socks5 Recv hostname failed! ErrorNO:%d");
        }
        // This replaces the 0.0.0.x marker with the real address. A name that has only IPv6
        // addresses is refused, because SOCKS4 has room for just 4 address bytes.
        if (ResolveDestination(name, req) != 0 || req.byAddrType != SOCKS_ATYP_IPV4) {
            return Fail(-19, "LocalSocksProxy ClientTreat  get addrinfo failed!ErrorNO:%d");
        }
        // ResolveDestination set the type to IPv4; resetting it leaves a 4a request looking like a
        // plain SOCKS4 one, where the type is never set.
        req.byAddrType = 0;
    }
    return 0;
}

// Two exchanges on one stream: the method greeting, which is answered at once, and then the
// request, which starts with its own version byte.
int Socks5(int fd, SSocksReq& req)
{
    uint8_t count = 0;
    if (!Recv(fd, &count, 1)) return Fail(-7, "LocalSocksProxy Client Treate Recv Socks5 1 failed!ErrorNO:%d");
    // The count is a single byte, so 255 entries are enough for any greeting.
    uint8_t methods[255];
    if (count > 0 && !Recv(fd, methods, count)) {
        return Fail(-8, "LocalSocksProxy Client Treate Recv Socks5 2 failed! ErrorNO:%d");
    }
    // Method 0 is "no authentication"; the client waits for this answer before it sends its
    // request.
    static const uint8_t noAuth[2] = {5, 0};
    if (!SendN(fd, noAuth, 2, -1)) {
        return Fail(-9, "LocalSocksProxy Client Treate Socks5 Send Auth Type failed!ErrorNO:%d ");
    }
    uint8_t ver = 0;
    if (!Recv(fd, &ver, 1)) return Fail(-10, "LocalSocksProxy Client Treate Socks5 Recv Version failed!ErrorNO:%d");
    if (ver != 5) return Fail(-11, nullptr);
    if (!Recv(fd, &req.byCmd, 1)) return Fail(-12, "LocalSocksProxy Client Treate Socks5 Recv CMD failed!ErrorNO:%d");
    if (req.byCmd != SOCKS_CMD_CONNECT) {
        // 07: command not supported (also BIND and UDP ASSOCIATE).
        static const uint8_t reply[10] = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};
        SendN(fd, reply, sizeof(reply), -1);
        return Fail(-13, "pReq->byCmd != SOCKS_CONNECT Err");
    }
    if (!Recv(fd, &req.resv, 1)) {
        return Fail(-14, "LocalSocksProxy Client Treate Socks5 Recv Reserve word failed! ErrorNO:%d");
    }
    // The reserved byte had to be read to stay in step with the stream, but the client's value is
    // not kept.
    req.resv = 0;
    if (!Recv(fd, &req.byAddrType, 1)) {
        return Fail(-15, "LocalSocksProxy Client Treate Socks5 Recv addr type failed! ErrorNO:%d");
    }
    switch (req.byAddrType) {
    case SOCKS_ATYP_IPV4:
        if (!Recv(fd, req.aAddr, 4)) return Fail(-16, "LocalSocksProxy Client Treate Socks5 Recv addr  failed! ErrorNO:%d");
        break;
    case SOCKS_ATYP_IPV6:
        if (!Recv(fd, req.aAddr6, 16)) return Fail(-20, nullptr);
        break;
    case SOCKS_ATYP_HOST: {
        uint8_t len = 0;
        if (!Recv(fd, &len, 1)) {
            return Fail(-17, "LocalSocksProxy Client Treate Socks5 Recv hostname len failed! ErrorNO:%d");
        }
        // The length is at most 255 and the buffer is zeroed, so the name always ends in a NUL. A
        // length of 0 leaves it empty, and ResolveDestination then refuses it.
        char name[256] = {0};
        if (len > 0 && !Recv(fd, name, len)) {
            return Fail(-18, "LocalSocksProxy Client Treate Socks5 Recv hostname failed! ErrorNO:%d");
        }
        // On success the host type in the request is replaced by IPv4 or IPv6, whichever was
        // chosen.
        if (ResolveDestination(name, req) != 0)
            return Fail(-19, "LocalSocksProxy ClientTreat  get addrinfo failed!ErrorNO:%d");
        break;
    }
    default: {
        // Reply code 8 means that the address type is not supported.
        static const uint8_t reply[10] = {5, 8, 0, 1, 0, 0, 0, 0, 0, 0};
        SendN(fd, reply, sizeof(reply), -1);
        return Fail(-21, "LocalSocksProxy socks proxy AddrType default");
    }
    }
    // The port follows the address, whose length depends on its type, so it can only be read after
    // the switch.
    if (!Recv(fd, &req.wPort, 2)) return Fail(-22, "LocalSocksProxy Client Treate Socks5 Recv port failed! ErrorNO:%d");
    return 0;
}

}  // namespace

// Returns 0 for a complete CONNECT request, otherwise a negative code that tells which step
// failed. The record is cleared first, so nothing of an earlier request remains in it.
int SocksClientTreat(int fd, SSocksReq& req)
{
    req.Clear();
    if (!Recv(fd, &req.bySocksVer, 1)) return Fail(-1, "LocalSocksProxy ClientTreat RecvVerison failed!ErrorNO:%d");
    int r;
    if (req.bySocksVer == 4) {
        r = Socks4(fd, req);
    } else if (req.bySocksVer == 5) {
        r = Socks5(fd, req);
    } else {
        return Fail(-23, "LocalSocksProxy SocksVer Err");
    }
    if (r == 0) TvnWriteLog(V4LOG_DEBUG, "LocalSocksProxy recv proxy  request %s", req.tostring().c_str());
    return r;
}

// Returns 0 only if the result was a success and the reply went out: -3 is a failed send, and -4 a
// failure that was reported to the client.
int SendClientResponse(int fd, const SSocksReq& req, int result)
{
    // Sized for the longest reply, SOCKS5 with IPv6: 4 bytes of head, 16 of address and 2 of port.
    // With IPv4 it is 4 + 4 + 2 = 10.
    uint8_t out[22];
    int n;
    if (req.bySocksVer == 4) {
        out[0] = 0;
        out[1] = result == 0 ? 0x5A : 0x5B;
        memcpy(out + 2, &req.wPort, 2);
        memcpy(out + 4, req.aAddr, 4);
        n = 8;
    } else {
        // A SOCKS5 reply has the same layout as a request, so the request is built again and only
        // its second byte, the command, is overwritten with the reply code.
        req.BuildTunnelRequest(out);
        // In SOCKS5, 2 means not allowed by the rules and 1 a general failure; SOCKS4 above has
        // just one code for both.
        out[1] = result == 0 ? 0 : (result == kSocksNotAllowed ? 2 : 1);
        n = req.IsIpv6() ? 22 : 10;
    }
    if (result != 0) TvnWriteLog(V4LOG_ERROR, "server treat failed!");
    if (!SendN(fd, out, n, -1)) {
        TvnWriteLog(V4LOG_ERROR, "[%s] send client response failed! ErrorNO:%d", req.tostring().c_str(), errno);
        return -3;
    }
    TvnWriteLog(V4LOG_DEBUG, result == 0 ? "LocalSocksProxy proxy request connected!"
                                         : "LocalSocksProxy proxy request connected failed!");
    return result == 0 ? 0 : -4;
}

// The HTTP proxy picks the same address of a name.
int ResolveDestination(const char* name, SSocksReq& req)
{
    // An empty name is refused here and never reaches the resolver.
    if (name == nullptr || name[0] == 0) return -1;
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return -1;
    const addrinfo* v4 = nullptr;
    const addrinfo* v6 = nullptr;
    // Stops at the first IPv4 address and remembers the first IPv6 one on the way. A list of two
    // IPv6 and one IPv4 address gives the IPv4 one; without it, the first IPv6 address is used.
    for (const addrinfo* ai = res; ai != nullptr && v4 == nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) v4 = ai;
        if (ai->ai_family == AF_INET6 && v6 == nullptr) v6 = ai;
    }
    int r = 0;
    if (v4 != nullptr) {
        req.byAddrType = SOCKS_ATYP_IPV4;
        memcpy(req.aAddr, &reinterpret_cast<const sockaddr_in*>(v4->ai_addr)->sin_addr, 4);
    } else if (v6 != nullptr) {
        req.byAddrType = SOCKS_ATYP_IPV6;
        memcpy(req.aAddr6, &reinterpret_cast<const sockaddr_in6*>(v6->ai_addr)->sin6_addr, 16);
    } else {
        r = -1;
    }
    // Freed only now, because v4 and v6 point into this list; the address bytes have been copied
    // by then.
    freeaddrinfo(res);
    return r;
}

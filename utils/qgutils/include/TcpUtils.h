// TCP helpers on plain socket descriptors: connect with a time-out over IPv4
// or IPv6, listeners, exact-count transfer, keepalive and address helpers.
#ifndef QG_TCPUTILS_H
#define QG_TCPUTILS_H

#include <qg_export.h>

// Resolves host and connects to its answers in order, IPv4 with up to
// tries waits of 2 s, IPv6 within 5 s. true with *fd connected (blocking).
QG_EXPORT bool ConnectHost(int* fd, const char* host, unsigned short port, int tries);
// IPv4 only: the connected socket (blocking); -1 null host or port 0, -2
// name not resolved, -3 an answer is not IPv4 or none connects within waitMs.
QG_EXPORT int ConnectServer(const char* host, unsigned short port, int waitMs);
// IPv4 connect, optionally from bindAddr (network order), waiting
// timeoutSec seconds (-1: a blocking connect). 0 with *fd connected, or an
// error number (-1 for a null or unresolvable host) with *fd -1.
QG_EXPORT int TU_ConnectServer(int* fd, const char* host, unsigned short port, const unsigned* bindAddr,
                               int timeoutSec);
// IPv4 connect waiting timeoutSec seconds (-1: 30). The connected socket, or
// -1 null host or no socket, -2 host not resolved, -4 connect refused at
// once, -5 time-out, -6 or -8 connect failed, -7 the wait failed.
QG_EXPORT int SocketCreateTm(const char* host, unsigned short port, const unsigned* bindAddr, int timeoutSec);
QG_EXPORT int SocketCreate(const char* host, unsigned short port, const unsigned* bindAddr);
QG_EXPORT int SocketGetFd(int fd);

// IPv4 listener on ip (any address when null) with SO_REUSEADDR; tries
// attempts, 2 s apart after a failed bind. The socket, or -1.
QG_EXPORT int ListenPort(int port, int backlog, const char* ip, int tries);
// IPv6 listener on ip (any address when null). The socket, or -1 (also for
// an ip that is not an IPv6 address).
QG_EXPORT int ListenPort_IPV6(int port, int backlog, const char* ip, int tries);

// One read of at most size bytes after waiting up to timeoutSec seconds
// (no limit when not above 0): the count, 0 on time-out, -1 on failure or
// end of stream. 0 for a negative fd or null buf.
QG_EXPORT int RecvTm(int fd, void* buf, int size, int timeoutSec);
// Writes all len bytes, each wait at most timeoutSec seconds: len, or -1.
QG_EXPORT int SendTm(int fd, const void* data, int len, int timeoutSec);
// Exactly n bytes or false; timeoutSec bounds each wait when above 0.
QG_EXPORT bool RecvN(int fd, void* buf, int n, int timeoutSec);
QG_EXPORT bool SendN(int fd, const void* data, int n, int timeoutSec);

// Keepalive after seconds idle, probes every seconds, two probes. 0 or -1.
QG_EXPORT int CheckConn(int fd, int seconds);
// SO_LINGER: 0 or the errno value.
QG_EXPORT int SetLinger(int fd, int on, int seconds);
// Shuts the socket down both ways and closes it.
QG_EXPORT int SocketClose(int fd);

// The first IPv4 answer for host in network order; 0 when the host has no
// IPv4 answer (IPv6 only), 0xFFFFFFFF when the lookup fails.
QG_EXPORT unsigned TU_GetRealAddr(const char* host);
// Dotted IPv4 text with three dots; 255.255.255.255 only with allowBroadcast.
QG_EXPORT bool TU_CheckIp(const char* text, bool allowBroadcast);
// IPv4 address of interface "eth<n>".
QG_EXPORT bool GetNetCardIP(int n, unsigned* addr);
// inet_pton / inet_ntop: -1 for a null argument, else 0.
QG_EXPORT int Tvninet_pton(int family, const char* text, void* addr);
QG_EXPORT int Tvninet_ntop(int family, const void* addr, char* buf, int size);
// The calling thread's errno.
QG_EXPORT int TU_GetNetErrno();
QG_EXPORT int GetNetError();

#endif

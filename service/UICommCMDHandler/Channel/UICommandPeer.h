// Who is on the other end of a loopback command connection, and whether
// that caller may run commands that change the system or use the user's
// key: root, or the user of the active session on seat0, but never the
// service's own process (its proxies connect for other users).
#ifndef UICOMMANDPEER_H
#define UICOMMANDPEER_H

#include <linux/inet_diag.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>

// The owner of the peer's socket of the TCP connection fd, found by its
// exact addresses (socket diagnostics, else /proc/net/tcp). 0, or -1.
int LookupPeerUid(int fd, uid_t* uid);
// The same for a connection whose own (local) and peer addresses are known
// already, as accept gives them. 0, or -1.
int LookupPeerUidOf(const sockaddr_in& local, const sockaddr_in& peer, uid_t* uid);
// The same from the table of /proc/net/tcp alone (where socket diagnostics
// are not there). 0, or -1.
int LookupPeerUidInProcTcp(int fd, uid_t* uid);
// The uid of seat0's active session from logind's seat file. 0, or -1
// without logind or without an active session.
int ActiveSeatUid(uid_t* uid);
// A socket-diagnostics socket whose reads give up after waitSec; -1.
int OpenDiagSocket(int waitSec);
// Sends one request (NLM_F_REQUEST and flags, numbered seq) to the kernel;
// true when it left whole.
bool SendDiagRequest(int nl, const inet_diag_req_v2& req, uint16_t flags, uint32_t seq = 0);
// True for root and for the active desktop user.
bool IsPermittedUid(uid_t uid);
// The peer of fd is permitted: a permitted uid, and not a socket of this
// process; *uid gets its uid when known (else -1).
bool IsPermittedPeer(int fd, uid_t* uid);

#endif

// Who sent a datagram over loopback. UDP carries no credentials, so the
// sender is found in the kernel's socket tables while its socket is still
// open: the hand-off sender keeps its socket, connected to the receiver,
// until the receiver has answered.
#ifndef UDPSENDER_H
#define UDPSENDER_H

#include <sys/types.h>

// True when the datagram from 127.0.0.1:senderPort to 127.0.0.1:receiverPort
// came from uid: a socket of uid on that port is connected to the receiver,
// and no socket of another user holds the port on an address that could
// have sent it. False when the tables cannot be read.
bool IsUdpSenderOfUid(int senderPort, int receiverPort, uid_t uid);
// True when uid holds port on 127.0.0.1 (or every address) and no other
// user's socket holds it: a long-lived sender, such as the service's.
bool IsUdpPortHeldBy(int port, uid_t uid);
// True where programs of any user may bind ports below 1024, so that a
// low source port does not show that root sent a datagram.
bool LowPortsAreOpen();

#endif

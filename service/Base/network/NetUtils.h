// IPv4 helpers shared by the gateway, tunnel, IPSec and policy code:
// address texts, masks and prefix lengths, listening sockets, and the
// local address towards a peer. Addresses as integers are in network order.
#ifndef BASE_NETUTILS_H
#define BASE_NETUTILS_H

#include <string>

namespace qgnet {

std::string int2ip(unsigned int ip);
unsigned int ip2int(const char* text);
unsigned int ip2int(std::string text);
unsigned int GetSubnet(unsigned int ip, int prefix);
std::string GetSubnetStr(unsigned int ip, int prefix);
std::string GetSubnetStr(std::string ip, int prefix);
std::string Ip2GwStr(std::string ip, int prefix);
std::string Ip2Key(unsigned int ip, unsigned int peer, int prefix);
bool IsSameSubnet(const char* ip1, const char* ip2, const char* mask);
std::string Len2Mask(int prefix);
int Mask2Len(const char* mask);
int SubnetMaskLen(const char* mask);

}  // namespace qgnet

// A listening TCP socket on addr:port (any address for null), up to tries
// attempts, 2 s apart after a failed bind; the socket or -1.
int TVNListenPort(int port, int backlog, const char* addr, int tries);
int TVNListenPort_IPV6(int port, int backlog, const char* addr, int tries);

// The local IPv4 address the system would use towards peer, as dotted text.
int GetLocIp(char* out, int outlen, const char* peer);

#endif

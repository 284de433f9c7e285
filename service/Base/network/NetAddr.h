// IPv4 address texts, masks and prefix lengths, as the service and the
// virtual-interface library share them. Addresses as integers are in
// network order.
#ifndef BASE_NETADDR_H
#define BASE_NETADDR_H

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

#endif

// What the filter calls read from the system: physical interfaces, name
// servers and the iptables programs.
#ifndef TNFE_TNFESYSTEMINFO_H
#define TNFE_TNFESYSTEMINFO_H

#include <string>
#include <vector>

namespace tnfe {

// Interfaces of the device list (/proc/net/dev form) that have no entry in
// virtualDir, in list order, each once. Malformed names are left out.
std::vector<std::string> PhysicalInterfaces(const char* devList = "/proc/net/dev",
                                            const char* virtualDir = "/sys/devices/virtual/net/");

// The word after "nameserver" on each line that starts with it, in file
// order (comment lines are not read).
std::vector<std::string> NameServers(const std::string& resolverText);
// 4 when text holds a ".", else 6 when it holds a ":", else 0.
int IpVersionOf(const std::string& text);

// The name of the first IPv4 interface whose network holds address: 0
// with *name set, -1 no listing, -2 none holds it (or not an address).
int InterfaceNameFor(const std::string& address, std::string* name);

// The first executable candidate, else the executable path whereis reports
// for name, else "".
std::string FindProgram(const std::vector<std::string>& candidates, const char* name);

}  // namespace tnfe

#endif

// Checks of the texts that go into rule arguments: only well-formed
// addresses, masks and interface names reach iptables.
#ifndef TNFE_ADDRESSCHECK_H
#define TNFE_ADDRESSCHECK_H

#include <cstddef>
#include <string>

namespace tnfe {

bool IsIpv4Text(const std::string& text);
bool IsIpv6Text(const std::string& text);
// A dotted IPv4 netmask (iptables takes any address form).
bool IsIpv4Mask(const std::string& text);
// A kernel interface name: 1 to 15 characters, no blank, "/" or ":", not
// starting with "-".
bool IsInterfaceName(const std::string& text);
// The text of a fixed char field, or false when it has no NUL inside.
bool FieldText(const char* field, size_t size, std::string* out);

}  // namespace tnfe

#endif

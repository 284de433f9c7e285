/*
 * Accepts or rejects text by parsing it with inet_pton or scanning its characters; nothing is kept
 * between calls.
 */
#include "AddressCheck.h"

#include <arpa/inet.h>
#include <cstring>

namespace tnfe {

bool IsIpv4Text(const std::string& text)
{
    in_addr a;
    return !text.empty() && inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool IsIpv6Text(const std::string& text)
{
    in6_addr a;
    return !text.empty() && inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

bool IsIpv4Mask(const std::string& text) { return IsIpv4Text(text); }

bool IsInterfaceName(const std::string& text)
{
    // A leading "-" would be taken for an option on a command line.
    if (text.empty() || text.size() > 15 || text[0] == '-') return false;
    for (unsigned char c : text) {
        if (c <= ' ' || c >= 0x7f || c == '/' || c == ':') return false;
    }
    return text != "." && text != "..";
}

bool FieldText(const char* field, size_t size, std::string* out)
{
    // The search stays within size, so an unterminated field is refused instead of being read past
    // its end.
    const void* end = memchr(field, 0, size);
    if (!end) return false;
    out->assign(field, static_cast<const char*>(end) - field);
    return true;
}

}  // namespace tnfe

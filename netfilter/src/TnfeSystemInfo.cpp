/*
 * Gathers system facts for the filter calls by reading text listings and checking paths with stat.
 * The results are returned as new values and nothing is cached, so each call sees the current
 * state. The parsers skip lines they do not recognise instead of failing, so an unreadable device
 * list gives an empty result. FindProgram alone starts another process, and only when no fixed
 * path fits.
 */
#include "TnfeSystemInfo.h"

#include "AddressCheck.h"
#include "CommandRunner.h"

#include <TvnLog.h>

#include <algorithm>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tnfe {

namespace {

bool IsExecutableFile(const std::string& path)
{
    // stat follows symbolic links, so a link to a program counts as that program. One execute bit,
    // whether for owner, group or others, is enough.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::vector<std::string> PhysicalInterfaces(const char* devList, const char* virtualDir)
{
    std::vector<std::string> names;
    std::ifstream in(devList);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        // The two heading lines of /proc/net/dev hold no colon and drop out here.
        if (colon == std::string::npos) continue;
        size_t start = line.find_first_not_of(" \t");
        // Nothing but blanks before the colon would make an empty name.
        if (start >= colon) continue;
        std::string name = line.substr(start, colon - start);
        // Checked before the name becomes part of a path below and, later, an iptables argument.
        if (!IsInterfaceName(name)) continue;
        struct stat st;
        // An entry in this directory marks a virtual interface such as lo, so only names for which
        // stat fails are kept.
        if (stat((std::string(virtualDir) + "/" + name).c_str(), &st) == 0) continue;
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    TvnWriteLog(V4LOG_INFO, "Get Net Interfaces : %d", static_cast<int>(names.size()));
    return names;
}

std::vector<std::string> NameServers(const std::string& text)
{
    // Line by line, so that a commented-out server is not permitted.
    std::vector<std::string> servers;
    const std::string key = "nameserver";
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t pos = line.find_first_not_of(" \t");
        if (pos == std::string::npos || line.compare(pos, key.size(), key) != 0) continue;
        pos += key.size();
        if (pos < line.size() && line.find_first_of(" \t\r", pos) != pos) continue;  // "nameservers..."
        size_t start = line.find_first_not_of(" \t", pos);
        // A keyword with nothing after it gives an empty entry, for which IpVersionOf returns 0.
        if (start == std::string::npos) start = line.size();
        size_t end = line.find_first_of("\r\t ", start);
        if (end == std::string::npos) end = line.size();
        servers.push_back(line.substr(start, end - start));
    }
    return servers;
}

// Only sorts the text by its separator; whether it is a well-formed address is left to
// CheckRecord.
int IpVersionOf(const std::string& text)
{
    if (text.find('.') != std::string::npos) return 4;
    if (text.find(':') != std::string::npos) return 6;
    return 0;
}

int InterfaceNameFor(const std::string& address, std::string* name)
{
    in_addr wanted;
    if (inet_pton(AF_INET, address.c_str(), &wanted) != 1) return -2;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return -1;
    int rc = -2;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs may report an interface without an address, so the pointers are tested before
        // the family is read.
        if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
        uint32_t ip = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        uint32_t mask = reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
        TvnWriteLog(V4LOG_INFO, "Interface : IP=%x, SIP=%x, NM =%X", ntohl(ip), ntohl(wanted.s_addr), ntohl(mask));
        // Address, wanted address and mask are all in network byte order, so they can be combined
        // as they are; ntohl serves the log line only.
        if ((ip & mask) == (wanted.s_addr & mask)) {
            *name = i->ifa_name;
            rc = 0;
            break;
        }
    }
    // The name was copied into the caller's string, so it outlives the list freed here.
    freeifaddrs(list);
    return rc;
}

std::string FindProgram(const std::vector<std::string>& candidates, const char* name)
{
    for (const std::string& path : candidates) {
        if (IsExecutableFile(path)) return path;
    }
    std::string out;
    if (RunCommand({"whereis", "-b", name}, &out) != kRunDone) {
        TvnWriteLog(V4LOG_ERROR, "get <%s> cmd path filed.", name);
        return "";
    }
    // "name: /path/one /path/two"
    std::istringstream words(out);
    std::string word;
    // Drops the leading "name:" label, which is not a path.
    words >> word;
    while (words >> word) {
        // whereis can also report directories; the check for a regular executable file passes over
        // them.
        if (word[0] == '/' && IsExecutableFile(word)) return word;
    }
    return "";
}

}  // namespace tnfe

// MAC address and processor id of the terminal.
#include "HardwareId.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const int kNicTextSize = 14;

// Fills mac only on success; on false it keeps what it held before.
bool HardwareAddress(int fd, const char* name, unsigned char mac[6])
{
    ifreq req{};
    snprintf(req.ifr_name, sizeof(req.ifr_name), "%s", name);
    if (ioctl(fd, SIOCGIFHWADDR, &req) != 0) return false;
    memcpy(mac, req.ifr_hwaddr.sa_data, 6);
    return true;
}

// Tunnels and other cards without a hardware address answer zeros.
bool IsNoAddress(const unsigned char mac[6])
{
    for (int i = 0; i < 6; ++i) {
        if (mac[i] != 0) return false;
    }
    return true;
}

bool IsLoopback(int fd, const char* name)
{
    ifreq req{};
    snprintf(req.ifr_name, sizeof(req.ifr_name), "%s", name);
    // An interface whose flags cannot be read counts as loopback, so the search passes over it.
    return ioctl(fd, SIOCGIFFLAGS, &req) != 0 || (req.ifr_flags & IFF_LOOPBACK) != 0;
}

// eth0, else the first interface (by index) that is not the loopback and
// has a hardware address.
bool FirstNicAddress(int fd, unsigned char mac[6])
{
    char eth0[IFNAMSIZ];
    snprintf(eth0, sizeof(eth0), "eth%d", 0);
    if (HardwareAddress(fd, eth0, mac)) return true;
    struct if_nameindex* names = if_nameindex();
    if (names == nullptr) return false;
    bool found = false;
    // The array ends with an entry of index 0. A card rejected for its zeros has already written
    // them to mac, so mac means something only when the result is true.
    for (struct if_nameindex* n = names; n->if_index != 0 && !found; ++n) {
        found = !IsLoopback(fd, n->if_name) && HardwareAddress(fd, n->if_name, mac) && !IsNoAddress(mac);
    }
    if_freenameindex(names);
    return found;
}

}  // namespace

int GetNicSerialNumber(char* out, int outlen)
{
    if (out == nullptr || outlen < kNicTextSize) return -1;
    // The socket only gives the interface ioctls a descriptor to work on; nothing is sent through
    // it.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        printf("Socket   error!\n ");
        return -1;
    }
    unsigned char mac[6] = {0};
    bool ok = FirstNicAddress(fd, mac);
    close(fd);
    if (!ok) {
        printf("Get   lana   state   failure\n ");
        return -1;
    }
    snprintf(out, static_cast<size_t>(outlen), "%02X%02X%02X%02X%02X%02X ", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    return 0;
}

int get_netcardid(char* out, int* len)
{
    if (len == nullptr) return -1;
    // On entry len holds the size of out; afterwards it holds 12, the hex digits without the
    // trailing blank, even when the lookup failed.
    int ret = GetNicSerialNumber(out, *len);
    *len = 12;
    return ret;
}

int ParseCpuIdLine(const char* text, char* out, int outlen)
{
    // 17 is 16 digits and the zero byte.
    if (text == nullptr || out == nullptr || outlen < 17) return -1;
    const char* p = strstr(text, "ID:");
    if (p == nullptr) return -1;
    p += 3;
    std::string id;
    for (int k = 0; k < 8; ++k) {
        char token[8] = {0};
        int used = 0;
        // Reading up to 7 characters lets a longer token fail the length check instead of being
        // split: "5106" is refused, not taken as 51 and 06. The count from %n includes the skipped
        // blanks, so p lands right behind the token. The characters are not checked for being hex
        // digits.
        if (sscanf(p, " %7s%n", token, &used) != 1 || strlen(token) != 2) return -1;
        id += token;
        p += used;
    }
    snprintf(out, static_cast<size_t>(outlen), "%s", id.c_str());
    return 0;
}

int get_cpuid(char* out, int* len)
{
    if (out == nullptr || len == nullptr) return -1;
    // Several processors give several ID lines; only the first is read. No output at all, as when
    // dmidecode is not installed, makes fgets answer null.
    FILE* cmd = popen("dmidecode -t processor|grep ID", "r");
    if (cmd == nullptr) return -1;
    char line[128] = {0};
    bool got = fgets(line, sizeof(line), cmd) != nullptr;
    pclose(cmd);
    // The size of out is taken as 32 whatever len holds on entry; len is only written, and only on
    // success.
    if (!got || ParseCpuIdLine(line, out, 32) != 0) return -1;
    *len = 16;
    return 0;
}

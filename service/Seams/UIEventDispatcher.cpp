/*
 * Builds header and payload in one buffer and sends it with a single sendto, on a socket opened
 * and closed within the call, so pushes share no state.
 */
#include "UIEventDispatcher.h"

#include <TvnLog.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "BaseConfigStorage.h"

namespace {

const int kMaxPayload = 16384;
const uint32_t kPushVersion = 2;

}  // namespace

int CUIEventDispatcher::SendMessage(int cmd, const char* data, int len)
{
    // An empty push is allowed, but it still needs a non-null pointer with length 0.
    if (data == nullptr || len < 0 || len > kMaxPayload) return -2;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    uint32_t header[3] = {kPushVersion, static_cast<uint32_t>(cmd), static_cast<uint32_t>(len)};
    std::vector<char> packet(sizeof(header) + len);
    memcpy(packet.data(), header, sizeof(header));
    if (len > 0) memcpy(packet.data() + sizeof(header), data, len);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(CBaseConfigStorage::Instance()->BaseInfoCopy().nUIStateSvcPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssize_t sent = sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    // Delivery is best effort: a failed or short send is logged and the caller still gets 0.
    if (sent != static_cast<ssize_t>(packet.size())) {
        TvnWriteLog(V4LOG_ERROR, "UI push %d sent %d of %d bytes", cmd, (int)sent, (int)packet.size());
    }
    close(fd);
    return 0;
}

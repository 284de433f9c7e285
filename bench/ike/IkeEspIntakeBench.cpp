// ESP-in-UDP datagrams drained from the library's port-4500 socket into a
// no-op host callback, against a plain recvmsg loop on a socket set up the
// same way, in the same run. Runs in a network namespace of its own (root).
// Printed: datagrams per second of each and the ratio ours/plain (aim: at
// least 0.8).
#include "app_ike/kernel/dynamic/kernel_dynamic.h"
#include "app_ike/kernel/kernel_interface.h"
#include "app_ike/network/ike_network.h"
#include "pal/vkr_lock.h"
#include "trace/ike_debug.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

typedef std::chrono::steady_clock Clock;

constexpr int kBatch = 2000;
constexpr int kRounds = 20;
constexpr int kPlainPort = 4501;
long g_delivered;

int CountEsp(unsigned char*, int)
{
    g_delivered++;
    return 0;
}

// Sends one batch of ESP-in-UDP datagrams (non-zero SPI) to 127.0.0.1:port.
bool SendBatch(int fd, int port)
{
    unsigned char esp[120];
    memset(esp, 0xA5, sizeof(esp));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kBatch; i++) {
        if (sendto(fd, esp, sizeof(esp), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != sizeof(esp)) {
            return false;
        }
    }
    return true;
}

// Best datagrams per second over the rounds: a batch is sent, then drained;
// `take` reads what one wake-up of the loop would and says how many (0: none).
double Rate(int sender, int port, const std::function<int()>& take)
{
    double best = 0;
    for (int r = 0; r < kRounds; r++) {
        if (!SendBatch(sender, port)) {
            return 0;
        }
        auto start = Clock::now();
        for (int taken = 0; taken < kBatch;) {
            int n = take();
            if (n <= 0) {
                return 0;
            }
            taken += n;
        }
        double s = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::max(best, kBatch / s);
    }
    return best;
}

}  // namespace

int main()
{
    if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) {
        fprintf(stderr, "needs root: a network namespace of its own\n");
        return 1;
    }
    ike_debug_enable_debug(VKR_FALSE);
    dynamic_kernel_callback_t cb{};
    cb.dynamic_ipsec_write_esp_in_udp_packet = CountEsp;
    kernel_dynamic_set_callback(&cb);
    vkr_mutex_init();
    ike_kernel_if_register();
    if (ike_network_init() != 0) {
        fprintf(stderr, "transport did not open\n");
        return 1;
    }
    int natt = ike_network_get_nat_socket();
    int plain = ike_network_open_socket(AF_INET, kPlainPort);
    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    int buf = 1 << 22;
    setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    if (plain < 0 || sender < 0) {
        fprintf(stderr, "sockets did not open\n");
        return 1;
    }

    // the main loop's read handler: up to its bound of datagrams per wake-up
    double ours = Rate(sender, 4500, [natt] {
        long before = g_delivered;
        int n = static_cast<int>(ike_network_receive(natt));
        return g_delivered - before == n ? n : 0;
    });
    double bare = Rate(sender, kPlainPort, [plain] {
        unsigned char data[10000];
        unsigned char control[64];
        sockaddr_in6 from{};
        iovec iov{data, sizeof(data)};
        msghdr msg{&from, sizeof(from), &iov, 1, control, sizeof(control), 0};
        if (recvmsg(plain, &msg, 0) <= 0) {
            return 0;
        }
        return CountEsp(data, 1) == 0 ? 1 : 0;
    });
    printf("%-24s %12s %12s %8s\n", "", "ours /s", "plain /s", "ours/plain");
    printf("%-24s %12.0f %12.0f %8.2f\n", "ESP-in-UDP to the host", ours, bare, bare > 0 ? ours / bare : 0.0);
    close(sender);
    close(plain);
    ike_network_final();
    return 0;
}

// The ids of the connections that use one child configuration, from the
// configuration index against a walk of the whole table that asks each
// connection (what the look-up did before the index), over the same table
// of connections, each holding a task of one of a few configurations.
// Printed: look-ups per second of each and the ratio index/walk.
#include "app_ike/config/child_cfg.h"
#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/conn/ike_conn_manager.h"
#include "app_ike/conn/ike_conn_tasks.h"
#include "app_ike/crypto/crypto.h"
#include "base/atomics.h"
#include "base/ike_message.h"
#include "base/vchar.h"
#include "trace/ike_debug.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

typedef std::chrono::steady_clock Clock;

constexpr int kConnections = 1000; // about the tunnel limit
constexpr int kConfigs = 50;
constexpr int kLookups = 2000;
constexpr int kRounds = 5;

// A first main-mode message from its own cookie.
ike_conn_t* NewResponder(uint64_t ck_i)
{
    std::string d(28 + 40, '\0');
    memcpy(&d[0], &ck_i, 8);
    d[16] = 1;
    d[17] = 0x11;
    d[18] = 2;
    d[27] = static_cast<char>(d.size());
    packet_t* p = packet_new_from_data(host_new_from_string_and_port("192.0.2.1", 500),
                                       host_new_from_string_and_port("198.51.100.7", 500),
                                       vchar_new_data(d.data(), static_cast<vkr_u32_t>(d.size())));
    message_t* m = message_new_from_packet(p);
    if (m == nullptr) {
        packet_delete(p);
        return nullptr;
    }
    ike_conn_t* conn = ike_conn_mgr_checkout_by_message(m);
    message_delete(m);
    return conn;
}

vkr_bool_t HoldsCfg(ike_conn_t* conn, void* cfg)
{
    return ike_conn_find_exist_child_cfg(conn, static_cast<child_cfg_t*>(cfg), VKR_FALSE);
}

// Best look-ups per second over the rounds; every look-up must find the
// connections of its configuration.
double Rate(const std::vector<child_cfg_t*>& cfgs, const std::function<vkr_list_enumerator_t*(child_cfg_t*)>& look)
{
    double best = 0;
    for (int r = 0; r < kRounds; r++) {
        auto start = Clock::now();
        for (int i = 0; i < kLookups; i++) {
            vkr_list_enumerator_t* e = look(cfgs[i % cfgs.size()]);
            int n = 0;
            void* id = nullptr;
            while (e != nullptr && vkr_list_enumerator_enumerate(e, VKR_TRUE, &id)) n++;
            if (e != nullptr) vkr_list_enumerator_delete(e);
            if (n != kConnections / kConfigs) {
                fprintf(stderr, "look-up found %d connections, not %d\n", n, kConnections / kConfigs);
                return 0;
            }
        }
        double s = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::max(best, kLookups / s);
    }
    return best;
}

}  // namespace

int main()
{
    ike_debug_enable_debug(VKR_FALSE);
    if (atomics_init() != 0 || crypto_init() != 0 || !crypto_load_plugins() || ike_conn_mgr_init() != 0) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    vchar_hash_seed();
    std::vector<child_cfg_t*> cfgs;
    for (int i = 0; i < kConfigs; i++) cfgs.push_back(child_cfg_new());
    for (int i = 0; i < kConnections; i++) {
        ike_conn_t* conn = NewResponder(0x1000 + static_cast<uint64_t>(i) * 7919);
        if (conn == nullptr || ike_conn_queue_child_task(conn, cfgs[i % kConfigs], nullptr, nullptr) != 0 ||
            ike_conn_mgr_checkin(conn) != 0) {
            fprintf(stderr, "connection %d not made\n", i);
            return 1;
        }
    }
    double index = Rate(cfgs, [](child_cfg_t* c) { return ike_conn_mgr_new_id_enumerator_by_child_cfg(c); });
    double walk =
        Rate(cfgs, [](child_cfg_t* c) { return ike_conn_mgr_new_id_enumerator_by_match_func(HoldsCfg, c); });
    printf("configuration look-ups over %d connections: index %.0f/s, table walk %.0f/s, ratio %.1f\n", kConnections,
           index, walk, walk > 0 ? index / walk : 0.0);
    ike_conn_mgr_flush(VKR_FALSE);
    ike_conn_mgr_final();
    for (child_cfg_t* c : cfgs) child_cfg_delete(c);
    crypto_final();
    atomics_final();
    return index > 0 && walk > 0 ? 0 : 1;
}

// A hostile configuration file: the reader must stay within its buffers and
// hand the registry only entries that keep the records' limits.
#include "app_ike/config/global_config.h"
#include "app_ike/config/peer_cfg.h"
#include "app_ike/kernel/dynamic/kernel_dynamic.h"
#include "app_ike/sp/secpolicy.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Writes each input to a temporary file, loads it as the configuration and, if the load succeeds,
// has CfgFuzzCheck abort on a peer whose record breaks a limit. The one callback filled in accepts
// each policy it is handed, so no host service is needed. Order matters: the table is set before
// the kernel layer and the policy database start, and a completed run shuts both down and resets
// the global configuration before the next input.
int CfgFuzzAccept(dynamic_ipsec_policy_id_st*, dynamic_ipsec_add_policy_st*)
{
    return 0;
}

void CfgFuzzCheck(const peer_cfg_t* peer)
{
    const ike_cfg_t* ike = peer->p_ike_cfg;
    // A count equal to the maximum passes; a text passes only if memchr finds its NUL inside the
    // field.
    if (ike == nullptr || ike->ike_prop_set_cnt > IKE_CFG_PROP_MAX || memchr(ike->name, 0, sizeof(ike->name)) == nullptr ||
        memchr(ike->p_local, 0, IKE_CFG_ADDR_SIZE) == nullptr || peer->p_child_cfgs == nullptr) {
        abort();
    }
    for (vkr_list_iter_t* it = vkr_list_begin(peer->p_child_cfgs); it != nullptr; it = vkr_list_iter_next(it)) {
        const child_cfg_t* child = static_cast<const child_cfg_t*>(it->p_data);
        if (child->child_prop_set_cnt > CHILD_CFG_PROP_MAX || memchr(child->name, 0, sizeof(child->name)) == nullptr ||
            memchr(child->dns_addr, 0, sizeof(child->dns_addr)) == nullptr) {
            abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static dynamic_kernel_callback_st table = [] {
        dynamic_kernel_callback_st t{};
        t.dynamic_ipsec_add_sp = CfgFuzzAccept;
        return t;
    }();
    // The process id keeps parallel fuzzers off each other's file, while runs within one process
    // reuse the same name.
    static const std::string path = "/tmp/gmike_cfg_fuzz_" + std::to_string(getpid()) + ".cfg";
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return 0;
    }
    fwrite(data, 1, size, f);
    fclose(f);

    kernel_dynamic_set_callback(&table);
    ike_kernel_if_register();
    if (ike_kernel_init_th() != 0 || spd_init() != 0) {
        abort();
    }
    if (ike_config_init(path.c_str()) == 0) {
        peer_cfg_enumerator_t* e = ike_config_new_peer_cfg_enumerator(nullptr, nullptr, 0);
        peer_cfg_t* peer = nullptr;
        while (e != nullptr && ike_config_enumerate_peer_cfg(e, &peer)) {
            CfgFuzzCheck(peer);
        }
        ike_config_delete_peer_cfg_enumerator(e);
        ike_config_final();
    }
    spd_final();
    ike_kernel_final();
    global_config_reset();
    unlink(path.c_str());
    return 0;
}

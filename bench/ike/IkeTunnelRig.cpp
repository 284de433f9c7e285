/*
 * Plays both ends of an IKE negotiation in the calling thread, so that the CPU time of the
 * initiator can be separated from the responder's. Open must succeed before InitiatorCpu is used,
 * since it starts the subsystems both ends share. InitiatorCpu then passes each datagram to the
 * other end through Hand, whose result is the next datagram to pass on.
 */
#include "IkeTunnelRig.h"

#include "app_ike/config/peer_cfg.h"
#include "app_ike/config/peer_cfg_policy.h"
#include "app_ike/conn/child_conn_manager.h"
#include "app_ike/conn/ike_conn.h"
#include "app_ike/conn/ike_conn_process.h"
#include "app_ike/network/ike_network.h"
#include "app_ike/phase2/ph2_start.h"
#include "pal/vkr_lock.h"

#include "IkeConnRig.h"
#include "IkeHostRecorder.h"
#include "ProcessCpu.h"

#include <cstdlib>

namespace {

// Hands a datagram (deleted here) to `to` under its credentials and returns
// what it sends back, null when nothing came.
packet_t* Hand(ike_conn_t* to, const crt_cfg_t& creds, packet_t* pkt, bool answer)
{
    vkr_i32_t rc = ike_conn_rig::Deliver(to, creds, pkt);
    packet_delete(pkt);
    // With answer false, Receive is not called at all, which suits a message that gets no reply.
    return rc == 0 && answer ? ike_conn_rig::Receive() : nullptr;
}

}  // namespace

CIkeTunnelRig::CIkeTunnelRig() = default;

CIkeTunnelRig::~CIkeTunnelRig()
{
    if (!m_open) return;
    // Teardown mirrors Open in reverse, the recording host going last.
    ike_ph2_uninstall();
    ike_network_final();
    child_conn_mgr_final();
    child_cfg_final();
    m_host.reset();
}

int CIkeTunnelRig::Open()
{
    // The trailing "true" hides a failed ip command, such as when the address already exists from
    // an earlier run.
    if (system("ip addr add 127.0.0.2/8 dev lo 2>/dev/null; true") != 0 || vkr_mutex_init() != 0) return -1;
    m_host.reset(new IkeHostScope());
    if (!m_host->ok() || child_cfg_init() != 0 || child_conn_mgr_init() != 0 || ike_network_init() != 0) return -1;
    ike_ph2_install();
    m_open = true;
    return 0;
}

double CIkeTunnelRig::InitiatorCpu(int product, const crt_cfg_t& initiator, const crt_cfg_t& responder)
{
    ike_cfg_t cfg = ike_conn_rig::Ph1Settings(product);
    cfg.lifetime_policy = USE_INITIATOR_LIFETIME;
    ike_conn_t* init = ike_conn_rig::NewConn(true, cfg, "127.0.0.1", "127.0.0.2");
    ike_conn_t* resp = ike_conn_rig::NewConn(false, cfg, "127.0.0.2", "127.0.0.1");
    child_cfg_t* child = ike_conn_rig::NewChildCfg("bench#branch", "10.1.0.0/16", "10.2.0.0/16");
    // The responder's subnets mirror the initiator's.
    peer_cfg_add_one_child_cfg(resp->p_peer_cfg, ike_conn_rig::NewChildCfg("bench#head", "10.2.0.0/16", "10.1.0.0/16"));

    double t0 = qgbench::ThreadCpuNow();
    crt_cfg = initiator;
    vkr_i32_t started = ike_conn_initiate(init, child, nullptr, nullptr);
    crt_cfg = crt_cfg_t{};
    double cpu = qgbench::ThreadCpuNow() - t0;
    packet_t* pkt = started == 0 ? ike_conn_rig::Receive() : nullptr;
    // main mode 1..6, then quick mode 1..3; the last one is answered by nothing
    for (int n = 1; n <= 9 && pkt != nullptr; n++) {
        bool to_resp = n % 2 == 1;
        double start = qgbench::ThreadCpuNow();
        pkt = Hand(to_resp ? resp : init, to_resp ? responder : initiator, pkt, n != 9);
        // Only even n reaches the initiator, so messages 2, 4, 6 and 8 add to the cost of the
        // initial send.
        if (!to_resp) cpu += qgbench::ThreadCpuNow() - start;
        // Set after the addition above, so a lost reply leaves exactly -1 and the null packet ends
        // the loop.
        if (n < 9 && pkt == nullptr) cpu = -1;
    }
    vkr_list_iter_t* first = vkr_list_begin(init->p_child_conn_list);
    // Read before the connections are deleted, because the list belongs to init.
    bool running = first != nullptr && static_cast<child_conn_t*>(first->p_data)->status == PH2_STATUS_RUNNING;
    ike_conn_delete(init, VKR_FALSE);
    ike_conn_delete(resp, VKR_FALSE);
    child_cfg_delete(child);
    IkeHostRecorder::Calls().clear();
    return running ? cpu : -1;
}

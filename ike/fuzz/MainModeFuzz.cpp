// Hostile main-mode datagrams through a connection's message dispatch, as
// the receive path hands them over: a fresh responder taking message 1, or
// an initiator that has sent message 1 and waits for message 2. The
// duplicate filter, the header checks, the role-by-state steps and their
// payload walks must stay within the bytes received, and a refused first
// message must leave the responder asking to be removed. First byte: bit 0
// the role (1 responder), bit 1 whether the cookies are this connection's,
// bits 2-3 the product version; the rest is the datagram.
#include "app_ike/config/peer_cfg.h"
#include "app_ike/conn/ike_conn.h"
#include "app_ike/conn/ike_conn_process.h"
#include "app_ike/crypto/crypto.h"
#include "app_ike/phase1/ike_mm.h"
#include "app_ike/phase1/ike_ph1.h"
#include "base/ike_message.h"
#include "pal/vkr_mem.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const vkr_u64_t kMmCookieI = 0x3131313131313131ull;
const vkr_u64_t kMmCookieR = 0x3232323232323232ull;

bool MmFuzzCrypto()
{
    static const bool ready = crypto_init() == 0 && crypto_load_plugins();
    return ready;
}

ike_conn_t* MmFuzzConn(bool responder, vkr_u8_t product)
{
    ike_conn_id_t* id = ike_conn_id_new(1, kMmCookieI, responder ? kMmCookieR : 0, responder ? VKR_FALSE : VKR_TRUE);
    ike_conn_t* conn = ike_conn_new(id, IKEGM);
    ike_conn_id_delete(id);
    if (conn == nullptr) return nullptr;
    ike_cfg_t* cfg = ike_cfg_new();
    if (cfg == nullptr) {
        ike_conn_delete(conn, VKR_FALSE);
        return nullptr;
    }
    cfg->version = IKEGM;
    cfg->local_prod_ver = product;
    cfg->ike_prop_set_cnt = 1;
    cfg->ike_prop_set[0] = {ENCR_SM4, HASH_SM3, 86400};
    cfg->nat_detected_flag = VKR_TRUE;
    peer_cfg_t* peer = peer_cfg_new_by_ike_cfg(cfg);
    ike_conn_set_peer_cfg(conn, peer);
    peer_cfg_delete(peer);
    host_t* l = host_new_from_string_and_port(responder ? "127.0.0.2" : "127.0.0.1", 500);
    host_t* r = host_new_from_string_and_port(responder ? "127.0.0.1" : "127.0.0.2", 500);
    ike_conn_set_local_host(conn, l);
    ike_conn_set_remote_host(conn, r);
    host_delete(l);
    host_delete(r);
    return conn;
}

// An initiator that has built message 1 and waits for message 2.
bool MmFuzzAwaitMessageTwo(ike_conn_t* conn)
{
    ike_ph1_t* ph1 = static_cast<ike_ph1_t*>(vkr_calloc(1, sizeof(ike_ph1_t)));
    if (ph1 == nullptr) return false;
    ph1->is_initiator = VKR_TRUE;
    ph1->p_ike_cfg = peer_cfg_get_ike(conn->p_peer_cfg);
    ph1->p_creds = &crt_cfg;
    ph1->p_log = conn->log_str;
    ph1->local = *conn->p_local;
    ph1->remote = *conn->p_remote;
    memcpy(ph1->ck_i, &conn->conn_id.initiator_cookie, 8);
    conn->p_ph1 = ph1;
    if (ike_mm_build_msg1(ph1) != 0) return false;
    conn->status = PH1_STATUS_RECV_MSG2;
    ph1->status = PH1_STATUS_RECV_MSG2;
    return true;
}

void MmFuzzOne(vkr_u8_t mode, const uint8_t* data, size_t size)
{
    static const vkr_u8_t products[] = {PRODUCT_IKEGM_V1, PRODUCT_IKEGM_V2, PRODUCT_IKEGM_V3, PRODUCT_IKEGM_V4};
    const bool responder = (mode & 1) != 0;
    if (size < IKE_HDR_LEN) return;
    ike_conn_t* conn = MmFuzzConn(responder, products[(mode >> 2) & 3]);
    if (conn == nullptr) return;
    if (!responder && !MmFuzzAwaitMessageTwo(conn)) {
        ike_conn_delete(conn, VKR_FALSE);
        return;
    }
    std::vector<vkr_u8_t> m(data, data + size);
    if ((mode & 2) != 0) {
        memcpy(m.data(), &kMmCookieI, 8);
        memcpy(m.data() + 8, responder ? "\0\0\0\0\0\0\0\0" : reinterpret_cast<const char*>(&kMmCookieR), 8);
    }
    packet_t* pkt = packet_new_from_data(host_new_from_string_and_port(responder ? "127.0.0.1" : "127.0.0.2", 500),
                                         host_new_from_string_and_port(responder ? "127.0.0.2" : "127.0.0.1", 500),
                                         vchar_new_data(m.data(), static_cast<vkr_u32_t>(m.size())));
    message_t* msg = pkt != nullptr ? message_new_from_packet(pkt) : nullptr;
    if (msg == nullptr) {
        packet_delete(pkt);
    } else {
        vkr_i32_t rc = ike_conn_process_message(conn, msg);
        // a responder that did not answer has nothing that would remove it
        if (responder && rc == 0 && conn->status == PH1_STATUS_INIT) abort();
        message_delete(msg);
    }
    ike_conn_delete(conn, VKR_FALSE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || !MmFuzzCrypto()) {
        return 0;
    }
    MmFuzzOne(data[0], data + 1, size - 1);
    return 0;
}

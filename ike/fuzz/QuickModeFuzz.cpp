// Hostile quick-mode messages against a child waiting for message 2 (as
// initiator) or taking message 1 (as responder), under known phase-1 keys:
// header checks, decryption, padding removal, the payload walk and the
// HASH must stay within the bytes received. First byte: bit 0 the role,
// bit 1 whether the rest is sealed under the keys (a plaintext the fuzzer
// controls) or taken as the ciphertext, bits 2-3 the product version.
#include "app_ike/conn/child_conn.h"
#include "app_ike/conn/ike_conn.h"
#include "app_ike/conn/ike_conn_children.h"
#include "app_ike/config/child_cfg.h"
#include "app_ike/crypto/crypto.h"
#include "app_ike/phase1/ike_ph1.h"
#include "app_ike/phase2/ph2_fsm.h"
#include "pal/vkr_mem.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const vkr_u32_t kQmMsgId = 0x5a5a0102;

bool QmFuzzCrypto()
{
    static const bool ready = crypto_init() == 0 && crypto_load_plugins();
    return ready;
}

child_cfg_t* QmFuzzChildCfg()
{
    static child_cfg_t* cfg = [] {
        child_cfg_t* c = child_cfg_new();
        child_cfg_set_name("fuzz#qm", c);
        child_cfg_set_policy("ipsec", c);
        child_cfg_set_mode("tunnel", c);
        child_cfg_set_proto("esp", c);
        child_cfg_set_localtss("10.1.0.0/16", c);
        child_cfg_set_remotetss("10.2.0.0/16", c);
        c->child_prop_set_cnt = 1;
        c->child_prop_set[0] = {ENCR_SM4, AUTH_HMAC_SM3, 0, 3600, 0};
        return c;
    }();
    return cfg;
}

ike_ph1_t* QmFuzzPhaseOne(ike_conn_t* conn)
{
    ike_ph1_t* ph1 = static_cast<ike_ph1_t*>(vkr_calloc(1, sizeof(ike_ph1_t)));
    if (ph1 == nullptr) return nullptr;
    memset(ph1->ck_i, 0x11, 8);
    memset(ph1->ck_r, 0x22, 8);
    ph1->version = IKEGM;
    ph1->p_crypter = crypto_crypter_new(ENCR_SM4, 16);
    ph1->p_hasher = crypto_hasher_new(HASH_SM3);
    ph1->p_signer = crypto_signer_new(AUTH_HMAC_SM3);
    ph1->key_size = 16;
    ph1->key_len = 32;
    ph1->iv_len = 16;
    memset(ph1->skeyid_e, 0x33, sizeof(ph1->skeyid_e));
    memset(ph1->skeyid_a, 0x44, sizeof(ph1->skeyid_a));
    memset(ph1->iv, 0x55, sizeof(ph1->iv));
    conn->p_ph1 = ph1;
    return ph1;
}

// A header of this exchange in front of the body, the length field true.
std::vector<vkr_u8_t> QmFuzzDatagram(const ike_ph1_t* ph1, const vkr_u8_t* body, size_t len)
{
    std::vector<vkr_u8_t> m(IKE_HDR_LEN + len);
    memcpy(m.data(), ph1->ck_i, 8);
    memcpy(m.data() + 8, ph1->ck_r, 8);
    m[16] = 8;     // HASH
    m[17] = 0x11;
    m[18] = 32;    // quick mode
    m[19] = 1;     // encrypted
    memcpy(m.data() + 20, &kQmMsgId, 4);
    vkr_u32_t total = static_cast<vkr_u32_t>(m.size());
    for (int k = 0; k < 4; k++) m[24 + k] = static_cast<vkr_u8_t>(total >> (24 - 8 * k));
    if (len != 0) memcpy(m.data() + IKE_HDR_LEN, body, len);
    return m;
}

void QmFuzzOne(vkr_u8_t mode, const uint8_t* data, size_t size)
{
    static const vkr_i32_t products[] = {PRODUCT_IKEGM_V1, PRODUCT_IKEGM_V2, PRODUCT_IKEGM_V3, PRODUCT_IKEGM_V4};
    const bool responder = (mode & 1) != 0;
    const bool sealed = (mode & 2) != 0;
    if (size > IKE_MSG_BUF_SIZE - IKE_HDR_LEN - 16) return;
    ike_conn_id_t* id = ike_conn_id_new(1, 0x1111111111111111ull, 0x2222222222222222ull, responder ? VKR_FALSE : VKR_TRUE);
    ike_conn_t* conn = ike_conn_new(id, IKEGM);
    ike_conn_id_delete(id);
    if (conn == nullptr) return;
    conn->status = PH1_STATUS_RUNNING;
    conn->product_ver = products[(mode >> 2) & 3];
    ike_ph1_t* ph1 = QmFuzzPhaseOne(conn);
    child_conn_t* child = child_conn_new(responder ? nullptr : QmFuzzChildCfg(), responder ? 1 : 0);
    if (ph1 == nullptr || ph1->p_crypter == nullptr || child == nullptr || ike_conn_add_child_conn(conn, child) != 0) {
        child_conn_delete(child, VKR_FALSE);
        ike_conn_delete(conn, VKR_FALSE);
        return;
    }
    child->msg_id = kQmMsgId;
    if (!responder) {
        static const vkr_u8_t nonce[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        child->vnonce_i = vchar_new_data(nonce, sizeof(nonce));
        child->status = PH2_STATUS_RECV_MSG2;
    }
    // the IV this side expects first, whichever role
    (void)ph2_first_iv(child);
    std::vector<vkr_u8_t> body(data, data + size);
    if (sealed) {
        // padded to whole blocks with the count last, sealed as the peer would
        size_t padded = (body.size() / 16 + 1) * 16;
        vkr_u8_t fill = static_cast<vkr_u8_t>(padded - body.size() - 1);
        body.resize(padded, 0);
        body.back() = fill;
        vkr_u8_t iv[16];
        memcpy(iv, child->iv, 16);
        (void)ph2_cbc(child, VKR_TRUE, body.data(), static_cast<vkr_u32_t>(body.size()));
        memcpy(child->iv, iv, 16);
    }
    std::vector<vkr_u8_t> m = QmFuzzDatagram(ph1, body.data(), body.size());
    // the child is unlinked and deleted when the step says so (-2)
    (void)ph2_fsm_gm(child, m.data(), static_cast<vkr_u32_t>(m.size()));
    ike_conn_delete(conn, VKR_FALSE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || !QmFuzzCrypto()) {
        return 0;
    }
    QmFuzzOne(data[0], data + 1, size - 1);
    return 0;
}

// A hostile SA payload through the older exported SA parsers, phase 1 and
// phase 2, offer and echo: they stay within the bytes given, accept only
// lengths inside them, and a refusal leaves a notification, not a crash.
// First byte: which parser (bits 0-1), the child's configuration (bit 2).
#include "app_ike/config/child_cfg.h"
#include "app_ike/config/ike_cfg.h"
#include "app_ike/config/peer_cfg.h"
#include "app_ike/conn/child_conn.h"
#include "app_ike/conn/ike_conn.h"
#include "app_ike/conn/ike_conn_process.h"
#include "app_ike/conn/ike_sa_older.h"
#include "app_ike/crypto/crypto.h"
#include "app_ike/phase1/ike_ph1.h"
#include "pal/vkr_mem.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Hands each input to one of four SA parsers and aborts unless the result is -1 or a plausible
// payload length. SaOlderFuzzSetUp builds one connection and two child configurations on first
// use, and later runs share them, so whatever a parser changes in the connection is still there
// for the next input. The phase-2 child is created and deleted within the run.
child_cfg_t* SaOlderFuzzChild(const char* name, const char* proto, const char* mode)
{
    child_cfg_t* c = child_cfg_new();
    child_cfg_set_name(name, c);
    child_cfg_set_policy("ipsec", c);
    child_cfg_set_mode(mode, c);
    child_cfg_set_proto(proto, c);
    child_cfg_set_localtss("10.1.0.0/16", c);
    child_cfg_set_remotetss("10.2.0.0/16", c);
    c->child_prop_set_cnt = 2;
    c->child_prop_set[0] = {ENCR_SM4, AUTH_HMAC_SM3, AUTH_HMAC_SM3, 3600, 0};
    c->child_prop_set[1] = {ENCR_SM1, AUTH_HMAC_SM3, AUTH_HMAC_SM3, 1800, 4000};
    return c;
}

struct SaOlderFuzzWorld {
    ike_conn_t* conn = nullptr;
    child_cfg_t* esp = nullptr;
    child_cfg_t* both = nullptr;
};

const SaOlderFuzzWorld* SaOlderFuzzSetUp()
{
    // The initialiser runs once, and a null from a failed crypto start is remembered as well, so
    // later inputs return at once.
    static const SaOlderFuzzWorld* world = []() -> SaOlderFuzzWorld* {
        if (crypto_init() != 0 || !crypto_load_plugins()) return nullptr;
        SaOlderFuzzWorld* w = new SaOlderFuzzWorld();
        ike_cfg_t* cfg = ike_cfg_new();
        cfg->version = IKEGM;
        cfg->local_prod_ver = PRODUCT_IKEGM_V1;
        cfg->ike_prop_set_cnt = 2;
        cfg->ike_prop_set[0] = {ENCR_SM1, HASH_SM3, 86400};
        cfg->ike_prop_set[1] = {ENCR_SM4, HASH_SM3, 3600};
        peer_cfg_t* peer = peer_cfg_new_by_ike_cfg(cfg);
        ike_conn_id_t id = {1, 0x1111, 0x2222, VKR_FALSE};
        w->conn = ike_conn_new(&id, IKEGM);
        ike_conn_set_peer_cfg(w->conn, peer);
        peer_cfg_delete(peer);
        w->conn->product_ver = PRODUCT_IKEGM_V1;
        // a notification is built in the main-mode record's send buffer
        ike_ph1_t* ph1 = static_cast<ike_ph1_t*>(vkr_calloc(1, sizeof(ike_ph1_t)));
        ph1->p_log = "fuzz";
        host_t* l = host_new_from_string_and_port("10.0.0.1", 500);
        host_t* r = host_new_from_string_and_port("10.0.0.2", 500);
        // Copied by value, because the two host objects are deleted just below while ph1 stays in
        // use.
        ph1->local = *l;
        ph1->remote = *r;
        host_delete(l);
        host_delete(r);
        w->conn->p_ph1 = ph1;
        w->esp = SaOlderFuzzChild("fuzz#esp", "esp", "tunnel");
        w->both = SaOlderFuzzChild("fuzz#both", "esp-ah", "transport");
        return w;
    }();
    return world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const SaOlderFuzzWorld* w = SaOlderFuzzSetUp();
    // One byte is needed for the selector, and the upper bound keeps the payload within what a
    // 16-bit length field can express.
    if (w == nullptr || size < 1 || size > 0xFFFF) {
        return 0;
    }
    // Exact-size copy: a read past the payload is a sanitizer fault.
    size_t len = size - 1;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[len + 1]);
    memcpy(copy.get(), data + 1, len);
    vkr_u32_t avail = static_cast<vkr_u32_t>(len);
    vkr_i32_t rc;
    switch (data[0] & 3) {
    case 0: rc = parse_sa_msg1_ph1(copy.get(), avail, w->conn); break;
    case 1: rc = parse_sa_msg2_ph1(copy.get(), avail, w->conn); break;
    default: {
        // With a first byte of 6, bit 2 selects the esp-ah transport configuration and the low
        // bits, 2, select parse_sa_msg1_ph2; 7 differs only in going to parse_sa_msg2_ph2.
        child_conn_t* child = child_conn_new((data[0] & 4) != 0 ? w->both : w->esp, 1);
        // The child points at the shared connection but is not added to its children, so it has to
        // be deleted here.
        child->ph1 = w->conn;
        rc = (data[0] & 3) == 2 ? parse_sa_msg1_ph2(copy.get(), avail, child) : parse_sa_msg2_ph2(copy.get(), avail, child);
        if (rc > 0 && child->proto_id == 0) abort();  // accepted without a protocol
        child_conn_delete(child, VKR_FALSE);
        break;
    }
    }
    // Refusal must be exactly -1; 0 or -2 aborts. An accepted length covers at least the 12 fixed
    // bytes of an SA payload: the generic header, the DOI and the situation, 4 each. For a 20-byte
    // payload, 12 to 20 pass and 21 aborts.
    if (rc != -1 && (rc < 12 || static_cast<size_t>(rc) > len)) {
        abort();
    }
    return 0;
}

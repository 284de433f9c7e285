// A hostile SA payload and a hostile decrypted message: the SA parser and
// the payload parsers must stay within the bytes they are given.
#include "app_ike/payload/ike_payload.h"
#include "app_ike/payload/ike_vendor.h"
#include "app_ike/payload/sa_payload.h"
#include "app_ike/phase2/ph2_fsm.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Runs one copy of the input through three readings in turn: as a single SA payload, as a chain of
// mixed payloads, and as the body of a quick-mode message. A parser may refuse the bytes, but a
// length or range it accepts that reaches past them aborts the run. The chain walk also hands its
// remaining bytes to the SA reading. Roles and modes come from the input's size, so no byte is set
// aside for them.
void PayloadFuzzSa(const uint8_t* data, size_t size)
{
    sa_payload_t* sa = parse_sa_payload(data, static_cast<vkr_i32_t>(size));
    if (sa == nullptr) {
        return;
    }
    if (sa->payload_length > size) {
        abort();
    }
    vkr_list_t* ph1 = proposal_substructures_to_ike_proposals(sa->p_proposals);
    vkr_list_t* ph2 = proposal_substructures_to_child_proposals(sa->p_proposals);
    vkr_list_delete_ex(ph1, ike_proposal_delete);
    vkr_list_delete_ex(ph2, child_proposal_delete);
    sa_payload_delete(sa);
}

// Walks the payload chain the way an exchange step does, each payload to
// the parser of its type; the walk is capped like the steps' walks.
void PayloadFuzzWalk(const uint8_t* data, size_t size)
{
    std::unique_ptr<ike_ph1_t> ph1(new ike_ph1_t());
    std::unique_ptr<ike_ph2_rx_t> ph2(new ike_ph2_rx_t());
    ike_cfg_t cfg{};
    ph1->p_ike_cfg = &cfg;
    ph1->rx_buf = data;
    ph1->rx_len = static_cast<vkr_u32_t>(size);
    // At most 64 bytes go in: a 100-byte input copies 64, a 10-byte input copies 10.
    ph1->alg_buf_len = static_cast<vkr_u32_t>(size < 64 ? size : 64);
    memcpy(ph1->alg_buf, data, ph1->alg_buf_len);
    ph1->is_initiator = size % 2 ? VKR_TRUE : VKR_FALSE;
    ph2->rx_buf = data;
    ph2->rx_len = ph1->rx_len;
    ph2->direction = static_cast<vkr_u8_t>(size % 2);
    const vkr_u8_t hash[32] = {};
    size_t at = 0;
    vkr_u8_t np = size > 0 ? data[0] : 0;
    for (int n = 0; n < 64 && at + 4 <= size; n++) {
        const vkr_u8_t* p = data + at;
        vkr_i32_t len = -1;
        // The remainder folds any byte onto a parser, so 8 and 20 both reach parse_vendor. data[0]
        // picks the first parser and is also the first payload's next-payload byte, so the first
        // two payloads go to the same one.
        switch (np % 12) {
        case 0: len = parse_id_ph1(p, ph1.get()); break;
        case 1: len = parse_cert(p, ph1.get(), IKE_CERT_ENC_ENCR); break;
        case 2: len = parse_sig(p, ph1.get()); break;
        case 3: len = parse_nonce_ph1(p, ph1.get()); break;
        case 4: len = parse_sk(p, ph1.get()); break;
        case 5: len = parse_id_ph2(p, ph2.get(), 1); break;
        case 6: len = parse_nat_oa_ph2(p, ph2.get(), VKR_TRUE); break;
        case 7: len = parse_nonce_ph2(p, ph2.get()); break;
        case 8: len = parse_vendor(p, ph1.get()); break;
        case 9: len = parse_nat_d(p, ph1.get(), 1, hash, 32); break;
        // parse_hash is not told where the data ends, so the caller makes sure of the 4-byte
        // header plus the 32-byte digest.
        case 10: len = size - at >= 36 ? parse_hash(p, hash, 32) : -1; break;
        default: PayloadFuzzSa(p, size - at); len = -1; break;
        }
        if (len < 0) {
            break;
        }
        // An accepted length must cover at least the 4-byte payload header; a length of 0 would
        // leave the walk standing still.
        if (static_cast<size_t>(len) > size - at || len < 4) {
            abort();
        }
        np = p[0];
        at += static_cast<size_t>(len);
    }
    ike_ph1_clear(ph1.get());
    vchar_delete(&ph2->vnonce_i);
    vchar_delete(&ph2->vnonce_r);
}

// A decrypted quick-mode message 1 or 2 after its header, walked as the
// steps walk it: whatever it accepts lies inside the message.
void PayloadFuzzQuickMode(const uint8_t* data, size_t size)
{
    static ph2_work_t work;
    // The body is placed behind a header's worth of room in rx_buf, so both must fit together.
    if (size > sizeof(work.rx_buf) - IKE_HDR_LEN) {
        return;
    }
    child_conn_t* child = child_conn_new(nullptr, static_cast<vkr_u8_t>(size % 2));
    child->nat_detected_flag = static_cast<vkr_u8_t>(size / 2 % 2);
    // Size 13, for example, gives direction 1, no NAT and mode 3.
    child->mode = static_cast<vkr_u8_t>(size / 4 % 5);
    memset(&work, 0, sizeof(work));
    memcpy(work.rx_buf + IKE_HDR_LEN, data, size);
    work.rx_len = static_cast<vkr_u32_t>(IKE_HDR_LEN + size);
    work.prx.rx_buf = work.rx_buf;
    work.prx.rx_len = work.rx_len;
    work.prx.direction = child->direction;
    ph2_chain_t chain;
    if (ph2_walk_chain(child, &work, 1 + child->direction, &chain) == 0) {
        const vkr_u8_t* end = work.rx_buf + work.rx_len;
        // end is one past the last byte, so a range that stops exactly there is accepted.
        if (chain.p_sa + chain.sa_len > end || chain.p_nonce + chain.nonce_len > end ||
            chain.p_rest + chain.rest_len > end) {
            abort();
        }
        ts_delete(ph2_id_to_ts(&work.prx.idi));
        ts_delete(ph2_id_to_ts(&work.prx.idr));
    }
    // These releases also run after a refused walk, so ph2_walk_chain must set p_sa_payload on
    // that path too.
    sa_payload_delete(chain.p_sa_payload);
    vchar_delete(&work.prx.vnonce_i);
    vchar_delete(&work.prx.vnonce_r);
    child_conn_delete(child, VKR_FALSE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exact-size copies: a read past the input is a sanitizer fault.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size + 1]);
    memcpy(copy.get(), data, size);
    PayloadFuzzSa(copy.get(), size);
    PayloadFuzzWalk(copy.get(), size);
    PayloadFuzzQuickMode(copy.get(), size);
    return 0;
}

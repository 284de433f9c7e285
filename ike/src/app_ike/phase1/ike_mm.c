/*
 * Drives the six-message main-mode exchange for both sides over one shared ike_ph1_t. A step that
 * receives a message requires the status that awaits it, checks header and payload order, keeps
 * the peer's values, builds the reply, if there is one, in tx_buf and moves the status on.
 * Messages 3 and 4 carry a session key sealed for the peer's encryption certificate, with nonce
 * and identity under that key; messages 5 and 6 carry a hash under a derived key. The running IV
 * in the shared state chains these pieces, so opening must follow the order of sealing.
 */
#include "app_ike/phase1/ike_mm.h"
#include "app_ike/phase1/ike_mm_fail.h"
#include "app_ike/phase1/ike_send.h"

#include "app_ike/conn/ike_conn.h"
#include "app_ike/crypto/cert/certificate.h"
#include "app_ike/crypto/crypto.h"
#include "app_ike/crypto/alg/ike_alg.h"
#include "app_ike/crypto/alg/ike_crypto_sync.h"
#include "app_ike/crypto/cert/key.h"
#include "app_ike/info/ike_info.h"
#include "app_ike/keys/ph1_keys.h"
#include "app_ike/payload/ike_payload.h"
#include "app_ike/payload/ike_vendor.h"
#include "app_ike/payload/sa_build.h"
#include "app_ike/payload/sa_payload.h"
#include "base/ike_message.h"
#include "trace/ike_debug.h"

#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>

#define MM_EXCHANGE_MAIN 2
/* Both sides use this exact length; mm_open_34 refuses a decrypted nonce of another size. */
#define MM_NONCE_LEN 16
#define MM_NATD_RANDOM_LEN 32
#define MM_FLAG_ENCRYPTED 1
/* a CERT payload's body follows its generic header and encoding byte */
#define MM_CERT_BODY (IKE_GEN_HDR_LEN + 1)

/* The debug dumps of the steps. Nothing that yields a key is dumped: not
 * the session keys, not the nonces (the phase-1 keys derive from the two
 * nonces and the public cookies alone), not the data signed with them. */
#define MM_DUMP(p, n, ...) IKE_DUMP(MODULE_CTX, LEVEL_DEBUG, (p), (vkr_u32_t)(n), __VA_ARGS__)

/* The number of the message the negotiation's state awaits. */
static vkr_u32_t mm_awaited(const ike_ph1_t* p_ph1) { return (vkr_u32_t)p_ph1->status + 1; }

/* ---- message frame ---- */

static void mm_start(ike_ph1_t* p_ph1, ike_wbuf_t* p_w, vkr_u32_t msg, vkr_u8_t np, vkr_u8_t flag)
{
    vkr_u8_t* p = p_ph1->tx_buf;
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "BUILD-PH1-MSG%u: %s", msg, ike_ph1_log(p_ph1));
    /* Clears the message ID at offset 20, which stays 0 throughout main mode as mm_header demands,
       and the length at offset 24, which mm_finish fills in. */
    memset(p, 0, IKE_HDR_LEN);
    memcpy(p, p_ph1->ck_i, 8);
    memcpy(p + 8, p_ph1->ck_r, 8);
    p[16] = np;
    p[17] = IKEGM;
    p[18] = MM_EXCHANGE_MAIN;
    p[19] = flag;
    /* The writer covers the whole buffer and then skips the header, so its position counts from
       the start of the message and can serve as the total length. */
    ike_wbuf_init(p_w, p_ph1->tx_buf, IKE_MSG_BUF_SIZE, ike_ph1_log(p_ph1));
    p_w->pos = IKE_HDR_LEN;
}

static void mm_finish(ike_ph1_t* p_ph1, const ike_wbuf_t* p_w)
{
    ike_put32(p_ph1->tx_buf + 24, p_w->pos);
    p_ph1->tx_len = p_w->pos;
}

/* Header checks common to every received main-mode message. */
static vkr_i32_t mm_header(ike_ph1_t* p_ph1, const vkr_u8_t* p_msg, vkr_u32_t len, vkr_u8_t np, vkr_u8_t flag)
{
    if (p_msg == NULL || len < IKE_HDR_LEN) {
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_LENGTH, len, 0u);
    }
    /* The length the header declares must be the length received, as later bounds come from
       rx_len. */
    if (ike_get32(p_msg + 24) != len) {
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_LENGTH, len, ike_get32(p_msg + 24));
    }
    if (p_msg[16] != np) {
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_HDR_NP, (vkr_u32_t)p_msg[16], (vkr_u32_t)np);
    }
    if (p_msg[19] != flag) {
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_HDR_FLAG, (vkr_u32_t)p_msg[19], (vkr_u32_t)flag);
    }
    if (ike_get32(p_msg + 20) != 0) {
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_HDR_MSG_ID, ike_get32(p_msg + 20));
    }
    /* Once both cookies are known, a message must name both. */
    if (memcmp(p_msg, p_ph1->ck_i, 8) != 0 ||
        (p_ph1->status != PH1_STATUS_INIT && p_ph1->status != PH1_STATUS_RECV_MSG2 &&
         memcmp(p_msg + 8, p_ph1->ck_r, 8) != 0)) {
        /* Two cases differ: for message 1 the caller has just copied ck_i from the message itself,
           and for message 2 the responder's cookie is new and is stored by the caller after this
           check. */
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_COOKIES);
    }
    /* Set after the checks. It points into the caller's buffer, so the walking helpers below hold
       only while that message is being handled. */
    p_ph1->rx_buf = p_msg;
    p_ph1->rx_len = len;
    return IKE_MM_OK;
}

/* The next payload position after one of `plen` bytes, or NULL at the end. */
static const vkr_u8_t* mm_next(const ike_ph1_t* p_ph1, const vkr_u8_t* p_pl, vkr_i32_t plen)
{
    /* A payload that ends exactly with the message yields p_end, not NULL, and mm_take_vendors
       relies on that to recognise the end. NULL means a length of 0 or less, or an overrun. */
    const vkr_u8_t* p_end = p_ph1->rx_buf + p_ph1->rx_len;
    return (plen > 0 && p_pl + plen <= p_end) ? p_pl + plen : NULL;
}

/* Bytes from the header to the end of a payload of `plen` bytes at p_pl. */
static vkr_u32_t mm_walked(const ike_ph1_t* p_ph1, const vkr_u8_t* p_pl, vkr_i32_t plen)
{
    return (vkr_u32_t)(p_pl - p_ph1->rx_buf) + (vkr_u32_t)plen;
}

/* The payload after the one at p_pl (`plen` bytes, called `p_name`), which
 * must name `want` as the next; NULL, reported, when it names another or the
 * message ends there. */
static const vkr_u8_t* mm_follow(ike_ph1_t* p_ph1, const vkr_u8_t* p_pl, vkr_i32_t plen, vkr_u8_t want,
                                 const vkr_i8_t* p_name)
{
    const vkr_u8_t* p_next;
    if (p_pl[0] != want) {
        (void)ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_NEXT_PAYLOAD, p_name, (vkr_u32_t)p_pl[0], (vkr_u32_t)want);
        return NULL;
    }
    if ((p_next = mm_next(p_ph1, p_pl, plen)) == NULL) {
        (void)ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_LENGTH, mm_walked(p_ph1, p_pl, plen), p_ph1->rx_len);
    }
    return p_next;
}

/* The message must end with the payload at p_pl (`plen` bytes, called
 * `p_name`). */
static vkr_i32_t mm_ends_with(ike_ph1_t* p_ph1, const vkr_u8_t* p_pl, vkr_i32_t plen, vkr_i32_t rc,
                              const vkr_i8_t* p_name)
{
    /* The caller picks the severity through rc. With a last payload at offset 200 and 68 bytes
       long, rx_len must be 268. */
    if (p_pl[0] != IKE_NP_NONE) {
        return ike_mm_fail(p_ph1, rc, MM_CK_NEXT_PAYLOAD, p_name, (vkr_u32_t)p_pl[0], (vkr_u32_t)IKE_NP_NONE);
    }
    if (mm_walked(p_ph1, p_pl, plen) != p_ph1->rx_len) {
        return ike_mm_fail(p_ph1, rc, MM_CK_LENGTH, mm_walked(p_ph1, p_pl, plen), p_ph1->rx_len);
    }
    return IKE_MM_OK;
}

/* ---- negotiated objects ---- */

static vkr_i32_t mm_key_size(vkr_i32_t internal_encr)
{
    /* In bytes; used for the session key of messages 3 and 4 and for skeyid_e in 5 and 6. */
    return internal_encr == ENCR_QX_USR1 ? 32 : 16;
}

/* Makes cipher, hasher and signer from the numbers that ike_conn_match_ike_proposal stored, so it
   must run after mm_take_sa. Older objects are released first, which lets a repeated message go
   through the same step again. */
static vkr_i32_t mm_make_objects(ike_ph1_t* p_ph1)
{
    vkr_i32_t encr = ike_alg_nego_to_internal(IKEGM, p_ph1->product_ver, CRYPTO_CRYPTER, p_ph1->sym_alg);
    vkr_i32_t hash = ike_alg_nego_to_internal(IKEGM, p_ph1->product_ver, CRYPTO_HASHER, p_ph1->hash_alg);
    /* No PRF is negotiated on its own: the signer comes from the hash number, looked up as
       CRYPTO_SIGNER. */
    vkr_i32_t prf = ike_alg_nego_to_internal(IKEGM, p_ph1->product_ver, CRYPTO_SIGNER, p_ph1->hash_alg);
    crypto_crypter_delete(p_ph1->p_crypter);
    crypto_hasher_delete(p_ph1->p_hasher);
    crypto_signer_delete(p_ph1->p_signer);
    p_ph1->key_size = (vkr_u32_t)mm_key_size(encr);
    p_ph1->p_crypter = crypto_crypter_new((encryption_algorithm_t)encr, (vkr_i32_t)p_ph1->key_size);
    p_ph1->p_hasher = crypto_hasher_new((hash_algorithm_t)hash);
    p_ph1->p_signer = crypto_signer_new((integrity_algorithm_t)prf);
    p_ph1->prf_alg = (integrity_algorithm_t)prf;
    if (p_ph1->p_crypter == NULL || p_ph1->p_hasher == NULL || p_ph1->p_signer == NULL) {
        /* agreed on, but no provider makes it: the peer must hear why */
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_NO_CIPHER, p_ph1->sym_alg, p_ph1->hash_alg);
    }
    p_ph1->iv_len = (vkr_u32_t)crypter_get_iv_size(p_ph1->p_crypter);
    return (p_ph1->iv_len == 0 || p_ph1->iv_len > IKE_PH1_KEY_MAX) ? IKE_MM_FATAL : IKE_MM_OK;
}

/* Signing and verifying share this mapping, so both ends use the negotiated hash. */
static hash_algorithm_t mm_hash_alg(const ike_ph1_t* p_ph1)
{
    return (hash_algorithm_t)ike_alg_nego_to_internal(IKEGM, p_ph1->product_ver, CRYPTO_HASHER, p_ph1->hash_alg);
}

/* Compares one offered transform with the configured sets in order and takes the first that
   agrees. Only then are sym_alg, hash_alg and life_time written, so a refused transform leaves
   them as they were. Returns 0 on a match, otherwise -1. */
vkr_i32_t ike_conn_match_ike_proposal(ike_ph1_t* p_ph1, const ike_proposal_t* p_rec)
{
    if (p_ph1 == NULL || p_ph1->p_ike_cfg == NULL || p_rec == NULL) {
        return -1;
    }
    const ike_cfg_t* p_cfg = p_ph1->p_ike_cfg;
    /* These two method values are also what the flattening fills in when the peer omits the
       attributes, so an omission does not fail here. */
    if (p_rec->protocol_id != IKE_PROTO_ISAKMP || p_rec->auth_method != 10 || p_rec->asym_method != 2) {
        return -1;
    }
    for (vkr_u32_t i = 0; i < p_cfg->ike_prop_set_cnt && i < IKE_CFG_PROP_MAX; i++) {
        const ike_prop_set_t* p_set = &p_cfg->ike_prop_set[i];
        vkr_i32_t encr = ike_cfg_get_propset_enc(p_set, IKEGM, p_ph1->product_ver);
        vkr_i32_t hash = ike_cfg_get_propset_auth(p_set, IKEGM, p_ph1->product_ver);
        /* Without the test for 0, a set that yields no cipher for this version would equal a
           record whose cipher attribute is missing. */
        if (encr != 0 && encr == p_rec->encr_alg && hash == p_rec->hash_alg) {
            p_ph1->sym_alg = encr;
            p_ph1->hash_alg = hash;
            /* The peer's lifetime counts when it sent one; for an offer without it the configured
               set supplies the value. */
            p_ph1->life_time = p_rec->lifetime != 0 ? p_rec->lifetime : p_set->lifetime;
            return 0;
        }
    }
    return -1;
}

/* Writes a readable list for the trace in ike_conn_match_proposal_substructures. at carries the
   write position from entry to entry, and a false result from crypto_proposal_entry ends the list
   with what is there so far. Returning p_buf lets the call stand as a trace argument. */
vkr_i8_t* ike_conn_proposals_string(vkr_list_t* p_proposals, vkr_i8_t* p_buf, vkr_u32_t size)
{
    vkr_u32_t at = 0;
    vkr_i32_t number = 1;
    if (p_buf == NULL || size == 0) {
        return p_buf;
    }
    p_buf[0] = '\0';
    for (vkr_list_iter_t* p_it = vkr_list_begin(p_proposals); p_it != NULL; p_it = vkr_list_iter_next(p_it)) {
        const ike_proposal_t* p_prop = p_it->p_data;
        if (!crypto_proposal_entry(p_buf, size, &at, number++, p_prop->encr_alg, CRYPTO_HASHER, p_prop->hash_alg)) {
            break;
        }
    }
    return p_buf;
}

/* Tries the peer's transforms in the order sent and stops at the first that matches a configured
   set, so the peer's order outranks the local one. With offers A then B and sets B then A, A is
   chosen. round_two is set for message 2. */
vkr_i32_t ike_conn_match_proposal_substructures(ike_ph1_t* p_ph1, vkr_list_t* p_proposal_substructures,
                                                vkr_bool_t round_two)
{
    vkr_i32_t rc = -1;
    vkr_list_t* p_recs = proposal_substructures_to_ike_proposals(p_proposal_substructures);
    if (p_ph1 == NULL || p_recs == NULL) {
        vkr_list_delete_ex(p_recs, ike_proposal_delete);
        return -1;
    }
    /* In message 2 the responder must have picked one transform. Two or more skip the loop, leave
       rc at -1 and are reported as a mismatch. */
    if (!round_two || vkr_list_len(p_recs) == 1) {
        for (vkr_list_iter_t* it = vkr_list_begin(p_recs); it != NULL && rc != 0; it = vkr_list_iter_next(it)) {
            rc = ike_conn_match_ike_proposal(p_ph1, it->p_data);
        }
    }
    if (rc != 0) {
        vkr_i8_t text[512];
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, "PARSE-PH1-MSG%d-(%s): 匹配建议失败, 对端建议: %s", round_two ? 2 : 1,
                  ike_ph1_log(p_ph1), ike_conn_proposals_string(p_recs, text, sizeof(text)));
    }
    vkr_list_delete_ex(p_recs, ike_proposal_delete);
    return rc;
}

/* The SA payload at p_pl: parsed, matched; `single` demands exactly one
 * transform (the responder's echo). Keeps the body in *p_body. */
static vkr_i32_t mm_take_sa(ike_ph1_t* p_ph1, const vkr_u8_t* p_pl, vkr_bool_t single, vchar_t* p_body,
                            vkr_u32_t* p_plen)
{
    sa_payload_t* p_sa;
    vkr_i32_t rc = -1;
    vkr_u32_t plen;
    if (ike_payload_bounds(p_pl, p_ph1->rx_buf, p_ph1->rx_len, &plen) != 0 ||
        (p_sa = parse_sa_payload(p_pl, (vkr_i32_t)plen)) == NULL) {
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_SA_READ);
    }
    rc = ike_conn_match_proposal_substructures(p_ph1, p_sa->p_proposals, single);
    /* The match has copied what it needs into p_ph1, so the tree can go on success and on failure
       alike. */
    sa_payload_delete(p_sa);
    if (rc != 0) {
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_NO_PROPOSAL);
    }
    /* A repeated message replaces the earlier copy. The body is kept without its generic header,
       the same cut the builders make for their own SA payload, so both ends hold the same bytes. */
    vchar_delete(p_body);
    *p_body = vchar_new_data(p_pl + IKE_GEN_HDR_LEN, plen - IKE_GEN_HDR_LEN);
    *p_plen = plen;
    if (p_body->p_data == NULL) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "%s",
                  single ? "解析ph1 msg2时，分配内存失败" : "parse ph1 msg failed,malloc memory for sa_i_b failed");
        return IKE_MM_RETRY;
    }
    return IKE_MM_OK;
}

/* The initiator's lifetime policy over the responder's accepted lifetime,
 * L being the lifetime of the first configured set. */
static vkr_i32_t mm_lifetime_policy(ike_ph1_t* p_ph1)
{
    /* Starts from the value mm_take_sa stored. With 3600 configured and 7200 accepted, the
       initiator and minimum policies give 3600, the match policy fails, and any other policy keeps
       7200. */
    vkr_u32_t own = p_ph1->p_ike_cfg->ike_prop_set[0].lifetime;
    switch (p_ph1->p_ike_cfg->lifetime_policy) {
    case USE_INITIATOR_LIFETIME:
        p_ph1->life_time = own;
        break;
    case USE_MIN_LIFETIME:
        if (own < p_ph1->life_time) {
            p_ph1->life_time = own;
        }
        break;
    case USE_MATCH_LIFETIME:
        if (own != p_ph1->life_time) {
            return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_LIFETIME);
        }
        break;
    default:
        break;
    }
    return IKE_MM_OK;
}

/* ---- certificates and identity ---- */

static vkr_bool_t mm_same_subject(X509* p_a, X509* p_b)
{
    return p_a != NULL && p_b != NULL && X509_NAME_cmp(X509_get_subject_name(p_a), X509_get_subject_name(p_b)) == 0;
}

/* Both certificates verify and carry one subject: the peer's identity. */
static vkr_i32_t mm_take_certs(ike_ph1_t* p_ph1, const vkr_u8_t* p_pl, const vkr_u8_t** p_after)
{
    /* Reads the signing certificate and then the encryption certificate, in that fixed order.
       Returns the type of the payload after them with its position in p_after, or a negative
       failure code, which is how callers tell the two apart. */
    vkr_i32_t n = parse_cert(p_pl, p_ph1, IKE_CERT_ENC_SIGN);
    const vkr_u8_t* p_enc;
    vkr_i32_t result;
    if (n < 0) {
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_SIGN_CERT_READ);
    }
    if ((p_enc = mm_follow(p_ph1, p_pl, n, IKE_NP_CERT, "CERT")) == NULL) {
        return IKE_MM_FATAL;
    }
    MM_DUMP(p_pl + MM_CERT_BODY, n - MM_CERT_BODY, "PARSE-PH1-MSG%u SIG CERT", mm_awaited(p_ph1));
    n = parse_cert(p_enc, p_ph1, IKE_CERT_ENC_ENCR);
    if (n < 0) {
        return ike_mm_fail(p_ph1, IKE_MM_RETRY, MM_CK_ENCR_CERT_READ);
    }
    MM_DUMP(p_enc + MM_CERT_BODY, n - MM_CERT_BODY, "PARSE-PH1-MSG%u ENC CERT", mm_awaited(p_ph1));
    /* Both certificates are verified before their subjects are compared, and the report tells
       which of the two failed. */
    if ((result = crypto_cert_verify(p_ph1->p_creds->p_ca_store, p_ph1->p_remote_sign_cert)) != 0) {
        return ike_mm_fail_cert(p_ph1, IKE_MM_FATAL, VKR_TRUE, result);
    }
    if ((result = crypto_cert_verify(p_ph1->p_creds->p_ca_store, p_ph1->p_remote_encr_cert)) != 0) {
        return ike_mm_fail_cert(p_ph1, IKE_MM_FATAL, VKR_FALSE, result);
    }
    /* The session key is sealed for the encryption certificate while signatures are checked with
       the signing one; a common subject makes them the same peer. */
    if (!mm_same_subject(p_ph1->p_remote_sign_cert, p_ph1->p_remote_encr_cert)) {
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_CERT_SUBJECTS);
    }
    *p_after = mm_next(p_ph1, p_enc, n);
    return p_enc[0];
}

/* The identity sent must be the subject of the signing certificate sent. */
static vkr_bool_t mm_identity_matches(const ike_ph1_t* p_ph1)
{
    /* Makes a temporary identity from the certificate and compares the encodings. A missing
       identity on either side counts as no match; the temporary one is released here, the peer's
       stays in p_ph1. */
    identification_t* p_cert_id = crypto_cert_get_temp_identification(p_ph1->p_remote_sign_cert);
    vkr_bool_t same = p_cert_id != NULL && p_ph1->p_id_rm != NULL &&
                      vchar_cmp(identification_get_encoding(p_cert_id), identification_get_encoding(p_ph1->p_id_rm)) == 0;
    identification_delete(p_cert_id);
    return same;
}

/* ---- vendor IDs and NAT-D ---- */

static vkr_i32_t mm_take_vendors(ike_ph1_t* p_ph1, const vkr_u8_t* p_pl, vkr_u8_t np)
{
    const vkr_u8_t* p_end = p_ph1->rx_buf + p_ph1->rx_len;
    /* A payload is at least 4 bytes: the message length caps the walk. */
    while (np == IKE_NP_VID && p_pl != NULL && p_pl < p_end) {
        vkr_i32_t n = parse_vendor(p_pl, p_ph1);
        if (n < 0) {
            return ike_mm_fail(p_ph1, IKE_MM_RETRY, MM_CK_VENDOR_READ);
        }
        /* The type of the next payload has to be read before the pointer moves off this one. */
        np = p_pl[0];
        p_pl += n;
    }
    /* Vendor IDs come last in messages 1 and 2, so the chain has to close here; a chain that still
       names a vendor ID at the end of the message fails too. */
    if (np != IKE_NP_NONE) {
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_LAST_NP, (vkr_u32_t)np);
    }
    /* The last payload must end exactly at the end of the message. A NULL position from mm_next
       also differs from p_end and is reported with length 0. */
    if (p_pl != p_end) {
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_LENGTH, p_pl != NULL ? mm_walked(p_ph1, p_pl, 0) : 0u,
                           p_ph1->rx_len);
    }
    return IKE_MM_OK;
}

static vkr_i32_t mm_put_nat_d(ike_ph1_t* p_ph1, ike_wbuf_t* p_w)
{
    vkr_u8_t value[IKE_PH1_KEY_MAX];
    vkr_u32_t len = 0;
    /* The address of the peer goes first and the own address second. On the other side these are
       its own and its peer's address, the order in which mm_take_nat_d checks them. */
    if (ph1_nat_d_value(p_ph1, &p_ph1->remote, value, &len) != 0 ||
        install_nat_d(p_w, IKE_NP_NAT_D, value, len) < 0) {
        return IKE_MM_RETRY;
    }
    /* Random bytes will not equal the hash the peer computes over this side's address, so the peer
       sees a NAT even where there is none. */
    if (p_ph1->p_ike_cfg->force_encap) {
        len = MM_NATD_RANDOM_LEN;
        if (ike_random_get(value, (vkr_i32_t)len) != (vkr_i32_t)len) {
            return IKE_MM_RETRY;
        }
    } else if (ph1_nat_d_value(p_ph1, &p_ph1->local, value, &len) != 0) {
        return IKE_MM_RETRY;
    }
    return install_nat_d(p_w, IKE_NP_NONE, value, len) < 0 ? IKE_MM_RETRY : IKE_MM_OK;
}

/* The responder's dumps of a NAT-D value it expects: "lc" this side, "rm" the peer. */
static void mm_dump_nat_d(const ike_ph1_t* p_ph1, const host_t* p_host, const vkr_u8_t* p_value, vkr_u32_t len,
                          const vkr_i8_t* p_side)
{
    vkr_u8_t in[PH1_NAT_D_INPUT_MAX];
    vkr_u32_t in_len = 0;
    if (!p_ph1->is_initiator && ph1_nat_d_input(p_ph1, p_host, in, &in_len) == 0) {
        MM_DUMP(in, in_len, "parse ph1 msg3 nat_d_%s hash data", p_side);
        MM_DUMP(p_value, len, "parse ph1 msg3 nat_d_%s hash", p_side);
    }
}

static vkr_i32_t mm_take_nat_d(ike_ph1_t* p_ph1, const vkr_u8_t* p_pl)
{
    vkr_u8_t value[IKE_PH1_KEY_MAX];
    vkr_u32_t len = 0;
    vkr_i32_t n;
    const vkr_u8_t* p_second;
    /* the responder checks NAT-D whatever it announced itself; the
     * initiator gets it in message 4 only when both announced it */
    if (p_ph1->is_initiator && p_ph1->nat_announced_flag != 3) {
        return ike_mm_fail(p_ph1, IKE_MM_RETRY, MM_CK_NAT_D_UNEXPECTED);
    }
    /* The sender put its peer's address first, so the first value is compared with the local one
       and the second with the remote one. */
    if (ph1_nat_d_value(p_ph1, &p_ph1->local, value, &len) != 0) {
        return IKE_MM_RETRY;
    }
    mm_dump_nat_d(p_ph1, &p_ph1->local, value, len, "lc");
    if ((n = parse_nat_d(p_pl, p_ph1, 1, value, len)) < 0) {
        return ike_mm_fail(p_ph1, IKE_MM_RETRY, MM_CK_PAYLOAD_READ, "NAT-D");
    }
    if ((p_second = mm_follow(p_ph1, p_pl, n, IKE_NP_NAT_D, "NAT-D")) == NULL) {
        return IKE_MM_RETRY;
    }
    if (ph1_nat_d_value(p_ph1, &p_ph1->remote, value, &len) != 0) {
        return IKE_MM_RETRY;
    }
    mm_dump_nat_d(p_ph1, &p_ph1->remote, value, len, "rm");
    if ((n = parse_nat_d(p_second, p_ph1, 0, value, len)) < 0) {
        return ike_mm_fail(p_ph1, IKE_MM_RETRY, MM_CK_PAYLOAD_READ, "NAT-D");
    }
    if (p_ph1->is_initiator) {
        IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "ph1->nat_detected_flag = %u", (vkr_u32_t)p_ph1->nat_detected_flag);
    }
    /* A wrong end is fatal for the initiator but gives the retry code on the responder. */
    return mm_ends_with(p_ph1, p_second, n, p_ph1->is_initiator ? IKE_MM_FATAL : IKE_MM_RETRY, "NAT-D");
}

/* ---- envelopes and symmetric pieces of messages 3 and 4 ---- */

static vkr_i32_t mm_cbc(ike_ph1_t* p_ph1, vkr_bool_t encrypt, const vkr_u8_t* p_key, vkr_u32_t key_len,
                        vkr_u8_t* p_data, vkr_u32_t len)
{
    /* Works on the IV in p_ph1->iv; callers follow a successful run with ike_ph1_update_iv so that
       the next piece chains on. */
    return ph1_cbc(p_ph1, encrypt, p_key, key_len, p_ph1->iv, p_data, len);
}

/* Pads and encrypts `in` under the session key; places it; IV follows.
 * The identity is dumped as it goes; the nonce is not. */
static vkr_i32_t mm_put_sealed(ike_ph1_t* p_ph1, ike_wbuf_t* p_w, vkr_u8_t np, vchar_t key, vchar_t in,
                               vkr_bool_t is_id)
{
    vkr_u8_t buf[IKE_MSG_BUF_SIZE];
    /* While message 3 is built the status still awaits message 2, hence one more than the awaited
       number. */
    vkr_u32_t msg = mm_awaited(p_ph1) + 1;
    vkr_u32_t n;
    /* Leaves room for the padding that ike_fill adds in place. */
    if (in.len + 16 > sizeof(buf)) {
        return IKE_MM_RETRY;
    }
    memcpy(buf, in.p_data, in.len);
    n = ike_fill(buf, in.len);
    if (is_id && p_ph1->is_initiator) {
        MM_DUMP(in.p_data, in.len, "BUILD-PH1-MSG3 IDi");
        MM_DUMP(buf, n, "BUILD-PH1-MSG3 IDi with padding");
    } else if (!is_id) {
        MM_DUMP(p_ph1->iv, p_ph1->iv_len, "BUILD-PH1-MSG%u IV", msg);
    }
    /* install_nonce serves the identity as well: a payload's type is named by the payload before
       it, so the body only needs a generic header. */
    if (mm_cbc(p_ph1, VKR_TRUE, key.p_data, key.len, buf, n) != 0 || install_nonce(p_w, np, buf, n) < 0) {
        return IKE_MM_RETRY;
    }
    if (p_ph1->is_initiator) {
        MM_DUMP(buf, n, is_id ? "BUILD-PH1-MSG3 Encrypted IDi" : "BUILD-PH1-MSG3 Encrypted Noncei");
    } else if (is_id) {
        MM_DUMP(buf, n, "install ph1 msg4 sym enc id ciphertext");
    }
    /* The ciphertext feeds the next IV, which chains the identity to the nonce sealed before it.
       mm_open_sealed does the same with the received ciphertext. */
    ike_ph1_update_iv(p_ph1, buf, n);
    return IKE_MM_OK;
}

/* How opening a sealed NONCE or ID body failed. */
#define MM_SEALED_BOUNDS (-1)  /* the payload runs past the message */
#define MM_SEALED_DECRYPT (-2) /* not whole blocks, or the cipher failed */
#define MM_SEALED_PADDING (-3)

/* Decrypts a NONCE or ID body into alg_buf and removes its padding; 0 or
 * one of MM_SEALED_*. The identity is dumped as it goes; the nonce's
 * plaintext is not. */
static vkr_i32_t mm_open_sealed(ike_ph1_t* p_ph1, const vkr_u8_t* p_pl, vchar_t key, vkr_bool_t is_id)
{
    const vkr_i8_t* p_what =
        is_id ? (p_ph1->is_initiator ? "IDr" : "IDi") : (p_ph1->is_initiator ? "Noncer" : "Noncei");
    vkr_u32_t msg = mm_awaited(p_ph1);
    vkr_u32_t plen;
    vkr_u32_t body;
    vkr_i32_t n;
    if (ike_payload_bounds(p_pl, p_ph1->rx_buf, p_ph1->rx_len, &plen) != 0) {
        return MM_SEALED_BOUNDS;
    }
    body = plen - IKE_GEN_HDR_LEN;
    MM_DUMP(p_pl + IKE_GEN_HDR_LEN, body, "PARSE-PH1-MSG%u Encrypted %s", msg, p_what);
    MM_DUMP(p_ph1->iv, p_ph1->iv_len, "PARSE-PH1-MSG%u Decrypt %s with IV", msg, p_what);
    /* Takes whole 16-byte blocks that fit alg_buf, and at least one; an empty body could carry no
       padding. */
    if (body > sizeof(p_ph1->alg_buf) || body % 16 != 0 || body == 0) {
        return MM_SEALED_DECRYPT;
    }
    memcpy(p_ph1->alg_buf, p_pl + IKE_GEN_HDR_LEN, body);
    if (mm_cbc(p_ph1, VKR_FALSE, key.p_data, key.len, p_ph1->alg_buf, body) != 0) {
        return MM_SEALED_DECRYPT;
    }
    if (is_id) {
        MM_DUMP(p_ph1->alg_buf, body, "PARSE-PH1-MSG%u %s with padding", msg, p_what);
    }
    if ((n = un_ike_fill(p_ph1->alg_buf, body)) < 0) {
        return MM_SEALED_PADDING;
    }
    if (is_id) {
        MM_DUMP(p_ph1->alg_buf, n, "PARSE-PH1-MSG%u %s", msg, p_what);
    }
    /* Taken from the message, since alg_buf holds plaintext by now. */
    ike_ph1_update_iv(p_ph1, p_pl + IKE_GEN_HDR_LEN, body);
    /* The length without padding, passed on to the checks and parsers of mm_open_34, which run
       before alg_buf is reused. */
    p_ph1->alg_buf_len = (vkr_u32_t)n;
    return 0;
}

/* SK, NONCE, ID[, CERT 4, CERT 5], SIG[, NAT-D, NAT-D] of message 3 or 4. */
static vkr_i32_t mm_build_34(ike_ph1_t* p_ph1, vkr_bool_t with_certs)
{
    /* Builds message 3 with certificates for the initiator, or message 4 without them for the
       responder, which has already sent its own in message 2. */
    const crt_cfg_t* p_creds = p_ph1->p_creds;
    vchar_t* p_sk = p_ph1->is_initiator ? &p_ph1->vsk_i : &p_ph1->vsk_r;
    vchar_t* p_nonce = p_ph1->is_initiator ? &p_ph1->vnonce_i : &p_ph1->vnonce_r;
    vchar_t env = vchar_empty;
    vchar_t sig = vchar_empty;
    vchar_t id_b = identification_get_encoding(p_creds->id_lc);
    vchar_t signed_data;
    /* 3 means that both sides announced NAT traversal; with another value the initiator's
       mm_take_nat_d refuses the pair. */
    vkr_bool_t natd = p_ph1->nat_announced_flag == 3;
    vkr_i32_t rc = IKE_MM_RETRY;
    ike_wbuf_t w;
    /* Borrowed from the certificate and not to be freed. */
    EVP_PKEY* p_peer_enc = X509_get0_pubkey(p_ph1->p_remote_encr_cert);

    /* Every build draws a new session key and nonce, also when the same message is built again
       after a failure. */
    vchar_delete(p_sk);
    vchar_delete(p_nonce);
    *p_sk = vchar_new((vkr_i32_t)p_ph1->key_size);
    *p_nonce = vchar_new(MM_NONCE_LEN);
    if (p_sk->p_data == NULL || p_nonce->p_data == NULL ||
        ike_random_get(p_sk->p_data, (vkr_i32_t)p_sk->len) != (vkr_i32_t)p_sk->len ||
        ike_random_get(p_nonce->p_data, MM_NONCE_LEN) != MM_NONCE_LEN) {
        return IKE_MM_RETRY;
    }
    env = vchar_new(CRYPTO_PK_WORK_SIZE);
    sig = vchar_new(CRYPTO_PK_WORK_SIZE);
    if (p_peer_enc == NULL || env.p_data == NULL || sig.p_data == NULL ||
        crypto_pubkey_encrypt_asn1(p_peer_enc, *p_sk, &env, ike_conn_asn1_encoding(p_ph1->product_ver)) != 0) {
        vchar_delete(&env);
        vchar_delete(&sig);
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_SK_SEAL);
    }
    mm_start(p_ph1, &w, with_certs ? 3u : 4u, IKE_NP_SK, 0);
    MM_DUMP(env.p_data, env.len, "BUILD-PH1-MSG%u Encrypted %s", with_certs ? 3u : 4u, with_certs ? "Ski" : "Skr");
    /* Both ends start the chain of a message 3 or 4 from a zero IV; mm_open_34 resets it at the
       same point. */
    memset(p_ph1->iv, 0, sizeof(p_ph1->iv));
    if (install_sk(&w, IKE_NP_NONCE, env.p_data, env.len) < 0) {
        goto out;
    }
    /* Nonce first, identity second: the second seal uses the IV left by the first, so the order
       cannot change on one side alone. */
    if (mm_put_sealed(p_ph1, &w, IKE_NP_ID, *p_sk, *p_nonce, VKR_FALSE) != 0) {
        rc = ike_mm_fail(p_ph1, IKE_MM_RETRY, MM_CK_NONCE_SEAL);
        goto out;
    }
    /* The next-payload argument has to agree with what is appended after it: CERT in message 3,
       SIG in message 4. */
    if (mm_put_sealed(p_ph1, &w, with_certs ? IKE_NP_CERT : IKE_NP_SIG, *p_sk, id_b, VKR_TRUE) != 0) {
        rc = ike_mm_fail(p_ph1, IKE_MM_RETRY, MM_CK_ID_SEAL);
        goto out;
    }
    if (with_certs && (install_cert(&w, IKE_NP_CERT, IKE_CERT_ENC_SIGN, p_creds->sign_cert.p_data, p_creds->sign_cert.len) < 0 ||
                       install_cert(&w, IKE_NP_SIG, IKE_CERT_ENC_ENCR, p_creds->encr_cert.p_data, p_creds->encr_cert.len) < 0)) {
        goto out;
    }
    if (with_certs) {
        MM_DUMP(p_creds->encr_cert.p_data, p_creds->encr_cert.len, "BUILD-PH1-MSG3 ENC CERT");
        MM_DUMP(p_creds->sign_cert.p_data, p_creds->sign_cert.len, "BUILD-PH1-MSG3 SIG CERT");
    }
    /* The signature covers the plaintext session key and nonce, the identity and the own
       encryption certificate. mm_check_sig rebuilds the same bytes from what it received, so a
       change here needs the same change there. */
    signed_data = ph1_sig_data(*p_sk, *p_nonce, id_b, p_creds->encr_cert);
    if (signed_data.p_data == NULL ||
        crypto_prikey_sign(p_creds->p_sign_priv_key, signed_data, &sig, mm_hash_alg(p_ph1),
                           ike_conn_sign_with_id_pubkey(p_ph1->product_ver)) != 0) {
        vchar_delete(&signed_data);
        rc = ike_mm_fail(p_ph1, IKE_MM_RETRY, MM_CK_SIGN);
        goto out;
    }
    vchar_delete(&signed_data);
    MM_DUMP(sig.p_data, sig.len, "BUILD-PH1-MSG%u SIG", with_certs ? 3u : 4u);
    /* SIG announces NAT-D under the same natd condition that appends the pair, which keeps the
       chain and the contents in step. */
    if (install_sig(&w, natd ? IKE_NP_NAT_D : IKE_NP_NONE, sig.p_data, sig.len) < 0 ||
        (natd && mm_put_nat_d(p_ph1, &w) != IKE_MM_OK)) {
        goto out;
    }
    mm_finish(p_ph1, &w);
    rc = IKE_MM_OK;
/* Shared exit for success and failure. rc starts as IKE_MM_RETRY, so a jump without its own report
   returns that. */
out:
    vchar_delete(&env);
    vchar_delete(&sig);
    return rc;
}

/* Opens SK, NONCE and ID of message 3 or 4 and returns the position after ID. */
static vkr_i32_t mm_open_34(ike_ph1_t* p_ph1, const vkr_u8_t** p_after_id)
{
    const vkr_u8_t* p_sk = p_ph1->rx_buf + IKE_HDR_LEN;
    const vkr_u8_t* p_nonce;
    const vkr_u8_t* p_id;
    vchar_t body;
    vchar_t key = vchar_empty;
    vkr_u32_t plen;
    vkr_i32_t n;
    if (ike_payload_bounds(p_sk, p_ph1->rx_buf, p_ph1->rx_len, &plen) != 0) {
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_PAYLOAD_READ, "SK");
    }
    body.p_data = (vkr_void_t*)(p_sk + IKE_GEN_HDR_LEN);
    body.len = plen - IKE_GEN_HDR_LEN;
    MM_DUMP(body.p_data, body.len, "PARSE-PH1-MSG%u Encrypted %s", mm_awaited(p_ph1),
            p_ph1->is_initiator ? "Skr" : "Ski");
    key = vchar_new(CRYPTO_PK_WORK_SIZE);
    /* The opened key must have exactly the size the negotiated cipher takes, 16 or 32 bytes. */
    if (key.p_data == NULL ||
        crypto_prikey_decrypt_asn1(p_ph1->p_creds->p_encr_priv_key, body, &key,
                                   ike_conn_asn1_encoding(p_ph1->product_ver)) != 0 ||
        key.len != p_ph1->key_size || key.len > sizeof(p_ph1->alg_buf)) {
        vchar_delete(&key);
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_SK_OPEN);
    }
    /* alg_buf hands plaintext to the payload parsers and is overwritten by the next
       mm_open_sealed, so parse_sk has to run before the nonce is opened. */
    memcpy(p_ph1->alg_buf, key.p_data, key.len);
    p_ph1->alg_buf_len = key.len;
    /* Wipes the whole work area, as key.len may be smaller than the buffer. */
    OPENSSL_cleanse(key.p_data, CRYPTO_PK_WORK_SIZE);
    vchar_delete(&key);
    if ((n = parse_sk(p_sk, p_ph1)) < 0) {
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_PAYLOAD_READ, "SK");
    }
    if ((p_nonce = mm_follow(p_ph1, p_sk, n, IKE_NP_NONCE, "SK")) == NULL) {
        return IKE_MM_FATAL;
    }
    /* From here key borrows the peer's stored session key and must not be deleted. */
    key = p_ph1->is_initiator ? p_ph1->vsk_r : p_ph1->vsk_i;
    memset(p_ph1->iv, 0, sizeof(p_ph1->iv));
    switch (mm_open_sealed(p_ph1, p_nonce, key, VKR_FALSE)) {
    case 0: break;
    case MM_SEALED_DECRYPT:
        if (!p_ph1->is_initiator) {
            IKE_TRACE(MODULE_CTX, LEVEL_WARN, "解析阶段一消息3-(%s): parse ph1 msg3 sym dec nonce failed",
                      ike_ph1_log(p_ph1));
        }
        return ike_mm_fail(p_ph1, IKE_MM_RETRY, MM_CK_NONCE_OPEN);
    case MM_SEALED_PADDING: return ike_mm_fail(p_ph1, IKE_MM_RETRY, MM_CK_NONCE_PADDING);
    default: return ike_mm_fail(p_ph1, IKE_MM_RETRY, MM_CK_PAYLOAD_READ, "NONCE");
    }
    /* The nonce has to be 16 bytes after its padding is gone; the length is tested before
       parse_nonce_ph1 runs. */
    if (p_ph1->alg_buf_len != MM_NONCE_LEN || (n = parse_nonce_ph1(p_nonce, p_ph1)) < 0) {
        return ike_mm_fail(p_ph1, IKE_MM_RETRY, MM_CK_PAYLOAD_READ, "NONCE");
    }
    if ((p_id = mm_follow(p_ph1, p_nonce, n, IKE_NP_ID, "NONCE")) == NULL) {
        return IKE_MM_FATAL;
    }
    /* Same key, with the IV moved on by the nonce. Here a failed decryption is fatal, and just a
       padding error returns the retry code. */
    switch (mm_open_sealed(p_ph1, p_id, key, VKR_TRUE)) {
    case 0: break;
    case MM_SEALED_DECRYPT:
        if (!p_ph1->is_initiator) {
            IKE_TRACE(MODULE_CTX, LEVEL_WARN, "PH1-MSG3-(%s): parse ph1 msg3 sym dec id failed", ike_ph1_log(p_ph1));
        }
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_ID_OPEN);
    case MM_SEALED_PADDING: return ike_mm_fail(p_ph1, IKE_MM_RETRY, MM_CK_ID_PADDING);
    default: return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_ID_READ);
    }
    if ((n = parse_id_ph1(p_id, p_ph1)) < 0) {
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_ID_READ);
    }
    if ((*p_after_id = mm_next(p_ph1, p_id, n)) == NULL) {
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_LENGTH, mm_walked(p_ph1, p_id, n), p_ph1->rx_len);
    }
    /* The type of the payload after ID: the callers expect CERT in message 3 and SIG in message 4. */
    return p_id[0];
}

/* SIG over the peer's session key, nonce, identity and encryption
 * certificate, by the peer's signing key; then its NAT-D pair. */
static vkr_i32_t mm_check_sig(ike_ph1_t* p_ph1, const vkr_u8_t* p_sig)
{
    vkr_i32_t n = parse_sig(p_sig, p_ph1);
    vchar_t sig;
    vchar_t data;
    vkr_i32_t ok;
    if (n < 0) {
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_PAYLOAD_READ, "SIG");
    }
    /* Ties the claimed identity to the signing certificate before the signature is checked with
       that certificate's key; a good signature then speaks for this identity. */
    if (!mm_identity_matches(p_ph1)) {
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_ID_NOT_CERT);
    }
    sig.p_data = (vkr_void_t*)(p_sig + IKE_GEN_HDR_LEN);
    /* n counts the 4-byte generic header as well: a payload of 68 bytes holds a signature of 64. */
    sig.len = (vkr_u32_t)n - IKE_GEN_HDR_LEN;
    MM_DUMP(sig.p_data, sig.len, p_ph1->is_initiator ? "PARSE-PH1-MSG4 Signature" : "PARSE-PH1-MSG3 SIG");
    /* The peer's own key, nonce, identity and encryption certificate, in the order mm_build_34
       signed them. Message 4 brings no certificates, so the initiator uses those of message 2. */
    data = ph1_sig_data(p_ph1->is_initiator ? p_ph1->vsk_r : p_ph1->vsk_i,
                        p_ph1->is_initiator ? p_ph1->vnonce_r : p_ph1->vnonce_i,
                        identification_get_encoding(p_ph1->p_id_rm), p_ph1->enc_crt);
    ok = data.p_data != NULL &&
         crypto_pubkey_verify(X509_get0_pubkey(p_ph1->p_remote_sign_cert), data, sig, mm_hash_alg(p_ph1),
                              ike_conn_sign_with_id_pubkey(p_ph1->product_ver)) == 0;
    vchar_delete(&data);
    if (!ok) {
        return ike_mm_fail(p_ph1, IKE_MM_RETRY, MM_CK_SIGNATURE);
    }
    /* The pair is optional: it is read when SIG names it, otherwise SIG must end the message. */
    if (p_sig[0] == IKE_NP_NAT_D) {
        return mm_take_nat_d(p_ph1, mm_next(p_ph1, p_sig, n));
    }
    return mm_ends_with(p_ph1, p_sig, n, IKE_MM_FATAL, "SIG");
}

/* ---- messages 5 and 6 ---- */

static vkr_i32_t mm_build_encrypted_hash(ike_ph1_t* p_ph1, vkr_bool_t initiator)
{
    vkr_u8_t hash[IKE_PH1_KEY_MAX];
    ike_wbuf_t w;
    vkr_u8_t cookies[16];
    vkr_u32_t body_len;
    if (ph1_calc_hash(p_ph1, initiator, identification_get_encoding(p_ph1->p_creds->id_lc), hash) != 0) {
        return IKE_MM_RETRY;
    }
    mm_start(p_ph1, &w, initiator ? 5u : 6u, IKE_NP_HASH, MM_FLAG_ENCRYPTED);
    if (initiator) {
        MM_DUMP(hash, p_ph1->key_len, "BUILD-PH1-MSG5 HASH");
    }
    memcpy(cookies, p_ph1->ck_i, 8);
    memcpy(cookies + 8, p_ph1->ck_r, 8);
    /* Sent in message 5 alone, when configured and when no contact with the peer is known; a
       missing p_has_contact callback counts as none known. */
    if (initiator && p_ph1->p_ike_cfg->initial_contact &&
        (p_ph1->p_has_contact == NULL || !p_ph1->p_has_contact(p_ph1))) {
        IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "封装阶段一消息5-(%s):initial_contact=true,封装通知载荷", ike_ph1_log(p_ph1));
        p_ph1->initial_contact = VKR_TRUE;
        if (install_hash(&w, IKE_NP_NOTIFY, hash, p_ph1->key_len) < 0 ||
            install_notify_msg(&w, INFO_TYPE_INITIAL_CONTACT, cookies, 16) < 0) {
            return IKE_MM_RETRY;
        }
    } else if (install_hash(&w, IKE_NP_NONE, hash, p_ph1->key_len) < 0) {
        return IKE_MM_RETRY;
    }
    /* Taken before the reservation, so the 16 spare bytes do not count as body. They give ike_fill
       room to pad in place. */
    body_len = w.pos - IKE_HDR_LEN;
    if (ike_wbuf_reserve(&w, 16) == NULL) {
        return IKE_MM_RETRY;
    }
    MM_DUMP(p_ph1->tx_buf + IKE_HDR_LEN, body_len,
            initiator ? "BUILD-PH1-MSG5 HASH+[Initial Contact] Payload" : "BUILD-PH1-MSG6 All Payloads");
    body_len = ike_fill(p_ph1->tx_buf + IKE_HDR_LEN, body_len);
    MM_DUMP(p_ph1->iv, p_ph1->iv_len,
            initiator ? "BUILD-PH1-MSG5 Encrypt HASH+[Initial Contact] Payload with IV"
                      : "BUILD-PH1-MSG6 Encrypt All Payloads with IV");
    /* Only what follows the header is encrypted; the receiver's mm_header reads the header before
       any decryption. */
    if (mm_cbc(p_ph1, VKR_TRUE, p_ph1->skeyid_e, p_ph1->key_size, p_ph1->tx_buf + IKE_HDR_LEN, body_len) != 0) {
        return ike_mm_fail(p_ph1, IKE_MM_RETRY, MM_CK_HASH_SEAL);
    }
    if (initiator) {
        MM_DUMP(p_ph1->tx_buf + IKE_HDR_LEN, body_len, "BUILD-PH1-MSG5 Encrypted HASH+[Initial Contact] Payload");
    }
    /* Message 6 starts from the IV that message 5 leaves behind, so both ends update it with the
       same ciphertext. */
    ike_ph1_update_iv(p_ph1, p_ph1->tx_buf + IKE_HDR_LEN, body_len);
    /* Sets the position to the real end: header plus padded body, whatever was reserved. */
    w.pos = IKE_HDR_LEN + body_len;
    mm_finish(p_ph1, &w);
    return IKE_MM_OK;
}

/* Decrypts message 5 or 6 in a copy and checks the peer's HASH. */
static vkr_i32_t mm_check_encrypted_hash(ike_ph1_t* p_ph1, const vkr_u8_t* p_msg, vkr_u32_t len, vkr_bool_t initiator)
{
    vkr_u8_t plain[IKE_MSG_BUF_SIZE];
    vkr_u8_t hash[IKE_PH1_KEY_MAX];
    /* mm_header has run before, so len is at least IKE_HDR_LEN and the subtraction cannot wrap. */
    vkr_u32_t body = len - IKE_HDR_LEN;
    vkr_i32_t n;
    vkr_u32_t plen;
    if (body == 0 || body % 16 != 0 || len > sizeof(plain)) {
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_BODY_DECRYPT);
    }
    /* A copy, because p_msg is read-only and its ciphertext is needed for the IV below. */
    memcpy(plain, p_msg, len);
    MM_DUMP(p_msg + IKE_HDR_LEN, body,
            initiator ? "PARSE-PH1-MSG5 Encrypted HASH+[Initial Contact] payload"
                      : "PARSE-PH1-MSG6 Encrypted All Payloads");
    MM_DUMP(p_ph1->iv, p_ph1->iv_len,
            initiator ? "PARSE-PH1-MSG5 Decrypt HASH+[Initial Contact] payload with IV"
                      : "PARSE-PH1-MSG6 Decrypt All Payloads with IV");
    if (mm_cbc(p_ph1, VKR_FALSE, p_ph1->skeyid_e, p_ph1->key_size, plain + IKE_HDR_LEN, body) != 0) {
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_BODY_DECRYPT);
    }
    if (initiator) {
        MM_DUMP(plain + IKE_HDR_LEN, body, "PARSE-PH1-MSG5 HASH+[Initial Contact] payload with padding");
    }
    if ((n = un_ike_fill(plain + IKE_HDR_LEN, body)) < 0) {
        return ike_mm_fail(p_ph1, IKE_MM_RETRY, MM_CK_BODY_PADDING);
    }
    MM_DUMP(plain + IKE_HDR_LEN, n,
            initiator ? "PARSE-PH1-MSG5 HASH+[Initial Contact] payload" : "PARSE-PH1-MSG6 All Payloads");
    ike_ph1_update_iv(p_ph1, p_msg + IKE_HDR_LEN, body);
    /* The copy now looks like a message in clear: its length drops to header plus unpadded body,
       and rx_buf points at it. As plain lives on the stack, rx_buf is set to NULL on each way out
       after this. */
    ike_put32(plain + 24, IKE_HDR_LEN + (vkr_u32_t)n);
    p_ph1->rx_buf = plain;
    p_ph1->rx_len = IKE_HDR_LEN + (vkr_u32_t)n;
    if (ph1_calc_hash(p_ph1, initiator, identification_get_encoding(p_ph1->p_id_rm), hash) != 0) {
        p_ph1->rx_buf = NULL;
        return IKE_MM_RETRY;
    }
    if (initiator) {
        vchar_t in = ph1_hash_input(p_ph1, VKR_TRUE, identification_get_encoding(p_ph1->p_id_rm));
        if (in.p_data != NULL) {
            MM_DUMP(in.p_data, in.len, "PARSE-PH1-MSG5 CALC HASH DATA");
        }
        vchar_delete(&in);
        MM_DUMP(hash, p_ph1->key_len, "PARSE-PH1-MSG5 CALC HASH");
        if (ike_payload_bounds(plain + IKE_HDR_LEN, plain, p_ph1->rx_len, &plen) == 0) {
            MM_DUMP(plain + IKE_HDR_LEN + IKE_GEN_HDR_LEN, plen - IKE_GEN_HDR_LEN, "PARSE-PH1-MSG5 HASH");
        }
    }
    /* parse_hash checks the received hash against the computed one; the bounds come first because
       plen is used again below to find the notification. */
    if (ike_payload_bounds(plain + IKE_HDR_LEN, plain, p_ph1->rx_len, &plen) != 0 ||
        parse_hash(plain + IKE_HDR_LEN, hash, p_ph1->key_len) < 0) {
        p_ph1->rx_buf = NULL;
        if (initiator) {
            IKE_TRACE(MODULE_CTX, LEVEL_WARN, "PH1-MSG6-(%s): parse ph1 msg5 hash failed", ike_ph1_log(p_ph1));
        }
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_HASH);
    }
    p_ph1->rx_buf = NULL;
    /* message 5: the HASH may be followed by INITIAL_CONTACT, and only by it */
    if (initiator && plain[IKE_HDR_LEN] == IKE_NP_NOTIFY) {
        const vkr_u8_t* p_notify = plain + IKE_HDR_LEN + plen;
        /* Cannot wrap: the bounds check kept plen within the n bytes of the body. With n 64 and a
           HASH payload of 36, 28 bytes remain. */
        vkr_u32_t avail = (vkr_u32_t)n - plen;
        if (parse_notify_msg(p_notify, avail) < 0) {
            return ike_mm_fail(p_ph1, IKE_MM_RETRY, MM_CK_NOTIFY_READ);
        }
        /* The type sits behind the generic header of 4 bytes, a DOI of 4, the protocol and the SPI
           size, thus at offset 10. */
        if (ike_get16(p_notify + 10) != INFO_TYPE_INITIAL_CONTACT) {
            return ike_mm_fail(p_ph1, IKE_MM_RETRY, MM_CK_NOTIFY_TYPE);
        }
        MM_DUMP(p_notify, avail, "解析阶段一消息5-(%s)：收到通知载荷:", ike_ph1_log(p_ph1));
        p_ph1->initial_contact = VKR_TRUE;
    } else if (initiator && plain[IKE_HDR_LEN] != IKE_NP_NONE) {
        return ike_mm_fail(p_ph1, IKE_MM_RETRY, MM_CK_HASH_NP, (vkr_u32_t)plain[IKE_HDR_LEN]);
    }
    return IKE_MM_OK;
}

/* ---- the steps ---- */

vkr_i32_t ike_mm_build_msg1(ike_ph1_t* p_ph1)
{
    ike_wbuf_t w;
    vkr_u32_t at;
    vkr_i32_t n;
    if (p_ph1 == NULL || p_ph1->p_ike_cfg == NULL || p_ph1->p_creds == NULL) {
        return IKE_MM_FATAL;
    }
    p_ph1->is_initiator = VKR_TRUE;
    p_ph1->version = IKEGM;
    p_ph1->product_ver = p_ph1->p_ike_cfg->local_prod_ver;
    p_ph1->asym_alg = p_ph1->p_creds->asym_alg;
    mm_start(p_ph1, &w, 1, IKE_NP_SA, 0);
    /* Remembers where the SA payload starts, so that its body can be copied out once it is
       written; n includes the generic header. */
    at = w.pos;
    if ((n = install_sa_msg1_ph1(&w, IKE_NP_VID, p_ph1)) < 0 || install_vendors(&w, p_ph1) < 0) {
        return IKE_MM_FATAL;
    }
    vchar_delete(&p_ph1->sa_i_b);
    p_ph1->sa_i_b = vchar_new_data(p_ph1->tx_buf + at + IKE_GEN_HDR_LEN, (vkr_u32_t)n - IKE_GEN_HDR_LEN);
    mm_finish(p_ph1, &w);
    p_ph1->status = PH1_STATUS_RECV_MSG2;
    if (p_ph1->sa_i_b.p_data == NULL) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "install ph1 msg1 failed,malloc ph1->sa_i_b error ");
        return IKE_MM_RETRY;
    }
    return IKE_MM_OK;
}

/* First step of the responder. It needs a negotiation in PH1_STATUS_INIT with configuration and
   credentials attached; the later steps rely on the status and do not test those again. */
vkr_i32_t ph1_parse_msg1_install_msg2_gm(ike_ph1_t* p_ph1, const vkr_u8_t* p_msg, vkr_u32_t len)
{
    const crt_cfg_t* p_creds;
    vkr_u32_t plen;
    ike_wbuf_t w;
    vkr_u32_t at;
    vkr_i32_t rc;
    vkr_i32_t n;
    if (p_ph1 == NULL || p_ph1->p_ike_cfg == NULL || (p_creds = p_ph1->p_creds) == NULL || p_msg == NULL ||
        len < IKE_HDR_LEN || p_ph1->status != PH1_STATUS_INIT) {
        return IKE_MM_FATAL;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "PARSE-PH1-MSG1: %s", ike_ph1_log(p_ph1));
    /* Has to precede mm_header, which compares the cookie in the message with ck_i. */
    memcpy(p_ph1->ck_i, p_msg, 8);
    p_ph1->is_initiator = VKR_FALSE;
    p_ph1->version = IKEGM;
    p_ph1->product_ver = p_ph1->p_ike_cfg->local_prod_ver;
    if ((rc = mm_header(p_ph1, p_msg, len, IKE_NP_SA, 0)) != IKE_MM_OK ||
        (rc = mm_take_sa(p_ph1, p_msg + IKE_HDR_LEN, VKR_FALSE, &p_ph1->sa_i_b, &plen)) != IKE_MM_OK) {
        return rc;
    }
    /* The SA payload's first byte names what follows it; mm_take_vendors accepts vendor IDs or
       nothing. */
    if ((rc = mm_take_vendors(p_ph1, p_msg + IKE_HDR_LEN + plen, p_msg[IKE_HDR_LEN])) != IKE_MM_OK ||
        (rc = mm_make_objects(p_ph1)) != IKE_MM_OK) {
        return rc;
    }
    mm_start(p_ph1, &w, 2, IKE_NP_SA, 0);
    at = w.pos;
    /* Certificates go out here so that the initiator can seal its session key in message 3. */
    if ((n = install_sa_msg2_ph1(&w, p_ph1)) < 0 ||
        install_cert(&w, IKE_NP_CERT, IKE_CERT_ENC_SIGN, p_creds->sign_cert.p_data, p_creds->sign_cert.len) < 0 ||
        install_cert(&w, IKE_NP_VID, IKE_CERT_ENC_ENCR, p_creds->encr_cert.p_data, p_creds->encr_cert.len) < 0 ||
        install_vendors(&w, p_ph1) < 0) {
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_BUILD);
    }
    MM_DUMP(p_creds->encr_cert.p_data, p_creds->encr_cert.len, "BUILD-PH1-MSG2 ENC CERT");
    MM_DUMP(p_creds->sign_cert.p_data, p_creds->sign_cert.len, "BUILD-PH1-MSG2 SIG CERT");
    vchar_delete(&p_ph1->sa_r_b);
    p_ph1->sa_r_b = vchar_new_data(p_ph1->tx_buf + at + IKE_GEN_HDR_LEN, (vkr_u32_t)n - IKE_GEN_HDR_LEN);
    mm_finish(p_ph1, &w);
    p_ph1->status = PH1_STATUS_RECV_MSG3;
    return p_ph1->sa_r_b.p_data != NULL ? IKE_MM_OK : IKE_MM_RETRY;
}

vkr_i32_t ph1_parse_msg2_install_msg3_gm(ike_ph1_t* p_ph1, const vkr_u8_t* p_msg, vkr_u32_t len)
{
    const vkr_u8_t* p_after = NULL;
    vkr_u32_t plen;
    vkr_i32_t rc;
    vkr_i32_t np;
    if (p_ph1 == NULL || p_ph1->status != PH1_STATUS_RECV_MSG2) {
        return IKE_MM_FATAL;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "PARSE-PH1-MSG2: %s", ike_ph1_log(p_ph1));
    if ((rc = mm_header(p_ph1, p_msg, len, IKE_NP_SA, 0)) != IKE_MM_OK) {
        return rc;
    }
    /* Stored only after the header has passed; from the next message on mm_header requires it, and
       message 3 is sent with it. */
    memcpy(p_ph1->ck_r, p_msg + 8, 8);
    /* This order matters: the match stores the algorithms and the lifetime that the objects and
       the policy then work on. */
    if ((rc = mm_take_sa(p_ph1, p_msg + IKE_HDR_LEN, VKR_TRUE, &p_ph1->sa_r_b, &plen)) != IKE_MM_OK ||
        (rc = mm_make_objects(p_ph1)) != IKE_MM_OK || (rc = mm_lifetime_policy(p_ph1)) != IKE_MM_OK) {
        return rc;
    }
    if (p_msg[IKE_HDR_LEN] != IKE_NP_CERT) {
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_NEXT_PAYLOAD, "SA", (vkr_u32_t)p_msg[IKE_HDR_LEN],
                           (vkr_u32_t)IKE_NP_CERT);
    }
    if ((np = mm_take_certs(p_ph1, p_msg + IKE_HDR_LEN + plen, &p_after)) < 0) {
        return np;
    }
    if ((rc = mm_take_vendors(p_ph1, p_after, (vkr_u8_t)np)) != IKE_MM_OK) {
        return rc;
    }
    /* The status moves on only when message 3 is ready. After a failure it still awaits message 2,
       so that message can be handled again. */
    if ((rc = mm_build_34(p_ph1, VKR_TRUE)) == IKE_MM_OK) {
        p_ph1->status = PH1_STATUS_RECV_MSG4;
    }
    return rc;
}

vkr_i32_t ph1_parse_msg3_install_msg4_gm(ike_ph1_t* p_ph1, const vkr_u8_t* p_msg, vkr_u32_t len)
{
    const vkr_u8_t* p_after = NULL;
    const vkr_u8_t* p_sig = NULL;
    vkr_i32_t rc;
    vkr_i32_t np;
    if (p_ph1 == NULL || p_ph1->status != PH1_STATUS_RECV_MSG3) {
        return IKE_MM_FATAL;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "PARSE-PH1-MSG3: %s", ike_ph1_log(p_ph1));
    if ((rc = mm_header(p_ph1, p_msg, len, IKE_NP_SK, 0)) != IKE_MM_OK) {
        return rc;
    }
    /* Opens SK, NONCE and ID. The expected chain then is CERT, CERT, SIG and, where SIG names it,
       the NAT-D pair. */
    if ((np = mm_open_34(p_ph1, &p_after)) < 0) {
        return np;
    }
    if (np != IKE_NP_CERT) {
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_NEXT_PAYLOAD, "ID", (vkr_u32_t)np, (vkr_u32_t)IKE_NP_CERT);
    }
    if ((np = mm_take_certs(p_ph1, p_after, &p_sig)) < 0) {
        return np;
    }
    if (np != IKE_NP_SIG) {
        return ike_mm_fail(p_ph1, IKE_MM_FATAL, MM_CK_NEXT_PAYLOAD, "CERT", (vkr_u32_t)np, (vkr_u32_t)IKE_NP_SIG);
    }
    if ((rc = mm_check_sig(p_ph1, p_sig)) != IKE_MM_OK) {
        return rc;
    }
    /* Building message 4 creates the responder's nonce, which the key derivation below needs; the
       two calls cannot be swapped. */
    if ((rc = mm_build_34(p_ph1, VKR_FALSE)) != IKE_MM_OK) {
        return rc;
    }
    MM_DUMP(p_ph1->tx_buf, p_ph1->tx_len, "[R] send ph1 msg4");
    if (ph1_calc_key(p_ph1) != 0) {
        return IKE_MM_RETRY;
    }
    p_ph1->status = PH1_STATUS_RECV_MSG5;
    return IKE_MM_OK;
}

vkr_i32_t ph1_parse_msg4_install_msg5_gm(ike_ph1_t* p_ph1, const vkr_u8_t* p_msg, vkr_u32_t len)
{
    const vkr_u8_t* p_sig = NULL;
    vkr_i32_t rc;
    vkr_i32_t np;
    if (p_ph1 == NULL || p_ph1->status != PH1_STATUS_RECV_MSG4) {
        return IKE_MM_FATAL;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "PARSE-PH1-MSG4: %s", ike_ph1_log(p_ph1));
    if ((rc = mm_header(p_ph1, p_msg, len, IKE_NP_SK, 0)) != IKE_MM_OK) {
        return rc;
    }
    if ((np = mm_open_34(p_ph1, &p_sig)) < 0) {
        return np;
    }
    /* Message 4 has no certificates: those of message 2 are still in p_ph1, and SIG follows ID
       directly. */
    if (np != IKE_NP_SIG) {
        return ike_mm_fail(p_ph1, IKE_MM_RETRY, MM_CK_NEXT_PAYLOAD, "ID", (vkr_u32_t)np, (vkr_u32_t)IKE_NP_SIG);
    }
    if ((rc = mm_check_sig(p_ph1, p_sig)) != IKE_MM_OK) {
        return rc;
    }
    /* Both nonces are known by now: the own one from message 3 and the peer's from this message. */
    if (ph1_calc_key(p_ph1) != 0) {
        return ike_mm_fail(p_ph1, IKE_MM_RETRY, MM_CK_KEYS);
    }
    if (ph1_msg5_iv(p_ph1) != 0 || (rc = mm_build_encrypted_hash(p_ph1, VKR_TRUE)) != IKE_MM_OK) {
        /* rc still holds IKE_MM_OK when ph1_msg5_iv fails, hence the replacement by the retry
           code. */
        return rc != IKE_MM_OK ? rc : IKE_MM_RETRY;
    }
    /* Behind a NAT, message 5 and everything after it use the NAT-traversal port. */
    if (p_ph1->nat_detected_flag != 0) {
        /* The NAT-D values of messages 3 and 4 were computed from these addresses before the
           change, so it must not move ahead of them. */
        host_set_port(&p_ph1->local, IKE_NATT_PORT);
        host_set_port(&p_ph1->remote, IKE_NATT_PORT);
    }
    p_ph1->status = PH1_STATUS_RECV_MSG6;
    return IKE_MM_OK;
}

vkr_i32_t ph1_parse_msg5_install_msg6_gm(ike_ph1_t* p_ph1, const vkr_u8_t* p_msg, vkr_u32_t len)
{
    vkr_i32_t rc;
    if (p_ph1 == NULL || p_ph1->status != PH1_STATUS_RECV_MSG5) {
        return IKE_MM_FATAL;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "PARSE-PH1-MSG5: %s", ike_ph1_log(p_ph1));
    if ((rc = mm_header(p_ph1, p_msg, len, IKE_NP_HASH, MM_FLAG_ENCRYPTED)) != IKE_MM_OK) {
        return rc;
    }
    /* The IV is saved because the check moves it. On failure it is put back, so another copy of
       message 5 starts from the same state. */
    memcpy(p_ph1->tmp_iv, p_ph1->iv, sizeof(p_ph1->iv));
    if (ph1_msg5_iv(p_ph1) != 0 || (rc = mm_check_encrypted_hash(p_ph1, p_msg, len, VKR_TRUE)) != IKE_MM_OK) {
        memcpy(p_ph1->iv, p_ph1->tmp_iv, sizeof(p_ph1->iv));
        return rc != IKE_MM_OK ? rc : IKE_MM_RETRY;
    }
    /* Uses the IV as message 5 left it, so it has to follow the check. */
    if ((rc = mm_build_encrypted_hash(p_ph1, VKR_FALSE)) != IKE_MM_OK) {
        return rc;
    }
    MM_DUMP(p_ph1->tx_buf, p_ph1->tx_len, "[R] send ph1 msg6");
    p_ph1->status = PH1_STATUS_RUNNING;
    return IKE_MM_OK;
}

vkr_i32_t ph1_parse_msg6_start_ph2_gm(ike_ph1_t* p_ph1, const vkr_u8_t* p_msg, vkr_u32_t len)
{
    vkr_i32_t rc;
    if (p_ph1 == NULL || p_ph1->status != PH1_STATUS_RECV_MSG6) {
        return IKE_MM_FATAL;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_INFO, "PARSE-PH1-MSG6: %s", ike_ph1_log(p_ph1));
    /* No starting IV is computed here: it already stands at the end of message 5 as sent. The
       saved copy undoes a failed attempt, including one refused by mm_header. */
    memcpy(p_ph1->tmp_iv, p_ph1->iv, sizeof(p_ph1->iv));
    if ((rc = mm_header(p_ph1, p_msg, len, IKE_NP_HASH, MM_FLAG_ENCRYPTED)) != IKE_MM_OK ||
        (rc = mm_check_encrypted_hash(p_ph1, p_msg, len, VKR_FALSE)) != IKE_MM_OK) {
        memcpy(p_ph1->iv, p_ph1->tmp_iv, sizeof(p_ph1->iv));
        return rc;
    }
    /* Message 6 needs no answer; phase 1 is complete for the initiator, as it was for the
       responder after building message 6. */
    p_ph1->status = PH1_STATUS_RUNNING;
    return IKE_MM_OK;
}

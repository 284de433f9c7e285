/*
 * Checks received SA payloads of both phases with one shared set of static functions; the exported
 * parse_* functions are thin wrappers that pick the phase and, for the echo of message 2, the
 * stricter counts. Control runs from older_decode for the whole payload to older_prop for a
 * proposal and older_tran for a transform, and the values gather in sa_older_acc_t until
 * ph1_cfg_match or ph2_cfg_match is asked. A failed check stores its notify type through
 * older_refuse and travels up as -1 or NULL, and older_ph1 or older_ph2 sends it once at its exit.
 * The connection's fields are written here only after all proposals have passed their checks.
 */
#include "app_ike/conn/ike_sa_older.h"

#include "app_ike/conn/ike_prop_match.h"
#include "app_ike/info/ike_info.h"
#include "app_ike/payload/ike_payload_fmt.h"
#include "app_ike/public/ipsec_types.h"
#include "pal/vkr_list.h"
#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"

#include <string.h>

/* Generic payload header, DOI and situation, 4 bytes each: the least an SA payload can hold before
   its first proposal. */
#define SA_HDR_LEN 12
#define SA_DOI_IPSEC 1
#define SA_SIT_IDENTITY_ONLY 1
#define SA_KEY_IKE 1
#define SA_AUTH_ENVELOPE 10
/* The two life types also serve as indexes into life[] in older_tran, so that array must grow with
   any larger type. */
#define SA_LIFE_SECONDS 1
#define SA_LIFE_KILOBYTES 2

/* ---- attributes ---- */

/* A basic value, or a variable one of 1, 2, 4 or 8 bytes that fits 32 bits;
 * -1 otherwise. */
static vkr_i32_t older_attr_value(const transform_attribute_t* p_attr, vkr_u32_t* p_value)
{
    vkr_u64_t v = 0;
    vkr_u32_t len = p_attr->attribute_value.len;
    /* In the basic format the value sits in the length field itself, so there are no value bytes
       to read. */
    if (p_attr->attribute_format) {
        *p_value = p_attr->attribute_length_or_value;
        return 0;
    }
    /* At most 8 bytes keeps the shifting below within the 64-bit v; an empty value is refused here
       too. */
    if (len != 1 && len != 2 && len != 4 && len != 8) {
        return -1;
    }
    const vkr_u8_t* p = p_attr->attribute_value.p_data;
    /* Big-endian: the bytes 00 01 51 80 give 0x15180 = 86400, the longest phase-1 lifetime
       accepted. */
    for (vkr_u32_t i = 0; i < len; i++) {
        v = (v << 8) | p[i];
    }
    /* An 8-byte value passes only when its upper four bytes are zero, since the callers work with
       32 bits. */
    if (v > 0xFFFFFFFFu) {
        return -1;
    }
    *p_value = (vkr_u32_t)v;
    return 0;
}

/* A life duration under the life type before it: seconds 1..max, kilobytes
 * at least 1. */
static vkr_i32_t older_life(vkr_u32_t life_type, vkr_u32_t value, vkr_u32_t max_seconds)
{
    if (life_type == SA_LIFE_SECONDS) {
        /* With the phase-2 limit of 3600, the value 3600 passes while 0 and 3601 are refused. */
        return value >= 1 && value <= max_seconds ? 0 : -1;
    }
    if (life_type == SA_LIFE_KILOBYTES) {
        return value >= 1 ? 0 : -1;
    }
    return -1;
}

/* Traces the reason and stores the notify type without sending it. The constant -1 lets a caller
   refuse and return in one statement; older_decode ignores it and returns NULL instead. */
static vkr_i32_t older_refuse(vkr_u16_t* p_notify, vkr_u16_t type, const vkr_i8_t* p_what)
{
    IKE_TRACE(MODULE_CTX, LEVEL_WARN, "SA payload refused: %s (notify %u)", p_what, (vkr_u32_t)type);
    *p_notify = type;
    return -1;
}

/* The two algorithms are stored for the later match, while the authentication and asymmetric
   methods are only compared with the accepted values. The protocol parameter is there so that both
   phases share one signature and older_tran can pick the function by phase. */
static vkr_i32_t older_attr_ph1(vkr_u16_t type, vkr_u32_t v, vkr_u8_t protocol, sa_older_tran_t* p_out,
                                vkr_u32_t* p_present, vkr_u16_t* p_notify)
{
    (void)protocol;
    switch (type) {
    case TATTR_PH1_ENCR_ALG:
        p_out->ph1.enc_alg = (vkr_i32_t)v;
        *p_present |= SA_ATTR_ENCR;
        return 0;
    case TATTR_PH1_HASH_ALG:
        p_out->ph1.auth_alg = (vkr_i32_t)v;
        *p_present |= SA_ATTR_HASH;
        return 0;
    case TATTR_PH1_AUTH_METHOD:
        /* One method is accepted and sa_older_tran_t has no field for it, so a passing value
           leaves nothing but its bit in *p_present. */
        if (v != SA_AUTH_ENVELOPE) {
            return older_refuse(p_notify, INFO_TYPE_ATTRIBUTES_NOT_SUPPORTED, "authentication method");
        }
        *p_present |= SA_ATTR_AUTH;
        return 0;
    case TATTR_PH1_ASYM_METHOD:
        if (v != 1 && v != 2) {
            return older_refuse(p_notify, INFO_TYPE_ATTRIBUTES_NOT_SUPPORTED, "asymmetric method");
        }
        *p_present |= SA_ATTR_ASYM;
        return 0;
    /* Accepted in an offer but not stored, so these two have no influence on which set is matched. */
    case TATTR_PH1_GROUP:
    case TATTR_PH1_KEY_LENGTH:
        return 0;
    default:
        return older_refuse(p_notify, INFO_TYPE_ATTRIBUTES_NOT_SUPPORTED, "phase-1 attribute type");
    }
}

/* Phase-2 counterpart of older_attr_ph1. Unlike there, the protocol matters, because ESP and AH
   carry their integrity algorithm in different places. */
static vkr_i32_t older_attr_ph2(vkr_u16_t type, vkr_u32_t v, vkr_u8_t protocol, sa_older_tran_t* p_out,
                                vkr_u32_t* p_present, vkr_u16_t* p_notify)
{
    switch (type) {
    case TATTR_PH2_ENCAP_MODE:
        /* The range test relies on the accepted modes being contiguous from ENC_MODE_TUNNEL to
           ENC_MODE_NAT_TRANS; it also keeps the later cast to 8 bits from changing an accepted
           value. */
        if (v < ENC_MODE_TUNNEL || v > ENC_MODE_NAT_TRANS) {
            return older_refuse(p_notify, INFO_TYPE_ATTRIBUTES_NOT_SUPPORTED, "encapsulation mode");
        }
        p_out->mode = (vkr_u8_t)v;
        *p_present |= SA_ATTR_MODE;
        return 0;
    case TATTR_PH2_AUTH_ALG:
        /* For AH the value is not kept, as older_tran already took the AH algorithm from the
           transform id; the presence bit is set either way. */
        if (protocol == IKE_PROTO_ESP) {
            p_out->ph2.esp_auth_alg = (vkr_i32_t)v;
        }
        *p_present |= SA_ATTR_AUTH;
        return 0;
    case TATTR_PH2_GROUP:
    case TATTR_PH2_KEY_LENGTH:
        return 0;
    default:
        return older_refuse(p_notify, INFO_TYPE_ATTRIBUTES_NOT_SUPPORTED, "phase-2 attribute type");
    }
}

/* One transform of either phase: its reserved bytes and id, every
 * attribute's value (the life pair here, the rest by older_attr_ph*), then
 * the mandatory attributes. The transform's length, or -1 with *p_notify
 * set. Phase 1 keeps its lifetime in seconds only. */
static vkr_i32_t older_tran(const transform_substructure_t* p_tran, vkr_bool_t phase2, vkr_u8_t protocol,
                            sa_older_tran_t* p_out, vkr_u16_t* p_notify)
{
    /* Each phase numbers its attributes separately, so the life pair is looked up by phase once
       and the loop below can treat both phases alike. */
    const vkr_u16_t life_type_attr = phase2 ? TATTR_PH2_SA_LIFE_TYPE : TATTR_PH1_LIFE_TYPE;
    const vkr_u16_t life_duration_attr = phase2 ? TATTR_PH2_SA_LIFE_DURATION : TATTR_PH1_LIFE_DURATION;
    vkr_u32_t present = 0;
    vkr_u32_t life_type = 0;
    /* Slot 0 stays unused, as the life types start at 1. */
    vkr_u32_t life[3] = {0, 0, 0}; /* the last duration of each life type */
    const vkr_i8_t* p_missing;
    /* Cleared first, so that values the transform does not carry read as 0, such as the ESP fields
       of an AH transform. */
    memset(p_out, 0, sizeof(*p_out));
    if (p_tran->reserved[0] != 0 || p_tran->reserved[1] != 0 || p_tran->reserved[2] != 0) {
        return older_refuse(p_notify, INFO_TYPE_PAYLOAD_MALFORMED, "transform reserved bytes");
    }
    /* In phase 1 the id names only the key exchange, and the algorithms come as attributes; in
       phase 2 the id is itself an algorithm, stored below by protocol. */
    if (!phase2 && p_tran->transform_id_v1 != SA_KEY_IKE) {
        return older_refuse(p_notify, INFO_TYPE_INVALID_TRANSFORM_ID, "phase-1 transform id");
    }
    if (phase2 && protocol == IKE_PROTO_ESP) {
        p_out->ph2.esp_enc_alg = p_tran->transform_id_v1;
    } else if (phase2) {
        p_out->ph2.ah_auth_alg = p_tran->transform_id_v1;
    }
    for (vkr_list_iter_t* it = vkr_list_begin(p_tran->p_attributes); it != NULL; it = vkr_list_iter_next(it)) {
        const transform_attribute_t* p_attr = it->p_data;
        vkr_u32_t v;
        /* Decoded before the type is looked at, so a value of a bad length refuses the transform
           whatever attribute it belongs to. */
        if (older_attr_value(p_attr, &v) != 0) {
            return older_refuse(p_notify, INFO_TYPE_ATTRIBUTES_NOT_SUPPORTED, "attribute value length");
        }
        if (p_attr->attribute_type == life_type_attr) {
            /* Any other type must stop here, because life_type indexes life[] further down. */
            if (v != SA_LIFE_SECONDS && v != SA_LIFE_KILOBYTES) {
                return older_refuse(p_notify, INFO_TYPE_ATTRIBUTES_NOT_SUPPORTED, "life type");
            }
            /* The type stays in force until the next one. The sequence type 1, duration 3600, type
               2, duration 1000 ends with life[1] = 3600 and life[2] = 1000. */
            life_type = v;
            present |= SA_ATTR_LIFE_TYPE;
        } else if (p_attr->attribute_type == life_duration_attr) {
            /* A duration has no unit of its own, so the order of the attributes matters: 0 means
               that no life type has been seen yet in this transform. */
            if (life_type == 0) {
                return older_refuse(p_notify, INFO_TYPE_BAD_PROPOSAL_SYNTAX, "life duration before its type");
            }
            if (older_life(life_type, v, phase2 ? SA_OLDER_PH2_LIFE_MAX : SA_OLDER_PH1_LIFE_MAX) != 0) {
                return older_refuse(p_notify, INFO_TYPE_ATTRIBUTES_NOT_SUPPORTED,
                                    phase2 ? "phase-2 lifetime" : "phase-1 lifetime");
            }
            /* A second duration under the same type replaces the first. */
            life[life_type] = v;
            present |= SA_ATTR_LIFE;
        } else if ((phase2 ? older_attr_ph2 : older_attr_ph1)(p_attr->attribute_type, v, protocol, p_out, &present,
                                                               p_notify) != 0) {
            return -1;
        }
    }
    /* Asked only after the whole list has been read, as the attributes may come in any order apart
       from the life pair. */
    p_missing = phase2 ? get_missing_attr_ph2(present, protocol) : get_missing_attr_ph1(present);
    if (p_missing != NULL) {
        return older_refuse(p_notify, INFO_TYPE_BAD_PROPOSAL_SYNTAX, p_missing);
    }
    if (phase2) {
        p_out->ph2.lifetime = life[SA_LIFE_SECONDS];
        p_out->ph2.lifebytes = life[SA_LIFE_KILOBYTES];
    } else {
        p_out->ph1.lifetime = life[SA_LIFE_SECONDS];
    }
    /* The callers in this code test the result only for being negative; the length itself tells
       success. */
    return p_tran->transform_length;
}

/* Walks the table in order, so the order of its rows decides which text is reported when several
   attributes are missing. All six bits are mandatory in phase 1. */
const vkr_i8_t* get_missing_attr_ph1(vkr_u32_t present)
{
    static const struct {
        vkr_u32_t bit;
        const vkr_i8_t* p_text;
    } s_ph1[] = {
        {SA_ATTR_ENCR, "缺少加密算法"},   {SA_ATTR_HASH, "缺少HASH算法"}, {SA_ATTR_AUTH, "缺少鉴别方式"},
        {SA_ATTR_LIFE_TYPE, "缺少生存期类型"}, {SA_ATTR_LIFE, "缺少生存期"}, {SA_ATTR_ASYM, "缺少公钥算法"},
    };
    for (vkr_u32_t i = 0; i < sizeof(s_ph1) / sizeof(s_ph1[0]); i++) {
        if ((present & s_ph1[i].bit) == 0) {
            return s_ph1[i].p_text;
        }
    }
    return NULL;
}

/* Checks in a fixed order and reports the first gap. The encapsulation mode is mandatory for both
   protocols. */
const vkr_i8_t* get_missing_attr_ph2(vkr_u32_t present, vkr_u8_t protocol)
{
    if (protocol == IKE_PROTO_ESP && (present & SA_ATTR_AUTH) == 0) {
        return "缺少鉴别算法";
    }
    if ((present & SA_ATTR_LIFE_TYPE) == 0) {
        return "缺少生存期类型";
    }
    if ((present & SA_ATTR_LIFE) == 0) {
        return "缺少生存期";
    }
    if ((present & SA_ATTR_MODE) == 0) {
        return "缺少封装模式";
    }
    return NULL;
}

/* Transforms of message 1 and message 2 follow the same rules; what sets the echo apart is the
   count, which older_prop checks through `single`. */
vkr_i32_t parse_tran_msg1_ph1(const transform_substructure_t* p_tran, ike_conn_t* p_ike_conn, sa_older_tran_t* p_out,
                              vkr_u16_t* p_notify)
{
    (void)p_ike_conn;
    return older_tran(p_tran, VKR_FALSE, IKE_PROTO_ISAKMP, p_out, p_notify);
}

vkr_i32_t parse_tran_msg2_ph1(const transform_substructure_t* p_tran, ike_conn_t* p_ike_conn, sa_older_tran_t* p_out,
                              vkr_u16_t* p_notify)
{
    (void)p_ike_conn;
    return older_tran(p_tran, VKR_FALSE, IKE_PROTO_ISAKMP, p_out, p_notify);
}

/* The protocol must come from the enclosing proposal, since it decides whether the transform id is
   stored as the ESP cipher or as the AH integrity algorithm. */
vkr_i32_t parse_tran_msg1_ph2(const transform_substructure_t* p_tran, vkr_u8_t protocol, child_conn_t* p_child,
                              sa_older_tran_t* p_out, vkr_u16_t* p_notify)
{
    (void)p_child;
    return older_tran(p_tran, VKR_TRUE, protocol, p_out, p_notify);
}

vkr_i32_t parse_tran_msg2_ph2(const transform_substructure_t* p_tran, vkr_u8_t protocol, child_conn_t* p_child,
                              sa_older_tran_t* p_out, vkr_u16_t* p_notify)
{
    (void)p_child;
    return older_tran(p_tran, VKR_TRUE, protocol, p_out, p_notify);
}

/* ---- proposals ---- */

/* The proposal's header against its phase, then its transforms in order
 * (chained by next payload 3, the last 0); `single` demands one transform. */
static vkr_i32_t older_prop(const proposal_substructure_t* p_prop, vkr_bool_t phase2, vkr_bool_t single,
                            sa_older_acc_t* p_acc)
{
    /* The number of transforms really decoded; the count the peer declared is compared with it
       below. */
    vkr_u32_t n = (vkr_u32_t)vkr_list_len(p_prop->p_transforms);
    vkr_u32_t seen = 0;
    if (p_prop->reserved != 0) {
        return older_refuse(&p_acc->notify, INFO_TYPE_PAYLOAD_MALFORMED, "proposal reserved byte");
    }
    /* Phase 2 takes ESP or AH, and everything after this test, older_tran included, may treat "not
       ESP" as AH. */
    if (phase2 ? (p_prop->protocol_id != IKE_PROTO_ESP && p_prop->protocol_id != IKE_PROTO_AH)
               : p_prop->protocol_id != IKE_PROTO_ISAKMP) {
        return older_refuse(&p_acc->notify, INFO_TYPE_INVALID_PROTOCOL_ID, "protocol");
    }
    /* Phase 1 carries no SPI. In phase 2 the size must be 4, because older_ph2_take copies exactly
       four bytes. */
    if (p_prop->spi_size != (phase2 ? 4 : 0)) {
        return older_refuse(&p_acc->notify, INFO_TYPE_BAD_PROPOSAL_SYNTAX, "SPI size");
    }
    if (n == 0 || p_prop->transforms_count != n || (single && n != 1)) {
        return older_refuse(&p_acc->notify, INFO_TYPE_BAD_PROPOSAL_SYNTAX, "transform count");
    }
    /* Tested before the loop writes to trans[]. In phase 1 p_acc is shared by all proposals, so 30
       transforms already gathered and 3 more make 33 and are refused. */
    if (p_acc->count + n > SA_OLDER_TRAN_MAX) {
        return older_refuse(&p_acc->notify, INFO_TYPE_BAD_PROPOSAL_SYNTAX, "too many transforms");
    }
    for (vkr_list_iter_t* it = vkr_list_begin(p_prop->p_transforms); it != NULL; it = vkr_list_iter_next(it)) {
        const transform_substructure_t* p_tran = it->p_data;
        sa_older_tran_t* p_out = &p_acc->trans[p_acc->count];
        /* Together with count this finds the first transform of the proposal for the mode check
           below: at the third transform of a fresh p_acc, count is 2 and seen is 3, giving index 2
           + 1 - 3 = 0. */
        seen++;
        if (p_tran->next_payload != (seen < n ? IKE_NP_TRANSFORM : IKE_NP_NONE)) {
            return older_refuse(&p_acc->notify, INFO_TYPE_INVALID_PAYLOAD_TYPE, "transform next payload");
        }
        if (older_tran(p_tran, phase2, p_prop->protocol_id, p_out, &p_acc->notify) < 0) {
            return -1;
        }
        /* one proposal is one SA: its transforms agree on the mode */
        if (phase2 && p_out->mode != p_acc->trans[p_acc->count + 1 - seen].mode) {
            return older_refuse(&p_acc->notify, INFO_TYPE_BAD_PROPOSAL_SYNTAX, "modes differ within a proposal");
        }
        /* Raised only once the entry has passed every check, so a refused transform is not
           counted. */
        p_acc->count++;
    }
    return p_prop->proposal_length;
}

/* An offer may list several transforms, hence `single` is false; those of successive proposals are
   appended to the same p_acc. */
vkr_i32_t parse_prop_msg1_ph1(const proposal_substructure_t* p_prop, ike_conn_t* p_ike_conn, sa_older_acc_t* p_acc)
{
    (void)p_ike_conn;
    return older_prop(p_prop, VKR_FALSE, VKR_FALSE, p_acc);
}

/* The echo names the one transform the responder chose, so more than one is refused. */
vkr_i32_t parse_prop_msg2_ph1(const proposal_substructure_t* p_prop, ike_conn_t* p_ike_conn, sa_older_acc_t* p_acc)
{
    (void)p_ike_conn;
    return older_prop(p_prop, VKR_FALSE, VKR_TRUE, p_acc);
}

/* For phase 2 the caller passes a separate p_acc per proposal, as older_ph2_take reads its entries
   from index 0. */
vkr_i32_t parse_prop_msg1_ph2(const proposal_substructure_t* p_prop, child_conn_t* p_child, sa_older_acc_t* p_acc)
{
    (void)p_child;
    return older_prop(p_prop, VKR_TRUE, VKR_FALSE, p_acc);
}

vkr_i32_t parse_prop_msg2_ph2(const proposal_substructure_t* p_prop, child_conn_t* p_child, sa_older_acc_t* p_acc)
{
    (void)p_child;
    return older_prop(p_prop, VKR_TRUE, VKR_TRUE, p_acc);
}

/* ---- SA payloads ---- */

/* The generic header against the bytes there, the shared decode, DOI,
 * situation, the proposal count and chain. NULL with *p_notify set. */
static sa_payload_t* older_decode(const vkr_u8_t* p_sa, vkr_u32_t avail, vkr_u16_t* p_notify, vkr_u32_t* p_len)
{
    sa_payload_t* p_payload;
    vkr_u32_t n;
    vkr_u32_t seen = 0;
    /* The length field is in bytes 2 and 3, so four bytes must be there before it can be read. */
    if (p_sa == NULL || avail < 4) {
        older_refuse(p_notify, INFO_TYPE_PAYLOAD_MALFORMED, "truncated SA header");
        return NULL;
    }
    *p_len = ike_get16(p_sa + 2);
    /* A shorter payload is fine, since other payloads may follow it in the message; only a length
       past the available bytes is refused. */
    if (*p_len > avail) {
        older_refuse(p_notify, INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS, "SA length beyond the message");
        return NULL;
    }
    /* The order counts: the decoder runs only after the length and the reserved byte have passed,
       and p_payload is assigned only then. */
    if (*p_len < SA_HDR_LEN || p_sa[1] != 0 || (p_payload = parse_sa_payload(p_sa, (vkr_i32_t)*p_len)) == NULL) {
        older_refuse(p_notify, INFO_TYPE_PAYLOAD_MALFORMED, "SA payload");
        return NULL;
    }
    if (p_payload->doi != SA_DOI_IPSEC) {
        older_refuse(p_notify, INFO_TYPE_DOI_NOT_SUPPORTED, "DOI");
    } else if (p_payload->situation != SA_SIT_IDENTITY_ONLY) {
        older_refuse(p_notify, INFO_TYPE_SITUATION_NOT_SUPPORTED, "situation");
    } else if ((n = (vkr_u32_t)vkr_list_len(p_payload->p_proposals)) > SA_OLDER_PROP_MAX) {
        older_refuse(p_notify, INFO_TYPE_BAD_PROPOSAL_SYNTAX, "too many proposals");
    } else {
        vkr_list_iter_t* it = vkr_list_begin(p_payload->p_proposals);
        for (; it != NULL; it = vkr_list_iter_next(it)) {
            const proposal_substructure_t* p_prop = it->p_data;
            /* Every proposal but the last must announce another one; with two, seen is 1 for the
               first, which must name a proposal, and 2 for the last, which must name none. */
            if (p_prop->next_payload != (++seen < n ? IKE_NP_PROPOSAL : IKE_NP_NONE)) {
                older_refuse(p_notify, INFO_TYPE_INVALID_PAYLOAD_TYPE, "proposal next payload");
                break;
            }
        }
        /* Still set after a break, NULL after a full walk, so this tells an intact chain from a
           broken one. The caller then owns the payload and must delete it. */
        if (it == NULL) {
            return p_payload;
        }
    }
    sa_payload_delete(p_payload);
    return NULL;
}

/* Gathers the transforms of all proposals into one list and matches them in a single call, so the
   peer's order of preference holds across proposals. `echo` selects the rules of message 2. */
static vkr_i32_t older_ph1(const vkr_u8_t* p_sa, vkr_u32_t avail, ike_conn_t* p_ike_conn, vkr_bool_t echo)
{
    sa_older_acc_t* p_acc = vkr_calloc(1, sizeof(*p_acc));
    ike_prop_set_t sets[SA_OLDER_TRAN_MAX];
    sa_payload_t* p_payload = NULL;
    vkr_u32_t len = 0;
    vkr_i32_t rc = -1;
    /* Without a connection there is nobody to notify, so this leaves before the common exit. */
    if (p_ike_conn == NULL || p_acc == NULL) {
        vkr_free(p_acc);
        return -1;
    }
    if ((p_payload = older_decode(p_sa, avail, &p_acc->notify, &len)) == NULL) {
        goto out;
    }
    if (echo && vkr_list_len(p_payload->p_proposals) != 1) {
        older_refuse(&p_acc->notify, INFO_TYPE_BAD_PROPOSAL_SYNTAX, "echo with more than one proposal");
        goto out;
    }
    for (vkr_list_iter_t* it = vkr_list_begin(p_payload->p_proposals); it != NULL; it = vkr_list_iter_next(it)) {
        if ((echo ? parse_prop_msg2_ph1 : parse_prop_msg1_ph1)(it->p_data, p_ike_conn, p_acc) < 0) {
            goto out;
        }
    }
    /* The match wants a plain array of sets, so they are copied out in the offered order; count is
       at most SA_OLDER_TRAN_MAX, which fits both the array and the 8-bit argument. */
    for (vkr_u32_t i = 0; i < p_acc->count; i++) {
        sets[i] = p_acc->trans[i].ph1;
    }
    if (ph1_cfg_match(p_ike_conn, sets, (vkr_u8_t)p_acc->count) != 0) {
        p_acc->notify = INFO_TYPE_NO_PROPOSAL_CHOSEN;
        goto out;
    }
    /* the first offered set with the chosen pair is the one the match took */
    for (vkr_u32_t i = 0; i < p_acc->count; i++) {
        if (sets[i].enc_alg == p_ike_conn->sym_alg && sets[i].auth_alg == p_ike_conn->hash_alg) {
            /* The match reports only the algorithms through the connection, so the lifetime is
               recovered by looking for the chosen pair. If two sets share the pair, the earlier
               one's lifetime is taken. */
            p_ike_conn->life_time = sets[i].lifetime;
            break;
        }
    }
    rc = (vkr_i32_t)len;
out:
    /* Notifies the peer only when a reason was stored; every path that did not reach the
       assignment of len still has rc at -1. */
    if (rc < 0 && p_acc->notify != 0) {
        (void)send_notify(p_ike_conn, p_acc->notify, 0, 0, 0);
    }
    sa_payload_delete(p_payload);
    vkr_free(p_acc);
    return rc;
}

vkr_i32_t parse_sa_msg1_ph1(const vkr_u8_t* p_sa, vkr_u32_t avail, ike_conn_t* p_ike_conn)
{
    return older_ph1(p_sa, avail, p_ike_conn, VKR_FALSE);
}

vkr_i32_t parse_sa_msg2_ph1(const vkr_u8_t* p_sa, vkr_u32_t avail, ike_conn_t* p_ike_conn)
{
    return older_ph1(p_sa, avail, p_ike_conn, VKR_TRUE);
}

/* One checked proposal against the child configuration; on a match the
 * child records it (the peer's SPI is our outbound one). */
static vkr_bool_t older_ph2_take(child_conn_t* p_child, const proposal_substructure_t* p_prop,
                                 const sa_older_acc_t* p_acc)
{
    child_prop_set_t sets[SA_OLDER_TRAN_MAX];
    vkr_bool_t esp = p_prop->protocol_id == IKE_PROTO_ESP;
    for (vkr_u32_t i = 0; i < p_acc->count; i++) {
        sets[i] = p_acc->trans[i].ph2;
    }
    /* Protocol and mode are set ahead of the match because ph2_cfg_match checks them too. They
       therefore stay changed when it fails, and the next proposal overwrites them. */
    p_child->proto_id = (vkr_u8_t)(esp ? CHILD_PROTO_ESP : CHILD_PROTO_AH);
    /* Entry 0 speaks for the whole proposal: older_prop refuses an empty one and demands the same
       mode of all its transforms. */
    p_child->mode = p_acc->trans[0].mode;
    if (ph2_cfg_match(p_child, sets, (vkr_u8_t)p_acc->count) != 0) {
        return VKR_FALSE;
    }
    for (vkr_u32_t i = 0; i < p_acc->count; i++) {
        /* ESP is identified by cipher and integrity algorithm together, AH by its integrity
           algorithm alone. */
        if (esp ? (sets[i].esp_enc_alg == p_child->sym_alg && sets[i].esp_auth_alg == p_child->hash_alg)
                : sets[i].ah_auth_alg == p_child->hash_alg) {
            p_child->life_time = sets[i].lifetime;
            p_child->life_flow = sets[i].lifebytes;
            break;
        }
    }
    /* The SPI bytes are copied as received, without changing their byte order. */
    memcpy(esp ? &p_child->esp_spi_out : &p_child->ah_spi_out, p_prop->spi.p_data, 4);
    return VKR_TRUE;
}

/* The offer: the first proposal the configuration admits. The echo: every
 * proposal (ESP, then AH with ESP) must be admitted. */
static vkr_i32_t older_ph2(const vkr_u8_t* p_sa, vkr_u32_t avail, child_conn_t* p_child, vkr_bool_t echo)
{
    sa_older_acc_t* p_accs;
    sa_payload_t* p_payload = NULL;
    vkr_u16_t notify = 0;
    vkr_u32_t len = 0;
    vkr_u32_t n = 0;
    vkr_u32_t taken = 0;
    vkr_u8_t protos = 0;
    vkr_i32_t rc = -1;
    /* These are refused without a notification, before any payload byte is read; the code below
       uses the phase-1 connection to send one. */
    if (p_child == NULL || p_child->ph1 == NULL || p_child->p_child_cfg == NULL) {
        return -1;
    }
    /* One accumulator per possible proposal; older_decode refuses more than SA_OLDER_PROP_MAX,
       which keeps p_accs[n] in bounds. */
    if ((p_accs = vkr_calloc(SA_OLDER_PROP_MAX, sizeof(*p_accs))) == NULL) {
        return -1;
    }
    if ((p_payload = older_decode(p_sa, avail, &notify, &len)) == NULL) {
        goto out;
    }
    /* every proposal is checked before any is matched */
    for (vkr_list_iter_t* it = vkr_list_begin(p_payload->p_proposals); it != NULL; it = vkr_list_iter_next(it), n++) {
        if ((echo ? parse_prop_msg2_ph2 : parse_prop_msg1_ph2)(it->p_data, p_child, &p_accs[n]) < 0) {
            /* Each proposal has its own notify field, so the one that failed is carried over to
               the variable the exit sends. */
            notify = p_accs[n].notify;
            goto out;
        }
    }
    /* Restarted so that p_accs[n] again belongs to the proposal at the same place in the list. */
    n = 0;
    for (vkr_list_iter_t* it = vkr_list_begin(p_payload->p_proposals); it != NULL; it = vkr_list_iter_next(it), n++) {
        if (older_ph2_take(p_child, it->p_data, &p_accs[n])) {
            /* older_ph2_take overwrites proto_id each time, so the accepted protocols are
               collected here and written back together after the loop. */
            protos |= p_child->proto_id;
            taken++;
            if (!echo) {
                break;
            }
        } else if (echo) {
            /* One proposal that is not admitted spoils the whole echo; taken then stays below the
               proposal count and the test below refuses it. */
            break;
        }
    }
    /* An echo of ESP and AH needs taken to be 2, while for an offer 1 is enough. An empty proposal
       list ends here as well. */
    if (taken == 0 || (echo && (vkr_i32_t)taken != vkr_list_len(p_payload->p_proposals))) {
        notify = INFO_TYPE_NO_PROPOSAL_CHOSEN;
        goto out;
    }
    p_child->proto_id = protos;
    rc = (vkr_i32_t)len;
out:
    if (rc < 0 && notify != 0) {
        (void)send_notify(p_child->ph1, notify, 0, 0, p_child->msg_id);
    }
    sa_payload_delete(p_payload);
    vkr_free(p_accs);
    return rc;
}

vkr_i32_t parse_sa_msg1_ph2(const vkr_u8_t* p_sa, vkr_u32_t avail, child_conn_t* p_child)
{
    return older_ph2(p_sa, avail, p_child, VKR_FALSE);
}

vkr_i32_t parse_sa_msg2_ph2(const vkr_u8_t* p_sa, vkr_u32_t avail, child_conn_t* p_child)
{
    return older_ph2(p_sa, avail, p_child, VKR_TRUE);
}

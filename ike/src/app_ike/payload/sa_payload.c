/*
 * Turns the bytes of a received SA payload into an owned tree of payload, proposals, transforms
 * and attributes, then flattens that tree into one decoded record per transform for matching. The
 * three nested lists are read by one walker, sa_walk, which a small table per level supplies with
 * parse, length, next-payload and delete functions; the parsers call it and it calls the parsers
 * of the level below. A parser returns a complete structure, or NULL with its partial work
 * released. Flattened records hold plain values, so the tree may be deleted before them.
 */
#include "app_ike/payload/sa_payload.h"

#include "app_ike/payload/ike_payload_fmt.h"
#include "pal/vkr_mem.h"
#include "trace/ike_debug.h"

#include <string.h>

#define SA_LIST_SPARE 2

/* Record and list are made together or not at all, so a non-NULL result has a list that sa_walk
   can append to. The two constructors below follow the same pattern. */
sa_payload_t* sa_payload_new(void)
{
    sa_payload_t* p = vkr_calloc(1, sizeof(*p));
    if (p != NULL && (p->p_proposals = vkr_list_new(SA_LIST_SPARE)) == NULL) {
        vkr_free(p);
        p = NULL;
    }
    return p;
}

proposal_substructure_t* proposal_substructure_new(void)
{
    proposal_substructure_t* p = vkr_calloc(1, sizeof(*p));
    if (p != NULL && (p->p_transforms = vkr_list_new(SA_LIST_SPARE)) == NULL) {
        vkr_free(p);
        p = NULL;
    }
    return p;
}

transform_substructure_t* transform_substructure_new(void)
{
    transform_substructure_t* p = vkr_calloc(1, sizeof(*p));
    if (p != NULL && (p->p_attributes = vkr_list_new(SA_LIST_SPARE)) == NULL) {
        vkr_free(p);
        p = NULL;
    }
    return p;
}

transform_attribute_t* transform_attribute_new(void)
{
    return vkr_calloc(1, sizeof(transform_attribute_t));
}

void transform_attribute_delete(transform_attribute_t* p_attr)
{
    if (p_attr != NULL) {
        vchar_delete(&p_attr->attribute_value);
        vkr_free(p_attr);
    }
}

static void attr_delete_cb(void* p)
{
    transform_attribute_delete(p);
}

/* Frees from the bottom up: the list runs attr_delete_cb on its attributes, then the record goes.
   Proposals and the payload repeat this with the callback of the level below, so deleting the
   payload releases the whole tree. */
void transform_substructure_delete(transform_substructure_t* p_tran)
{
    if (p_tran != NULL) {
        vkr_list_delete_ex(p_tran->p_attributes, attr_delete_cb);
        vkr_free(p_tran);
    }
}

static void tran_delete_cb(void* p)
{
    transform_substructure_delete(p);
}

void proposal_substructure_delete(proposal_substructure_t* p_prop)
{
    if (p_prop != NULL) {
        vchar_delete(&p_prop->spi);
        vkr_list_delete_ex(p_prop->p_transforms, tran_delete_cb);
        vkr_free(p_prop);
    }
}

static void prop_delete_cb(void* p)
{
    proposal_substructure_delete(p);
}

void sa_payload_delete(sa_payload_t* p_sa)
{
    if (p_sa != NULL) {
        vkr_list_delete_ex(p_sa->p_proposals, prop_delete_cb);
        vkr_free(p_sa);
    }
}

/* Bytes the attribute takes on the wire: 4 in basic form, otherwise 4 plus the value, so a length
   field of 4 gives 8. The 0 for NULL counts as a failed step in sa_walk. */
vkr_i32_t transform_attribute_length(const transform_attribute_t* p_attr)
{
    if (p_attr == NULL) {
        return 0;
    }
    return p_attr->attribute_format ? 4 : 4 + p_attr->attribute_length_or_value;
}

/* The top bit of the first 16 bits selects the form and the other 15 bits are the type. Bytes 80
   01 00 07 give the basic form, type 1, value 7; bytes 00 0C 00 04 00 01 51 80 give type 12 with a
   value of 4 bytes. The caller owns the result. */
transform_attribute_t* parse_transform_attribute(const vkr_u8_t* p_data, vkr_i32_t data_len)
{
    transform_attribute_t* p_attr;
    vkr_u16_t first;
    if (p_data == NULL || data_len < 4 || (p_attr = transform_attribute_new()) == NULL) {
        return NULL;
    }
    first = ike_get16(p_data);
    p_attr->attribute_format = (first & 0x8000) != 0;
    p_attr->attribute_type = first & 0x7FFF;
    p_attr->attribute_length_or_value = ike_get16(p_data + 2);
    if (!p_attr->attribute_format) {
        /* The value has to fit in what follows the 4 fixed bytes; tested before the copy, which
           would otherwise read past the input. */
        if (p_attr->attribute_length_or_value > data_len - 4) {
            transform_attribute_delete(p_attr);
            return NULL;
        }
        /* A variable attribute of length 0 is accepted and keeps an empty value, which attr_value
           later reads as 0. */
        if (p_attr->attribute_length_or_value > 0) {
            p_attr->attribute_value = vchar_new_data(p_data + 4, p_attr->attribute_length_or_value);
            if (p_attr->attribute_value.p_data == NULL) {
                transform_attribute_delete(p_attr);
                return NULL;
            }
        }
        IKE_DUMP(MODULE_CTX, LEVEL_DEBUG, p_data + 4, p_attr->attribute_length_or_value,
                 "transform_attribute [ type: %-5d length: %-5d value length: %-5d ]", p_attr->attribute_type,
                 transform_attribute_length(p_attr), p_attr->attribute_length_or_value);
    } else {
        IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "transform_attribute [ type: %-5d length: %-5d value: %-5d ]",
                  p_attr->attribute_type, 2, p_attr->attribute_length_or_value);
    }
    return p_attr;
}

/* Walks substructures of one level: each must lie inside the parent and the
 * parent must end exactly where the last one does. A length below the fixed
 * part would never advance and is refused. */
typedef void* (*sa_parse_fn)(const vkr_u8_t* p_data, vkr_i32_t data_len);
typedef vkr_i32_t (*sa_len_fn)(const void* p_item);
typedef vkr_u8_t (*sa_np_fn)(const void* p_item);
typedef void (*sa_del_fn)(void* p_item);

/* What sa_walk needs to know about one level. parse returns an item that the caller owns or NULL,
   and length gives the bytes to step over to reach the next sibling. */
typedef struct sa_level_st {
    sa_parse_fn parse;
    sa_len_fn length;
    sa_np_fn next; /* NULL: every item may be followed */
    /* Value of the next-payload field that announces another sibling; not read when next is NULL. */
    vkr_u8_t more;
    sa_del_fn del;
} sa_level_t;

/* Returns the offset it reached and has no error code: an early stop leaves that offset different
   from the declared total, and the callers compare the two. Attributes of 4, 4 and 8 bytes in a
   transform of length 24 move index from 8 to 12, 16 and 24, which matches. Appended items belong
   to the list, also after an early stop. */
static vkr_i32_t sa_walk(const sa_level_t* p_lvl, const vkr_u8_t* p_data, vkr_i32_t start, vkr_i32_t data_len,
                         vkr_i32_t total, vkr_list_t* p_list)
{
    vkr_i32_t index = start;
    /* Counted against the bytes available, not against total. An item that fits the buffer but
       overruns its parent therefore pushes index beyond total, and the caller's comparison refuses
       it. */
    vkr_i32_t remain = data_len - start;
    void* p_last = NULL;
    while (remain >= 1 && index < total) {
        void* p_item;
        vkr_i32_t len;
        /* The previous item decides whether a sibling follows. Bytes left after an item that
           announces none stop the walk short of total. */
        if (p_last != NULL && p_lvl->next != NULL && p_lvl->next(p_last) != p_lvl->more) {
            break;
        }
        p_item = p_lvl->parse(p_data + index, remain);
        if (p_item == NULL) {
            break;
        }
        len = p_lvl->length(p_item);
        if (len > remain || len <= 0) {
            /* Not on the list yet, so nothing else would free the item. */
            p_lvl->del(p_item);
            break;
        }
        if (vkr_list_append(p_list, p_item) == NULL) {
            p_lvl->del(p_item);
            break;
        }
        p_last = p_item;
        index += len;
        remain -= len;
    }
    return index;
}

static void* attr_parse_cb(const vkr_u8_t* p, vkr_i32_t n)
{
    return parse_transform_attribute(p, n);
}

static vkr_i32_t attr_len_cb(const void* p)
{
    return transform_attribute_length(p);
}

/* Attributes carry no next-payload field, so only their lengths guide the walk. */
static const sa_level_t s_attr_level = {attr_parse_cb, attr_len_cb, NULL, 0, attr_delete_cb};

transform_substructure_t* parse_transform_substructure(const vkr_u8_t* p_data, vkr_i32_t data_len)
{
    transform_substructure_t* p_tran;
    vkr_i32_t index;
    if (p_data == NULL || data_len <= 7) {
        return NULL;
    }
    /* The declared length must lie between the 8 fixed bytes and the bytes given. Exactly 8 is a
       transform without attributes: the walk ends where it starts, at 8. */
    if (ike_get16(p_data + 2) > data_len || ike_get16(p_data + 2) < 8) {
        return NULL;
    }
    if ((p_tran = transform_substructure_new()) == NULL) {
        return NULL;
    }
    p_tran->next_payload = p_data[0];
    p_tran->reserved[0] = p_data[1];
    p_tran->transform_length = ike_get16(p_data + 2);
    p_tran->transform_number = p_data[4];
    p_tran->transform_id_v1 = p_data[5];
    p_tran->reserved[1] = p_data[6];
    p_tran->reserved[2] = p_data[7];
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "transform_substructure [ next payload: %d length: %d number: %d protocol: %d ]",
              p_tran->next_payload, p_tran->transform_length, p_tran->transform_number, p_tran->transform_id_v1);
    index = sa_walk(&s_attr_level, p_data, 8, data_len, p_tran->transform_length, p_tran->p_attributes);
    if (index != p_tran->transform_length) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "parse_transform_substructure error, index: %d, transform_length: %d", index,
                  p_tran->transform_length);
        transform_substructure_delete(p_tran);
        return NULL;
    }
    return p_tran;
}

static void* tran_parse_cb(const vkr_u8_t* p, vkr_i32_t n)
{
    return parse_transform_substructure(p, n);
}

static vkr_i32_t tran_len_cb(const void* p)
{
    return ((const transform_substructure_t*)p)->transform_length;
}

static vkr_u8_t tran_np_cb(const void* p)
{
    return ((const transform_substructure_t*)p)->next_payload;
}

static const sa_level_t s_tran_level = {tran_parse_cb, tran_len_cb, tran_np_cb, IKE_NP_TRANSFORM, tran_delete_cb};

/* Reads a fixed part of 8 bytes, then the SPI, then the transforms: with an SPI of 4 bytes the
   walk starts at offset 12. transforms_count is recorded as received, while the lengths and
   next-payload fields decide how many transforms are read. */
proposal_substructure_t* parse_proposal_substructure(const vkr_u8_t* p_data, vkr_i32_t data_len)
{
    proposal_substructure_t* p_prop;
    vkr_i32_t index;
    vkr_i32_t start;
    if (p_data == NULL || data_len <= 7 || ike_get16(p_data + 2) > data_len) {
        return NULL;
    }
    if ((p_prop = proposal_substructure_new()) == NULL) {
        return NULL;
    }
    p_prop->next_payload = p_data[0];
    p_prop->reserved = p_data[1];
    p_prop->proposal_length = ike_get16(p_data + 2);
    p_prop->proposal_number = p_data[4];
    p_prop->protocol_id = p_data[5];
    p_prop->spi_size = p_data[6];
    p_prop->transforms_count = p_data[7];
    start = 8 + p_prop->spi_size;
    /* start is at least 8, so this also refuses a declared length below the fixed part, and it
       keeps the SPI copy inside the proposal. */
    if (start > p_prop->proposal_length) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "parse_proposal_substructure error, index: %d, proposal_length: %d", start,
                  p_prop->proposal_length);
        proposal_substructure_delete(p_prop);
        return NULL;
    }
    if (p_prop->spi_size > 0 && (p_prop->spi = vchar_new_data(p_data + 8, p_prop->spi_size)).p_data == NULL) {
        proposal_substructure_delete(p_prop);
        return NULL;
    }
    IKE_DUMP(MODULE_CTX, LEVEL_DEBUG, p_data + 8, p_prop->spi_size,
             "proposal_substructure [ next payload: %d length: %d number: %d protocol: %d trans count: %d spi size: %d ]",
             p_prop->next_payload, p_prop->proposal_length, p_prop->proposal_number, p_prop->protocol_id,
             p_prop->transforms_count, p_prop->spi_size);
    index = sa_walk(&s_tran_level, p_data, start, data_len, p_prop->proposal_length, p_prop->p_transforms);
    if (index != p_prop->proposal_length) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "parse_proposal_substructure error, index: %d, proposal_length: %d", index,
                  p_prop->proposal_length);
        proposal_substructure_delete(p_prop);
        return NULL;
    }
    return p_prop;
}

static void* prop_parse_cb(const vkr_u8_t* p, vkr_i32_t n)
{
    return parse_proposal_substructure(p, n);
}

static vkr_i32_t prop_len_cb(const void* p)
{
    return ((const proposal_substructure_t*)p)->proposal_length;
}

static vkr_u8_t prop_np_cb(const void* p)
{
    return ((const proposal_substructure_t*)p)->next_payload;
}

static const sa_level_t s_prop_level = {prop_parse_cb, prop_len_cb, prop_np_cb, IKE_NP_PROPOSAL, prop_delete_cb};

/* The fixed part is 12 bytes: generic header, DOI and situation. A declared length below 12 passes
   the first test but can never equal an index that starts at 12, so the comparison after the walk
   refuses it. */
sa_payload_t* parse_sa_payload(const vkr_u8_t* p_data, vkr_i32_t data_len)
{
    sa_payload_t* p_sa;
    vkr_i32_t index;
    if (p_data == NULL || data_len <= 12 || ike_get16(p_data + 2) > data_len) {
        return NULL;
    }
    if ((p_sa = sa_payload_new()) == NULL) {
        return NULL;
    }
    p_sa->next_payload = p_data[0];
    p_sa->payload_length = ike_get16(p_data + 2);
    p_sa->doi = ike_get32(p_data + 4);
    p_sa->situation = ike_get32(p_data + 8);
    index = sa_walk(&s_prop_level, p_data, 12, data_len, p_sa->payload_length, p_sa->p_proposals);
    if (index != p_sa->payload_length) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "parse_sa_payload error, index: %d, payload_length: %d", index,
                  p_sa->payload_length);
        sa_payload_delete(p_sa);
        return NULL;
    }
    IKE_TRACE(MODULE_CTX, LEVEL_DEBUG, "sa_payload [ next payload: %d length: %d ]", p_sa->next_payload,
              p_sa->payload_length);
    return p_sa;
}

ike_proposal_t* ike_proposal_new(void)
{
    return vkr_calloc(1, sizeof(ike_proposal_t));
}

child_proposal_t* child_proposal_new(void)
{
    return vkr_calloc(1, sizeof(child_proposal_t));
}

/* A plain free is enough since the record owns nothing; the void pointer lets vkr_list_delete_ex
   take this function as its callback. */
void ike_proposal_delete(void* p_proposal)
{
    vkr_free(p_proposal);
}

void child_proposal_delete(void* p_proposal)
{
    vkr_free(p_proposal);
}

/* A basic value, or up to 4 variable bytes read big-endian; longer is 0. */
static vkr_u32_t attr_value(const transform_attribute_t* p_attr)
{
    vkr_u32_t v = 0;
    const vkr_u8_t* p = p_attr->attribute_value.p_data;
    if (p_attr->attribute_format) {
        return p_attr->attribute_length_or_value;
    }
    /* A value above 4 bytes would lose its top bytes in the shift and yield a plausible but wrong
       number, so it becomes 0. */
    if (p_attr->attribute_value.len > 4) {
        return 0;
    }
    /* Bytes 00 01 51 80 build up as 0, 1, 0x151 and 0x15180, that is 86400. */
    for (vkr_u32_t i = 0; i < p_attr->attribute_value.len; i++) {
        v = (v << 8) | p[i];
    }
    return v;
}

static void attr_unknown(const transform_attribute_t* p_attr, vkr_i32_t variable_level)
{
    if (p_attr->attribute_format) {
        IKE_TRACE(MODULE_CTX, LEVEL_WARN, "unknown attribute type: %d value: %d", p_attr->attribute_type,
                  p_attr->attribute_length_or_value);
    } else {
        IKE_DUMP(MODULE_CTX, variable_level, p_attr->attribute_value.p_data, p_attr->attribute_value.len,
                 "unknown attribute type: %d length: %d", p_attr->attribute_type, p_attr->attribute_length_or_value);
    }
}

/* Stores one attribute in the record. An unknown type is traced and skipped rather than refused,
   and when a type occurs twice the later one stands. */
vkr_result_t ike_proposal_set_transform_attribute(ike_proposal_t* p_prop, const transform_attribute_t* p_attr)
{
    vkr_u32_t v = attr_value(p_attr);
    switch (p_attr->attribute_type) {
    case TATTR_PH1_ENCR_ALG:
        p_prop->encr_alg = (vkr_i32_t)v;
        break;
    case TATTR_PH1_HASH_ALG:
        p_prop->hash_alg = (vkr_i32_t)v;
        break;
    case TATTR_PH1_AUTH_METHOD:
        p_prop->auth_method = (vkr_i32_t)v;
        break;
    case TATTR_PH1_GROUP:
        p_prop->dh_group = (vkr_i32_t)v;
        break;
    case TATTR_PH1_LIFE_TYPE:
        p_prop->lifetype = (vkr_i32_t)v;
        break;
    case TATTR_PH1_LIFE_DURATION:
        p_prop->lifetime = v;
        break;
    case TATTR_PH1_KEY_LENGTH:
        /* Sent in bits, kept in bytes: 128 becomes 16. */
        p_prop->encr_key_size = (vkr_i32_t)(v / 8);
        break;
    case TATTR_PH1_ASYM_METHOD:
        p_prop->asym_method = (vkr_i32_t)v;
        break;
    default:
        attr_unknown(p_attr, LEVEL_DEBUG);
        break;
    }
    return 0;
}

/* Depends on the order of the attributes, as a duration is filed by the life type seen last. */
vkr_result_t child_proposal_set_transform_attribute(child_proposal_t* p_prop, const transform_attribute_t* p_attr)
{
    vkr_u32_t v = attr_value(p_attr);
    switch (p_attr->attribute_type) {
    case TATTR_PH2_SA_LIFE_TYPE:
        p_prop->lifetype = (vkr_i32_t)v;
        break;
    case TATTR_PH2_SA_LIFE_DURATION:
        /* Type 2 means kilobytes; anything else, including no type yet, goes to lifetime. The
           sequence type 1, duration 3600, type 2, duration 1000 gives lifetime 3600 and lifekbytes
           1000. */
        if (p_prop->lifetype == 2) {
            p_prop->lifekbytes = v;
        } else {
            p_prop->lifetime = v;
        }
        break;
    case TATTR_PH2_ENCAP_MODE:
        p_prop->encap_mode = (vkr_u16_t)v;
        break;
    case TATTR_PH2_AUTH_ALG:
        p_prop->auth_alg = (vkr_i32_t)v;
        break;
    case TATTR_PH2_KEY_LENGTH:
        p_prop->encr_key_size = (vkr_i32_t)(v / 8);
        break;
    default:
        attr_unknown(p_attr, LEVEL_WARN);
        break;
    }
    return 0;
}

/* Walks proposals and their transforms in received order, so two proposals with 3 and 1 transforms
   give 4 records and the peer's preference is kept. A non-NULL result has at least one record; the
   caller frees it with vkr_list_delete_ex and ike_proposal_delete. */
vkr_list_t* proposal_substructures_to_ike_proposals(vkr_list_t* p_proposal_substructures)
{
    vkr_list_t* p_out = vkr_list_new(SA_LIST_SPARE);
    if (p_out == NULL || p_proposal_substructures == NULL) {
        vkr_list_delete(p_out);
        return NULL;
    }
    for (vkr_list_iter_t* ip = vkr_list_begin(p_proposal_substructures); ip != NULL; ip = vkr_list_iter_next(ip)) {
        const proposal_substructure_t* p_sub = ip->p_data;
        for (vkr_list_iter_t* it = vkr_list_begin(p_sub->p_transforms); it != NULL; it = vkr_list_iter_next(it)) {
            const transform_substructure_t* p_tran = it->p_data;
            ike_proposal_t rec;
            ike_proposal_t* p_new;
            memset(&rec, 0, sizeof(rec));
            rec.proposal_number = p_sub->proposal_number;
            rec.protocol_id = p_sub->protocol_id;
            rec.transform_number = p_tran->transform_number;
            for (vkr_list_iter_t* ia = vkr_list_begin(p_tran->p_attributes); ia != NULL; ia = vkr_list_iter_next(ia)) {
                ike_proposal_set_transform_attribute(&rec, ia->p_data);
            }
            /* An omitted auth_method becomes 10 and an omitted asym_method 2: the values
               ike_conn_match_ike_proposal insists on, so a peer that leaves them out can still
               match. */
            if (rec.auth_method == 0) {
                rec.auth_method = 10;
            }
            if (rec.asym_method == 0) {
                rec.asym_method = 2;
            }
            /* The record is filled in after the append has worked; a failure drops this one
               transform and keeps the others. */
            if ((p_new = ike_proposal_new()) == NULL || vkr_list_append(p_out, p_new) == NULL) {
                IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "ike_proposal_new error");
                ike_proposal_delete(p_new);
                continue;
            }
            *p_new = rec;
        }
    }
    if (vkr_list_len(p_out) == 0) {
        vkr_list_delete(p_out);
        return NULL;
    }
    return p_out;
}

vkr_list_t* proposal_substructures_to_child_proposals(vkr_list_t* p_proposal_substructures)
{
    vkr_list_t* p_out = vkr_list_new(SA_LIST_SPARE);
    if (p_out == NULL || p_proposal_substructures == NULL) {
        vkr_list_delete(p_out);
        return NULL;
    }
    for (vkr_list_iter_t* ip = vkr_list_begin(p_proposal_substructures); ip != NULL; ip = vkr_list_iter_next(ip)) {
        const proposal_substructure_t* p_sub = ip->p_data;
        for (vkr_list_iter_t* it = vkr_list_begin(p_sub->p_transforms); it != NULL; it = vkr_list_iter_next(it)) {
            const transform_substructure_t* p_tran = it->p_data;
            child_proposal_t rec;
            child_proposal_t* p_new;
            memset(&rec, 0, sizeof(rec));
            rec.proposal_number = p_sub->proposal_number;
            rec.protocol_id = p_sub->protocol_id;
            rec.transform_number = p_tran->transform_number;
            /* Copied as bytes, so the SPI stays in wire order. With another SPI size the field
               stays 0. */
            if (p_sub->spi_size == 4 && p_sub->spi.len == 4) {
                memcpy(&rec.spi, p_sub->spi.p_data, 4);
            }
            /* The transform ID names the cipher for protocol 3 and the authentication algorithm
               for protocol 2. It is set before the attributes so that an authentication attribute
               can replace it. */
            if (p_sub->protocol_id == 3) {
                rec.encr_alg = p_tran->transform_id_v1;
            } else if (p_sub->protocol_id == 2) {
                rec.auth_alg = p_tran->transform_id_v1;
            }
            for (vkr_list_iter_t* ia = vkr_list_begin(p_tran->p_attributes); ia != NULL; ia = vkr_list_iter_next(ia)) {
                child_proposal_set_transform_attribute(&rec, ia->p_data);
            }
            if ((p_new = child_proposal_new()) == NULL || vkr_list_append(p_out, p_new) == NULL) {
                IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "child_proposal_new error");
                child_proposal_delete(p_new);
                continue;
            }
            *p_new = rec;
        }
    }
    if (vkr_list_len(p_out) == 0) {
        vkr_list_delete(p_out);
        return NULL;
    }
    return p_out;
}

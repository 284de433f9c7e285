/*
 * Writes ISAKMP payloads one after another into a caller's buffer. Each builder works out its full
 * length, has gen_hdr reserve that many bytes and fill the generic header, then writes its body at
 * fixed offsets and returns the length. All space comes from ike_wbuf_reserve, the one place that
 * moves the position, so ike_wbuf_init must run first. Arguments are checked before reserving, so
 * a builder that returns -1 leaves the position where it was.
 */
#include "app_ike/payload/ike_payload.h"

#include "trace/ike_debug.h"

#include <string.h>

void ike_wbuf_init(ike_wbuf_t* p_w, vkr_u8_t* p_buf, vkr_u32_t size, const vkr_i8_t* p_log)
{
    p_w->p_buf = p_buf;
    p_w->size = size;
    p_w->pos = 0;
    p_w->p_log = p_log;
}

vkr_u8_t* ike_wbuf_reserve(ike_wbuf_t* p_w, vkr_u32_t len)
{
    vkr_u8_t* p_at;
    /* Testing pos against size first keeps the subtraction from wrapping. With size 4096 and pos
       4000, 96 bytes remain and a request for 100 is refused. */
    if (p_w == NULL || p_w->p_buf == NULL || p_w->pos > p_w->size || len > p_w->size - p_w->pos) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "封装消息失败-(%s): 载荷长度[%u]超出消息缓冲区剩余空间[%u]",
                  (p_w != NULL && p_w->p_log != NULL) ? p_w->p_log : "", len,
                  (p_w != NULL && p_w->pos <= p_w->size) ? p_w->size - p_w->pos : 0);
        return NULL;
    }
    p_at = p_w->p_buf + p_w->pos;
    p_w->pos += len;
    return p_at;
}

/* Here len is the whole payload, header included, and must fit the 16-bit length field. np names
   the payload that follows, not the one being written. */
static vkr_u8_t* gen_hdr(ike_wbuf_t* p_w, vkr_u8_t np, vkr_u32_t len)
{
    vkr_u8_t* p;
    if (len > 0xFFFF) {
        IKE_TRACE(MODULE_CTX, LEVEL_ERROR, "封装消息失败-(%s): 载荷长度[%u]超出载荷长度字段",
                  (p_w != NULL && p_w->p_log != NULL) ? p_w->p_log : "", len);
        return NULL;
    }
    p = ike_wbuf_reserve(p_w, len);
    if (p != NULL) {
        p[0] = np;
        p[1] = 0;
        ike_put16(p + 2, (vkr_u16_t)len);
    }
    return p;
}

static vkr_i32_t install_bytes(ike_wbuf_t* p_w, vkr_u8_t np, const vkr_u8_t* p_data, vkr_u32_t len)
{
    vkr_u8_t* p;
    if (len > 0 && p_data == NULL) {
        return -1;
    }
    /* The sum is taken in 64 bits because a len near the 32-bit limit would wrap to a small
       number. A payload that is too long is passed as 0x10000, which gen_hdr traces and refuses. */
    p = gen_hdr(p_w, np, (vkr_u64_t)len + IKE_GEN_HDR_LEN > 0xFFFF ? 0x10000 : len + IKE_GEN_HDR_LEN);
    if (p == NULL) {
        return -1;
    }
    if (len > 0) {
        memcpy(p + IKE_GEN_HDR_LEN, p_data, len);
    }
    return (vkr_i32_t)(len + IKE_GEN_HDR_LEN);
}

/* This and the six wrappers after it share one layout, header plus raw bytes. A payload's own type
   is not written here; it belongs in the np field of the payload before it. */
vkr_i32_t install_hash(ike_wbuf_t* p_w, vkr_u8_t np, const vkr_u8_t* p_data, vkr_u32_t len)
{
    return install_bytes(p_w, np, p_data, len);
}

vkr_i32_t install_sig(ike_wbuf_t* p_w, vkr_u8_t np, const vkr_u8_t* p_data, vkr_u32_t len)
{
    return install_bytes(p_w, np, p_data, len);
}

vkr_i32_t install_nonce(ike_wbuf_t* p_w, vkr_u8_t np, const vkr_u8_t* p_data, vkr_u32_t len)
{
    return install_bytes(p_w, np, p_data, len);
}

vkr_i32_t install_sk(ike_wbuf_t* p_w, vkr_u8_t np, const vkr_u8_t* p_data, vkr_u32_t len)
{
    return install_bytes(p_w, np, p_data, len);
}

vkr_i32_t install_vendor(ike_wbuf_t* p_w, vkr_u8_t np, const vkr_u8_t* p_data, vkr_u32_t len)
{
    return install_bytes(p_w, np, p_data, len);
}

vkr_i32_t install_nat_d(ike_wbuf_t* p_w, vkr_u8_t np, const vkr_u8_t* p_data, vkr_u32_t len)
{
    return install_bytes(p_w, np, p_data, len);
}

vkr_i32_t install_id_ph1(ike_wbuf_t* p_w, vkr_u8_t np, const vkr_u8_t* p_data, vkr_u32_t len)
{
    return install_bytes(p_w, np, p_data, len);
}

/* The encoding byte sits between the header and the certificate, so the body starts at offset 5.
   Unlike the plain byte payloads, an empty body is refused. */
vkr_i32_t install_cert(ike_wbuf_t* p_w, vkr_u8_t np, vkr_u8_t code, const vkr_u8_t* p_cert, vkr_u32_t len)
{
    vkr_u8_t* p;
    if (p_cert == NULL || len == 0) {
        return -1;
    }
    /* Comparing against 0xFFFF - 5 avoids an overflowing sum: 65530 bytes still fit, 65531 are
       refused. */
    p = gen_hdr(p_w, np, len > 0xFFFF - 5 ? 0x10000 : len + 5);
    if (p == NULL) {
        return -1;
    }
    p[4] = code;
    memcpy(p + 5, p_cert, len);
    return (vkr_i32_t)(len + 5);
}

/* Address bytes an ID type carries (address plus netmask), 0 for others. */
static vkr_u32_t ph2_id_addr_bytes(vkr_u8_t type)
{
    switch (type) {
    case 1:
        return 4;
    case 4:
        return 8;
    case 5:
        return 16;
    case 6:
        return 32;
    default:
        return 0;
    }
}

vkr_i32_t install_id_ph2(ike_wbuf_t* p_w, vkr_u8_t np, const ph2_id_t* p_id)
{
    vkr_u32_t body;
    vkr_u32_t half;
    vkr_u8_t* p;
    /* A size of 0 doubles as the sign of an ID type that cannot be built. */
    if (p_id == NULL || (body = ph2_id_addr_bytes(p_id->type)) == 0) {
        return -1;
    }
    p = gen_hdr(p_w, np, 8 + body);
    if (p == NULL) {
        return -1;
    }
    p[4] = p_id->type;
    p[5] = p_id->protocol;
    memcpy(p + 6, &p_id->port, 2); /* as held: both ends of this system agree */
    /* Types 4 and 6 split the body evenly between address and netmask. For type 4 the body is 8,
       so the address takes offsets 8 to 11, the mask 12 to 15, and the payload is 16 bytes. */
    half = (p_id->type == 4 || p_id->type == 6) ? body / 2 : body;
    memcpy(p + 8, p_id->ip, half);
    if (half != body) {
        memcpy(p + 8 + half, p_id->netmask, half);
    }
    return (vkr_i32_t)(8 + body);
}

vkr_i32_t install_nat_oa_ph2(ike_wbuf_t* p_w, vkr_u8_t np, const host_t* p_host)
{
    vchar_t addr;
    vkr_u8_t* p;
    vkr_i32_t family = host_get_family(p_host);
    if (p_host == NULL || (family != AF_INET && family != AF_INET6)) {
        return -1;
    }
    addr = host_get_address(p_host);
    p = gen_hdr(p_w, np, 8 + addr.len);
    if (p == NULL) {
        return -1;
    }
    /* The ID type has to match the address length that follows: type 1 gives a payload of 12
       bytes, type 5 one of 24. */
    p[4] = family == AF_INET ? 1 : 5;
    memset(p + 5, 0, 3);
    memcpy(p + 8, addr.p_data, addr.len);
    return (vkr_i32_t)(8 + addr.len);
}

/* Fills the 12 fixed bytes of a delete payload and announces exactly one SPI, which the caller
   must copy to offset 12. */
static vkr_u8_t* del_hdr(ike_wbuf_t* p_w, vkr_u8_t np, vkr_u8_t protocol, vkr_u8_t spi_len)
{
    vkr_u8_t* p = gen_hdr(p_w, np, 12u + spi_len);
    if (p != NULL) {
        ike_put32(p + 4, IKE_DOI_IPSEC);
        p[8] = protocol;
        p[9] = spi_len;
        ike_put16(p + 10, 1);
    }
    return p;
}

vkr_i32_t install_del_ph1(ike_wbuf_t* p_w, vkr_u8_t np, const vkr_u8_t cookies[16])
{
    /* Null cookies skip del_hdr, so no space is reserved. The cookie pair serves as a 16-byte SPI,
       giving 12 + 16 = 28. */
    vkr_u8_t* p = cookies != NULL ? del_hdr(p_w, np, IKE_PROTO_ISAKMP, 16) : NULL;
    if (p == NULL) {
        return -1;
    }
    memcpy(p + 12, cookies, 16);
    return 28;
}

vkr_i32_t install_del_ph2(ike_wbuf_t* p_w, vkr_u8_t np, vkr_u8_t protocol, vkr_u32_t spi)
{
    vkr_u8_t* p = del_hdr(p_w, np, protocol, 4);
    if (p == NULL) {
        return -1;
    }
    memcpy(p + 12, &spi, 4); /* SPIs are held in wire order */
    return 16;
}

/* Reserves the SPI and `extra` bytes along with the header but leaves both unwritten; the caller
   must fill them. An SPI is at most 16 bytes, the size of the cookie pair. */
static vkr_u8_t* notify_hdr(ike_wbuf_t* p_w, vkr_u8_t np, vkr_u16_t type, vkr_u8_t protocol, vkr_u32_t spi_size,
                            vkr_u32_t extra)
{
    vkr_u8_t* p;
    if (spi_size > 16) {
        return NULL;
    }
    p = gen_hdr(p_w, np, 12 + spi_size + extra);
    if (p != NULL) {
        ike_put32(p + 4, IKE_DOI_IPSEC);
        p[8] = protocol;
        p[9] = (vkr_u8_t)spi_size;
        ike_put16(p + 10, type);
    }
    return p;
}

vkr_i32_t install_dpd_info(ike_wbuf_t* p_w, vkr_u8_t np, vkr_u16_t type, const ike_ph1_t* p_ph1, vkr_u32_t seq)
{
    vkr_u8_t* p = p_ph1 != NULL ? notify_hdr(p_w, np, type, IKE_PROTO_ISAKMP, 16, 4) : NULL;
    if (p == NULL) {
        return -1;
    }
    /* Initiator cookie at 12, responder cookie at 20, sequence number at 28: 32 bytes in all. */
    memcpy(p + 12, p_ph1->ck_i, 8);
    memcpy(p + 20, p_ph1->ck_r, 8);
    ike_put32(p + 28, seq);
    return 32;
}

vkr_i32_t install_notify_msg_ex(ike_wbuf_t* p_w, vkr_u16_t type, vkr_u8_t protocol, const vkr_u8_t* p_spi,
                                vkr_i32_t spi_size)
{
    vkr_u8_t* p;
    /* A negative size must be caught here, before the cast below turns it into a huge unsigned
       one. */
    if (spi_size < 0 || (spi_size > 0 && p_spi == NULL)) {
        return -1;
    }
    /* No next payload is announced, so this notification has to be the last one in its message. */
    p = notify_hdr(p_w, IKE_NP_NONE, type, protocol, (vkr_u32_t)spi_size, 0);
    if (p == NULL) {
        return -1;
    }
    if (spi_size > 0) {
        memcpy(p + 12, p_spi, (size_t)spi_size);
    }
    return 12 + spi_size;
}

vkr_i32_t install_notify_msg(ike_wbuf_t* p_w, vkr_u32_t type, const vkr_u8_t* p_spi, vkr_u32_t spi_size)
{
    /* Checked while still unsigned, so the cast to a signed size cannot change the value. */
    if (spi_size > 16) {
        return -1;
    }
    return install_notify_msg_ex(p_w, (vkr_u16_t)type, IKE_PROTO_ISAKMP, p_spi, (vkr_i32_t)spi_size);
}

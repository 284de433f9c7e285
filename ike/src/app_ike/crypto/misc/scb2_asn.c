/* SM2 DER converters of the wire forms. Every read is bounded by the input
 * length; the encoders write at most SM2_ASN_MAX_CIPHER_LEN / _SIGN_LEN. */
#include "app_ike/crypto/misc/scb2_asn.h"

#include <mbedtls/asn1.h>

#include <stdio.h>
#include <string.h>

/* Converts SM2 ciphertexts and signatures between fixed-width raw fields and DER. The encoders
   append each element to a local buffer through data_to_asn and wrap the result in a SEQUENCE
   last, because the outer length is known only then. The decoders go over the input twice:
   asn_skip_element first checks the structure and records where each element starts, then
   asn_to_data copies the values right-aligned into their raw fields. Decoders and cipher_to_asn
   return 1 on success and 0 on failure. */
#define ASN_TAG_INTEGER 0x02
#define ASN_TAG_OCTET_STRING 0x04
#define ASN_TAG_SEQUENCE 0x30

/* pp is really the address of a uint8_t pointer, which is left just past the header so the content
   can follow. The buffer needs room for up to 4 bytes, and len must fit in 16 bits. */
int asn1_set_tag(void* pp, uint32_t len, int tag)
{
    uint8_t** p = (uint8_t**)pp;
    *(*p)++ = (uint8_t)tag;
    /* DER wants the shortest length form: 127 is written as 7F, 200 as 81 C8 and 300 as 82 01 2C. */
    if (len < 128) {
        *(*p)++ = (uint8_t)len;
    } else if (len < 256) {
        *(*p)++ = 0x81;
        *(*p)++ = (uint8_t)len;
    } else {
        *(*p)++ = 0x82;
        *(*p)++ = (uint8_t)(len >> 8);
        *(*p)++ = (uint8_t)len;
    }
    return 0;
}

/* Writes one whole element, header included, at asn1. The buffer must hold data_len plus the
   header and, for an INTEGER, one possible sign byte. */
void data_to_asn(const uint8_t* data, uint32_t data_len, uint8_t* asn1, uint32_t* asn1_len, uint8_t tag)
{
    uint32_t skip = 0;
    uint32_t sign = 0;
    if (tag == ASN_TAG_INTEGER) {
        /* DER integers carry no redundant leading zeros; an OCTET STRING keeps all its bytes, as
           skip stays 0 for it. */
        while (skip < data_len && data[skip] == 0x00) {
            skip++;
        }
        /* An INTEGER is signed, so a value with its top bit set would read as negative without a
           0x00 in front. A 32-byte field starting with 9A becomes 33 content bytes, 35 with the
           header. */
        sign = skip < data_len && (data[skip] & 0x80) != 0 ? 1 : 0;
    }
    uint32_t content = data_len - skip + sign;
    uint8_t* p = asn1;
    asn1_set_tag(&p, content, tag);
    uint32_t header = (uint32_t)(p - asn1);
    if (sign) {
        *p++ = 0x00;
    }
    memcpy(p, data + skip, data_len - skip);
    if (asn1_len != NULL) {
        *asn1_len = header + content;
    }
}

/* Reads only the first element at asn1, so asn1_len may also cover the elements after it. */
uint8_t asn_to_data(const uint8_t* asn1, uint32_t asn1_len, uint8_t* data, uint32_t data_len, uint8_t tag)
{
    unsigned char* p = (unsigned char*)asn1;
    size_t len = 0;
    /* mbedtls checks the tag and that the content fits the remaining input, then leaves p at the
       content. */
    if (mbedtls_asn1_get_tag(&p, asn1 + asn1_len, &len, tag) != 0) {
        return 0;
    }
    /* Removes the sign byte that data_to_asn adds, so a 33-byte INTEGER fits a 32-byte field
       again. */
    if (len > 0 && p[0] == 0x00) {
        p++;
        len--;
    }
    /* Must precede the copy, where data_len - len would otherwise wrap around. */
    if (len > data_len) {
        return 0;
    }
    memcpy(data + data_len - len, p, len);
    return 1;
}

/* Writes the SEQUENCE of the elements in `content` at `out`; returns its length. */
static uint32_t asn_wrap_sequence(const uint8_t* content, uint32_t content_len, uint8_t* out)
{
    uint8_t* p = out;
    asn1_set_tag(&p, content_len, ASN_TAG_SEQUENCE);
    memcpy(p, content, content_len);
    return (uint32_t)(p - out) + content_len;
}

/* plain_len gives the length of C2; the length field stored at offset 96 of the raw form is not
   read here. */
uint8_t cipher_to_asn(const uint8_t* _cipher, uint8_t* _asn1, uint32_t* cip_len, uint32_t plain_len)
{
    /* a longer C2 needs a longer length field, which the decoder refuses */
    if (_cipher == NULL || _asn1 == NULL || plain_len > SM2_ASN_MAX_C2_LEN) {
        return 0;
    }
    /* The limit fits the worst case: 35 + 35 for X and Y, 34 for C3 and 129 for C2 make 233, and
       the SEQUENCE header adds 3 for 236. */
    uint8_t content[SM2_ASN_MAX_CIPHER_LEN];
    uint32_t used = 0;
    uint32_t n = 0;
    data_to_asn(_cipher, 32, content, &n, ASN_TAG_INTEGER);
    used += n;
    data_to_asn(_cipher + 32, 32, content + used, &n, ASN_TAG_INTEGER);
    used += n;
    /* C3 is a hash and not a number, so it goes out as an OCTET STRING and keeps its full 32
       bytes. */
    data_to_asn(_cipher + 64, 32, content + used, &n, ASN_TAG_OCTET_STRING);
    used += n;
    data_to_asn(_cipher + SM2_RAW_HEADER_LEN, plain_len, content + used, &n, ASN_TAG_OCTET_STRING);
    used += n;
    uint32_t total = asn_wrap_sequence(content, used, _asn1);
    if (cip_len != NULL) {
        *cip_len = total;
    }
    return 1;
}

/* Reads the header of one element and steps over its content. */
static int asn_skip_element(unsigned char** p, const unsigned char* end, int tag, size_t* p_len)
{
    if (mbedtls_asn1_get_tag(p, end, p_len, tag) != 0) {
        return -1;
    }
    *p += *p_len;
    return 0;
}

/* _cipher needs room for 100 bytes plus C2, at most 227 in all, which is also why the total fits
   the single byte at cip_len. */
uint8_t asn_to_cipher(const uint8_t* _asn1, uint32_t asn1_len, uint8_t* _cipher, uint8_t* cip_len)
{
    if (_asn1 == NULL || _cipher == NULL || cip_len == NULL) {
        return 0;
    }
    unsigned char* p = (unsigned char*)_asn1;
    size_t l = 0;
    size_t lx = 0;
    size_t ly = 0;
    size_t lh = 0;
    size_t lc = 0;
    if (mbedtls_asn1_get_tag(&p, _asn1 + asn1_len, &l, ASN_TAG_SEQUENCE) != 0) {
        return 0;
    }
    /* the elements lie within the SEQUENCE and fill it */
    const unsigned char* end = p + l;
    /* x, y, h and c remember where each element's header starts, because asn_to_data parses that
       header again. */
    unsigned char* x = p;
    if (asn_skip_element(&p, end, ASN_TAG_INTEGER, &lx) != 0) {
        return 0;
    }
    unsigned char* y = p;
    if (asn_skip_element(&p, end, ASN_TAG_INTEGER, &ly) != 0) {
        return 0;
    }
    unsigned char* h = p;
    if (asn_skip_element(&p, end, ASN_TAG_OCTET_STRING, &lh) != 0) {
        return 0;
    }
    unsigned char* c = p;
    if (asn_skip_element(&p, end, ASN_TAG_OCTET_STRING, &lc) != 0) {
        return 0;
    }
    /* four two-octet headers: any longer length field is refused */
    if (p != end || lx + ly + lh + lc + 8 != l || lc > SM2_ASN_MAX_C2_LEN) {
        return 0;
    }
    /* Each field is 32 bytes wide, so an INTEGER or hash that is longer after the sign byte is
       removed fails here. */
    if (!asn_to_data(x, (uint32_t)(end - x), _cipher, 32, ASN_TAG_INTEGER) ||
        !asn_to_data(y, (uint32_t)(end - y), _cipher + 32, 32, ASN_TAG_INTEGER) ||
        !asn_to_data(h, (uint32_t)(end - h), _cipher + 64, 32, ASN_TAG_OCTET_STRING)) {
        return 0;
    }
    /* Copied with memcpy as a 4-byte host-order integer, which avoids any alignment demand on
       _cipher. */
    uint32_t c2_len = (uint32_t)lc;
    memcpy(_cipher + 96, &c2_len, 4);
    *cip_len = (uint8_t)(lc + SM2_RAW_HEADER_LEN);
    return asn_to_data(c, (uint32_t)(end - c), _cipher + SM2_RAW_HEADER_LEN, c2_len, ASN_TAG_OCTET_STRING);
}

void sign_to_asn(const uint8_t* _sign, uint8_t* _asn1, uint32_t* sign_len)
{
    if (_asn1 == NULL) {
        if (sign_len != NULL) {
            *sign_len = 70;
        }
        return;
    }
    if (_sign == NULL) {
        return;
    }
    /* Two INTEGERs of at most 35 bytes make 70, which leaves room to spare in the 72 bytes. */
    uint8_t content[SM2_ASN_MAX_SIGN_LEN];
    uint32_t used = 0;
    uint32_t n = 0;
    data_to_asn(_sign, 32, content, &n, ASN_TAG_INTEGER);
    used += n;
    data_to_asn(_sign + 32, 32, content + used, &n, ASN_TAG_INTEGER);
    used += n;
    uint32_t total = asn_wrap_sequence(content, used, _asn1);
    if (sign_len != NULL) {
        *sign_len = total;
    }
}

/* _verify receives r in its first 32 bytes and s in the next 32. A failure can come after r has
   been written, so the buffer counts only when 1 is returned. */
uint8_t asn_to_verify(const uint8_t* _asn1, uint32_t asn1_len, uint8_t* _verify)
{
    if (_asn1 == NULL || _verify == NULL) {
        return 0;
    }
    unsigned char* p = (unsigned char*)_asn1;
    size_t l = 0;
    size_t lr = 0;
    size_t ls = 0;
    if (mbedtls_asn1_get_tag(&p, _asn1 + asn1_len, &l, ASN_TAG_SEQUENCE) != 0) {
        return 0;
    }
    const unsigned char* end = p + l;
    unsigned char* r = p;
    if (asn_skip_element(&p, end, ASN_TAG_INTEGER, &lr) != 0) {
        return 0;
    }
    unsigned char* s = p;
    if (asn_skip_element(&p, end, ASN_TAG_INTEGER, &ls) != 0) {
        return 0;
    }
    /* The two INTEGERs must fill the SEQUENCE exactly, with two-byte headers: contents of 33 and
       32 give l = 69. A length of 4 would mean both are empty. */
    if (p != end || lr + ls + 4 != l || l <= 4) {
        return 0;
    }
    return asn_to_data(r, (uint32_t)(end - r), _verify, 32, ASN_TAG_INTEGER) &&
                   asn_to_data(s, (uint32_t)(end - s), _verify + 32, 32, ASN_TAG_INTEGER)
               ? 1
               : 0;
}

/* Prints to standard output in rows of 16, with the offset, the hex bytes and their printable
   characters. */
void buffer_dump(const char* tip, const unsigned char* buf, int len)
{
    printf("\n\r---------------- begin %s (%d) ----------------", tip, len);
    for (int row = 0; row < len; row += 16) {
        int n = len - row < 16 ? len - row : 16;
        printf("\n\r0x%.4x: ", row);
        for (int i = 0; i < 16; i++) {
            if (i < n) {
                printf("%02x ", buf[row + i]);
            } else {
                /* Pads a short last row so its character column lines up with the rows above; 20
                   bytes leave 12 blank cells in row two. */
                printf("   ");
            }
            if (i == 3 || i == 7 || i == 11) {
                printf(" ");
            }
        }
        printf("\t");
        for (int i = 0; i < n; i++) {
            unsigned char ch = buf[row + i];
            putchar(ch < 32 || ch > 126 ? '.' : ch);
        }
    }
    printf("\n\r---------------- end %s ----------------\n", tip);
}

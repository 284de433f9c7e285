/* OpenSSL's SM2 ciphertext to and from the raw layout, for any C2 length. */
#include "app_ike/crypto/misc/sm2_cipher_form.h"

#include "app_ike/crypto/misc/scb2_asn.h"

#include <mbedtls/asn1.h>

#include <stdlib.h>
#include <string.h>

/* Reads one element into a field of `field_len` bytes, right-aligned, or
 * (field_len 0) reports where its content lies. */
static int sm2_read_element(unsigned char** p, const unsigned char* end, int tag, uint8_t* field, size_t field_len)
{
    size_t len = 0;
    if (mbedtls_asn1_get_tag(p, end, &len, tag) != 0) {
        return -1;
    }
    const unsigned char* v = *p;
    *p += len;
    /* Only an INTEGER can carry a sign byte. An OCTET STRING starting with 0x00 keeps it, because
       there it is data. */
    if (tag == 0x02 && len > 0 && v[0] == 0x00) {
        v++;
        len--;
    }
    if (len > field_len) {
        return -1;
    }
    /* Restores the zeros DER leaves out: a 31-byte coordinate gets one 0x00 in front. */
    memset(field, 0, field_len - len);
    memcpy(field + field_len - len, v, len);
    return 0;
}

/* raw may be partly filled when this fails, while *raw_len is set only on success. */
int sm2_cipher_der_to_raw(const uint8_t* der, size_t der_len, uint8_t* raw, size_t raw_cap, size_t* raw_len)
{
    if (der == NULL || raw == NULL || raw_len == NULL || raw_cap < SM2_RAW_HEADER_LEN) {
        return -1;
    }
    unsigned char* p = (unsigned char*)der;
    const unsigned char* end = der + der_len;
    size_t seq = 0;
    size_t c2 = 0;
    /* The order matters, as each read advances p to the next element. Both the SEQUENCE and C2
       must end exactly at the end of the input, so trailing bytes are refused. The subtraction
       from raw_cap cannot wrap, because the header length was checked above. */
    if (mbedtls_asn1_get_tag(&p, end, &seq, 0x30) != 0 || p + seq != end ||
        sm2_read_element(&p, end, 0x02, raw, 32) != 0 || sm2_read_element(&p, end, 0x02, raw + 32, 32) != 0 ||
        sm2_read_element(&p, end, 0x04, raw + 64, 32) != 0 || mbedtls_asn1_get_tag(&p, end, &c2, 0x04) != 0 ||
        p + c2 != end || c2 > raw_cap - SM2_RAW_HEADER_LEN || c2 > UINT32_MAX) {
        return -1;
    }
    uint32_t c2_len = (uint32_t)c2;
    memcpy(raw + 96, &c2_len, 4);
    memcpy(raw + SM2_RAW_HEADER_LEN, p, c2);
    *raw_len = SM2_RAW_HEADER_LEN + c2;
    return 0;
}

int sm2_cipher_raw_to_der(const uint8_t* raw, size_t raw_len, uint8_t* der, size_t der_cap, size_t* der_len)
{
    /* The C2 limit keeps the outer length within two length octets: 65280 plus 108 is 65388, below
       65536. */
    if (raw == NULL || der == NULL || der_len == NULL || raw_len < SM2_RAW_HEADER_LEN ||
        raw_len - SM2_RAW_HEADER_LEN > 0xFF00) {
        return -1;
    }
    uint32_t c2 = (uint32_t)(raw_len - SM2_RAW_HEADER_LEN);
    uint32_t field = 0;
    memcpy(&field, raw + 96, 4);
    /* The length stored in the raw form must agree with the one implied by raw_len. */
    if (field != c2) {
        return -1;
    }
    /* X and Y at most 35 bytes each, HASH 34, C2 with at most 4 header bytes */
    size_t cap = 35 + 35 + 34 + 4 + c2;
    uint8_t* content = malloc(cap);
    if (content == NULL) {
        return -1;
    }
    uint32_t used = 0;
    uint32_t n = 0;
    data_to_asn(raw, 32, content, &n, 0x02);
    used += n;
    data_to_asn(raw + 32, 32, content + used, &n, 0x02);
    used += n;
    data_to_asn(raw + 64, 32, content + used, &n, 0x04);
    used += n;
    data_to_asn(raw + SM2_RAW_HEADER_LEN, c2, content + used, &n, 0x04);
    used += n;
    int result = -1;
    /* Asks for the largest header, 4 bytes, before its real size is known. With 120 content bytes
       der_cap must be 124 although 122 are written. */
    if (der_cap >= (size_t)used + 4) {
        uint8_t* p = der;
        asn1_set_tag(&p, used, 0x30);
        memcpy(p, content, used);
        *der_len = (size_t)(p - der) + used;
        result = 0;
    }
    free(content);
    return result;
}

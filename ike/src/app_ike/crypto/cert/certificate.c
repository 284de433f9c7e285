/* Certificates from files and blobs (PEM, then DER), root stores that keep
 * the first key type, and chain verification with the library's codes. */
#include "app_ike/crypto/cert/certificate.h"

#include "app_ike/crypto/crypto_trace.h"
#include "pal/vkr_lock.h"
#include "pal/vkr_mem.h"
#include "trace/ike_log.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <stdio.h>
#include <string.h>

static volatile vkr_bool_t s_cert_enable_verify = VKR_TRUE;

/* Takes effect from the next crypto_cert_verify call. While the flag is off, that function returns
   0 before it looks at its arguments. */
void crypto_cert_enable_verify(vkr_bool_t flag)
{
    s_cert_enable_verify = flag;
}

X509* crypto_cert_new_from_file(const vkr_i8_t* p_path)
{
    FILE* fp = p_path != NULL ? fopen(p_path, "rb") : NULL;
    if (fp == NULL) {
        return NULL;
    }
    X509* p_x509 = PEM_read_X509(fp, NULL, NULL, NULL);
    if (p_x509 == NULL) {
        /* The PEM attempt has already read through the file, so the DER parser needs it back at
           the start. */
        rewind(fp);
        p_x509 = d2i_X509_fp(fp, NULL);
    }
    fclose(fp);
    return p_x509;
}

/* Parsed DER certificates by their bytes: a peer sends the same two
 * certificates with every rekey and reconnection, and decoding one costs
 * OpenSSL 3 a good part of a signature check. Only the parsing is kept:
 * every use still verifies the chain. */
#define CERT_CACHE_SLOTS 8
/* Longer certificates are neither looked up nor stored, just parsed on each use. With 8 slots this
   caps the copied DER bytes at 32768. */
#define CERT_CACHE_DER_MAX 4096
/* The cache is only a shortcut: a caller that cannot get the lock goes on without it and parses
   for itself. */
#define CERT_CACHE_WAIT_MS 100

/* A slot owns both its copy of the DER bytes and one reference to the certificate. A NULL p_x509
   marks it as empty. */
typedef struct cert_cache_slot_st {
    vkr_u8_t* p_der;
    vkr_i32_t len;
    X509* p_x509;
} cert_cache_slot_t;

/* Initialised statically, so the cache needs no set-up call before its first use. */
static vkr_mutex_t s_cert_cache_lock = {PTHREAD_MUTEX_INITIALIZER};
static cert_cache_slot_t s_cert_cache[CERT_CACHE_SLOTS];
/* The slot the next store will fill; guarded by the same lock as the slots. */
static vkr_u32_t s_cert_cache_next;

/* With the lock held: the slot holding these bytes, or NULL. */
static cert_cache_slot_t* cert_cache_find(const vkr_u8_t* p_der, vkr_i32_t len)
{
    for (vkr_u32_t i = 0; i < CERT_CACHE_SLOTS; i++) {
        cert_cache_slot_t* p_slot = &s_cert_cache[i];
        /* The lengths are compared first, so memcmp never reads past the shorter buffer. The whole
           encoding must match, not just a digest or a serial number. */
        if (p_slot->p_x509 != NULL && p_slot->len == len && memcmp(p_slot->p_der, p_der, (size_t)len) == 0) {
            return p_slot;
        }
    }
    return NULL;
}

/* Call with the lock held. Drops only the cache's own reference, so certificates already handed
   out stay alive, and the zeroed slot is skipped by cert_cache_find. */
static void cert_cache_empty_slot(cert_cache_slot_t* p_slot)
{
    X509_free(p_slot->p_x509);
    vkr_free(p_slot->p_der);
    memset(p_slot, 0, sizeof(*p_slot));
}

/* A reference of its own to the certificate parsed from these bytes. */
static X509* cert_cache_get(const vkr_u8_t* p_der, vkr_i32_t len)
{
    X509* p_x509 = NULL;
    /* Too long, lock not obtained and not found all give NULL, which the caller treats as a plain
       miss. */
    if (len > CERT_CACHE_DER_MAX || vkr_mutex_take(&s_cert_cache_lock, CERT_CACHE_WAIT_MS) != 0) {
        return NULL;
    }
    cert_cache_slot_t* p_slot = cert_cache_find(p_der, len);
    /* The reference is taken while the lock is held; after unlocking, another thread could replace
       the slot and free the certificate before it was counted. */
    if (p_slot != NULL && X509_up_ref(p_slot->p_x509) == 1) {
        p_x509 = p_slot->p_x509;
    }
    vkr_mutex_give(&s_cert_cache_lock);
    return p_x509;
}

/* Keeps a reference to a freshly parsed certificate, replacing the oldest. */
static void cert_cache_put(const vkr_u8_t* p_der, vkr_i32_t len, X509* p_x509)
{
    if (len > CERT_CACHE_DER_MAX || vkr_mutex_take(&s_cert_cache_lock, CERT_CACHE_WAIT_MS) != 0) {
        return;
    }
    /* Lookup and store are separate lock periods, so two threads can miss and parse the same
       bytes. The second one finds them here and stores nothing. */
    if (cert_cache_find(p_der, len) == NULL) {
        cert_cache_slot_t* p_slot = &s_cert_cache[s_cert_cache_next];
        vkr_u8_t* p_copy = vkr_malloc((vkr_u32_t)len);
        /* The copy and the reference are both secured before the old entry is emptied, so a
           failure leaves the cache as it was. */
        if (p_copy != NULL && X509_up_ref(p_x509) == 1) {
            cert_cache_empty_slot(p_slot);
            memcpy(p_copy, p_der, (size_t)len);
            p_slot->p_der = p_copy;
            p_slot->len = len;
            p_slot->p_x509 = p_x509;
            /* Moves on only after a store, which makes the slot it points to the oldest one:
               stores fill 0 to 7, then (7 + 1) % 8 = 0 replaces the first. */
            s_cert_cache_next = (s_cert_cache_next + 1) % CERT_CACHE_SLOTS;
        } else {
            vkr_free(p_copy);
        }
    }
    vkr_mutex_give(&s_cert_cache_lock);
}

void crypto_cert_cache_clear(void)
{
    if (vkr_mutex_take(&s_cert_cache_lock, -1) != 0) {
        return;
    }
    for (vkr_u32_t i = 0; i < CERT_CACHE_SLOTS; i++) {
        cert_cache_empty_slot(&s_cert_cache[i]);
    }
    s_cert_cache_next = 0;
    vkr_mutex_give(&s_cert_cache_lock);
}

X509* crypto_cert_new_from_blob(const vkr_u8_t* p_blob, vkr_i32_t len)
{
    if (p_blob == NULL || len <= 0) {
        return NULL;
    }
    /* 0x30 is the ASN.1 SEQUENCE tag that opens a DER certificate, whereas PEM is text. The first
       byte alone decides: DER that fails to parse is not tried as PEM. */
    if (p_blob[0] == 0x30) {
        /* d2i_X509 advances the pointer it is given, so it gets this copy and p_blob still marks
           the start for cert_cache_put. */
        const unsigned char* p = p_blob;
        X509* p_x509 = cert_cache_get(p_blob, len);
        /* cert_cache_put takes a reference of its own, so the caller owns the result in the same
           way on a hit and on a miss. */
        if (p_x509 == NULL && (p_x509 = d2i_X509(NULL, &p, len)) != NULL) {
            cert_cache_put(p_blob, len, p_x509);
        }
        return p_x509;
    }
    /* The memory BIO reads p_blob in place without copying, and is freed once parsing is over. */
    BIO* bio = BIO_new_mem_buf(p_blob, len);
    if (bio == NULL) {
        return NULL;
    }
    X509* p_x509 = PEM_read_bio_X509(bio, NULL, NULL, NULL);
    BIO_free(bio);
    return p_x509;
}

void crypto_cert_delete(X509* p_x509)
{
    X509_free(p_x509);
}

/* OpenSSL 3 gives SM2 keys their own type, outside the certificate-type
 * flags: classify by the key itself. */
vkr_i32_t crypto_cert_get_type(X509* p_x509)
{
    /* A borrowed pointer that lives as long as the certificate; it must not be freed here. */
    EVP_PKEY* p_key = p_x509 != NULL ? X509_get0_pubkey(p_x509) : NULL;
    if (p_key == NULL) {
        return CRYPTO_CERT_TYPE_OTHER;
    }
    if (EVP_PKEY_is_a(p_key, "RSA")) {
        return CRYPTO_CERT_TYPE_RSA;
    }
    /* The curve is not examined: every key reported as EC counts as SM2. */
    if (EVP_PKEY_is_a(p_key, "EC") || EVP_PKEY_is_a(p_key, "SM2")) {
        return CRYPTO_CERT_TYPE_SM2;
    }
    return CRYPTO_CERT_TYPE_OTHER;
}

identification_t* crypto_cert_get_temp_identification(X509* p_x509)
{
    X509_NAME* p_subject = p_x509 != NULL ? X509_get_subject_name(p_x509) : NULL;
    /* With a NULL output i2d only measures. A missing certificate takes the -1 path and ends in
       the same NULL result as a failed encoding. */
    int n = p_subject != NULL ? i2d_X509_NAME(p_subject, NULL) : -1;
    if (n <= 0) {
        return NULL;
    }
    /* Four bytes go in front of the DER name, the first of which holds the ID type. A 60-byte name
       therefore needs 64 bytes and starts at offset 4. */
    vchar_t encoded = vchar_new(n + 4);
    if (encoded.p_data == NULL) {
        return NULL;
    }
    unsigned char* p = (unsigned char*)encoded.p_data + 4;
    i2d_X509_NAME(p_subject, &p);
    ((vkr_u8_t*)encoded.p_data)[0] = ID_DER_ASN1_DN;
    identification_t* p_id = identification_new_from_encoding(ID_DER_ASN1_DN, encoded);
    /* The buffer is released here only when no identification was made; otherwise it is left to
       the new object. */
    if (p_id == NULL) {
        vchar_delete(&encoded);
    }
    return p_id;
}

X509_STORE* crypto_cert_store_new_from_file(const vkr_i8_t* p_path)
{
    FILE* fp = p_path != NULL ? fopen(p_path, "rb") : NULL;
    if (fp == NULL) {
        return NULL;
    }
    X509_STORE* p_store = X509_STORE_new();
    if (p_store == NULL) {
        fclose(fp);
        return NULL;
    }
    vkr_i32_t store_type = -1;
    X509* p_x509 = NULL;
    /* Reads PEM blocks until one cannot be read, normally at the end of the file. A file without
       any PEM certificate gives an empty store, not NULL. */
    while ((p_x509 = PEM_read_X509(fp, NULL, NULL, NULL)) != NULL) {
        vkr_i32_t type = crypto_cert_get_type(p_x509);
        if (store_type < 0) {
            store_type = type;
        }
        /* The first certificate fixes the type, and another type ends the reading without an
           error. For RSA, RSA, EC the store holds the two RSA roots and anything after them is
           ignored. */
        if (type != store_type) {
            X509_free(p_x509);
            break;
        }
        /* The store takes its own reference, so the local one is dropped whether or not adding
           worked. */
        int added = X509_STORE_add_cert(p_store, p_x509);
        X509_free(p_x509);
        /* One failed add discards the whole store, so the caller gets NULL rather than a partial
           set of roots. */
        if (added != 1) {
            X509_STORE_free(p_store);
            p_store = NULL;
            break;
        }
    }
    ERR_clear_error();  /* the end of the PEM list leaves an error behind */
    fclose(fp);
    return p_store;
}

void crypto_cert_store_delete(X509_STORE* p_store)
{
    X509_STORE_free(p_store);
}

vkr_i32_t crypto_cert_store_get_type(X509_STORE* p_store)
{
    STACK_OF(X509_OBJECT)* p_objs = p_store != NULL ? X509_STORE_get0_objects(p_store) : NULL;
    /* A store can also hold CRLs, for which X509_OBJECT_get0_X509 gives NULL. The first real
       certificate is enough, because loading from a file keeps a single type. */
    for (int i = 0; p_objs != NULL && i < sk_X509_OBJECT_num(p_objs); i++) {
        X509* p_x509 = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(p_objs, i));
        if (p_x509 != NULL) {
            return crypto_cert_get_type(p_x509);
        }
    }
    return CRYPTO_CERT_TYPE_OTHER;
}

vkr_result_t crypto_cert_verify(X509_STORE* p_store, X509* p_x509)
{
    if (!s_cert_enable_verify) {
        return 0;
    }
    if (p_store == NULL || p_x509 == NULL) {
        return IKE_E_CERT_SIGNATURE_FAILURE;
    }
    X509_STORE_CTX* p_ctx = X509_STORE_CTX_new();
    if (p_ctx == NULL) {
        return IKE_E_CERT_SIGNATURE_FAILURE;
    }
    /* No untrusted certificates are passed along, so any issuer needed for the chain has to be in
       the store. */
    if (X509_STORE_CTX_init(p_ctx, p_store, p_x509, NULL) != 1) {
        X509_STORE_CTX_free(p_ctx);
        return IKE_E_CERT_SIGNATURE_FAILURE;
    }
    vkr_result_t result = 0;
    if (X509_verify_cert(p_ctx) != 1) {
        int err = X509_STORE_CTX_get_error(p_ctx);
        /* Missing issuer, not yet valid and expired keep codes of their own; every other reason
           becomes IKE_E_CERT_SIGNATURE_FAILURE, with the library's reason only in the trace. */
        switch (err) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            CRYPTO_ERR("无法找到证书签发者");
            result = IKE_E_UNABLE_TO_GET_ISSUER_CERT;
            break;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
            CRYPTO_ERR("证书验证失败");
            result = IKE_E_CERT_SIGNATURE_FAILURE;
            break;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            CRYPTO_ERR("证书尚未生效");
            result = IKE_E_CERT_NOT_YET_VALID;
            break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            CRYPTO_ERR("证书已经过期");
            result = IKE_E_CERT_HAS_EXPIRED;
            break;
        default:
            CRYPTO_ERR("证书验证失败: %d  %s", err, X509_verify_cert_error_string(err));
            result = IKE_E_CERT_SIGNATURE_FAILURE;
            break;
        }
    }
    X509_STORE_CTX_free(p_ctx);
    return result;
}

vkr_result_t crypto_cert_to_blob(X509* p_x509, vkr_u8_t* p_blob, vkr_i32_t* p_size)
{
    if (p_x509 == NULL || p_size == NULL) {
        return -1;
    }
    int needed = i2d_X509(p_x509, NULL);
    if (needed <= 0) {
        return -1;
    }
    /* Also serves as the size query: with a NULL buffer, or one too small, *p_size receives the
       needed length and the result is still -1. Callers asking for the size must look at *p_size,
       not at the result. */
    if (p_blob == NULL || *p_size < needed) {
        *p_size = needed;
        return -1;
    }
    /* i2d_X509 moves the pointer past what it wrote, hence the copy. */
    unsigned char* p = p_blob;
    *p_size = i2d_X509(p_x509, &p);
    return *p_size > 0 ? 0 : -1;
}

/* The key-exchange record that the national-TLS layer hangs on an
 * EVP_PKEY_CTX (application data) before it asks an engine to derive the
 * pre-master secret of an ECC-SM2 exchange. */
#ifndef QG_ENGINE_SSLGMKEYEXCHANGE_H
#define QG_ENGINE_SSLGMKEYEXCHANGE_H

#include <openssl/bn.h>
#include <openssl/ec.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ssl_gm_keyexchange_st {
    int type;
    EC_KEY* local_enc_key;
    EC_KEY* local_tmp_key; /* its public key is replaced by this side's */
    EC_KEY* peer_enc_key;
    BIGNUM* peer_tmp_x;
    BIGNUM* peer_tmp_y;
    EC_KEY* peer_tmp_key;
} SSL_GM_KEYEXCHANGE;

/* The pre-master secret of the exchange. */
#define SSL_GM_PREMASTER_LEN 48

#ifdef __cplusplus
}
#endif

#endif

// The per-certificate step of a chain check for gateway certificates.
// X509_verify_cert still builds the chain and applies every policy of the
// store and the parameters; this step replaces only its last stage (issuer
// may sign, signature, validity time, callback, in libcrypto's order and
// with its error codes), so that SM2-with-SM3 signatures are checked on
// libsmalgo instead of libcrypto's generic EC code, and a signature already
// found valid is not checked again: its validity depends on the bytes only.
#ifndef QGTLS_TLCPCHAINCHECK_H
#define QGTLS_TLCPCHAINCHECK_H

#include <openssl/x509_vfy.h>

namespace qgtls {

/* Whether the step may stand in for libcrypto's with this context's
 * parameters: not for partial chains or checked self-signatures. */
bool ChainStepApplies(X509_STORE_CTX* ctx);

/* Install with X509_STORE_CTX_set_verify. */
int CheckChainStep(X509_STORE_CTX* ctx);

} // namespace qgtls

#endif

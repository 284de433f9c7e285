// libssl's calls of the standard backend, loaded on the first standard-TLS
// context: a program that only speaks TLCP never maps libssl, which spares
// every short-lived client its loading and relocation at start-up.
#ifndef QGTLS_SSLLIBRARY_H
#define QGTLS_SSLLIBRARY_H

#include <openssl/ssl.h>

namespace qgtls {

// Every libssl function the layer calls (macros over SSL_CTX_ctrl go through
// SSL_CTX_ctrl itself).
#define QGTLS_SSL_CALLS(X)        \
    X(TLS_client_method)          \
    X(SSL_CTX_new)                \
    X(SSL_CTX_free)               \
    X(SSL_CTX_ctrl)               \
    X(SSL_CTX_set_verify)         \
    X(SSL_CTX_set_cipher_list)    \
    X(SSL_CTX_use_certificate)    \
    X(SSL_CTX_use_PrivateKey)     \
    X(SSL_CTX_check_private_key)  \
    X(SSL_CTX_get_cert_store)     \
    X(SSL_CTX_set1_param)         \
    X(SSL_SESSION_free)           \
    X(SSL_SESSION_up_ref)         \
    X(SSL_SESSION_get_id)         \
    X(SSL_new)                    \
    X(SSL_free)                   \
    X(SSL_set_bio)                \
    X(SSL_get_fd)                 \
    X(SSL_set_session)            \
    X(SSL_get_session)            \
    X(SSL_session_reused)         \
    X(SSL_connect)                \
    X(SSL_read)                   \
    X(SSL_write)                  \
    X(SSL_pending)                \
    X(SSL_has_pending)            \
    X(SSL_get_error)              \
    X(SSL_shutdown)               \
    X(SSL_set_shutdown)           \
    X(SSL_get_verify_result)      \
    X(SSL_get1_peer_certificate)  \
    X(SSL_get_current_cipher)     \
    X(SSL_CIPHER_get_protocol_id) \
    X(SSL_get_version)

struct SSslCalls {
#define QGTLS_SSL_MEMBER(name) decltype(&::name) name;
    QGTLS_SSL_CALLS(QGTLS_SSL_MEMBER)
#undef QGTLS_SSL_MEMBER
};

/* libssl's calls, loading it on first use; null (and an error queued) when
   it cannot be loaded. Thread-safe. */
const SSslCalls* SslCalls();

/* The calls once a standard context exists (which proves libssl loaded). */
inline const SSslCalls& Ssl() { return *SslCalls(); }

} // namespace qgtls

#endif

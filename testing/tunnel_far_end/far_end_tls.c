/* Standard TLS side of the tunnel's far end, through libssl. */
#include <stdio.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "far_end_link.h"

// Shared by the links: SSL_new takes its settings from here, so tls_side_init has to succeed
// before tls_side_link is called.
static SSL_CTX* g_ctx;

int tls_side_init(const char* cert, const char* key)
{
    g_ctx = SSL_CTX_new(TLS_server_method());
    if (g_ctx == NULL || SSL_CTX_use_certificate_chain_file(g_ctx, cert) != 1
        || SSL_CTX_use_PrivateKey_file(g_ctx, key, SSL_FILETYPE_PEM) != 1) {
        fprintf(stderr, "cannot set up the TLS context (certificate or key)\n");
        ERR_print_errors_fp(stderr);
        return -1;
    }
    // With partial writes SSL_write may return after one record: of 40000 bytes *sent may be
    // 16384, and the caller goes on from there. The moving buffer lets a retry pass the same bytes
    // from another address, which libssl would otherwise refuse.
    SSL_CTX_set_mode(g_ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return 0;
}

// Has to follow the failed call directly, on the same thread: SSL_get_error also looks at that
// thread's error queue. The peer's close_notify comes out as LINK_ERROR too.
static int result(struct link* l, int n)
{
    int err = SSL_get_error((SSL*)l->conn, n);
    if (err == SSL_ERROR_WANT_READ) {
        return LINK_WANT_READ;
    }
    return err == SSL_ERROR_WANT_WRITE ? LINK_WANT_WRITE : LINK_ERROR;
}

static int tls_handshake(struct link* l)
{
    // tls_side_link returns nothing, so its failure shows here first.
    if (l->conn == NULL) {
        return LINK_ERROR;
    }
    int n = SSL_accept((SSL*)l->conn);
    return n == 1 ? LINK_OK : result(l, n);
}

static int tls_read(struct link* l, uint8_t* buf, size_t size, size_t* got)
{
    int n = SSL_read((SSL*)l->conn, buf, (int)size);
    *got = n > 0 ? (size_t)n : 0;
    return n > 0 ? LINK_OK : result(l, n);
}

static int tls_more(struct link* l)
{
    (void)l;
    return LINK_MAY;  // whole records are read: nothing stays inside libssl
}

static int tls_write(struct link* l, const uint8_t* data, size_t len, size_t* sent)
{
    int n = SSL_write((SSL*)l->conn, data, (int)len);
    *sent = n > 0 ? (size_t)n : 0;
    return n > 0 ? LINK_OK : result(l, n);
}

static void tls_close(struct link* l)
{
    if (l->conn != NULL) {
        if (l->established) {
            SSL_shutdown((SSL*)l->conn);  // close_notify; the answer is not awaited
        }
        SSL_free((SSL*)l->conn);
    }
    l->conn = NULL;
}

// The descriptor stays the caller's: SSL_set_fd does not hand it over, and SSL_free leaves it
// open.
void tls_side_link(struct link* l, int fd)
{
    SSL* ssl = SSL_new(g_ctx);
    if (ssl != NULL && SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        ssl = NULL;
    }
    *l = (struct link){fd, ssl, 0, tls_handshake, tls_read, tls_more, tls_write, tls_close};
}

/* TLCP side of the tunnel's far end, through the independent peer library
 * (signing then encryption certificate and key, as the TLCP terminator
 * takes them). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gmssl/tls.h>

#include "far_end_link.h"

static TLS_CTX g_ctx;

int tlcp_side_init(const char* certs, const char* keys, const char* pass)
{
    static const int suites[] = {TLS_cipher_ecc_sm4_cbc_sm3, TLS_cipher_ecdhe_sm4_cbc_sm3,
                                 TLS_cipher_ecc_sm4_gcm_sm3, TLS_cipher_ecdhe_sm4_gcm_sm3};
    if (tls_ctx_init(&g_ctx, TLS_protocol_tlcp, TLS_server_mode) != 1
        || tls_ctx_set_cipher_suites(&g_ctx, suites, sizeof(suites) / sizeof(suites[0])) != 1
        || tlcp_ctx_add_server_certificate_and_keys(&g_ctx, certs, keys, pass) != 1) {
        fprintf(stderr, "cannot set up the TLCP context (certificates, keys or password)\n");
        return -1;
    }
    return 0;
}

static int result(int ret)
{
    if (ret == 1) {
        return LINK_OK;
    }
    if (ret == TLS_ERROR_RECV_AGAIN) {
        return LINK_WANT_READ;
    }
    return ret == TLS_ERROR_SEND_AGAIN ? LINK_WANT_WRITE : LINK_ERROR;
}

static int tlcp_handshake(struct link* l)
{
    return l->conn == NULL ? LINK_ERROR : result(tls_do_handshake((TLS_CONNECT*)l->conn));
}

static int tlcp_read(struct link* l, uint8_t* buf, size_t size, size_t* got)
{
    *got = 0;
    return result(tls_recv((TLS_CONNECT*)l->conn, buf, size, got));
}

/* Read once per readable event: a read that finds nothing leaves the
 * library in a receiving state in which it refuses to send. */
static int tlcp_more(struct link* l) { return ((TLS_CONNECT*)l->conn)->datalen > 0 ? LINK_MUST : LINK_NO_MORE; }

static int tlcp_write(struct link* l, const uint8_t* data, size_t len, size_t* sent)
{
    *sent = 0;
    return result(tls_send((TLS_CONNECT*)l->conn, data, len, sent));
}

static void tlcp_close(struct link* l)
{
    TLS_CONNECT* conn = (TLS_CONNECT*)l->conn;
    if (conn != NULL) {
        if (l->established) {
            tls_shutdown(conn);  // close_notify; the answer is not awaited
        }
        tls_cleanup(conn);
        free(conn);
    }
    l->conn = NULL;
}

void tlcp_side_link(struct link* l, int fd)
{
    TLS_CONNECT* conn = calloc(1, sizeof(*conn));
    if (conn != NULL && (tls_init(conn, &g_ctx) != 1 || tls_set_socket(conn, fd) != 1)) {
        free(conn);
        conn = NULL;
    }
    *l = (struct link){fd, conn, 0, tlcp_handshake, tlcp_read, tlcp_more, tlcp_write, tlcp_close};
}

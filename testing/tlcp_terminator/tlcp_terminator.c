/*
 * TLCP terminator test fixture: accepts TLCP (the national TLS variant) on one
 * port with the peer library, and relays the plain bytes to a local TCP port,
 * so that test servers written in Python sit behind real TLCP.
 *
 *   tlcp_terminator --listen HOST:PORT --forward HOST:PORT --certs FILE --keys FILE
 *                   --pass PASS [--suite NAME]... [--cacert FILE --verify-client]
 *
 * The certificate file holds the signing certificate, then the encryption
 * certificate (then the chain); the key file the two keys, same order. Once
 * listening it prints {"port": N} on one line. Each connection is served by a
 * child process that dies with its parent. SIGTERM ends it.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <qg_testing/HostPort.h>

#include <gmssl/tls.h>

#define RELAY_BUF 16384
#define HANDSHAKE_SECONDS 10

struct options {
    struct sockaddr_in listen_addr;
    struct sockaddr_in forward_addr;
    const char* certs;
    const char* keys;
    const char* pass;
    const char* cacert;
    int verify_client;
    int suites[8];
    size_t suite_count;
};

static volatile sig_atomic_t g_stop = 0;

static void on_term(int sig)
{
    (void)sig;
    g_stop = 1;
}

static int suite_by_name(const char* name)
{
    static const struct {
        const char* name;
        int id;
    } table[] = {
        {"ECC-SM4-CBC-SM3", TLS_cipher_ecc_sm4_cbc_sm3},
        {"ECDHE-SM4-CBC-SM3", TLS_cipher_ecdhe_sm4_cbc_sm3},
        {"ECC-SM4-GCM-SM3", TLS_cipher_ecc_sm4_gcm_sm3},
        {"ECDHE-SM4-GCM-SM3", TLS_cipher_ecdhe_sm4_gcm_sm3},
    };
    for (size_t i = 0; i < sizeof(table) / sizeof(table[0]); i++) {
        if (strcmp(name, table[i].name) == 0) {
            return table[i].id;
        }
    }
    return tls_cipher_suite_from_name(name);  // the peer's own spelling works too
}

static int parse_options(int argc, char** argv, struct options* o)
{
    memset(o, 0, sizeof(*o));
    int have_listen = 0, have_forward = 0;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(a, "--verify-client") == 0) {
            o->verify_client = 1;
            continue;
        }
        if (v == NULL) {
            fprintf(stderr, "option %s needs a value\n", a);
            return -1;
        }
        i++;
        if (strcmp(a, "--listen") == 0) {
            have_listen = qg_parse_host_port(v, &o->listen_addr) == 0;
        } else if (strcmp(a, "--forward") == 0) {
            have_forward = qg_parse_host_port(v, &o->forward_addr) == 0;
        } else if (strcmp(a, "--certs") == 0) {
            o->certs = v;
        } else if (strcmp(a, "--keys") == 0) {
            o->keys = v;
        } else if (strcmp(a, "--pass") == 0) {
            o->pass = v;
        } else if (strcmp(a, "--cacert") == 0) {
            o->cacert = v;
        } else if (strcmp(a, "--suite") == 0) {
            int id = suite_by_name(v);
            if (id == 0 || o->suite_count == sizeof(o->suites) / sizeof(o->suites[0])) {
                fprintf(stderr, "unknown or too many cipher suites: %s\n", v);
                return -1;
            }
            o->suites[o->suite_count++] = id;
        } else {
            fprintf(stderr, "unknown option %s\n", a);
            return -1;
        }
    }
    if (!have_listen || !have_forward || o->certs == NULL || o->keys == NULL || o->pass == NULL
        || (o->verify_client && o->cacert == NULL)) {
        fprintf(stderr, "usage: %s --listen H:P --forward H:P --certs F --keys F --pass P "
                        "[--suite NAME]... [--cacert F --verify-client]\n", argv[0]);
        return -1;
    }
    if (o->suite_count == 0) {
        o->suites[0] = TLS_cipher_ecc_sm4_cbc_sm3;
        o->suites[1] = TLS_cipher_ecdhe_sm4_cbc_sm3;
        o->suites[2] = TLS_cipher_ecc_sm4_gcm_sm3;
        o->suites[3] = TLS_cipher_ecdhe_sm4_gcm_sm3;
        o->suite_count = 4;
    }
    return 0;
}

static int setup_context(TLS_CTX* ctx, const struct options* o)
{
    memset(ctx, 0, sizeof(*ctx));
    if (tls_ctx_init(ctx, TLS_protocol_tlcp, TLS_server_mode) != 1
        || tls_ctx_set_cipher_suites(ctx, o->suites, o->suite_count) != 1
        || tlcp_ctx_add_server_certificate_and_keys(ctx, o->certs, o->keys, o->pass) != 1) {
        fprintf(stderr, "cannot set up the TLCP context (certificates, keys or password)\n");
        return -1;
    }
    if (o->cacert != NULL && tls_ctx_set_ca_certificates(ctx, o->cacert, TLS_DEFAULT_VERIFY_DEPTH) != 1) {
        fprintf(stderr, "cannot load CA certificates %s\n", o->cacert);
        return -1;
    }
    if (o->verify_client && tls_ctx_enable_certificate_request(ctx, 1) != 1) {
        fprintf(stderr, "cannot request client certificates\n");
        return -1;
    }
    return 0;
}

/* Waits until the socket can go on after a "try again" result; 0 on time-out. */
static int wait_socket(int fd, int ret, int seconds)
{
    fd_set rfds, wfds;
    FD_ZERO(&rfds);
    FD_ZERO(&wfds);
    FD_SET(fd, ret == TLS_ERROR_SEND_AGAIN ? &wfds : &rfds);
    struct timeval tv = {seconds, 0};
    return select(fd + 1, &rfds, &wfds, NULL, &tv);
}

static int write_all(int fd, const uint8_t* data, size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return -1;
        }
        data += n;
        len -= (size_t)n;
    }
    return 0;
}

/* Called when the TLS socket is readable: reads one record (or part of one)
 * and relays its bytes; 1 while the TLS side is open. Only one socket read is
 * tried: a read that finds nothing leaves the library in a receiving state in
 * which it refuses to send. */
static int pump_tls(TLS_CONNECT* conn, int plain)
{
    static uint8_t buf[RELAY_BUF];
    do {
        size_t got = 0;
        int ret = tls_recv(conn, buf, sizeof(buf), &got);
        if (ret != 1) {
            return ret == TLS_ERROR_RECV_AGAIN;
        }
        if (got > 0 && write_all(plain, buf, got) != 0) {
            return 0;
        }
    } while (conn->datalen > 0);
    return 1;
}

/* The library sends nothing while a record is half received: that record is
 * finished (and relayed) first. */
static int tls_write_all(TLS_CONNECT* conn, int plain, const uint8_t* data, size_t len)
{
    while (len > 0 && !g_stop) {
        size_t sent = 0;
        int ret = tls_send(conn, data, len, &sent);
        if (ret == 1) {
            data += sent;
            len -= sent;
        } else if (ret == TLS_ERROR_SEND_AGAIN) {
            if (wait_socket(conn->sock, ret, HANDSHAKE_SECONDS) <= 0) {
                return -1;
            }
        } else if (ret == TLS_ERROR_RECV_AGAIN) {
            if (wait_socket(conn->sock, ret, HANDSHAKE_SECONDS) <= 0 || !pump_tls(conn, plain)) {
                return -1;
            }
        } else {
            return -1;
        }
    }
    return len == 0 ? 0 : -1;
}

static void serve(int client, const struct options* o, TLS_CTX* ctx)
{
    TLS_CONNECT conn;
    memset(&conn, 0, sizeof(conn));
    if (tls_init(&conn, ctx) != 1 || tls_set_socket(&conn, client) != 1
        || tls_socket_set_nonblocking(client, 1) != 1) {
        return;
    }
    for (;;) {
        int ret = tls_do_handshake(&conn);
        if (ret == 1) {
            break;
        }
        if ((ret != TLS_ERROR_RECV_AGAIN && ret != TLS_ERROR_SEND_AGAIN)
            || wait_socket(client, ret, HANDSHAKE_SECONDS) <= 0) {
            fprintf(stderr, "TLCP handshake failed (%d)\n", ret);
            tls_cleanup(&conn);
            return;
        }
    }
    int plain = socket(AF_INET, SOCK_STREAM, 0);
    if (plain < 0 || connect(plain, (const struct sockaddr*)&o->forward_addr, sizeof(o->forward_addr)) != 0) {
        fprintf(stderr, "cannot reach the plain server: %s\n", strerror(errno));
        tls_cleanup(&conn);
        return;
    }
    int one = 1;
    setsockopt(plain, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    uint8_t buf[RELAY_BUF];
    int open = 1;
    while (open && !g_stop) {
        fd_set rfds;
        FD_ZERO(&rfds);
        FD_SET(client, &rfds);
        FD_SET(plain, &rfds);
        int maxfd = client > plain ? client : plain;
        if (select(maxfd + 1, &rfds, NULL, NULL, NULL) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (FD_ISSET(client, &rfds)) {
            open = pump_tls(&conn, plain);
        }
        if (open && FD_ISSET(plain, &rfds)) {
            ssize_t n = recv(plain, buf, sizeof(buf), 0);
            open = n > 0 && tls_write_all(&conn, plain, buf, (size_t)n) == 0;
        }
    }
    tls_shutdown(&conn);  // sends close_notify; the peer's answer is not awaited
    close(plain);
    tls_cleanup(&conn);
}

int main(int argc, char** argv)
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the gateway that started it
    struct options o;
    if (parse_options(argc, argv, &o) != 0) {
        return 2;
    }
    TLS_CTX ctx;
    if (setup_context(&ctx, &o) != 0) {
        return 1;
    }
    int lsock = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lsock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (lsock < 0 || bind(lsock, (const struct sockaddr*)&o.listen_addr, sizeof(o.listen_addr)) != 0
        || listen(lsock, 64) != 0) {
        fprintf(stderr, "cannot listen: %s\n", strerror(errno));
        return 1;
    }
    struct sockaddr_in bound;
    socklen_t blen = sizeof(bound);
    getsockname(lsock, (struct sockaddr*)&bound, &blen);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_term;  // no SA_RESTART: accept returns on SIGTERM
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    signal(SIGCHLD, SIG_IGN);  // children are reaped by the kernel
    signal(SIGPIPE, SIG_IGN);
    printf("{\"port\": %d}\n", ntohs(bound.sin_port));
    fflush(stdout);
    pid_t parent = getpid();
    while (!g_stop) {
        int client = accept(lsock, NULL, NULL);
        if (client < 0) {
            continue;
        }
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) {
                _exit(0);
            }
            close(lsock);
            serve(client, &o, &ctx);
            _exit(0);
        }
        close(client);
    }
    close(lsock);
    tls_ctx_cleanup(&ctx);
    return 0;
}

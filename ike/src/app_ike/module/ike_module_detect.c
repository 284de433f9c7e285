/* Gateway probe: one first main-mode message from a temporary socket, and
 * any ISAKMP datagram that echoes its cookie counts as an answer. */
#include "ike_module.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define IKE_DETECT_WAIT_MS 3000
#define IKE_DETECT_HDR_LEN 28
#define IKE_DETECT_COOKIE_LEN 8
/* Datagrams looked at before giving up, whatever their sender. */
#define IKE_DETECT_MAX_DATAGRAMS 256

/* Main-mode message 1 offering SM4 (127) and SM3 (20) with the digital
 * envelope (10) and SM2 (2) under the first product version. */
static const unsigned char s_ike_detect_msg1[] = {
    /* header: cookies, SA next, version 1.1 (the GM profile's: a responder
     * refuses 1.0), main mode, no flags, id 0, length 88 */
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x11, 2, 0, 0, 0, 0, 0, 0, 0, 0, 88,
    /* SA: length 60, DOI 1, situation identity only */
    0, 0, 0, 60, 0, 0, 0, 1, 0, 0, 0, 1,
    /* proposal 0: length 48, ISAKMP, no SPI, one transform */
    0, 0, 0, 48, 0, 1, 0, 1,
    /* transform 0: length 40, KEY_IKE */
    0, 0, 0, 40, 0, 1, 0, 0,
    0x80, 1, 0, 127,  /* encryption SM4 */
    0x80, 20, 0, 2,   /* asymmetric method SM2 */
    0x80, 2, 0, 20,   /* hash SM3 */
    0x80, 3, 0, 10,   /* digital envelope */
    0x80, 4, 0, 2,    /* group */
    0x80, 11, 0, 1,   /* life in seconds */
    0, 12, 0, 4, 0, 1, 0x51, 0x80, /* 86400 seconds */
};

typedef union ike_detect_addr_un {
    struct sockaddr sa;
    struct sockaddr_in v4;
    struct sockaddr_in6 v6;
} ike_detect_addr_t;

static socklen_t ike_detect_parse(const char* p_text, int port, ike_detect_addr_t* p_addr)
{
    memset(p_addr, 0, sizeof(*p_addr));
    if (p_text == NULL) {
        return 0;
    }
    if (inet_pton(AF_INET, p_text, &p_addr->v4.sin_addr) == 1) {
        p_addr->v4.sin_family = AF_INET;
        p_addr->v4.sin_port = htons((unsigned short)port);
        return sizeof(p_addr->v4);
    }
    if (inet_pton(AF_INET6, p_text, &p_addr->v6.sin6_addr) == 1) {
        p_addr->v6.sin6_family = AF_INET6;
        p_addr->v6.sin6_port = htons((unsigned short)port);
        return sizeof(p_addr->v6);
    }
    return 0;
}

static long ike_detect_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

/* 0 once a datagram carrying the cookie arrives before the deadline. */
static int ike_detect_wait(int fd, const unsigned char* p_cookie)
{
    long deadline = ike_detect_now_ms() + IKE_DETECT_WAIT_MS;
    unsigned char buf[IKE_DETECT_HDR_LEN];
    for (int seen = 0; seen < IKE_DETECT_MAX_DATAGRAMS; seen++) {
        long left = deadline - ike_detect_now_ms();
        if (left <= 0) {
            return -1;
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, (int)left);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return -1;
        }
        /* a longer datagram is cut to its header, which is all we compare */
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == (ssize_t)sizeof(buf) && memcmp(buf, p_cookie, IKE_DETECT_COOKIE_LEN) == 0) {
            return 0;
        }
    }
    return -1;
}

int ike_module_detect_server(const char* p_local, const char* p_remote, int port)
{
    ike_detect_addr_t local;
    ike_detect_addr_t remote;
    socklen_t local_len = ike_detect_parse(p_local, 0, &local);
    socklen_t remote_len = ike_detect_parse(p_remote, port, &remote);
    if (local_len == 0 || remote_len == 0 || local.sa.sa_family != remote.sa.sa_family || port <= 0 ||
        port > 65535) {
        return -1;
    }
    unsigned char msg[sizeof(s_ike_detect_msg1)];
    memcpy(msg, s_ike_detect_msg1, sizeof(msg));
    if (RAND_bytes(msg, IKE_DETECT_COOKIE_LEN) != 1) {
        return -1;
    }
    int fd = socket(local.sa.sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int result = -1;
    /* connected: only the probed gateway's datagrams are delivered */
    if (bind(fd, &local.sa, local_len) == 0 && connect(fd, &remote.sa, remote_len) == 0 &&
        send(fd, msg, sizeof(msg), MSG_NOSIGNAL) == (ssize_t)sizeof(msg)) {
        result = ike_detect_wait(fd, msg);
    }
    close(fd);
    return result;
}

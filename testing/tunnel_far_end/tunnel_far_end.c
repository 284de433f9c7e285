/*
 * Far end of the SSL tunnel for tests and benchmarks, in C so that the
 * gateway side is not what limits the measured path. It answers the tunnel's
 * connections itself (domain handshake, address announcement and its reply,
 * then 2-byte little-endian length-prefixed packets to and from a TUN
 * device) and relays every other connection, bytes as they come, to the
 * plain listener of the simulated gateway. A benchmark's reference asks
 * for a bulk stream of framed packets instead (DOMAIN_BULK).
 *
 *   tunnel_far_end --forward HOST:PORT --tun NAME
 *                  [--tls HOST:PORT --tls-cert FILE --tls-key FILE]
 *                  [--tlcp HOST:PORT --certs FILE --keys FILE --pass PASS]
 *                  [--request-seconds N]
 *
 * Standard TLS goes through libssl, TLCP through the peer library (the
 * signing then the encryption certificate and key, as the TLCP terminator
 * takes them). The TUN device is made at start; its address is the caller's.
 * Once listening it prints {"tls": N, "tlcp": N} (0: no such listener) on
 * one line. Each connection is served by a child process that dies with its
 * parent; one tunnel at a time reads the device. SIGTERM ends it.
 */
#define _GNU_SOURCE  // accept4
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <qg_testing/HostPort.h>

#include "far_end_link.h"
#include "far_end_tun_feed.h"
#include "far_end_tun_reader.h"
#include "far_end_tun_writer.h"

#define IO_BUF 16384
#define MAX_PACKET 1500
#define DOMAIN_REQUEST 35
#define DOMAIN_TUNNEL 6
/* Not a gateway's domain: a benchmark's reference for the inbound direction.
 * The far end answers as for the tunnel, then sends framed packets as fast
 * as the link takes them and drops what the client sends. */
#define DOMAIN_BULK 0xB0
#define BULK_PACKET 1400
#define MAX_ANNOUNCEMENT 1024
#define HANDSHAKE_SECONDS 10
/* A peer that has not taken a write after this long is given up. */
#define WRITE_SECONDS 30
#define MAX_READS 64
#define MAX_DEVICE_BATCHES 16

struct options {
    struct sockaddr_in forward, tls_addr, tlcp_addr;
    int have_tls, have_tlcp;
    const char* tun;
    const char *tls_cert, *tls_key;
    const char *certs, *keys, *pass;
    int request_seconds;
};

/* What the client has sent so far, and what it is for. */
enum stage { AWAIT_DOMAIN, AWAIT_ANNOUNCEMENT, TUNNEL, RELAY, BULK };

struct session {
    struct link* link;
    int tun;
    struct tun_writer* writer;  // the device's writes, once the tunnel is open
    struct tun_feed* feed;      // and its reads, framed by a thread of their own
    int plain;
    enum stage stage;
    uint8_t in[IO_BUF + MAX_ANNOUNCEMENT + 8];  // unparsed bytes from the client, compacted
    size_t inlen;
    int feeding;  // bytes read while a reply is written are kept for the parse under way
};

static volatile sig_atomic_t g_stop = 0;

static void on_term(int sig)
{
    (void)sig;
    g_stop = 1;
}

static int parse_options(int argc, char** argv, struct options* o)
{
    memset(o, 0, sizeof(*o));
    o->request_seconds = HANDSHAKE_SECONDS;
    int have_forward = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const char *a = argv[i], *v = argv[i + 1];
        if (strcmp(a, "--forward") == 0) {
            have_forward = qg_parse_host_port(v, &o->forward) == 0;
        } else if (strcmp(a, "--tls") == 0) {
            o->have_tls = qg_parse_host_port(v, &o->tls_addr) == 0;
        } else if (strcmp(a, "--tlcp") == 0) {
            o->have_tlcp = qg_parse_host_port(v, &o->tlcp_addr) == 0;
        } else if (strcmp(a, "--tun") == 0) {
            o->tun = v;
        } else if (strcmp(a, "--tls-cert") == 0) {
            o->tls_cert = v;
        } else if (strcmp(a, "--tls-key") == 0) {
            o->tls_key = v;
        } else if (strcmp(a, "--certs") == 0) {
            o->certs = v;
        } else if (strcmp(a, "--keys") == 0) {
            o->keys = v;
        } else if (strcmp(a, "--pass") == 0) {
            o->pass = v;
        } else if (strcmp(a, "--request-seconds") == 0) {
            o->request_seconds = atoi(v);
        } else {
            fprintf(stderr, "unknown option %s\n", a);
            return -1;
        }
    }
    if ((argc - 1) % 2 != 0 || !have_forward || o->tun == NULL || (!o->have_tls && !o->have_tlcp) || o->request_seconds <= 0
        || (o->have_tls && (o->tls_cert == NULL || o->tls_key == NULL))
        || (o->have_tlcp && (o->certs == NULL || o->keys == NULL || o->pass == NULL))) {
        fprintf(stderr, "usage: %s --forward H:P --tun NAME [--tls H:P --tls-cert F --tls-key F] "
                        "[--tlcp H:P --certs F --keys F --pass P] [--request-seconds N]\n", argv[0]);
        return -1;
    }
    return 0;
}

static int open_tun(const char* name)
{
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    /* The virtio header carries the writer's joined segments and the
     * reader's whole sends. */
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0 || ioctl(fd, TUNSETOFFLOAD, far_end_tun_offloads()) != 0 ||
        fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static int listen_on(const struct sockaddr_in* addr)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0
        || bind(fd, (const struct sockaddr*)addr, sizeof(*addr)) != 0 || listen(fd, 64) != 0) {
        fprintf(stderr, "cannot listen: %s\n", strerror(errno));
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

static int bound_port(int fd)
{
    struct sockaddr_in a;
    socklen_t len = sizeof(a);
    return fd >= 0 && getsockname(fd, (struct sockaddr*)&a, &len) == 0 ? ntohs(a.sin_port) : 0;
}

static long long now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Waits for the socket to take (writing) or give (reading) bytes until the
 * deadline (monotonic ms); 0 once it has passed. */
static int wait_until(int fd, int writing, long long deadline)
{
    struct pollfd p = {fd, writing ? POLLOUT : POLLIN, 0};
    int n;
    do {
        long long left = deadline - now_ms();
        if (left <= 0) {
            return 0;
        }
        n = poll(&p, 1, (int)left);
    } while ((n < 0 && errno == EINTR && !g_stop) || n == 0);
    return n > 0;
}

static int write_fd_all(int fd, const uint8_t* data, size_t len)
{
    long long deadline = now_ms() + WRITE_SECONDS * 1000LL;
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN && wait_until(fd, 1, deadline)) {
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

/* ---- the client link, over libssl or the peer library ---------------------------------- */

static int session_feed(struct session* s, const uint8_t* data, size_t len);
static int session_parse(struct session* s);

/* Reads what the client link has and hands it to the session; 1 while open. */
static int link_pump(struct session* s)
{
    uint8_t buf[IO_BUF];
    struct link* l = s->link;
    int reads = 0, more;
    do {
        size_t got = 0;
        int ret = l->read(l, buf, sizeof(buf), &got);
        if (ret != LINK_OK) {
            return ret == LINK_WANT_READ || ret == LINK_WANT_WRITE;
        }
        if (got > 0 && session_feed(s, buf, got) != 0) {
            return 0;
        }
        more = l->more(l);
        // A client that keeps sending must leave room for the device's packets.
    } while (more == LINK_MUST || (more == LINK_MAY && ++reads < MAX_READS));
    return 1;
}

/* Sends all of data to the client. The peer library sends nothing while a
 * record is half received: that record is finished (and used) first. */
static int link_write_all(struct session* s, const uint8_t* data, size_t len)
{
    struct link* l = s->link;
    long long deadline = now_ms() + WRITE_SECONDS * 1000LL;
    while (len > 0 && !g_stop) {
        size_t sent = 0;
        int ret = l->write(l, data, len, &sent);
        if (ret == LINK_OK) {
            data += sent;
            len -= sent;
        } else if (ret == LINK_WANT_WRITE) {
            if (!wait_until(l->fd, 1, deadline)) {
                return -1;
            }
        } else if (ret == LINK_WANT_READ) {
            if (!wait_until(l->fd, 0, deadline) || !link_pump(s)) {
                return -1;
            }
        } else {
            return -1;
        }
    }
    return len == 0 ? 0 : -1;
}

static int link_handshake(struct link* l)
{
    long long deadline = now_ms() + HANDSHAKE_SECONDS * 1000LL;
    for (;;) {
        int ret = l->handshake(l);
        if (ret == LINK_OK) {
            l->established = 1;
            return 0;
        }
        if (ret == LINK_ERROR || !wait_until(l->fd, ret == LINK_WANT_WRITE, deadline)) {
            return -1;
        }
    }
}

/* ---- what the client says ------------------------------------------------------------- */

static int start_relay(struct session* s, const struct options* o)
{
    s->plain = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->plain < 0 || connect(s->plain, (const struct sockaddr*)&o->forward, sizeof(o->forward)) != 0) {
        fprintf(stderr, "cannot reach the simulated gateway: %s\n", strerror(errno));
        return -1;
    }
    int one = 1;
    setsockopt(s->plain, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    s->stage = RELAY;
    return 0;
}

static const struct options* g_options;

/* Takes the client's bytes: the domain request, the address announcement,
 * then packets for the device; or, for any other domain, everything for the
 * simulated gateway. 0 while the session goes on. */
static int session_feed(struct session* s, const uint8_t* data, size_t len)
{
    if (s->stage == RELAY) {
        return write_fd_all(s->plain, data, len);
    }
    if (s->stage == BULK) {
        return 0;
    }
    if (len > sizeof(s->in) - s->inlen) {
        return -1;  // more than a session can hold unparsed: no client of ours does that
    }
    memcpy(s->in + s->inlen, data, len);
    s->inlen += len;
    if (s->feeding) {
        return 0;
    }
    s->feeding = 1;
    int ret = session_parse(s);
    s->feeding = 0;
    return ret;
}

static int session_parse(struct session* s)
{
    size_t used = 0;
    for (;;) {
        const uint8_t* p = s->in + used;
        size_t avail = s->inlen - used;
        if (s->stage == AWAIT_DOMAIN) {
            if (avail < DOMAIN_REQUEST) {
                break;
            }
            if (p[34] != DOMAIN_TUNNEL && p[34] != DOMAIN_BULK) {
                // The request and whatever followed go to the gateway as they came.
                if (start_relay(s, g_options) != 0 || write_fd_all(s->plain, p, avail) != 0) {
                    return -1;
                }
                s->inlen = 0;
                return 0;
            }
            uint8_t reply[38] = {0, 0, 0, 0, 0, 32};
            memcpy(reply + 6, p + 2, 32);  // the client's session id, confirmed
            if (link_write_all(s, reply, sizeof(reply)) != 0) {
                return -1;
            }
            used += DOMAIN_REQUEST;
            if (p[34] == DOMAIN_BULK) {
                s->stage = BULK;
                s->inlen = 0;
                return 0;
            }
            s->stage = AWAIT_ANNOUNCEMENT;
        } else if (s->stage == AWAIT_ANNOUNCEMENT) {
            if (avail < 3) {
                break;
            }
            size_t n = (size_t)p[1] | (size_t)p[2] << 8;
            if (n > MAX_ANNOUNCEMENT) {
                return -1;
            }
            if (avail < 3 + n) {
                break;
            }
            static const uint8_t accepted[4] = {0, 0, 0, 0};
            if (link_write_all(s, accepted, sizeof(accepted)) != 0) {
                return -1;
            }
            used += 3 + n;
            s->stage = TUNNEL;
            s->writer = tun_writer_start(s->tun);
            s->feed = tun_feed_start(s->tun);
            if (s->writer == NULL || s->feed == NULL) {
                return -1;
            }
        } else {
            if (avail < 2) {
                break;
            }
            size_t n = (size_t)p[0] | (size_t)p[1] << 8;
            if (n == 0 || n > MAX_PACKET) {
                fprintf(stderr, "bad tunnel packet length %zu\n", n);
                return -1;
            }
            if (avail < 2 + n) {
                break;
            }
            if (tun_writer_put(s->writer, p + 2, n, now_ms() + WRITE_SECONDS * 1000LL) != 0) {
                return -1;
            }
            used += 2 + n;
        }
    }
    memmove(s->in, s->in + used, s->inlen - used);
    s->inlen -= used;
    return 0;
}

/* The device's packets, framed and batched by the feed, go out a batch to
 * a write; a pump sends at most MAX_DEVICE_BATCHES, so that the client's
 * records are read between. */
static int tun_pump(struct session* s)
{
    for (int batches = 0; batches < MAX_DEVICE_BATCHES; batches++) {
        size_t len = 0;
        const uint8_t* batch = tun_feed_next(s->feed, &len);
        if (batch == NULL) {
            return tun_feed_failed(s->feed) ? -1 : 0;
        }
        int ret = link_write_all(s, batch, len);
        tun_feed_done(s->feed);
        if (ret != 0) {
            return -1;
        }
    }
    return 0;
}

/* Framed UDP packets of BULK_PACKET bytes to the discard port, as many as
 * fit in one write; they carry no addresses: the reader counts and drops
 * them. */
static int bulk_pump(struct session* s)
{
    static uint8_t out[IO_BUF];
    static size_t len = 0;
    if (len == 0) {
        uint8_t packet[BULK_PACKET] = {0x45, 0, BULK_PACKET >> 8, BULK_PACKET & 0xFF, 0, 0, 0, 0, 64, 17};
        packet[20] = 0x27, packet[21] = 0x0F, packet[22] = 0, packet[23] = 9;
        packet[24] = (BULK_PACKET - 20) >> 8, packet[25] = (BULK_PACKET - 20) & 0xFF;
        for (; len + 2 + BULK_PACKET <= sizeof(out); len += 2 + BULK_PACKET) {
            out[len] = BULK_PACKET & 0xFF;
            out[len + 1] = BULK_PACKET >> 8;
            memcpy(out + len + 2, packet, BULK_PACKET);
        }
    }
    return link_write_all(s, out, len);
}

static int plain_pump(struct session* s)
{
    uint8_t buf[IO_BUF];
    ssize_t n = recv(s->plain, buf, sizeof(buf), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return 0;
    }
    return n > 0 ? link_write_all(s, buf, (size_t)n) : -1;
}

static void serve(struct link* l, int tun)
{
    struct session s;
    memset(&s, 0, sizeof(s));
    s.link = l;
    s.tun = tun;
    s.plain = -1;
    s.stage = AWAIT_DOMAIN;
    // The requests that open a session come within the handshake's time;
    // an open tunnel or relay may then stay idle.
    long long opening = now_ms() + g_options->request_seconds * 1000LL;
    while (!g_stop) {
        struct pollfd p[2] = {{l->fd, POLLIN, 0}, {-1, POLLIN, 0}};
        if (s.stage == TUNNEL) {
            p[1].fd = tun_feed_fd(s.feed);
        } else if (s.stage == RELAY) {
            p[1].fd = s.plain;
        }
        if (s.stage == BULK) {
            p[0].events |= POLLOUT;
        }
        int opened = s.stage == TUNNEL || s.stage == RELAY || s.stage == BULK;
        if (!opened && now_ms() >= opening) {
            fprintf(stderr, "no complete request within %d s\n", g_options->request_seconds);
            break;
        }
        if (poll(p, 2, opened ? -1 : (int)(opening - now_ms())) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if ((p[0].revents & ~POLLOUT) != 0 && !link_pump(&s)) {
            break;
        }
        if ((p[0].revents & POLLOUT) != 0 && s.stage == BULK && bulk_pump(&s) != 0) {
            break;
        }
        if (p[1].revents != 0 && p[1].fd >= 0) {
            int ret = s.stage == TUNNEL ? tun_pump(&s) : plain_pump(&s);
            if (ret != 0) {
                break;
            }
        }
    }
    tun_feed_stop(s.feed);
    tun_writer_stop(s.writer);
    if (s.plain >= 0) {
        close(s.plain);
    }
}

/* ---- listeners ------------------------------------------------------------------------ */

static void serve_client(int client, int tls, int tun)
{
    struct link l;
    if (tls) {
        tls_side_link(&l, client);
    } else {
        tlcp_side_link(&l, client);
    }
    if (link_handshake(&l) == 0) {
        serve(&l, tun);
    } else {
        fprintf(stderr, "%s handshake failed\n", tls ? "TLS" : "TLCP");
    }
    l.close(&l);
}

int main(int argc, char** argv)
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the test that started it
    struct options o;
    if (parse_options(argc, argv, &o) != 0) {
        return 2;
    }
    g_options = &o;
    if ((o.have_tls && tls_side_init(o.tls_cert, o.tls_key) != 0)
        || (o.have_tlcp && tlcp_side_init(o.certs, o.keys, o.pass) != 0)) {
        return 1;
    }
    int tun = open_tun(o.tun);
    if (tun < 0) {
        fprintf(stderr, "cannot make the TUN device %s: %s\n", o.tun, strerror(errno));
        return 1;
    }
    int tls_sock = o.have_tls ? listen_on(&o.tls_addr) : -1;
    int tlcp_sock = o.have_tlcp ? listen_on(&o.tlcp_addr) : -1;
    if ((o.have_tls && tls_sock < 0) || (o.have_tlcp && tlcp_sock < 0)) {
        return 1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_term;  // no SA_RESTART: poll returns on SIGTERM
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    signal(SIGCHLD, SIG_IGN);  // children are reaped by the kernel
    signal(SIGPIPE, SIG_IGN);
    printf("{\"tls\": %d, \"tlcp\": %d}\n", bound_port(tls_sock), bound_port(tlcp_sock));
    fflush(stdout);
    pid_t parent = getpid();
    while (!g_stop) {
        struct pollfd p[2] = {{tls_sock, POLLIN, 0}, {tlcp_sock, POLLIN, 0}};
        if (poll(p, 2, -1) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; i++) {
            if (p[i].revents == 0) {
                continue;
            }
            int client = accept4(p[i].fd, NULL, NULL, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            int one = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGTERM);
                if (getppid() != parent) {
                    _exit(0);
                }
                fcntl(client, F_SETFL, O_NONBLOCK);
                serve_client(client, p[i].fd == tls_sock, tun);
                _exit(0);
            }
            close(client);
        }
    }
    return 0;
}

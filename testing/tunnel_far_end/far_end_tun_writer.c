#include "far_end_tun_writer.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "far_end_tun_writer.h"

#define SLOTS 1024
#define SLOT_BYTES 1500
/* Segments of one TCP send given to the kernel in one write, as a NIC's
 * receive offload (GRO) hands them to the stack: the receiver's work is
 * then done once for all of them. */
#define MAX_RUN 64
#define MAX_IP_PACKET 65535
#define TCP_ACK 0x10
#define TCP_PSH 0x08

/* One producer fills slots from head, the thread empties them from tail;
 * count, under the lock, says which are full. */
struct tun_writer {
    int tun;
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t data, room;
    size_t head, tail, count;
    int stopping, failed;
    uint16_t lens[SLOTS];
    uint8_t slots[SLOTS][SLOT_BYTES];
};

static uint16_t get16(const uint8_t* p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

static uint32_t get32(const uint8_t* p)
{
    return (uint32_t)get16(p) << 16 | get16(p + 2);
}

static void put16(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

static uint32_t fold(uint32_t sum)
{
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum;
}

static uint32_t sum16(const uint8_t* p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) {
        sum += get16(p + i);
    }
    return fold(sum);
}

/* The header length of an IPv4 packet without options that carries one TCP
 * segment with data, not a fragment; 0 for any other packet. */
size_t far_end_tcp_headers(const uint8_t* p, size_t len)
{
    if (len < 40 || p[0] != 0x45 || p[9] != 6 || (get16(p + 6) & 0x3FFF) != 0 || get16(p + 2) != len) {
        return 0;
    }
    size_t headers = 20 + (size_t)(p[32] >> 4) * 4;
    return headers >= 40 && headers < len ? headers : 0;
}

/* Whether b carries the data right after a full segment a of the same send:
 * same addresses, ports, acknowledgement, window and options, a with ACK
 * alone and b with ACK and perhaps PSH (which ends the send). */
int far_end_tcp_continues(const uint8_t* a, size_t alen, const uint8_t* b, size_t blen, size_t mss)
{
    size_t headers = far_end_tcp_headers(a, alen);
    if (headers == 0 || far_end_tcp_headers(b, blen) != headers || alen - headers != mss || blen - headers > mss) {
        return 0;
    }
    return a[1] == b[1] && a[8] == b[8] && memcmp(a + 12, b + 12, 12) == 0 && get32(b + 24) == get32(a + 24) + (uint32_t)mss
           && memcmp(a + 28, b + 28, 5) == 0 && a[33] == TCP_ACK && (b[33] & ~TCP_PSH) == TCP_ACK
           && memcmp(a + 34, b + 34, 2) == 0 && memcmp(a + 38, b + 38, headers - 38) == 0;
}

/* The virtio header and the first packet's headers (headers bytes), made
 * those of the whole run of total bytes whose last packet has the flags last_flags: the
 * kernel takes it as one segment to receive whole (its checksum left
 * partial, as a NIC that verified it). The bytes of head used. */
size_t far_end_run_head(uint8_t* head, const uint8_t* first, size_t headers, size_t total, size_t mss,
                        uint8_t last_flags)
{
    uint8_t* ip = head + FAR_END_VNET_HDR;
    uint16_t words[4] = {(uint16_t)headers, (uint16_t)mss, 20, 16};
    head[0] = 1;  /* VIRTIO_NET_HDR_F_NEEDS_CSUM */
    head[1] = 1;  /* VIRTIO_NET_HDR_GSO_TCPV4 */
    memcpy(head + 2, words, sizeof(words));
    memcpy(ip, first, headers);
    put16(ip + 2, (uint32_t)total);
    put16(ip + 10, 0);
    put16(ip + 10, ~sum16(ip, 20) & 0xFFFF);
    ip[33] = last_flags;
    /* The pseudo header's sum, which the stack completes when it needs to. */
    put16(ip + 36, fold(sum16(ip + 12, 8) + 6 + (uint32_t)(total - 20)));
    return FAR_END_VNET_HDR + headers;
}

/* Writes the queued packets from slot at on, count of them: a run of one
 * TCP send's segments in one write, any other packet alone. */
static int write_packets(struct tun_writer* w, size_t at, size_t count)
{
    static const uint8_t plain[FAR_END_VNET_HDR] = {0};
    int failed = 0;
    for (size_t i = 0; i < count;) {
        const uint8_t* first = w->slots[(at + i) % SLOTS];
        size_t first_len = w->lens[(at + i) % SLOTS];
        size_t headers = far_end_tcp_headers(first, first_len);
        size_t mss = first_len - headers, total = first_len, run = 1;
        while (headers != 0 && i + run < count && run < MAX_RUN) {
            size_t prev = (at + i + run - 1) % SLOTS, next = (at + i + run) % SLOTS;
            if (total + w->lens[next] - headers > MAX_IP_PACKET
                || !far_end_tcp_continues(w->slots[prev], w->lens[prev], w->slots[next], w->lens[next], mss)) {
                break;
            }
            total += w->lens[next] - headers;
            run++;
        }
        uint8_t head[FAR_END_VNET_HDR + 60];
        struct iovec parts[MAX_RUN + 1];
        if (run == 1) {
            parts[0] = (struct iovec){(void*)plain, sizeof(plain)};
            parts[1] = (struct iovec){(void*)first, first_len};
        } else {
            size_t last = (at + i + run - 1) % SLOTS;
            parts[0] = (struct iovec){head, far_end_run_head(head, first, headers, total, mss, w->slots[last][33])};
            for (size_t k = 0; k < run; k++) {
                size_t slot = (at + i + k) % SLOTS;
                parts[k + 1] = (struct iovec){w->slots[slot] + headers, w->lens[slot] - headers};
            }
        }
        // A packet the kernel refuses is dropped; a dead device ends the tunnel.
        if (writev(w->tun, parts, (int)run + 1) < 0 && errno != EAGAIN && errno != EINVAL) {
            failed = 1;
        }
        i += run;
    }
    return failed;
}

static void* writer_main(void* arg)
{
    struct tun_writer* w = arg;
    pthread_mutex_lock(&w->lock);
    for (;;) {
        while (w->count == 0 && !w->stopping) {
            pthread_cond_wait(&w->data, &w->lock);
        }
        size_t n = w->count;
        if (n == 0) {
            break;  // stopping with nothing left
        }
        pthread_mutex_unlock(&w->lock);
        int failed = write_packets(w, w->tail, n);
        pthread_mutex_lock(&w->lock);
        w->tail = (w->tail + n) % SLOTS;
        w->count -= n;
        w->failed |= failed;
        pthread_cond_signal(&w->room);
    }
    pthread_mutex_unlock(&w->lock);
    return NULL;
}

struct tun_writer* tun_writer_start(int tun)
{
    struct tun_writer* w = calloc(1, sizeof(*w));
    if (w == NULL) {
        return NULL;
    }
    w->tun = tun;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_mutex_init(&w->lock, NULL);
    pthread_cond_init(&w->data, NULL);
    pthread_cond_init(&w->room, &attr);
    pthread_condattr_destroy(&attr);
    if (pthread_create(&w->thread, NULL, writer_main, w) != 0) {
        free(w);
        return NULL;
    }
    return w;
}

int tun_writer_put(struct tun_writer* w, const uint8_t* packet, size_t len, long long deadline_ms)
{
    if (len > SLOT_BYTES) {
        return -1;
    }
    struct timespec until = {(time_t)(deadline_ms / 1000), (long)(deadline_ms % 1000) * 1000000L};
    pthread_mutex_lock(&w->lock);
    int ret = 0;
    while (w->count == SLOTS && !w->failed && ret == 0) {
        ret = pthread_cond_timedwait(&w->room, &w->lock, &until);
    }
    size_t at = w->head;
    int ok = w->count < SLOTS && !w->failed;
    pthread_mutex_unlock(&w->lock);
    if (!ok) {
        return -1;
    }
    // The slot is the producer's alone until count says it is full.
    memcpy(w->slots[at], packet, len);
    w->lens[at] = (uint16_t)len;
    pthread_mutex_lock(&w->lock);
    w->head = (w->head + 1) % SLOTS;
    w->count++;
    pthread_cond_signal(&w->data);
    pthread_mutex_unlock(&w->lock);
    return 0;
}

void tun_writer_stop(struct tun_writer* w)
{
    if (w == NULL) {
        return;
    }
    pthread_mutex_lock(&w->lock);
    w->stopping = 1;
    pthread_cond_signal(&w->data);
    pthread_mutex_unlock(&w->lock);
    pthread_join(w->thread, NULL);
    pthread_mutex_destroy(&w->lock);
    pthread_cond_destroy(&w->data);
    pthread_cond_destroy(&w->room);
    free(w);
}

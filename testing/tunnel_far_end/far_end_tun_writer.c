#include "far_end_tun_writer.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define SLOTS 1024
#define SLOT_BYTES 1500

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
        int failed = 0;
        for (size_t i = 0; i < n; i++) {
            size_t at = (w->tail + i) % SLOTS;
            // A packet the kernel refuses is dropped; a dead device ends the tunnel.
            if (write(w->tun, w->slots[at], w->lens[at]) < 0 && errno != EAGAIN && errno != EINVAL) {
                failed = 1;
            }
        }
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

#include "far_end_tun_feed.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "far_end_tun_reader.h"

#define BATCHES 8
/* A full ring is refilled once half of it has been sent: a wake-up per
 * batch cost the sending thread more than the batch's encryption. */
#define REFILL_AT (BATCHES / 2)
#define BATCH_BYTES 16384
#define MAX_PACKET 1500

/* The thread fills batches from head, the session takes them from tail;
 * count, under the lock, says which are full. */
struct tun_feed {
    int tun;
    int ready;  // eventfd: batches published
    int wake;   // eventfd: the thread is asked to stop
    struct tun_reader* reader;
    pthread_t thread;
    int started;
    pthread_mutex_t lock;
    pthread_cond_t room;
    size_t head, tail, count;
    int full;  // the thread waits for the ring to drain to REFILL_AT
    int stopping, failed;
    size_t lens[BATCHES];
    uint8_t batches[BATCHES][BATCH_BYTES];
};

static void signal_fd(int fd)
{
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof(one));
    (void)n;  // a counter that cannot take more is already readable
}

/* Frames what the device has into batch; its bytes, or -1 when the device failed. */
static int fill(struct tun_feed* f, uint8_t* batch)
{
    size_t len = 0;
    while (BATCH_BYTES - len >= 2 + MAX_PACKET) {
        int n = tun_reader_next(f->reader, f->tun, batch + len + 2, MAX_PACKET);
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        batch[len] = (uint8_t)(n & 0xFF);
        batch[len + 1] = (uint8_t)(n >> 8);
        len += 2 + (size_t)n;
    }
    return (int)len;
}

static void* feed_main(void* arg)
{
    struct tun_feed* f = arg;
    for (;;) {
        pthread_mutex_lock(&f->lock);
        if (f->count == BATCHES) {
            f->full = 1;
        }
        while (f->full && !f->stopping) {
            pthread_cond_wait(&f->room, &f->lock);
        }
        size_t at = f->head;
        int stopping = f->stopping;
        pthread_mutex_unlock(&f->lock);
        if (stopping) {
            break;
        }
        if (tun_reader_held(f->reader) == 0) {
            struct pollfd p[2] = {{f->tun, POLLIN, 0}, {f->wake, POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR) {
                break;
            }
            if (p[1].revents != 0) {
                break;
            }
        }
        // The batch is the thread's alone until count says it is full.
        int len = fill(f, f->batches[at]);
        pthread_mutex_lock(&f->lock);
        if (len < 0) {
            f->failed = 1;
        } else if (len > 0) {
            f->lens[at] = (size_t)len;
            f->head = (f->head + 1) % BATCHES;
            f->count++;
        }
        pthread_mutex_unlock(&f->lock);
        if (len != 0) {
            signal_fd(f->ready);
        }
        if (len < 0) {
            break;
        }
    }
    return NULL;
}

struct tun_feed* tun_feed_start(int tun)
{
    struct tun_feed* f = calloc(1, sizeof(*f));
    if (f == NULL) {
        return NULL;
    }
    f->tun = tun;
    f->ready = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    f->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    f->reader = tun_reader_new();
    pthread_mutex_init(&f->lock, NULL);
    pthread_cond_init(&f->room, NULL);
    f->started =
        f->ready >= 0 && f->wake >= 0 && f->reader != NULL && pthread_create(&f->thread, NULL, feed_main, f) == 0;
    if (!f->started) {
        tun_feed_stop(f);
        return NULL;
    }
    return f;
}

int tun_feed_fd(const struct tun_feed* f) { return f->ready; }

const uint8_t* tun_feed_next(struct tun_feed* f, size_t* len)
{
    uint64_t count;
    pthread_mutex_lock(&f->lock);
    size_t waiting = f->count;
    size_t at = f->tail;
    if (waiting <= 1) {
        // The last one taken: the descriptor shows the next publication only.
        ssize_t n = read(f->ready, &count, sizeof(count));
        (void)n;
    }
    pthread_mutex_unlock(&f->lock);
    if (waiting == 0) {
        return NULL;
    }
    *len = f->lens[at];
    return f->batches[at];
}

void tun_feed_done(struct tun_feed* f)
{
    pthread_mutex_lock(&f->lock);
    f->tail = (f->tail + 1) % BATCHES;
    f->count--;
    if (f->full && f->count <= REFILL_AT) {
        f->full = 0;
        pthread_cond_signal(&f->room);
    }
    pthread_mutex_unlock(&f->lock);
}

int tun_feed_failed(struct tun_feed* f)
{
    pthread_mutex_lock(&f->lock);
    int failed = f->failed && f->count == 0;
    pthread_mutex_unlock(&f->lock);
    return failed;
}

void tun_feed_stop(struct tun_feed* f)
{
    if (f == NULL) {
        return;
    }
    if (f->started) {
        pthread_mutex_lock(&f->lock);
        f->stopping = 1;
        f->full = 0;
        pthread_cond_signal(&f->room);
        pthread_mutex_unlock(&f->lock);
        signal_fd(f->wake);
        pthread_join(f->thread, NULL);
    }
    tun_reader_free(f->reader);
    if (f->ready >= 0) {
        close(f->ready);
    }
    if (f->wake >= 0) {
        close(f->wake);
    }
    pthread_mutex_destroy(&f->lock);
    pthread_cond_destroy(&f->room);
    free(f);
}

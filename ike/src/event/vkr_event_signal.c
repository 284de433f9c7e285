/* Process signals become events of one base: the handler writes the signal
 * number into the base's socket pair, and the internal event on the pair's
 * other end activates the signal's events. */
#include "event/vkr_event_internal.h"
#include "pal/vkr_mem.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

/* The base that receives process signals; read by the handler. */
static vkr_event_base_t* p_evsig_base;
/* Copy of the receiving base's own n_signals_added, used to tell whether a change of base deserves
   a warning. */
static vkr_i32_t evsig_base_n_signals_added;
/* Guards the receiving base and the count as a pair. It stays NULL without threads, and the two
   macros below then do nothing. */
static vkr_mutex_t* p_evsig_base_lock;

#define VKR_EVSIG_LOCK() \
    do { \
        if (p_evsig_base_lock != NULL) vkr_mutex_take(p_evsig_base_lock, -1); \
    } while (0)
#define VKR_EVSIG_UNLOCK() \
    do { \
        if (p_evsig_base_lock != NULL) vkr_mutex_give(p_evsig_base_lock); \
    } while (0)

/* The signal handler reads the base this way because it cannot take the mutex: the thread it
   interrupted might be holding it. */
static vkr_event_base_t* vkr_evsig_base_get(void)
{
    return __atomic_load_n(&p_evsig_base, __ATOMIC_ACQUIRE);
}

/* Callers hold the signal lock, so that base and count change together. The release store pairs
   with the acquire load in the handler. */
static void vkr_evsig_base_set(vkr_event_base_t* base)
{
    __atomic_store_n(&p_evsig_base, base, __ATOMIC_RELEASE);
}

/* Makes the lock only once threads are in use, and a repeated call keeps the existing one. */
vkr_i32_t vkr_event_signal_init(void)
{
    if (vkr_event_is_using_threads() && p_evsig_base_lock == NULL) {
        p_evsig_base_lock = vkr_mutex_new();
        if (p_evsig_base_lock == NULL) {
            return -1;
        }
    }
    return 0;
}

void vkr_event_signal_final(void)
{
    if (p_evsig_base_lock != NULL) {
        vkr_mutex_delete(p_evsig_base_lock);
        p_evsig_base_lock = NULL;
    }
}

/* The handler writes to end 0 and the loop reads from end 1. The reading event is only prepared
   here; the first vkr_event_signal_add registers it. */
vkr_i32_t vkr_event_signal_open(vkr_event_base_t* base)
{
    vkr_event_signal_info* sig = &base->sig;
    int i;
    if (vkr_socketpair(AF_INET, SOCK_STREAM, 0, sig->signal_sockpair) == -1) {
        vke_log_error("vkr_event_signal_open: socketpair");
        /* -1 marks the ends as not open, which vkr_event_signal_close checks before closing them. */
        sig->signal_sockpair[0] = sig->signal_sockpair[1] = -1;
        return -1;
    }
    for (i = 0; i < 2; i++) {
        vkr_closeonexec(sig->signal_sockpair[i]);
        /* A blocking send on a full pair would hang the handler, and with it whatever code it
           interrupted. */
        vkr_setnonblocking(sig->signal_sockpair[i]);
    }
    sig->sh_old = NULL;
    sig->sh_old_max = 0;
    sig->signal_added = 0;
    for (i = 0; i < VKR_NSIG; i++) {
        TAILQ_INIT(&sig->sigevents[i]);
    }
    vkr_event_ev_set(&sig->signal, sig->signal_sockpair[1], VKR_EV_READ | VKR_EV_PERSIST, vkr_event_signal_cb, sig);
    sig->signal.p_base = base;
    sig->signal.pri = 0;
    sig->signal.flags |= VKR_EVENT_QUEUE_INTERNAL;
    return 0;
}

/* Does no more than pass the number on; the events themselves run later from the loop. errno is
   put back at the end, because the interrupted code may be just about to read it. */
void vkr_event_signal_handler(int signo)
{
    int saved = errno;
    vkr_event_base_t* base = vkr_evsig_base_get();
    if (base != NULL) {
        unsigned char byte = (unsigned char)signo;
        /* MSG_NOSIGNAL keeps a broken pair from raising SIGPIPE inside the handler. */
        if (send(base->sig.signal_sockpair[0], &byte, 1, MSG_NOSIGNAL) < 0) {
            /* the pair is full: the loop has catches to read anyway */
        }
    } else {
        vke_log_error("received signal %d, but have no base configured", signo);
    }
    errno = saved;
}

/* sh_old is indexed by signal number; a non-NULL slot holds the action that was in force before
   ours and also marks the signal as installed. */
vkr_i32_t vkr_event_signal_set_handler(vkr_event_base_t* base, vkr_i32_t signo, void (*handler)(int))
{
    vkr_event_signal_info* sig = &base->sig;
    struct sigaction sa;
    if (signo >= sig->sh_old_max) {
        vkr_i32_t new_max = signo + 1;
        struct sigaction** p;
        vke_log_debug("evsignal (%d) >= sh_old_max (%d), resizing", signo, sig->sh_old_max);
        p = vkr_realloc(sig->sh_old, (vkr_u32_t)new_max * (vkr_u32_t)sizeof(*p));
        if (p == NULL) {
            vke_log_error("realloc");
            return -1;
        }
        /* Zeroes only the new slots: going from 3 slots to signal 15 makes 16 and clears 3 to 15.
           An uncleared slot would pass for a saved action. */
        memset(p + sig->sh_old_max, 0, (size_t)(new_max - sig->sh_old_max) * sizeof(*p));
        sig->sh_old_max = new_max;
        sig->sh_old = p;
    }
    if (sig->sh_old[signo] == NULL) {
        sig->sh_old[signo] = vkr_malloc(sizeof(struct sigaction));
        if (sig->sh_old[signo] == NULL) {
            vke_log_error("malloc");
            return -1;
        }
    } else {
        /* already ours: keep the handler saved the first time */
        return 0;
    }
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handler;
    /* Restarts many interrupted system calls in the rest of the program. select() is not among
       them and still ends with EINTR, which wakes the loop. */
    sa.sa_flags |= SA_RESTART;
    /* Blocks other signals while the handler runs, so that handlers do not nest. */
    sigfillset(&sa.sa_mask);
    if (sigaction(signo, &sa, sig->sh_old[signo]) == -1) {
        vke_log_error("signal");
        /* The slot must be emptied again, or a later restore would install an action that was
           never filled in. */
        vkr_free(sig->sh_old[signo]);
        sig->sh_old[signo] = NULL;
        return -1;
    }
    return 0;
}

/* Puts the saved action back and empties the slot, even if sigaction fails, so one saved action is
   used and freed once. Returns -1 when nothing was saved for the signal. */
vkr_i32_t vkr_event_signal_restore_handler(vkr_event_base_t* base, vkr_i32_t signo)
{
    vkr_event_signal_info* sig = &base->sig;
    struct sigaction* old;
    vkr_i32_t result = 0;
    if (sig->sh_old == NULL || signo >= sig->sh_old_max || sig->sh_old[signo] == NULL) {
        return -1;
    }
    old = sig->sh_old[signo];
    sig->sh_old[signo] = NULL;
    if (sigaction(signo, old, NULL) == -1) {
        vke_log_error("signal fail");
        result = -1;
    }
    vkr_free(old);
    return result;
}

/* Here fd is the signal number. Each call makes this base the receiver of process signals,
   installs the handler if needed and, for the first signal, registers the event that reads the
   pair. */
vkr_i32_t vkr_event_signal_add(vkr_event_base_t* base, vkr_i32_t fd, vkr_i16_t old, vkr_i16_t kinds, void* area)
{
    vkr_event_signal_info* sig = &base->sig;
    if (kinds & (VKR_EV_READ | VKR_EV_WRITE)) {
        vke_log_error("signal incompatible use");
        return -1;
    }
    if (fd < 0 || fd > VKR_NSIG) {
        vke_log_error("fd < 0 || fd > VKR_NSIG");
        return -1;
    }
    VKR_EVSIG_LOCK();
    if (vkr_evsig_base_get() != base && vkr_evsig_base_get() != NULL && evsig_base_n_signals_added != 0) {
        vke_log_warn("Added a signal to event base %p with signals already added to event_base %p.  Only one can "
                     "have signals at a time; the most recent one gets them.",
                     (void*)base, (void*)vkr_evsig_base_get());
    }
    vkr_evsig_base_set(base);
    /* Takes the base's own count, not the old total plus one: if a base with 2 signals takes over
       from one with 5, the value becomes 3. */
    evsig_base_n_signals_added = ++sig->n_signals_added;
    VKR_EVSIG_UNLOCK();
    vke_log_debug("%p: changing signal handler", (void*)base);
    if (vkr_event_signal_set_handler(base, fd, vkr_event_signal_handler) == -1) {
        goto err;
    }
    if (!sig->signal_added) {
        if (vkr_event_ev_add(&sig->signal, NULL) == -1) {
            goto err;
        }
        sig->signal_added = 1;
    }
    return 0;
err:
    /* Takes back the counts made above, so that a failed add does not keep later removals from
       reaching zero. */
    VKR_EVSIG_LOCK();
    --sig->n_signals_added;
    --evsig_base_n_signals_added;
    VKR_EVSIG_UNLOCK();
    return -1;
}

vkr_i32_t vkr_event_signal_del(vkr_event_base_t* base, vkr_i32_t fd, vkr_i16_t old, vkr_i16_t kinds, void* area)
{
    vkr_event_signal_info* sig = &base->sig;
    vkr_i32_t remaining;
    if (fd < 0 || fd > VKR_NSIG) {
        vke_log_error("fd < 0 || fd > VKR_NSIG");
        return -1;
    }
    VKR_EVSIG_LOCK();
    --evsig_base_n_signals_added;
    /* Read under the lock, so that the test below uses the value this call produced. */
    remaining = --sig->n_signals_added;
    VKR_EVSIG_UNLOCK();
    if (remaining > 0 || !sig->signal_added) {
        return 0;
    }
    vkr_event_ev_del(&sig->signal);
    sig->signal_added = 0;
    return vkr_event_signal_restore_handler(base, fd);
}

/* Runs from the loop when the pair has bytes. It first tallies them, then activates each caught
   signal once with its count: bytes 2, 15, 2 give signal 2 a count of 2 and signal 15 a count of
   1. */
void vkr_event_signal_cb(vkr_i32_t fd, vkr_i16_t what, void* arg)
{
    vkr_event_signal_info* sig = arg;
    /* arg is the sig member embedded in the base, so stepping back by its offset yields the base. */
    vkr_event_base_t* base = (vkr_event_base_t*)((char*)sig - offsetof(vkr_event_base_t, sig));
    unsigned char buf[1024];
    /* One read brings at most 1024 bytes, so a 16-bit count cannot overflow. Anything left in the
       pair triggers the persistent event again. */
    vkr_i16_t ncaught[VKR_NSIG];
    ssize_t n;
    ssize_t i;
    memset(ncaught, 0, sizeof(ncaught));
    n = recv(fd, buf, sizeof(buf), 0);
    if (n == -1) {
        vke_log_error("vkr_event_signal_cb: recv.");
        return;
    }
    if (n == 0) {
        vke_log_error("vkr_event_signal_cb: recv len 0.");
        return;
    }
    for (i = 0; i < n; i++) {
        /* The byte is used as an array index, so larger values are dropped. */
        if (buf[i] < VKR_NSIG) {
            ncaught[buf[i]]++;
        }
    }
    /* Taken only now, as the mapping of signals to events belongs to the base while the read does
       not need it. */
    VKR_EVBASE_LOCK(base);
    for (i = 0; i < VKR_NSIG; i++) {
        if (ncaught[i] != 0) {
            vkr_event_map_signal_active(base, (vkr_i32_t)i, ncaught[i]);
        }
    }
    VKR_EVBASE_UNLOCK(base);
}

/* Makes this base the receiver and loads its count along with it. */
void vkr_event_signal_set_base(vkr_event_base_t* base)
{
    VKR_EVSIG_LOCK();
    vkr_evsig_base_set(base);
    evsig_base_n_signals_added = base->sig.n_signals_added;
    VKR_EVSIG_UNLOCK();
}

/* The order matters: the reading event goes first, then the old signal actions come back, then the
   base stops being the receiver, and only then are the sockets closed. */
void vkr_event_signal_close(vkr_event_base_t* base)
{
    vkr_event_signal_info* sig = &base->sig;
    vkr_i32_t i;
    if (sig->signal_added) {
        vkr_event_ev_del(&sig->signal);
        sig->signal_added = 0;
    }
    for (i = 0; i < VKR_NSIG && i < sig->sh_old_max; i++) {
        if (sig->sh_old[i] != NULL) {
            vkr_event_signal_restore_handler(base, i);
        }
    }
    /* The handler must not write into a closed pair of a destroyed base. */
    VKR_EVSIG_LOCK();
    /* Another base may have become the receiver since; its registration must stay. */
    if (vkr_evsig_base_get() == base) {
        vkr_evsig_base_set(NULL);
        evsig_base_n_signals_added = 0;
    }
    VKR_EVSIG_UNLOCK();
    for (i = 0; i < 2; i++) {
        if (sig->signal_sockpair[i] != -1) {
            close(sig->signal_sockpair[i]);
            sig->signal_sockpair[i] = -1;
        }
    }
    vkr_free(sig->sh_old);
    sig->sh_old = NULL;
    sig->sh_old_max = 0;
}

/* Has only add and del. The I/O backend calls vkr_event_signal_open and vkr_event_signal_close
   itself, and its wait also covers the pair. */
const vkr_event_io_type_t vkr_event_signal_type = {
    "signal", NULL, vkr_event_signal_add, vkr_event_signal_del, NULL, NULL, 0, 0, 0,
};

/* Descriptor and signal maps, and the change list of the batching backend. */
#include "event/vkr_event_internal.h"
#include "pal/vkr_mem.h"

#include <string.h>

/* Keeps, for each descriptor and signal number, the list of events waiting on it, in arrays of
   entry pointers indexed by that number. Adding or deleting an event calls the backend just when
   the set of wanted conditions changes, and the active functions fan a backend report out to the
   listed events. Behind each descriptor entry lies a private area for the backend. The change list
   uses that area to find the pending change of a descriptor, so that several adds and deletes
   between two waits collapse into one record. */
void vkr_event_map_io_initmap(event_signal_map* map)
{
    map->entries = NULL;
    map->nentries = 0;
}

void vkr_event_map_signal_initmap(event_signal_map* map)
{
    vkr_event_map_io_initmap(map);
}

/* Frees the entries and the array but not the events linked in them, then resets the map so that
   it can be filled again. */
void vkr_event_map_io_clear(event_signal_map* map)
{
    vkr_i32_t i;
    for (i = 0; i < map->nentries; i++) {
        vkr_free(map->entries[i]);
    }
    vkr_free(map->entries);
    vkr_event_map_io_initmap(map);
}

void vkr_event_map_signal_clear(event_signal_map* map)
{
    vkr_event_map_io_clear(map);
}

/* Makes the index slot usable by doubling the array from 32 upwards. For slot 100 in an empty map
   the length goes 32, 64, 128. A failure leaves the old array and its length in place. The slot
   must not be negative, and msize must be the size of a pointer, because the array is indexed as
   pointers. */
vkr_i32_t vkr_event_map_make_space(event_signal_map* map, vkr_i32_t slot, vkr_i32_t msize)
{
    vkr_i64_t length;
    void** entries;
    if (slot < map->nentries) {
        return 0;
    }
    length = map->nentries != 0 ? map->nentries : 32;
    while (length <= slot) {
        length <<= 1;
    }
    /* The length is 64 bits wide, so the doubling and this product can be checked before the size
       is narrowed for the allocator. */
    if (length * msize > 0x7FFFFFFF) {
        return -1;
    }
    entries = vkr_realloc(map->entries, (vkr_u32_t)(length * msize));
    if (entries == NULL) {
        return -1;
    }
    /* The new tail must be zero, since a null pointer is how the other functions recognise a
       number without an entry. */
    memset(&entries[map->nentries], 0, (size_t)(length - map->nentries) * (size_t)msize);
    map->entries = entries;
    map->nentries = (vkr_i32_t)length;
    return 0;
}

void vkr_event_map_io_init(evmap_io* entry)
{
    TAILQ_INIT(&entry->events);
    entry->nread = 0;
    entry->nwrite = 0;
}

void vkr_event_map_signal_init(evmap_signal* entry)
{
    TAILQ_INIT(&entry->events);
}

static vkr_u32_t vkr_event_fdinfo_len(const vkr_event_base_t* base)
{
    return base->p_io->p_type->fdinfo_len;
}

/* Returns 1 if the backend was told, 0 if it did not need to be, and -1 on failure. Counts and
   list are updated after the backend has accepted, so a refusal leaves them as they were. */
vkr_i32_t vkr_event_map_io_add(vkr_event_base_t* base, vkr_i32_t fd, vkr_event_t* ev)
{
    evmap_io* ctx;
    vkr_i16_t old = 0;
    vkr_i16_t res = 0;
    vkr_i32_t nread;
    vkr_i32_t nwrite;
    int told = 0;
    if (base == NULL || ev == NULL || base->p_io == NULL || base->p_io->p_type == NULL || fd != ev->fd) {
        return -1;
    }
    /* An event without a descriptor, such as a pure timer with -1, has nothing to map and counts
       as success. */
    if (fd < 0) {
        return 0;
    }
    if (vkr_event_map_make_space(&base->io_map, fd, sizeof(void*)) != 0) {
        return -1;
    }
    ctx = base->io_map.entries[fd];
    if (ctx == NULL) {
        /* The entry and the backend's area share one zeroed allocation; the area starts at ctx +
           1, and its zero state means not yet used by the backend. */
        ctx = vkr_calloc(1, (vkr_u32_t)sizeof(evmap_io) + vkr_event_fdinfo_len(base));
        if (ctx == NULL) {
            return -1;
        }
        vkr_event_map_io_init(ctx);
        base->io_map.entries[fd] = ctx;
    }
    nread = ctx->nread;
    nwrite = ctx->nwrite;
    if (nread > 0) {
        old |= VKR_EV_READ;
    }
    if (nwrite > 0) {
        old |= VKR_EV_WRITE;
    }
    /* Only the first reader matters to the backend. With one reader present, a second raises nread
       to 2, sets no bit in res and causes no backend call. */
    if ((ev->type & VKR_EV_READ) && ++nread == 1) {
        res |= VKR_EV_READ;
    }
    if ((ev->type & VKR_EV_WRITE) && ++nwrite == 1) {
        res |= VKR_EV_WRITE;
    }
    /* The counts are kept in 16-bit fields, so a value above 65535 would wrap when stored. */
    if (nread > 0xFFFF || nwrite > 0xFFFF) {
        vke_log_warn("Too many events reading or writing on fd %d", fd);
        return -1;
    }
    /* Comparing with the first event is enough, because this check has kept the whole list in one
       trigger mode. */
    if (!TAILQ_EMPTY(&ctx->events) && (TAILQ_FIRST(&ctx->events)->type & VKR_EV_ET) != (ev->type & VKR_EV_ET)) {
        vke_log_warn("Tried to mix edge-triggered and non-edge-triggered events on fd %d", fd);
        return -1;
    }
    if (res != 0) {
        if (vkr_event_io_add(base, fd, old, (vkr_i16_t)(res | (ev->type & VKR_EV_ET)), ctx + 1) == -1) {
            return -1;
        }
        told = 1;
    }
    ctx->nread = (vkr_u16_t)nread;
    ctx->nwrite = (vkr_u16_t)nwrite;
    TAILQ_INSERT_TAIL(&ctx->events, ev, _ev.ev_io.ev_io_next);
    return told;
}

/* Mirrors the add: the backend hears of it when the last reader or writer goes. If the backend
   refuses, the event stays linked and counted. The result is 1, 0 or -1 as for the add. */
vkr_i32_t vkr_event_map_io_del(vkr_event_base_t* base, vkr_i32_t fd, vkr_event_t* ev)
{
    evmap_io* ctx;
    vkr_i16_t old = 0;
    vkr_i16_t res = 0;
    int told = 0;
    if (base == NULL || ev == NULL || base->p_io == NULL || base->p_io->p_type == NULL || fd < 0 ||
        fd != ev->fd || fd >= base->io_map.nentries) {
        return -1;
    }
    ctx = base->io_map.entries[fd];
    if (ctx == NULL) {
        return -1;
    }
    if (ctx->nread > 0) {
        old |= VKR_EV_READ;
    }
    if (ctx->nwrite > 0) {
        old |= VKR_EV_WRITE;
    }
    {
        vkr_i32_t nread = ctx->nread;
        vkr_i32_t nwrite = ctx->nwrite;
        if ((ev->type & VKR_EV_READ) && --nread == 0) {
            res |= VKR_EV_READ;
        }
        if ((ev->type & VKR_EV_WRITE) && --nwrite == 0) {
            res |= VKR_EV_WRITE;
        }
        if (res != 0) {
            if (vkr_event_io_del(base, fd, old, res, ctx + 1) == -1) {
                return -1;
            }
            told = 1;
        }
        ctx->nread = (vkr_u16_t)(nread < 0 ? 0 : nread);
        ctx->nwrite = (vkr_u16_t)(nwrite < 0 ? 0 : nwrite);
    }
    TAILQ_REMOVE(&ctx->events, ev, _ev.ev_io.ev_io_next);
    return told;
}

void vkr_event_map_io_active(vkr_event_base_t* base, vkr_i32_t fd, vkr_i16_t kinds)
{
    evmap_io* ctx;
    vkr_event_t* ev;
    if (fd < 0 || fd >= base->io_map.nentries) {
        return;
    }
    ctx = base->io_map.entries[fd];
    if (ctx == NULL) {
        return;
    }
    TAILQ_FOREACH(ev, &ctx->events, _ev.ev_io.ev_io_next)
    {
        /* Each event is given just the conditions it asked for: one waiting for read and write
           gets read alone if only read was reported. The walk takes the next link after the call,
           so activation must not unlink the event from this list. */
        if (ev->type & kinds) {
            vkr_event_ev_active(ev, (vkr_i16_t)(ev->type & kinds), 1);
        }
    }
}

vkr_i32_t vkr_event_map_signal_add(vkr_event_base_t* base, vkr_i32_t sig, vkr_event_t* ev)
{
    evmap_signal* ctx;
    if (base == NULL || ev == NULL || sig < 0 || base->p_sig_io == NULL || base->p_sig_io->p_type == NULL) {
        return -1;
    }
    if (vkr_event_map_make_space(&base->sigmap, sig, sizeof(void*)) != 0) {
        return -1;
    }
    ctx = base->sigmap.entries[sig];
    if (ctx == NULL) {
        ctx = vkr_calloc(1, sizeof(evmap_signal));
        if (ctx == NULL) {
            return -1;
        }
        vkr_event_map_signal_init(ctx);
        base->sigmap.entries[sig] = ctx;
    }
    /* The signal backend is engaged for the first event of a signal; later ones merely join the
       list. */
    if (TAILQ_EMPTY(&ctx->events)) {
        if (base->p_sig_io->p_type->p_add(base, ev->fd, 0, VKR_EV_SIGNAL, NULL) == -1) {
            return -1;
        }
    }
    TAILQ_INSERT_TAIL(&ctx->events, ev, _ev.ev_signal.ev_signal_next);
    return 0;
}

vkr_i32_t vkr_event_map_signal_del(vkr_event_base_t* base, vkr_i32_t sig, vkr_event_t* ev)
{
    evmap_signal* ctx;
    if (base == NULL || ev == NULL || base->p_sig_io == NULL || base->p_sig_io->p_type == NULL || sig < 0 ||
        sig >= base->sigmap.nentries) {
        return -1;
    }
    ctx = base->sigmap.entries[sig];
    if (ctx == NULL) {
        return -1;
    }
    /* True when ev is the sole event in the list, in which case the signal backend is released
       before the unlinking, and a refusal keeps the event listed. */
    if (TAILQ_FIRST(&ctx->events) == ev && TAILQ_NEXT(ev, _ev.ev_signal.ev_signal_next) == NULL) {
        if (base->p_sig_io->p_type->p_del(base, ev->fd, 0, VKR_EV_SIGNAL, NULL) == -1) {
            return -1;
        }
    }
    TAILQ_REMOVE(&ctx->events, ev, _ev.ev_signal.ev_signal_next);
    return 0;
}

/* Passes the number of deliveries on as ncalls, so each listener's callback can run once per
   delivery. */
void vkr_event_map_signal_active(vkr_event_base_t* base, vkr_i32_t sig, vkr_i16_t ncalls)
{
    evmap_signal* ctx;
    vkr_event_t* ev;
    if (sig < 0 || sig >= base->sigmap.nentries) {
        return;
    }
    ctx = base->sigmap.entries[sig];
    if (ctx == NULL) {
        return;
    }
    TAILQ_FOREACH(ev, &ctx->events, _ev.ev_signal.ev_signal_next)
    {
        vkr_event_ev_active(ev, VKR_EV_SIGNAL, ncalls);
    }
}

/* Returns the backend's area behind the entry, or NULL without an entry. The descriptor is not
   checked against the map size, so the caller must know that it is in range. */
void* vkr_event_map_io_get_fdinfo(event_signal_map* map, vkr_i32_t fd)
{
    evmap_io* ctx = map->entries[fd];
    return ctx != NULL ? (void*)(ctx + 1) : NULL;
}

void vkr_event_changelist_init(event_changelist* list)
{
    list->p_changes = NULL;
    list->n_changes = 0;
    list->changes_size = 0;
}

void vkr_event_changelist_freemem(event_changelist* list)
{
    vkr_free(list->p_changes);
    vkr_event_changelist_init(list);
}

/* Starts with room for 64 changes and doubles from there. Growing may move the array, so a change
   pointer must not be kept across a call that can add another change. */
vkr_i32_t vkr_event_changelist_grow(event_changelist* list)
{
    vkr_i32_t size = list->changes_size < 64 ? 64 : list->changes_size * 2;
    vkr_event_change_t* changes;
    if (size > 0x7FFFFFFF / (vkr_i32_t)sizeof(vkr_event_change_t)) {
        return -1;
    }
    changes = vkr_realloc(list->p_changes, (vkr_u32_t)size * (vkr_u32_t)sizeof(vkr_event_change_t));
    if (changes == NULL) {
        return -1;
    }
    list->p_changes = changes;
    list->changes_size = size;
    return 0;
}

vkr_event_change_t* vkr_event_changelist_get_or_construct(event_changelist* list, vkr_i32_t fd, vkr_i16_t old_events,
                                                          event_changelist_fdinfo* area)
{
    vkr_event_change_t* change;
    /* The area stores the index plus one, so that zeroed memory means no pending change. The third
       change sits at index 2 and is recorded as 3. */
    if (area->idxplus1 != 0) {
        change = &list->p_changes[area->idxplus1 - 1];
        if (change->fd != (vkr_u32_t)fd) {
            vke_log_warn("更新列表中记录的fd无效");
        }
        return change;
    }
    if (list->n_changes > list->changes_size) {
        return NULL;
    }
    if (list->n_changes == list->changes_size && vkr_event_changelist_grow(list) != 0) {
        return NULL;
    }
    change = &list->p_changes[list->n_changes++];
    change->fd = (vkr_u32_t)fd;
    /* The old events are noted just when the record is made, so they describe the state before the
       batch however many calls follow. */
    change->old_events = old_events;
    change->read_change = 0;
    change->write_change = 0;
    area->idxplus1 = list->n_changes;
    return change;
}

/* Overwrites the earlier change for the same direction, so a delete followed by an add in one
   batch ends as an add. Read and signal share one field. */
vkr_i32_t vkr_event_changelist_add(vkr_event_base_t* base, vkr_i32_t fd, vkr_i16_t old, vkr_i16_t kinds, void* area)
{
    vkr_event_change_t* change = vkr_event_changelist_get_or_construct(&base->changelist, fd, old, area);
    vkr_u8_t bits = (vkr_u8_t)(VKR_EVENT_CHANGE_ADD | (kinds & (VKR_EV_SIGNAL | VKR_EV_PERSIST | VKR_EV_ET)));
    if (change == NULL) {
        return -1;
    }
    if (kinds & (VKR_EV_READ | VKR_EV_SIGNAL)) {
        change->read_change = bits;
    }
    if (kinds & VKR_EV_WRITE) {
        change->write_change = bits;
    }
    return 0;
}

vkr_i32_t vkr_event_changelist_del(vkr_event_base_t* base, vkr_i32_t fd, vkr_i16_t old, vkr_i16_t kinds, void* area)
{
    vkr_event_change_t* change = vkr_event_changelist_get_or_construct(&base->changelist, fd, old, area);
    if (change == NULL) {
        return -1;
    }
    /* A delete that cancels an add of this batch leaves no change at all. */
    if (kinds & (VKR_EV_READ | VKR_EV_SIGNAL)) {
        /* If reading was not watched before the batch, add then delete gives 0; if it was, the
           result is a delete. The record stays in the list even when both its fields are 0. */
        if (!(change->old_events & (VKR_EV_READ | VKR_EV_SIGNAL)) && (change->read_change & VKR_EVENT_CHANGE_ADD)) {
            change->read_change = 0;
        } else {
            change->read_change = VKR_EVENT_CHANGE_DEL;
        }
    }
    if (kinds & VKR_EV_WRITE) {
        if (!(change->old_events & VKR_EV_WRITE) && (change->write_change & VKR_EVENT_CHANGE_ADD)) {
            change->write_change = 0;
        } else {
            change->write_change = VKR_EVENT_CHANGE_DEL;
        }
    }
    return 0;
}

void* vkr_event_change_get_fdinfo(vkr_event_base_t* base, const vkr_event_change_t* change)
{
    void* ctx;
    if (change->read_change & VKR_EV_SIGNAL) {
        if ((vkr_i32_t)change->fd >= base->sigmap.nentries) {
            return NULL;
        }
        ctx = base->sigmap.entries[change->fd];
        return ctx != NULL ? (char*)ctx + sizeof(evmap_signal) : NULL;
    }
    /* The range check is needed here because the lookup below indexes the map directly. */
    if ((vkr_i32_t)change->fd >= base->io_map.nentries) {
        return NULL;
    }
    return vkr_event_map_io_get_fdinfo(&base->io_map, (vkr_i32_t)change->fd);
}

/* Empties the batch but keeps the array for reuse. The back references must be zeroed too, or the
   next change to a descriptor would be taken for one already in the list. */
void vkr_event_changelist_remove_all(event_changelist* list, vkr_event_base_t* base)
{
    vkr_i32_t i;
    for (i = 0; i < list->n_changes; i++) {
        event_changelist_fdinfo* area = vkr_event_change_get_fdinfo(base, &list->p_changes[i]);
        if (area == NULL) {
            return;
        }
        if (area->idxplus1 != i + 1) {
            vke_log_warn("更新记录的索引无效");
            return;
        }
        area->idxplus1 = 0;
    }
    list->n_changes = 0;
}

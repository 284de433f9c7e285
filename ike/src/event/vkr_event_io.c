/* Registry of backend types and of the per-base backend instances. */
#include "event/vkr_event_internal.h"
#include "pal/vkr_mem.h"

#include <stdio.h>

/* Keeps one process-wide registry, built on first use, with a table of backend types by name and a
   factory for the instances that bases use. An instance points at a type, and opening it stores
   the state that the type's p_open returns. Add, delete and dispatch then go from the base through
   its instance to the function table of that type, and return -1 while the instance is not open.
   Closing runs the type's p_close and drops the state, so opening has to come first. */
typedef struct event_io_var {
    vkr_hash_t* p_types;
    vkr_factory_t* p_factory;
} event_io_var;

static event_io_var* p_event_io_var;

/* Filled by position, so the order has to match the fields of vkr_factory_ops_t. */
static const vkr_factory_ops_t vkr_event_io_factory_ops = {
    vkr_event_io_new,
    vkr_event_io_delete,
    vkr_event_io_print,
};

/* Registration order: the first type is what a new instance starts with. */
static const vkr_event_io_type_t* const vkr_event_io_builtin[] = {
    &vkr_event_poll_type,
    &vkr_event_epoll_type,
    &vkr_event_select_type,
    &vkr_event_signal_type,
};

vkr_i32_t vkr_event_io_init(void)
{
    size_t i;
    /* A repeated call keeps the existing registry, so types registered since then are not lost. */
    if (p_event_io_var != NULL) {
        return 0;
    }
    p_event_io_var = vkr_calloc(1, sizeof(*p_event_io_var));
    if (p_event_io_var == NULL) {
        return -1;
    }
    p_event_io_var->p_types = vkr_hash_new(20, NULL);
    p_event_io_var->p_factory = vkr_factory_new("vkr_event_io_factory", &vkr_event_io_factory_ops);
    if (p_event_io_var->p_types == NULL || p_event_io_var->p_factory == NULL) {
        vkr_event_io_final();
        return -1;
    }
    for (i = 0; i < sizeof(vkr_event_io_builtin) / sizeof(vkr_event_io_builtin[0]); i++) {
        if (vkr_hash_add(p_event_io_var->p_types, vkr_event_io_builtin[i]->p_name, (void*)vkr_event_io_builtin[i]) ==
            NULL) {
            /* A partly filled table is torn down again, which resets the pointer to NULL and lets
               a later call start afresh. */
            vkr_event_io_final();
            return -1;
        }
    }
    return 0;
}

void vkr_event_io_final(void)
{
    if (p_event_io_var == NULL) {
        return;
    }
    vkr_hash_delete(p_event_io_var->p_types);
    vkr_factory_delete(p_event_io_var->p_factory);
    vkr_free(p_event_io_var);
    p_event_io_var = NULL;
}

vkr_hash_t* vkr_event_io_types(void)
{
    /* Builds the registry on demand, so callers need not run the init first. */
    if (p_event_io_var == NULL && vkr_event_io_init() != 0) {
        return NULL;
    }
    return p_event_io_var->p_types;
}

const vkr_event_io_type_t* vkr_event_io_type_get(const vkr_i8_t* name)
{
    vkr_hash_iter_t* entry = vkr_hash_lookup(vkr_event_io_types(), name);
    return entry != NULL ? entry->p_data : NULL;
}

const vkr_event_io_type_t* vkr_event_io_type_set(const vkr_event_io_type_t* type)
{
    const vkr_event_io_type_t* old;
    vkr_hash_t* types = vkr_event_io_types();
    if (type == NULL || types == NULL) {
        return NULL;
    }
    /* Read before the new type goes in, as the lookup would otherwise find the new one. */
    old = vkr_event_io_type_get(type->p_name);
    vkr_hash_add(types, type->p_name, (void*)type);
    return old;
}

vkr_factory_t* vkr_event_io_factory_get(void)
{
    if (p_event_io_var == NULL && vkr_event_io_init() != 0) {
        return NULL;
    }
    return p_event_io_var->p_factory;
}

vkr_event_io_t* vkr_event_io_get(const vkr_i8_t* name)
{
    return vkr_factory_product_get(vkr_event_io_factory_get(), name);
}

void* vkr_event_io_new(const vkr_i8_t* name)
{
    vkr_event_io_t* io = vkr_calloc(1, sizeof(*io));
    if (io == NULL) {
        vke_log_error("vkr_calloc error!");
        return NULL;
    }
    io->p_name = vkr_strdup(name);
    /* A missing name copy fails the whole creation, so an instance always has a name to print. */
    if (io->p_name == NULL) {
        vkr_free(io);
        return NULL;
    }
    /* The default is the poll type; a different one has to be set before the instance is opened. */
    io->p_type = vkr_event_io_builtin[0];
    return io;
}

/* Frees only the name and the instance. The backend's state in p_fd is left alone, so the instance
   should be closed first. */
void vkr_event_io_delete(void* p)
{
    vkr_event_io_t* io = p;
    if (io != NULL) {
        vkr_free(io->p_name);
        vkr_free(io);
    }
}

void vkr_event_io_print(void* p, FILE* stream)
{
    vkr_event_io_t* io = p;
    fprintf(stream, "{ name:'%s'}", io->p_name);
}

const vkr_event_io_type_t* vkr_event_io_get_type(const vkr_event_io_t* io)
{
    return io != NULL ? io->p_type : NULL;
}

/* Meant for a closed instance: with state already in p_fd, later calls would hand the old type's
   state to the new type's functions. */
const vkr_event_io_type_t* vkr_event_io_set_type(vkr_event_io_t* io, const vkr_event_io_type_t* type)
{
    const vkr_event_io_type_t* old;
    if (io == NULL) {
        return NULL;
    }
    old = io->p_type;
    io->p_type = type;
    return old;
}

const vkr_i8_t* vkr_event_io_get_basename(const vkr_event_io_t* io)
{
    return io != NULL ? io->p_name : NULL;
}

void* vkr_event_io_open(vkr_event_base_t* base)
{
    vkr_event_io_t* io = base->p_io;
    void* state;
    if (io == NULL || io->p_type == NULL || io->p_type->p_open == NULL) {
        return NULL;
    }
    /* Opening again returns the same state without counting up, so after three opens app_isopen is
       still 1 and one close is enough. */
    if (io->app_isopen > 0 && io->p_fd != NULL) {
        return io->p_fd;
    }
    state = io->p_type->p_open(base);
    /* A failed open changes nothing, so it can be tried again. */
    if (state != NULL) {
        io->p_fd = state;
        io->app_isopen++;
    }
    return state;
}

/* Also checks the pointers on the way, so callers can go on to p_io->p_type without testing them
   again. */
static int vkr_event_io_is_open(const vkr_event_base_t* base)
{
    return base->p_io != NULL && base->p_io->app_isopen > 0 && base->p_io->p_type != NULL;
}

vkr_i32_t vkr_event_io_add(vkr_event_base_t* base, vkr_i32_t fd, vkr_i16_t old, vkr_i16_t kinds, void* area)
{
    if (!vkr_event_io_is_open(base) || base->p_io->p_type->p_add == NULL) {
        return -1;
    }
    return base->p_io->p_type->p_add(base, fd, old, kinds, area);
}

vkr_i32_t vkr_event_io_del(vkr_event_base_t* base, vkr_i32_t fd, vkr_i16_t old, vkr_i16_t kinds, void* area)
{
    if (!vkr_event_io_is_open(base) || base->p_io->p_type->p_del == NULL) {
        return -1;
    }
    return base->p_io->p_type->p_del(base, fd, old, kinds, area);
}

vkr_i32_t vkr_event_io_dispatch(vkr_event_base_t* base, const vkr_timeval_t* tv)
{
    if (!vkr_event_io_is_open(base) || base->p_io->p_type->p_dispatch == NULL) {
        return -1;
    }
    return base->p_io->p_type->p_dispatch(base, tv);
}

void vkr_event_io_close(vkr_event_base_t* base)
{
    if (!vkr_event_io_is_open(base)) {
        return;
    }
    /* The backend closes while p_fd is still set, so it can reach its state. Then app_isopen falls
       from 1 to 0, and a second close returns at the check above. */
    if (base->p_io->p_type->p_close != NULL) {
        base->p_io->p_type->p_close(base);
    }
    base->p_io->p_fd = NULL;
    base->p_io->app_isopen--;
}

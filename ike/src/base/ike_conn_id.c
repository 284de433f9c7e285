/*
 * Keeps the version, cookie pair and role of a connection in a small heap object, and copies lists
 * of such objects. The struct has no pointers, so assignment copies it completely and one free
 * releases it. Getters answer NULL with zero or false, and setters answer it with -1. A monotonic
 * clock reader is kept here too.
 */
#include "base/ike_conn_id.h"

#include "pal/vkr_mem.h"

#include <time.h>

/* The cookies are stored exactly as passed, with no byte-order conversion. The caller owns the
   result and releases it with ike_conn_id_delete. */
ike_conn_id_t* ike_conn_id_new(vkr_u8_t major_version, vkr_u64_t initiator_cookie, vkr_u64_t responder_cookie,
                               vkr_bool_t is_initiator)
{
    ike_conn_id_t* p_id = vkr_calloc(1, sizeof(*p_id));
    if (p_id != NULL) {
        p_id->major_version = major_version;
        p_id->initiator_cookie = initiator_cookie;
        p_id->responder_cookie = responder_cookie;
        p_id->is_initiator = is_initiator;
    }
    return p_id;
}

vkr_i32_t ike_conn_id_delete(ike_conn_id_t* p_this)
{
    if (p_this == NULL) {
        return -1;
    }
    vkr_free(p_this);
    return 0;
}

vkr_u8_t ike_conn_id_get_major_version(const ike_conn_id_t* p_this)
{
    return p_this != NULL ? p_this->major_version : 0;
}

/* Zero is returned for NULL as well as for a cookie that is zero, so the caller must tell the two
   apart itself. */
vkr_u64_t ike_conn_id_get_initiator_cookie(const ike_conn_id_t* p_this)
{
    return p_this != NULL ? p_this->initiator_cookie : 0;
}

vkr_u64_t ike_conn_id_get_responder_cookie(const ike_conn_id_t* p_this)
{
    return p_this != NULL ? p_this->responder_cookie : 0;
}

vkr_bool_t ike_conn_id_is_initiator(const ike_conn_id_t* p_this)
{
    return p_this != NULL ? p_this->is_initiator : VKR_FALSE;
}

vkr_i32_t ike_conn_id_set_initiator_cookie(ike_conn_id_t* p_this, vkr_u64_t cookie)
{
    if (p_this == NULL) {
        return -1;
    }
    p_this->initiator_cookie = cookie;
    return 0;
}

vkr_i32_t ike_conn_id_set_responder_cookie(ike_conn_id_t* p_this, vkr_u64_t cookie)
{
    if (p_this == NULL) {
        return -1;
    }
    p_this->responder_cookie = cookie;
    return 0;
}

/* The initiator flag is this side's view, not part of the key. */
vkr_bool_t ike_conn_id_equals(const ike_conn_id_t* p_this, const ike_conn_id_t* p_other)
{
    /* Two NULL pointers do not count as equal. */
    if (p_this == NULL || p_other == NULL) {
        return VKR_FALSE;
    }
    return p_this->major_version == p_other->major_version &&
           p_this->initiator_cookie == p_other->initiator_cookie &&
           p_this->responder_cookie == p_other->responder_cookie;
}

/* Overwrites the object in place, the initiator flag included, so pointers others hold to p_this
   stay valid and see the new values. */
vkr_i32_t ike_conn_id_replace_values(ike_conn_id_t* p_this, const ike_conn_id_t* p_other)
{
    if (p_this == NULL || p_other == NULL) {
        return -1;
    }
    *p_this = *p_other;
    return 0;
}

ike_conn_id_t* ike_conn_id_clone(const ike_conn_id_t* p_this)
{
    if (p_this == NULL) {
        return NULL;
    }
    return ike_conn_id_new(p_this->major_version, p_this->initiator_cookie, p_this->responder_cookie,
                           p_this->is_initiator);
}

vkr_i32_t ike_conn_id_switch_initiator(ike_conn_id_t* p_this)
{
    if (p_this == NULL) {
        return -1;
    }
    p_this->is_initiator = p_this->is_initiator ? VKR_FALSE : VKR_TRUE;
    return 0;
}

/* Appends deep copies to whatever p_to already holds. On failure the copies made so far stay in
   p_to, and the caller has to dispose of them. */
vkr_i32_t ike_conn_id_list_clone(vkr_list_t* p_from, vkr_list_t* p_to)
{
    vkr_list_iter_t* node;
    if (p_from == NULL || p_to == NULL) {
        return -1;
    }
    for (node = vkr_list_begin(p_from); node != NULL; node = vkr_list_iter_next(node)) {
        ike_conn_id_t* p_clone;
        /* Nodes without data are skipped, so p_to may gain fewer nodes than p_from has. */
        if (node->p_data == NULL) {
            continue;
        }
        p_clone = ike_conn_id_clone(node->p_data);
        if (p_clone == NULL) {
            return -1;
        }
        if (vkr_list_append(p_to, p_clone) == NULL) {
            /* The list did not take this clone, so nothing else would free it. */
            ike_conn_id_delete(p_clone);
            return -1;
        }
    }
    return 0;
}

/* Adapts the delete function, which returns a status, to the void callback handed to the list. */
static void ike_conn_id_delete_cb(void* data)
{
    ike_conn_id_delete(data);
}

void ike_conn_id_list_clear(vkr_list_t* p_list)
{
    vkr_list_delete_ex(p_list, ike_conn_id_delete_cb);
}

/* Reads a clock that wall-time changes do not move, so differences suit timeouts; the value is no
   calendar date. Returns -1 and leaves p_tval alone on failure. */
vkr_i32_t time_monotonic(vkr_timeval_t* p_tval)
{
    struct timespec ts;
    if (p_tval == NULL || clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        return -1;
    }
    p_tval->tv_sec = ts.tv_sec;
    /* Nanoseconds are cut down to whole microseconds: 1999 ns gives 1. */
    p_tval->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

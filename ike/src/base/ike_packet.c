/*
 * Holds one datagram with its two endpoints and lets callers step over leading bytes without
 * moving or copying them. The packet owns both hosts and the full buffer, and setters release what
 * they replace. Readers see only the adjusted view, which points into that buffer and is never
 * freed itself.
 */
#include "base/ike_message.h"

#include "pal/vkr_mem.h"

packet_t* packet_new(void)
{
    return vkr_calloc(1, sizeof(packet_t));
}

/* Takes over both hosts and the data on success; if allocation fails, all three remain the
   caller's. */
packet_t* packet_new_from_data(host_t* p_src, host_t* p_dest, vchar_t data)
{
    packet_t* p_packet = packet_new();
    if (p_packet != NULL) {
        p_packet->p_src = p_src;
        p_packet->p_dest = p_dest;
        p_packet->data = data;
        p_packet->adjusted_data = data;
    }
    return p_packet;
}

vkr_i32_t packet_delete(packet_t* p_packet)
{
    if (p_packet == NULL) {
        return -1;
    }
    host_delete(p_packet->p_src);
    host_delete(p_packet->p_dest);
    /* Frees through data, which still has the original start; adjusted_data may point into the
       middle of the buffer. */
    vchar_delete(&p_packet->data);
    vkr_free(p_packet);
    return 0;
}

/* p_host must be a different object from the one stored, because the old one is deleted first. */
vkr_i32_t packet_set_source(packet_t* p_packet, host_t* p_host)
{
    if (p_packet == NULL || p_host == NULL) {
        return -1;
    }
    host_delete(p_packet->p_src);
    p_packet->p_src = p_host;
    return 0;
}

vkr_i32_t packet_set_destination(packet_t* p_packet, host_t* p_host)
{
    if (p_packet == NULL || p_host == NULL) {
        return -1;
    }
    host_delete(p_packet->p_dest);
    p_packet->p_dest = p_host;
    return 0;
}

vkr_i32_t packet_set_data(packet_t* p_packet, vchar_t data)
{
    if (p_packet == NULL) {
        return -1;
    }
    vchar_delete(&p_packet->data);
    p_packet->data = data;
    /* Restarts the view at the first byte, undoing earlier skips. */
    p_packet->adjusted_data = data;
    return 0;
}

host_t* packet_get_source(const packet_t* p_packet)
{
    return p_packet != NULL ? p_packet->p_src : NULL;
}

host_t* packet_get_destination(const packet_t* p_packet)
{
    return p_packet != NULL ? p_packet->p_dest : NULL;
}

vchar_t packet_get_data(const packet_t* p_packet)
{
    return p_packet != NULL ? p_packet->adjusted_data : vchar_empty;
}

vkr_i32_t packet_skip_bytes(packet_t* p_packet, vkr_u32_t bytes)
{
    if (p_packet == NULL) {
        return -1;
    }
    /* Skipping past the end empties the view, so later reads find nothing instead of stale bytes. */
    if (bytes > p_packet->adjusted_data.len) {
        p_packet->adjusted_data = vchar_empty;
        return -1;
    }
    /* With 32 bytes in view, skipping 4 leaves 28, starting 4 bytes later. Skipping all 32 leaves
       a NULL pointer and length 0. */
    p_packet->adjusted_data.len -= bytes;
    p_packet->adjusted_data.p_data =
        p_packet->adjusted_data.len == 0 ? NULL : (vkr_u8_t*)p_packet->adjusted_data.p_data + bytes;
    return 0;
}

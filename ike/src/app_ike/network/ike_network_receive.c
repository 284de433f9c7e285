/* The module thread's side of the transport: each readable socket is read
 * up to a fixed number of datagrams per wake-up, ESP-in-UDP goes to the
 * host, and every kept ISAKMP message becomes a job for the workers. */
#include "app_ike/network/ike_network.h"

#include "app_ike/context/ike_process.h"
#include "app_ike/network/ike_network_retry.h"
#include "event/vkr_event.h"
#include "trace/ike_debug.h"

#define IKE_NETWORK_SOCKETS 4

static ike_network_message_job_new_t s_p_message_job_new;
static vkr_event_t* s_p_read_events[IKE_NETWORK_SOCKETS];
static vkr_event_t* s_p_retry_event;
static ike_retry_cache_t s_retry_cache;

void ike_network_set_message_job_new(ike_network_message_job_new_t p_job_new)
{
    s_p_message_job_new = p_job_new;
}

/* Dispatches the message's job; false when the message went nowhere. */
static vkr_bool_t ike_network_hand_over(message_t* p_msg)
{
    ike_job_t* p_job = s_p_message_job_new != NULL ? s_p_message_job_new(p_msg) : NULL;
    if (p_job == NULL) {
        IKE_TRACE(MODULE_DMN, LEVEL_ERROR, "process_message_job_new error");
        message_delete(p_msg);
        return VKR_FALSE;
    }
    if (ike_process_dispatch_job(p_job, NULL) != 0) {
        IKE_TRACE(MODULE_DMN, LEVEL_ERROR, "ike_process_dispatch_job error");
        ike_job_delete(p_job); /* deletes the message */
    }
    return VKR_TRUE;
}

vkr_u32_t ike_network_receive(vkr_i32_t fd)
{
    /* Every datagram counts, not only ESP: a peer that keeps one socket busy
     * with ISAKMP messages must not hold the loop either. */
    vkr_u32_t handled = 0;
    for (;;) {
        if (handled >= IKE_NETWORK_RECV_PER_WAKE) {
            IKE_TRACE(MODULE_DMN, LEVEL_WARN, "recv %d packet one time, try later", IKE_NETWORK_RECV_PER_WAKE);
            return handled;
        }
        packet_t* p_packet = NULL;
        if (ike_network_recv_packets(fd, &p_packet) != 0) {
            return handled;
        }
        handled++;
        if (p_packet == NULL) {
            continue; /* ESP-in-UDP, already with the host */
        }
        message_t* p_msg = ike_network_accept_packet(p_packet);
        if (p_msg == NULL || !ike_network_hand_over(p_msg)) {
            return handled;
        }
    }
}

static void ike_network_recv_event_handler(vkr_i32_t fd, vkr_i16_t what, void* p_arg)
{
    (void)what;
    (void)p_arg;
    ike_network_receive(fd);
}

static vkr_result_t ike_network_dispatch_now(ike_job_t* p_job)
{
    return ike_process_dispatch_job(p_job, NULL);
}

static void ike_network_timeout_event_handler(vkr_i32_t fd, vkr_i16_t what, void* p_arg)
{
    (void)fd;
    (void)what;
    (void)p_arg;
    if (ike_retry_cache_fire(&s_retry_cache, ike_network_dispatch_now)) {
        vkr_event_del(s_p_retry_event);
    }
}

void ike_network_unregister_event(void)
{
    for (vkr_i32_t i = 0; i < IKE_NETWORK_SOCKETS; i++) {
        if (s_p_read_events[i] != NULL) {
            vkr_event_del(s_p_read_events[i]);
            vkr_event_delete(s_p_read_events[i]);
            s_p_read_events[i] = NULL;
        }
    }
    if (s_p_retry_event != NULL) {
        vkr_event_del(s_p_retry_event);
        vkr_event_delete(s_p_retry_event);
        s_p_retry_event = NULL;
    }
    if (s_retry_cache.p_jobs != NULL) {
        ike_retry_cache_final(&s_retry_cache);
    }
}

vkr_result_t ike_network_register_event(void)
{
    ike_network_t* p = ike_network_get();
    if (p == NULL) {
        return -1;
    }
    const vkr_i32_t fds[IKE_NETWORK_SOCKETS] = {p->ipv4_net_fd, p->ipv4_natt_fd, p->ipv6_net_fd, p->ipv6_natt_fd};
    for (vkr_i32_t i = 0; i < IKE_NETWORK_SOCKETS; i++) {
        s_p_read_events[i] = vkr_event_new();
        if (s_p_read_events[i] == NULL) {
            ike_network_unregister_event();
            return -1;
        }
        vkr_event_set(s_p_read_events[i], fds[i], VKR_EV_READ | VKR_EV_PERSIST, ike_network_recv_event_handler, NULL);
        if (ike_process_add_event(s_p_read_events[i], NULL) != 0) {
            ike_network_unregister_event();
            return -1;
        }
    }
    /* made ready, not added: nothing caches a job in this system */
    s_p_retry_event = vkr_event_new();
    if (s_p_retry_event == NULL || ike_retry_cache_init(&s_retry_cache) != 0) {
        ike_network_unregister_event();
        return -1;
    }
    vkr_event_set(s_p_retry_event, -1, VKR_EV_TIMEOUT | VKR_EV_PERSIST, ike_network_timeout_event_handler, NULL);
    return 0;
}

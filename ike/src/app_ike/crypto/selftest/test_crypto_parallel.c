/*
 * Runs the crypto benchmark on several pool workers at once and waits for them over a socket pair.
 * A job writes one byte to fds[1] when its benchmark has returned, and the starting thread blocks
 * on fds[0] until it has read as many bytes as it queued jobs. The byte reports completion, not a
 * result.
 */
#include "app_ike/context/ike_worker_pool.h"
#include "app_ike/crypto/selftest/test_crypto.h"
#include "pal/vkr_socket.h"
#include "trace/ike_debug.h"

#include <stddef.h>

#define PARALLEL_WORKERS 4

/* p_data points at fds[1] in the stack frame of multithread_crypto_test, so that function must not
   return while a job can still run. */
static vkr_result_t crypto_job_exec(vkr_void_t* p_data)
{
    vkr_socket_t fd = *(vkr_socket_t*)p_data;
    vkr_u8_t done = 1;
    benchmark_crypto(100, 5000);
    vkr_send(fd, &done, 1, MSG_NOSIGNAL);
    return 0;
}

void multithread_crypto_test(void)
{
    vkr_socket_t fds[2];
    ike_worker_pool_t* p_pool;
    vkr_i32_t queued = 0;
    vkr_i32_t received = 0;
    vkr_i32_t i;
    IKE_TRACE(MODULE_ENC, LEVEL_INFO, "------------------------测试多线程加密       ------------------------");
    if (vkr_socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        IKE_TRACE(MODULE_ENC, LEVEL_ERROR, "vkr_socketpair error");
        return;
    }
    p_pool = ike_worker_pool_new("multithread_crypto");
    if (p_pool == NULL || ike_worker_pool_start(p_pool, PARALLEL_WORKERS, VKR_FALSE) != 0) {
        IKE_TRACE(MODULE_ENC, LEVEL_ERROR, "worker pool error");
    } else {
        /* A failure ends the queuing but keeps what was accepted: if the job for i = 2 fails,
           queued stays 2 and two bytes are awaited. */
        for (i = 0; i < PARALLEL_WORKERS; i++) {
            ike_common_job_t* p_job = ike_common_job_new(crypto_job_exec, &fds[1]);
            if (p_job == NULL) {
                break;
            }
            if (ike_worker_pool_queue_job(p_pool, &p_job->pub_job) != 0) {
                ike_job_delete(&p_job->pub_job);
                break;
            }
            queued++;
        }
        /* only the jobs actually queued will answer */
        while (received < queued) {
            vkr_u8_t byte = 0;
            if (vkr_recv(fds[0], &byte, 1, MSG_NOSIGNAL) != 1 || byte != 1) {
                IKE_TRACE(MODULE_ENC, LEVEL_ERROR, "vkr_recv error");
                break;
            }
            received++;
        }
    }
    /* p_pool can be set even though the start failed, so it is tested apart from the branch above.
       The pool goes before the sockets because its jobs write to fds[1]. */
    if (p_pool != NULL) {
        ike_worker_pool_stop(p_pool);
        ike_worker_pool_delete(p_pool);
    }
    vkr_closesocket(fds[0]);
    vkr_closesocket(fds[1]);
    IKE_TRACE(MODULE_ENC, LEVEL_INFO, "------------------------测试多线程加密结束   ------------------------");
}

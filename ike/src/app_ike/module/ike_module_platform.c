/* Process limits and processor affinity. Both touch only what the library
 * owns: the host's hard limit and its own threads stay as they were. */
#include "app_ike/module/ike_module_internal.h"

#include "trace/ike_debug.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

/* Raises the process's open-file limit and sets the calling thread's processor affinity. The new
   soft limit is the smaller of 65535 and the hard limit, unless the current one is already higher:
   soft 1024 with hard 4096 gives 4096, while soft 100000 stays. Failures to read or set the limit
   are traced and otherwise ignored. */
rlim_t ike_module_open_file_soft_limit(rlim_t soft, rlim_t hard)
{
    rlim_t wanted = IKE_MODULE_OPEN_FILES;
    if (hard != RLIM_INFINITY && wanted > hard) {
        wanted = hard;
    }
    return (soft != RLIM_INFINITY && soft < wanted) ? wanted : soft;
}

void ike_module_raise_open_file_limit(void)
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        IKE_TRACE(MODULE_DMN, LEVEL_ERROR, "getrlimit(RLIMIT_NOFILE) error: %s", strerror(errno));
        return;
    }
    rlim_t soft = ike_module_open_file_soft_limit(lim.rlim_cur, lim.rlim_max);
    if (soft == lim.rlim_cur) {
        return;
    }
    /* Only the soft value changes; rlim_max goes back as it was read, and raising up to it needs
       no privilege. */
    lim.rlim_cur = soft;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        IKE_TRACE(MODULE_DMN, LEVEL_ERROR, "setrlimit(RLIMIT_NOFILE, %i) error: %s", (int)soft, strerror(errno));
    }
}

void ike_module_pin_all_processors(void)
{
    cpu_set_t set;
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    CPU_ZERO(&set);
    /* Four online processors set bits 0 to 3. CPU_SETSIZE keeps the index inside the set. */
    for (long i = 0; i < n && i < CPU_SETSIZE; i++) {
        CPU_SET((int)i, &set);
    }
    (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

/* System macros cppcheck needs to parse the tree (it reads no system headers):
 * as glibc's <sys/time.h> defines them. */
#define timercmp(a, b, CMP) \
    (((a)->tv_sec == (b)->tv_sec) ? ((a)->tv_usec CMP(b)->tv_usec) : ((a)->tv_sec CMP(b)->tv_sec))

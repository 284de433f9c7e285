// Guards for tests that touch fixed paths or the network: they must run
// inside the private namespaces that testing/nsrun sets up.
#ifndef QG_TESTING_SANDBOX_H
#define QG_TESTING_SANDBOX_H

#include <cstdlib>
#include <cstring>

namespace qg_testing {

inline bool InMountSandbox()
{
    const char* v = getenv("QG_NS_MOUNT");
    return v != nullptr && strcmp(v, "1") == 0;
}

inline bool InNetSandbox()
{
    const char* v = getenv("QG_NS_NET");
    return v != nullptr && strcmp(v, "1") == 0;
}

}  // namespace qg_testing

// Stops the test program when it would touch the host's installation root.
#define QG_REQUIRE_MOUNT_SANDBOX()                                                        \
    do {                                                                                  \
        if (!qg_testing::InMountSandbox()) {                                              \
            GTEST_FAIL() << "must run under testing/nsrun --mount (fixed paths)";         \
        }                                                                                 \
    } while (0)

#define QG_REQUIRE_NET_SANDBOX()                                                          \
    do {                                                                                  \
        if (!qg_testing::InNetSandbox()) {                                                \
            GTEST_FAIL() << "must run under testing/nsrun --net (routes, links, iptables)"; \
        }                                                                                 \
    } while (0)

#endif

// The one factor by which every test deadline stretches. A deadline only
// bounds a wait on state, so a longer one costs nothing when things work; a
// small or busy machine (two cores, several sanitized programs and their
// peers at once) needs the room. The Makefile sets QG_TIME_FACTOR from the
// machine's cores and load; a test never lowers it.
#ifndef QG_TESTING_TIME_FACTOR_H
#define QG_TESTING_TIME_FACTOR_H

#include <cstdlib>

namespace qg_testing {

inline int TimeFactor()
{
    static const int factor = [] {
        const char* set = std::getenv("QG_TIME_FACTOR");
        const int n = set != nullptr ? std::atoi(set) : 1;
        return n < 1 ? 1 : (n > 20 ? 20 : n);
    }();
    return factor;
}

/* A deadline in milliseconds (or seconds), stretched by the factor. */
inline int Scaled(int ms)
{
    return ms * TimeFactor();
}

}  // namespace qg_testing

#endif

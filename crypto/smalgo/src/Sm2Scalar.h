// Small helpers on scalars modulo the group order.
#ifndef SMALGO_SM2SCALAR_H
#define SMALGO_SM2SCALAR_H

#include "Fp256.h"

namespace smalgo {

// m - k for a small k.
inline Fe MinusSmall(const Fe& m, u64 k)
{
    Fe r;
    u64 borrow = 0;
    r.v[0] = SubBorrow(m.v[0], k, borrow);
    for (int i = 1; i < 4; ++i) r.v[i] = SubBorrow(m.v[i], 0, borrow);
    return r;
}

// 1, 0 or -1 as a compares with b.
inline int Compare(const Fe& a, const Fe& b)
{
    for (int i = 3; i >= 0; --i) {
        if (a.v[i] != b.v[i]) return a.v[i] > b.v[i] ? 1 : -1;
    }
    return 0;
}

}  // namespace smalgo

#endif

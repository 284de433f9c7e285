#include "Sm2SignCache.h"

#include "Sm2Random.h"
#include "Sm2Scalar.h"

#include <cstring>

namespace smalgo {

namespace {

// Batches grow from one to kBatch by doubling: a short-lived process that
// signs or makes a key once pays for one multiple, a busy thread soon gets
// the full batches and their shared inversions: the more multiples a batch
// makes together, the less each pays of the inversion its affine additions
// share at every window (kAffineLanes at most).
const int kBatch = 128;
static_assert(kBatch <= kAffineLanes, "a batch's multiples are made together");
const int kKeys = 4;

int NextBatchSize(int last) { return last == 0 ? 1 : (2 * last > kBatch ? kBatch : 2 * last); }

struct ThreadState {
    unsigned generation = 0;
    int nonces = 0, nonceBatch = 0;
    Fe k[kBatch], x[kBatch];
    int keys = 0, keyBatch = 0;
    Fe keyD[kBatch], keyX[kBatch], keyY[kBatch];
    int nextSlot = 0;
    u64 used[kKeys] = {0, 0, 0, 0};   // all-ones when the slot holds a key
    Fe d[kKeys], inv[kKeys];

    ~ThreadState() { explicit_bzero(this, sizeof(*this)); }

    // Drops everything inherited across a fork.
    void Check()
    {
        unsigned g = ForkGeneration();
        if (g == generation) return;
        explicit_bzero(k, sizeof(k));
        explicit_bzero(x, sizeof(x));
        explicit_bzero(keyD, sizeof(keyD));
        explicit_bzero(keyX, sizeof(keyX));
        explicit_bzero(keyY, sizeof(keyY));
        explicit_bzero(d, sizeof(d));
        explicit_bzero(inv, sizeof(inv));
        nonces = 0;
        keys = 0;
        nonceBatch = 0;
        keyBatch = 0;
        for (u64& u : used) u = 0;
        generation = g;
    }
};

thread_local ThreadState t_state;

bool FreshNonce(Fe& k, Fe& x1, const Curve& c)
{
    Jac p;
    Fe y;
    if (!RandomScalar(k, MinusSmall(c.n.m, 1))) return false;
    ScalarMulBase(p, k, c);
    if (!ToAffine(x1, y, p, c)) return false;
    Reduce(x1, x1, c.n);
    return true;
}

// count (at most kBatch) scalars 1 <= k <= max and their multiples k*G in
// affine coordinates, with one inversion for all of them.
bool MakeBatch(Fe* k, Aff* aff, int count, const Fe& max, const Curve& c)
{
    // 1 <= k < n never gives the point at infinity
    bool ok = RandomScalars(k, count, max) && ScalarMulBaseBatch(aff, k, count, c);
    if (!ok) {
        explicit_bzero(k, sizeof(Fe) * count);
        explicit_bzero(aff, sizeof(Aff) * count);
    }
    return ok;
}

bool RefillNonces(ThreadState& st, const Curve& c)
{
    Aff aff[kBatch];
    const int count = NextBatchSize(st.nonceBatch);
    if (!MakeBatch(st.k, aff, count, MinusSmall(c.n.m, 1), c)) return false;
    for (int i = 0; i < count; ++i) Reduce(st.x[i], aff[i].x, c.n);
    explicit_bzero(aff, sizeof(aff));
    st.nonces = st.nonceBatch = count;
    return true;
}

bool RefillKeys(ThreadState& st, const Curve& c)
{
    Aff aff[kBatch];
    const int count = NextBatchSize(st.keyBatch);
    // d + 1 must be invertible modulo n, so d stays below n - 1.
    if (!MakeBatch(st.keyD, aff, count, MinusSmall(c.n.m, 2), c)) return false;
    for (int i = 0; i < count; ++i) {
        st.keyX[i] = aff[i].x;
        st.keyY[i] = aff[i].y;
    }
    explicit_bzero(aff, sizeof(aff));
    st.keys = st.keyBatch = count;
    return true;
}

}  // namespace

void InverseOnePlusD(Fe& inv, const Fe& d, const Curve& c)
{
    const Mod& N = c.n;
    Fe dm, onePlusD;
    if (c.baseTable == nullptr) {
        // kept for the built-in curve only: the same d elsewhere has another n
        ToMont(dm, d, N);
        ModAdd(onePlusD, N.one, dm, N);
        MontInv(inv, onePlusD, N);
        explicit_bzero(&dm, sizeof(dm));
        explicit_bzero(&onePlusD, sizeof(onePlusD));
        return;
    }
    ThreadState& st = t_state;
    st.Check();
    u64 hit = 0;
    Fe found = {{0, 0, 0, 0}};
    for (int i = 0; i < kKeys; ++i) {
        u64 m = st.used[i] & EqualMask(st.d[i], d);
        Select(found, st.inv[i], m);
        hit |= m;
    }
    if (hit != 0) {
        inv = found;
        return;
    }
    ToMont(dm, d, N);
    ModAdd(onePlusD, N.one, dm, N);
    MontInv(inv, onePlusD, N);
    int slot = st.nextSlot;
    st.nextSlot = (slot + 1) % kKeys;
    st.d[slot] = d;
    st.inv[slot] = inv;
    st.used[slot] = ~(u64)0;
    explicit_bzero(&dm, sizeof(dm));
    explicit_bzero(&onePlusD, sizeof(onePlusD));
}

bool NextNonce(Fe& k, Fe& x1, const Curve& c)
{
    // only the built-in curve has the table that makes batches pay
    if (c.baseTable == nullptr) return FreshNonce(k, x1, c);
    ThreadState& st = t_state;
    st.Check();
    if (st.nonces == 0 && !RefillNonces(st, c)) return false;
    int i = --st.nonces;
    k = st.k[i];
    x1 = st.x[i];
    explicit_bzero(&st.k[i], sizeof(Fe));
    explicit_bzero(&st.x[i], sizeof(Fe));
    return true;
}

}  // namespace smalgo

namespace smalgo {

bool NextKeyPair(Fe& d, Fe& x, Fe& y, const Curve& c)
{
    if (c.baseTable == nullptr) {
        Jac q;
        if (!RandomScalar(d, MinusSmall(c.n.m, 2))) return false;
        ScalarMulBase(q, d, c);
        return ToAffine(x, y, q, c);
    }
    ThreadState& st = t_state;
    st.Check();
    if (st.keys == 0 && !RefillKeys(st, c)) return false;
    int i = --st.keys;
    d = st.keyD[i];
    x = st.keyX[i];
    y = st.keyY[i];
    explicit_bzero(&st.keyD[i], sizeof(Fe));
    explicit_bzero(&st.keyX[i], sizeof(Fe));
    explicit_bzero(&st.keyY[i], sizeof(Fe));
    return true;
}

}  // namespace smalgo

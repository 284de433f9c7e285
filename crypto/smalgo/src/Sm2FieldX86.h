// The SM2 field written for x86-64 with the base instruction set only (mul,
// adc, sbb, cmov): compilers spill the limbs and the carry flags of the C++
// form, and interleave other work into its carry chains, which costs more
// than the multiplications. Every x86-64
// processor runs it; the portable form is the reference it is tested
// against.
#ifndef SMALGO_SM2FIELDX86_H
#define SMALGO_SM2FIELDX86_H

#include "Sm2Field.h"

#if defined(__x86_64__)

// v = v - p when v (with top, its carry bit) is at least p, with s0..s3 as
// scratch; takes the operands p1 and p3 (limbs 1 and 3 of p, the others
// being all ones).
#define SMALGO_SM2_CONDSUB(v0, v1, v2, v3, top, s0, s1, s2, s3)                                    \
    "movq %[" v0 "], " s0 "\n\t"                                                                  \
    "subq $-1, " s0 "\n\t"                                                                        \
    "movq %[" v1 "], " s1 "\n\t"                                                                  \
    "sbbq %[p1], " s1 "\n\t"                                                                      \
    "movq %[" v2 "], " s2 "\n\t"                                                                  \
    "sbbq $-1, " s2 "\n\t"                                                                        \
    "movq %[" v3 "], " s3 "\n\t"                                                                  \
    "sbbq %[p3], " s3 "\n\t"                                                                      \
    "sbbq $0, %[" top "]\n\t"                                                                     \
    "cmovncq " s0 ", %[" v0 "]\n\t"                                                               \
    "cmovncq " s1 ", %[" v1 "]\n\t"                                                               \
    "cmovncq " s2 ", %[" v2 "]\n\t"                                                               \
    "cmovncq " s3 ", %[" v3 "]\n\t"

// Four Montgomery steps on the low half t0..t3 (each adds q p / 2^64 with
// q the lowest limb, a few shifts since p = -1 mod 2^64), then the high
// half t4..t7 added; the carry ends in t0.
#define SMALGO_SM2_REDUCE_STEP(a, b, c, d)                                                    \
    "movq %[" a "], %%rax\n\t"                                                                    \
    "shlq $32, %%rax\n\t"                                                                         \
    "movq %[" a "], %[hi]\n\t"                                                                    \
    "shrq $32, %[hi]\n\t"                                                                         \
    "addq %[" a "], %[" b "]\n\t"                                                                 \
    "adcq $0, %[" c "]\n\t"                                                                       \
    "adcq $0, %[" d "]\n\t"                                                                       \
    "adcq $0, %[" a "]\n\t"                                                                       \
    "subq %%rax, %[" b "]\n\t"                                                                    \
    "sbbq %[hi], %[" c "]\n\t"                                                                    \
    "sbbq %%rax, %[" d "]\n\t"                                                                    \
    "sbbq %[hi], %[" a "]\n\t"

// Each step takes q as its lowest limb and adds q p, with p = 2^256 - 2^224 - 2^96 + 2^64 - 1. The
// -q term clears that limb, so its register is free to become the new top limb, which is why the
// arguments rotate by one. From t0 = 1 and t1..t3 = 0, the first step leaves FFFFFFFF00000001,
// FFFFFFFFFFFFFFFF, FFFFFFFEFFFFFFFF, 0 in t1, t2, t3, t0, which is (1 + p) / 2^64. After four
// steps the limbs are back in order. t0 is zeroed with movl because xorl would clear the carry it
// has to catch.
#define SMALGO_SM2_REDUCE                                                                     \
    SMALGO_SM2_REDUCE_STEP("t0", "t1", "t2", "t3")                                            \
    SMALGO_SM2_REDUCE_STEP("t1", "t2", "t3", "t0")                                            \
    SMALGO_SM2_REDUCE_STEP("t2", "t3", "t0", "t1")                                            \
    SMALGO_SM2_REDUCE_STEP("t3", "t0", "t1", "t2")                                            \
    "addq %[t0], %[t4]\n\t"                                                                       \
    "adcq %[t1], %[t5]\n\t"                                                                       \
    "adcq %[t2], %[t6]\n\t"                                                                       \
    "adcq %[t3], %[t7]\n\t"                                                                       \
    "movl $0, %k[t0]\n\t"                                                                         \
    "adcq $0, %[t0]\n\t"

// The cross products of a square, t1..t6, doubled into t1..t7.
#define SMALGO_SM2_DOUBLE_CROSS                                                                   \
    "xorl %k[t7], %k[t7]\n\t"                                                                     \
    "addq %[t1], %[t1]\n\t"                                                                       \
    "adcq %[t2], %[t2]\n\t"                                                                       \
    "adcq %[t3], %[t3]\n\t"                                                                       \
    "adcq %[t4], %[t4]\n\t"                                                                       \
    "adcq %[t5], %[t5]\n\t"                                                                       \
    "adcq %[t6], %[t6]\n\t"                                                                       \
    "adcq $0, %[t7]\n\t"

// t0..t3 += p where m is all ones (x1, x3 scratch).
#define SMALGO_SM2_ADD_MASKED_P                                                                   \
    "movq %[m], %[x1]\n\t"                                                                        \
    "andq %[p1], %[x1]\n\t"                                                                       \
    "movq %[m], %[x3]\n\t"                                                                        \
    "andq %[p3], %[x3]\n\t"                                                                       \
    "addq %[m], %[t0]\n\t"                                                                        \
    "adcq %[x1], %[t1]\n\t"                                                                       \
    "adcq %[m], %[t2]\n\t"                                                                        \
    "adcq %[x3], %[t3]\n\t"

// t0..t3 = a.
#define SMALGO_SM2_LOAD_A                                                                         \
    "movq 0(%[a]), %[t0]\n\t"                                                                      \
    "movq 8(%[a]), %[t1]\n\t"                                                                      \
    "movq 16(%[a]), %[t2]\n\t"                                                                     \
    "movq 24(%[a]), %[t3]\n\t"

// t0..t3 = (t0..t3 + src) mod p, with c and s0..s3 as scratch.
#define SMALGO_SM2_ADD_REDUCED(src)                                                               \
    "addq 0(%[" src "]), %[t0]\n\t"                                                                \
    "adcq 8(%[" src "]), %[t1]\n\t"                                                                \
    "adcq 16(%[" src "]), %[t2]\n\t"                                                               \
    "adcq 24(%[" src "]), %[t3]\n\t"                                                               \
    "movl $0, %k[c]\n\t"                                                                          \
    "adcq $0, %[c]\n\t"                                                                           \
    SMALGO_SM2_CONDSUB("t0", "t1", "t2", "t3", "c", "%[s0]", "%[s1]", "%[s2]", "%[s3]")

// Outputs shared by Add and Triple, which must declare locals of exactly these names. Each one is
// early-clobber: the block writes t0..t3 and the scratch registers while it still reads limbs
// through the addresses of a and b, so no output may share a register with an address.
#define SMALGO_SM2_OUT_SUM                                                                        \
    [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [s0] "=&r"(s0), [s1] "=&r"(s1), \
        [s2] "=&r"(s2), [s3] "=&r"(s3), [c] "=&r"(c)

// The inputs of the assembly: the addresses of a (and b), whose limbs it
// reads (hence its "memory" clobber: memory operands for them would need
// registers of their own, more than the multiplications leave, and send the
// sanitizer build's register allocation into minutes), and the limbs of p
// the immediates cannot hold.
#define SMALGO_SM2_IN_P [p1] "m"(kSm2P[1]), [p3] "m"(kSm2P[3])
// Expands in place, so the enclosing function must call its operand a. Only the address is an
// operand, and the block must leave that register unchanged because later instructions still index
// from it.
#define SMALGO_SM2_IN_A [a] "r"(a.v), SMALGO_SM2_IN_P
// a and b may be the same object, since the assembly only reads through both addresses.
#define SMALGO_SM2_IN_AB [a] "r"(a.v), [b] "r"(b.v), SMALGO_SM2_IN_P

namespace smalgo {

// Runs after the assembly block has finished with its inputs, so r may be the same object as a or
// b. Writing limbs to r from inside a block would break calls such as Mul(r, r, b), because later
// rows read a again.
inline void StoreLimbs(Fe& r, u64 l0, u64 l1, u64 l2, u64 l3)
{
    // Limb 0 is the least significant, matching offset 0 in the assembly's loads.
    r.v[0] = l0;
    r.v[1] = l1;
    r.v[2] = l2;
    r.v[3] = l3;
}

// Each operation expects its inputs below p and returns a result below p, so results can be fed
// straight into the next call. That bound is what lets one conditional subtraction finish Mul, Sqr
// and Add. The functions are static, so a same-named function of the base is hidden rather than
// overridden, and the form that runs is settled by the type named at the call.
struct Sm2FieldX86 : Sm2FieldT<X86Carry> {
    // a * b / R mod p, for a, b < p: four steps of multiply-accumulate and
    // one Montgomery step each, the limbs rotating through six registers.
    static SMALGO_INLINE void Mul(Fe& r, const Fe& a, const Fe& b)
    {
        // t0..t5 form a six-limb window whose lowest limb moves on by one register per step. If
        // the running value is below 2p, adding a times a limb of b and then q p stays below 2^65
        // p, which needs the sixth limb, and dividing by 2^64 brings it below 2p again. bi and c
        // serve twice: as the limb of b and the carry between products, then as q >> 32 and q <<
        // 32 in the Montgomery step.
        u64 t0, t1, t2, t3, t4, t5, bi, c;
        // mulq overwrites the flags, so a carry cannot stay in them from one product to the next;
        // it is folded into rdx and handed on in c. Folding cannot overflow, because (2^64 - 1)^2
        // + 2(2^64 - 1) = 2^128 - 1 still fits rdx:rax. In each Montgomery step q is added at the
        // next limb and at the fourth limb above the lowest, then its shifted halves are
        // subtracted. The lowest limb is thereby cancelled, and its register is zeroed to serve as
        // the top limb of the next row.
        __asm__(
            "movq 0(%[b]), %[bi]\n\t"
            "movq 0(%[a]), %%rax\n\t"
            "mulq %[bi]\n\t"
            "movq %%rax, %[t0]\n\t"
            "movq %%rdx, %[t1]\n\t"
            "movq 8(%[a]), %%rax\n\t"
            "mulq %[bi]\n\t"
            "addq %%rax, %[t1]\n\t"
            "adcq $0, %%rdx\n\t"
            "movq %%rdx, %[t2]\n\t"
            "movq 16(%[a]), %%rax\n\t"
            "mulq %[bi]\n\t"
            "addq %%rax, %[t2]\n\t"
            "adcq $0, %%rdx\n\t"
            "movq %%rdx, %[t3]\n\t"
            "movq 24(%[a]), %%rax\n\t"
            "mulq %[bi]\n\t"
            "addq %%rax, %[t3]\n\t"
            "adcq $0, %%rdx\n\t"
            "movq %%rdx, %[t4]\n\t"
            "xorl %k[t5], %k[t5]\n\t"
            "movq %[t0], %[c]\n\t"
            "shlq $32, %[c]\n\t"
            "movq %[t0], %[bi]\n\t"
            "shrq $32, %[bi]\n\t"
            "addq %[t0], %[t1]\n\t"
            "adcq $0, %[t2]\n\t"
            "adcq $0, %[t3]\n\t"
            "adcq %[t0], %[t4]\n\t"
            "adcq $0, %[t5]\n\t"
            "subq %[c], %[t1]\n\t"
            "sbbq %[bi], %[t2]\n\t"
            "sbbq %[c], %[t3]\n\t"
            "sbbq %[bi], %[t4]\n\t"
            "sbbq $0, %[t5]\n\t"
            "movq 8(%[b]), %[bi]\n\t"
            "xorl %k[t0], %k[t0]\n\t"
            "movq 0(%[a]), %%rax\n\t"
            "mulq %[bi]\n\t"
            "addq %%rax, %[t1]\n\t"
            "adcq $0, %%rdx\n\t"
            "movq %%rdx, %[c]\n\t"
            "movq 8(%[a]), %%rax\n\t"
            "mulq %[bi]\n\t"
            "addq %[c], %%rax\n\t"
            "adcq $0, %%rdx\n\t"
            "addq %%rax, %[t2]\n\t"
            "adcq $0, %%rdx\n\t"
            "movq %%rdx, %[c]\n\t"
            "movq 16(%[a]), %%rax\n\t"
            "mulq %[bi]\n\t"
            "addq %[c], %%rax\n\t"
            "adcq $0, %%rdx\n\t"
            "addq %%rax, %[t3]\n\t"
            "adcq $0, %%rdx\n\t"
            "movq %%rdx, %[c]\n\t"
            "movq 24(%[a]), %%rax\n\t"
            "mulq %[bi]\n\t"
            "addq %[c], %%rax\n\t"
            "adcq $0, %%rdx\n\t"
            "addq %%rax, %[t4]\n\t"
            "adcq $0, %%rdx\n\t"
            "addq %%rdx, %[t5]\n\t"
            "adcq $0, %[t0]\n\t"
            "movq %[t1], %[c]\n\t"
            "shlq $32, %[c]\n\t"
            "movq %[t1], %[bi]\n\t"
            "shrq $32, %[bi]\n\t"
            "addq %[t1], %[t2]\n\t"
            "adcq $0, %[t3]\n\t"
            "adcq $0, %[t4]\n\t"
            "adcq %[t1], %[t5]\n\t"
            "adcq $0, %[t0]\n\t"
            "subq %[c], %[t2]\n\t"
            "sbbq %[bi], %[t3]\n\t"
            "sbbq %[c], %[t4]\n\t"
            "sbbq %[bi], %[t5]\n\t"
            "sbbq $0, %[t0]\n\t"
            "movq 16(%[b]), %[bi]\n\t"
            "xorl %k[t1], %k[t1]\n\t"
            "movq 0(%[a]), %%rax\n\t"
            "mulq %[bi]\n\t"
            "addq %%rax, %[t2]\n\t"
            "adcq $0, %%rdx\n\t"
            "movq %%rdx, %[c]\n\t"
            "movq 8(%[a]), %%rax\n\t"
            "mulq %[bi]\n\t"
            "addq %[c], %%rax\n\t"
            "adcq $0, %%rdx\n\t"
            "addq %%rax, %[t3]\n\t"
            "adcq $0, %%rdx\n\t"
            "movq %%rdx, %[c]\n\t"
            "movq 16(%[a]), %%rax\n\t"
            "mulq %[bi]\n\t"
            "addq %[c], %%rax\n\t"
            "adcq $0, %%rdx\n\t"
            "addq %%rax, %[t4]\n\t"
            "adcq $0, %%rdx\n\t"
            "movq %%rdx, %[c]\n\t"
            "movq 24(%[a]), %%rax\n\t"
            "mulq %[bi]\n\t"
            "addq %[c], %%rax\n\t"
            "adcq $0, %%rdx\n\t"
            "addq %%rax, %[t5]\n\t"
            "adcq $0, %%rdx\n\t"
            "addq %%rdx, %[t0]\n\t"
            "adcq $0, %[t1]\n\t"
            "movq %[t2], %[c]\n\t"
            "shlq $32, %[c]\n\t"
            "movq %[t2], %[bi]\n\t"
            "shrq $32, %[bi]\n\t"
            "addq %[t2], %[t3]\n\t"
            "adcq $0, %[t4]\n\t"
            "adcq $0, %[t5]\n\t"
            "adcq %[t2], %[t0]\n\t"
            "adcq $0, %[t1]\n\t"
            "subq %[c], %[t3]\n\t"
            "sbbq %[bi], %[t4]\n\t"
            "sbbq %[c], %[t5]\n\t"
            "sbbq %[bi], %[t0]\n\t"
            "sbbq $0, %[t1]\n\t"
            "movq 24(%[b]), %[bi]\n\t"
            "xorl %k[t2], %k[t2]\n\t"
            "movq 0(%[a]), %%rax\n\t"
            "mulq %[bi]\n\t"
            "addq %%rax, %[t3]\n\t"
            "adcq $0, %%rdx\n\t"
            "movq %%rdx, %[c]\n\t"
            "movq 8(%[a]), %%rax\n\t"
            "mulq %[bi]\n\t"
            "addq %[c], %%rax\n\t"
            "adcq $0, %%rdx\n\t"
            "addq %%rax, %[t4]\n\t"
            "adcq $0, %%rdx\n\t"
            "movq %%rdx, %[c]\n\t"
            "movq 16(%[a]), %%rax\n\t"
            "mulq %[bi]\n\t"
            "addq %[c], %%rax\n\t"
            "adcq $0, %%rdx\n\t"
            "addq %%rax, %[t5]\n\t"
            "adcq $0, %%rdx\n\t"
            "movq %%rdx, %[c]\n\t"
            "movq 24(%[a]), %%rax\n\t"
            "mulq %[bi]\n\t"
            "addq %[c], %%rax\n\t"
            "adcq $0, %%rdx\n\t"
            "addq %%rax, %[t0]\n\t"
            "adcq $0, %%rdx\n\t"
            "addq %%rdx, %[t1]\n\t"
            "adcq $0, %[t2]\n\t"
            "movq %[t3], %[c]\n\t"
            "shlq $32, %[c]\n\t"
            "movq %[t3], %[bi]\n\t"
            "shrq $32, %[bi]\n\t"
            "addq %[t3], %[t4]\n\t"
            "adcq $0, %[t5]\n\t"
            "adcq $0, %[t0]\n\t"
            "adcq %[t3], %[t1]\n\t"
            "adcq $0, %[t2]\n\t"
            "subq %[c], %[t4]\n\t"
            "sbbq %[bi], %[t5]\n\t"
            "sbbq %[c], %[t0]\n\t"
            "sbbq %[bi], %[t1]\n\t"
            "sbbq $0, %[t2]\n\t"
            // t4, t5, t0, t1 and the top bit t2: below 2p
            SMALGO_SM2_CONDSUB("t4", "t5", "t0", "t1", "t2", "%[t3]", "%[bi]", "%[c]", "%%rax")
            : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
              [bi] "=&r"(bi), [c] "=&r"(c)
            : SMALGO_SM2_IN_AB
            : "rax", "rdx", "cc", "memory");
        // Four rotations through six registers leave limb 0 in t4 and limb 1 in t5, with limbs 2
        // and 3 wrapped round to t0 and t1. t2 held the top bit and was used up by the conditional
        // subtraction.
        StoreLimbs(r, t4, t5, t0, t1);
    }

    // a^2 / R mod p, for a < p: the six cross products once, doubled, the
    // squares added, then four Montgomery steps on the low half (which end
    // at most p) and the high half (below p) added.
    static SMALGO_INLINE void Sqr(Fe& r, const Fe& a)
    {
        // t0..t7 hold the full 512-bit square. lo carries between the cross products and is later
        // the fourth scratch register of the conditional subtraction. hi is there for the
        // reduction steps, which refer to it by name and also overwrite rax.
        u64 t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
        // The cross products have to be complete before they are doubled, and the squares go in
        // after that, since they count once. For a = 2^64 + 1 the cross product puts 1 in t1,
        // doubling makes it 2, and the squares put 1 in t2 and 1 in t0, giving 2^128 + 2^65 + 1.
        // Each square's carry is run up to t7 at once, because the next mulq would destroy it.
        // Nothing is lost above t7, as the total is a^2 < 2^512. t0 receives no cross product, so
        // it is simply set.
        __asm__(
            "movq 8(%[a]), %%rax\n\t"
            "mulq 0(%[a])\n\t"
            "movq %%rax, %[t1]\n\t"
            "movq %%rdx, %[t2]\n\t"
            "movq 16(%[a]), %%rax\n\t"
            "mulq 0(%[a])\n\t"
            "addq %%rax, %[t2]\n\t"
            "adcq $0, %%rdx\n\t"
            "movq %%rdx, %[t3]\n\t"
            "movq 24(%[a]), %%rax\n\t"
            "mulq 0(%[a])\n\t"
            "addq %%rax, %[t3]\n\t"
            "adcq $0, %%rdx\n\t"
            "movq %%rdx, %[t4]\n\t"
            "movq 16(%[a]), %%rax\n\t"
            "mulq 8(%[a])\n\t"
            "addq %%rax, %[t3]\n\t"
            "adcq $0, %%rdx\n\t"
            "movq %%rdx, %[lo]\n\t"
            "movq 24(%[a]), %%rax\n\t"
            "mulq 8(%[a])\n\t"
            "addq %[lo], %%rax\n\t"
            "adcq $0, %%rdx\n\t"
            "addq %%rax, %[t4]\n\t"
            "adcq $0, %%rdx\n\t"
            "movq %%rdx, %[t5]\n\t"
            "movq 24(%[a]), %%rax\n\t"
            "mulq 16(%[a])\n\t"
            "addq %%rax, %[t5]\n\t"
            "adcq $0, %%rdx\n\t"
            "movq %%rdx, %[t6]\n\t"
            SMALGO_SM2_DOUBLE_CROSS
            "movq 24(%[a]), %%rax\n\t"
            "mulq %%rax\n\t"
            "addq %%rax, %[t6]\n\t"
            "adcq %%rdx, %[t7]\n\t"
            "movq 16(%[a]), %%rax\n\t"
            "mulq %%rax\n\t"
            "addq %%rax, %[t4]\n\t"
            "adcq %%rdx, %[t5]\n\t"
            "adcq $0, %[t6]\n\t"
            "adcq $0, %[t7]\n\t"
            "movq 8(%[a]), %%rax\n\t"
            "mulq %%rax\n\t"
            "addq %%rax, %[t2]\n\t"
            "adcq %%rdx, %[t3]\n\t"
            "adcq $0, %[t4]\n\t"
            "adcq $0, %[t5]\n\t"
            "adcq $0, %[t6]\n\t"
            "adcq $0, %[t7]\n\t"
            "movq 0(%[a]), %%rax\n\t"
            "mulq %%rax\n\t"
            "movq %%rax, %[t0]\n\t"
            "addq %%rdx, %[t1]\n\t"
            "adcq $0, %[t2]\n\t"
            "adcq $0, %[t3]\n\t"
            "adcq $0, %[t4]\n\t"
            "adcq $0, %[t5]\n\t"
            "adcq $0, %[t6]\n\t"
            "adcq $0, %[t7]\n\t"
            SMALGO_SM2_REDUCE
            SMALGO_SM2_CONDSUB("t4", "t5", "t6", "t7", "t0", "%[t1]", "%[t2]", "%[t3]", "%[lo]")
            : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
              [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
            : SMALGO_SM2_IN_A
            : "rax", "rdx", "cc", "memory");
        // The reduction has folded the low half into t4..t7, so these already hold the result in
        // order; t0 was its carry and t1..t3 were scratch.
        StoreLimbs(r, t4, t5, t6, t7);
    }

    // (a + b) mod p. The sum is at most 2p - 2, so taking p away once is enough: for a = b = p - 1
    // it gives p - 2.
    static SMALGO_INLINE void Add(Fe& r, const Fe& a, const Fe& b)
    {
        // c is the 257th bit of the sum. p is close to 2^256, so two reduced values can overflow
        // four limbs, and without c the wrapped sum would look smaller than p and be kept.
        u64 t0, t1, t2, t3, s0, s1, s2, s3, c;
        // rax and rdx are not clobbered here, as nothing multiplies; the carry runs through the
        // flags from the first addq to the adcq that stores it in c.
        __asm__(
            SMALGO_SM2_LOAD_A
            SMALGO_SM2_ADD_REDUCED("b")
            : SMALGO_SM2_OUT_SUM
            : SMALGO_SM2_IN_AB
            : "cc", "memory");
        StoreLimbs(r, t0, t1, t2, t3);
    }

    // 3a: a plus a plus a in one block, the limbs kept in registers.
    static SMALGO_INLINE void Triple(Fe& r, const Fe& a)
    {
        // The sum is reduced after each addition, not once at the end, because 3a can reach 3p - 3
        // and a conditional subtraction removes a single p. With a = p - 1 the first addition
        // gives 2p - 2, reduced to p - 2, and the second gives 2p - 3, reduced to p - 3.
        u64 t0, t1, t2, t3, s0, s1, s2, s3, c;
        // The second addition reads a from memory again, which still holds the original value
        // because r is stored only after the block.
        __asm__(
            SMALGO_SM2_LOAD_A
            SMALGO_SM2_ADD_REDUCED("a")
            SMALGO_SM2_ADD_REDUCED("a")
            : SMALGO_SM2_OUT_SUM
            : SMALGO_SM2_IN_A
            : "cc", "memory");
        StoreLimbs(r, t0, t1, t2, t3);
    }

    // a - b, plus p when it borrows.
    static SMALGO_INLINE void Sub(Fe& r, const Fe& a, const Fe& b)
    {
        // m is the borrow spread over a whole limb, zero or all ones. It stands in for limbs 0 and
        // 2 of p directly, since those are all ones, while x1 and x3 take the masked limbs 1 and
        // 3.
        u64 t0, t1, t2, t3, m, x1, x3;
        // The movq loads between the subtractions leave the flags alone, so the borrow chain
        // survives them. sbbq of m with itself yields minus the borrow whatever m held before, and
        // it must come right after the last limb, because the andq instructions that follow clear
        // the carry. The carry out of adding p is dropped on purpose: it cancels the borrow. For a
        // = 0 and b = 1 the limbs become 2^256 - 1, and adding p modulo 2^256 gives p - 1.
        __asm__(
            "movq 0(%[a]), %[t0]\n\t"
            "subq 0(%[b]), %[t0]\n\t"
            "movq 8(%[a]), %[t1]\n\t"
            "sbbq 8(%[b]), %[t1]\n\t"
            "movq 16(%[a]), %[t2]\n\t"
            "sbbq 16(%[b]), %[t2]\n\t"
            "movq 24(%[a]), %[t3]\n\t"
            "sbbq 24(%[b]), %[t3]\n\t"
            "sbbq %[m], %[m]\n\t"
            SMALGO_SM2_ADD_MASKED_P
            : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [m] "=&r"(m), [x1] "=&r"(x1),
              [x3] "=&r"(x3)
            : SMALGO_SM2_IN_AB
            : "cc", "memory");
        // No further reduction is needed: without a borrow a - b is below p already, and with one
        // a - b + p lies between 1 and p - 1.
        StoreLimbs(r, t0, t1, t2, t3);
    }

    // a / 2: a plus p when odd, shifted with the carry.
    static SMALGO_INLINE void Half(Fe& r, const Fe& a)
    {
        // m has two roles: first the mask made from the lowest bit of a, then the carry of a + p,
        // which becomes the top bit of the shifted result.
        u64 t0, t1, t2, t3, m, x1, x3;
        // p is odd, so adding it to an odd a gives an even number with the same residue, and the
        // shift drops no set bit. For a = 1 the result is (p + 1) / 2, which doubled is 1 mod p.
        // The carry must be saved before shrdq changes the flags, and movl zeroes m without
        // disturbing it. The shifts go from the lowest limb up because each takes its incoming bit
        // from the next limb while that one is still unshifted.
        __asm__(
            "movq 0(%[a]), %[t0]\n\t"
            "movq %[t0], %[m]\n\t"
            "andl $1, %k[m]\n\t"
            "negq %[m]\n\t"
            "movq 8(%[a]), %[t1]\n\t"
            "movq 16(%[a]), %[t2]\n\t"
            "movq 24(%[a]), %[t3]\n\t"
            SMALGO_SM2_ADD_MASKED_P
            "movl $0, %k[m]\n\t"
            "adcq $0, %[m]\n\t"
            "shrdq $1, %[t1], %[t0]\n\t"
            "shrdq $1, %[t2], %[t1]\n\t"
            "shrdq $1, %[t3], %[t2]\n\t"
            "shrdq $1, %[m], %[t3]\n\t"
            : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [m] "=&r"(m), [x1] "=&r"(x1),
              [x3] "=&r"(x3)
            : SMALGO_SM2_IN_A
            : "cc", "memory");
        // An odd a gives (a + p) / 2, which is below p because a is, so there is no conditional
        // subtraction.
        StoreLimbs(r, t0, t1, t2, t3);
    }

    // -a mod p. Zero maps to zero and not to p, because 0 - 0 does not borrow and so no p is
    // added; the result stays below p.
    static SMALGO_INLINE void Neg(Fe& r, const Fe& a)
    {
        Fe z = {{0, 0, 0, 0}};
        Sub(r, z, a);
    }

    // Passing Sm2FieldX86 ties the inversion to this struct. A derived field has to define its own
    // Inv, as Sm2FieldAdx does, or its inversions would still be instantiated with this type.
    static void Inv(Fe& r, const Fe& a) { Sm2Inverse<Sm2FieldX86>(r, a); }
};

}  // namespace smalgo

#endif

#endif

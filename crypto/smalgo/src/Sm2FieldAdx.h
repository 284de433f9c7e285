// The SM2 field with multiplication and squaring for x86-64 processors that
// have BMI2 and ADX: mulx leaves the flags alone and adcx/adox run two carry
// chains side by side, so a product row needs no carry fix-ups. Chosen at
// run time (HasAdx); the base-ISA form and the portable one stay, and the
// tests compare all of them.
#ifndef SMALGO_SM2FIELDADX_H
#define SMALGO_SM2FIELDADX_H

#include "Sm2FieldX86.h"

#if defined(__x86_64__)
#include <cpuid.h>

// Row i >= 1 of a product: t[i..i+4] += a * rdx, low halves on the carry
// chain, high halves on the overflow chain; top is zeroed first (which
// also clears both flags).
#define SMALGO_SM2_ADX_ROW(l0, l1, l2, l3, top)                                                   \
    "xorl %k[" top "], %k[" top "]\n\t"                                                           \
    "mulxq 0(%[a]), %%rax, %[hi]\n\t"                                                             \
    "adcxq %%rax, %[" l0 "]\n\t"                                                                  \
    "adoxq %[hi], %[" l1 "]\n\t"                                                                  \
    "mulxq 8(%[a]), %%rax, %[hi]\n\t"                                                             \
    "adcxq %%rax, %[" l1 "]\n\t"                                                                  \
    "adoxq %[hi], %[" l2 "]\n\t"                                                                  \
    "mulxq 16(%[a]), %%rax, %[hi]\n\t"                                                            \
    "adcxq %%rax, %[" l2 "]\n\t"                                                                  \
    "adoxq %[hi], %[" l3 "]\n\t"                                                                  \
    "mulxq 24(%[a]), %%rax, %[hi]\n\t"                                                            \
    "adcxq %%rax, %[" l3 "]\n\t"                                                                  \
    "adoxq %[hi], %[" top "]\n\t"                                                                 \
    "movl $0, %%eax\n\t"                                                                          \
    "adcxq %%rax, %[" top "]\n\t"

namespace smalgo {

// Whether this processor runs the BMI2/ADX form (asked once).
inline bool HasAdx()
{
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && ((b >> 8) & 1) != 0 && ((b >> 19) & 1) != 0;
    }();
    return has;
}

struct Sm2FieldAdx : Sm2FieldX86 {
    // a * b / R mod p, for a, b < p: the whole 512-bit product, then the
    // reduction.
    static SMALGO_INLINE void Mul(Fe& r, const Fe& a, const Fe& b)
    {
        u64 t0, t1, t2, t3, t4, t5, t6, t7, hi;
        __asm__(
            "movq 0(%[b]), %%rdx\n\t"
            "mulxq 0(%[a]), %[t0], %[t1]\n\t"
            "mulxq 8(%[a]), %%rax, %[t2]\n\t"
            "addq %%rax, %[t1]\n\t"
            "mulxq 16(%[a]), %%rax, %[t3]\n\t"
            "adcq %%rax, %[t2]\n\t"
            "mulxq 24(%[a]), %%rax, %[t4]\n\t"
            "adcq %%rax, %[t3]\n\t"
            "adcq $0, %[t4]\n\t"
            "movq 8(%[b]), %%rdx\n\t"
            SMALGO_SM2_ADX_ROW("t1", "t2", "t3", "t4", "t5")
            "movq 16(%[b]), %%rdx\n\t"
            SMALGO_SM2_ADX_ROW("t2", "t3", "t4", "t5", "t6")
            "movq 24(%[b]), %%rdx\n\t"
            SMALGO_SM2_ADX_ROW("t3", "t4", "t5", "t6", "t7")
            SMALGO_SM2_REDUCE
            SMALGO_SM2_CONDSUB("t4", "t5", "t6", "t7", "t0", "%[t1]", "%[t2]", "%[t3]", "%[hi]")
            : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
              [t6] "=&r"(t6), [t7] "=&r"(t7), [hi] "=&r"(hi)
            : SMALGO_SM2_IN_AB
            : "rax", "rdx", "cc", "memory");
        StoreLimbs(r, t4, t5, t6, t7);
    }

    // a^2 / R mod p, for a < p: the six cross products, doubled, the
    // squares added, then the reduction.
    static SMALGO_INLINE void Sqr(Fe& r, const Fe& a)
    {
        u64 t0, t1, t2, t3, t4, t5, t6, t7, hi;
        __asm__(
            "movq 0(%[a]), %%rdx\n\t"
            "mulxq 8(%[a]), %[t1], %[t2]\n\t"
            "mulxq 16(%[a]), %%rax, %[t3]\n\t"
            "addq %%rax, %[t2]\n\t"
            "mulxq 24(%[a]), %%rax, %[t4]\n\t"
            "adcq %%rax, %[t3]\n\t"
            "movq 8(%[a]), %%rdx\n\t"
            "mulxq 24(%[a]), %%rax, %[t5]\n\t"
            "adcq %%rax, %[t4]\n\t"
            "movq 16(%[a]), %%rdx\n\t"
            "mulxq 24(%[a]), %%rax, %[t6]\n\t"
            "adcq %%rax, %[t5]\n\t"
            "adcq $0, %[t6]\n\t"
            "movq 8(%[a]), %%rdx\n\t"
            "mulxq 16(%[a]), %%rax, %[hi]\n\t"
            "addq %%rax, %[t3]\n\t"
            "adcq %[hi], %[t4]\n\t"
            "adcq $0, %[t5]\n\t"
            "adcq $0, %[t6]\n\t"
            SMALGO_SM2_DOUBLE_CROSS
            "movq 0(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %[t0], %[hi]\n\t"
            "addq %[hi], %[t1]\n\t"
            "movq 8(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %%rax, %[hi]\n\t"
            "adcq %%rax, %[t2]\n\t"
            "adcq %[hi], %[t3]\n\t"
            "movq 16(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %%rax, %[hi]\n\t"
            "adcq %%rax, %[t4]\n\t"
            "adcq %[hi], %[t5]\n\t"
            "movq 24(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %%rax, %[hi]\n\t"
            "adcq %%rax, %[t6]\n\t"
            "adcq %[hi], %[t7]\n\t"
            SMALGO_SM2_REDUCE
            SMALGO_SM2_CONDSUB("t4", "t5", "t6", "t7", "t0", "%[t1]", "%[t2]", "%[t3]", "%[hi]")
            : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
              [t6] "=&r"(t6), [t7] "=&r"(t7), [hi] "=&r"(hi)
            : SMALGO_SM2_IN_A
            : "rax", "rdx", "cc", "memory");
        StoreLimbs(r, t4, t5, t6, t7);
    }

    static void Inv(Fe& r, const Fe& a) { Sm2Inverse<Sm2FieldAdx>(r, a); }
};

}  // namespace smalgo

#undef SMALGO_SM2_ADX_ROW

#endif

#endif

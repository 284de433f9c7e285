/* The two built-in constants of the work-mode verification code: the code of
 * a challenge c is (ADDEND + c * MULTIPLIER) mod 1000000, printed as six
 * digits. Every program that issues or checks codes uses these values. */
#ifndef QG_VERIFYCODECONSTANTS_H
#define QG_VERIFYCODECONSTANTS_H

#define QG_VERIFY_CODE_MULTIPLIER 7321LL
#define QG_VERIFY_CODE_ADDEND 58239147LL
#define QG_VERIFY_CODE_MODULUS 1000000LL

#endif

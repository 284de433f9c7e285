/* Value words of the configuration file, shared by the setters. */
#ifndef IKE_CFG_WORDS_H
#define IKE_CFG_WORDS_H

#include "pal/vkr_debug.h"
#include "pal/vkr_types.h"

VKR_BEGIN_DECLS

/* A missing record is reported with the platform's assertion line and the operation does nothing. */
#define CFG_REQUIRE(p, ret)                   \
    do {                                      \
        if ((p) == NULL) {                    \
            VKR_ASSERT_NOT_NULL(p, __func__); \
            return ret;                       \
        }                                     \
    } while (0)

/* Pending algorithm values of the reader: not given yet, or given as none. */
#define CFG_ALG_NOT_SET (-2)
#define CFG_ALG_NONE (-1)

typedef struct cfg_word_st {
    const vkr_i8_t* p_word;
    vkr_i32_t value;
} cfg_word_t;

/* Leading decimal digits with an optional sign, clamped to 32 bits; 0 for no number. */
vkr_i32_t cfg_number(const vkr_i8_t* p_text);
/* 0 and the word's value in *p_out, or -1 when the word is not in the table. */
vkr_i32_t cfg_word_lookup(const cfg_word_t* p_words, vkr_u32_t count, const vkr_i8_t* p_text, vkr_bool_t any_case,
                          vkr_i32_t* p_out);
/* "on" or "off" into *p_flag; other words leave it. */
vkr_i32_t cfg_on_off(const vkr_i8_t* p_text, vkr_bool_t* p_flag);

VKR_END_DECLS

#endif

/*
 * Turns value words of the configuration into numbers, table values and flags for the setters; the
 * on/off parser is a two-entry table run through the general lookup.
 */
#include "app_ike/config/cfg_words.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

vkr_i32_t cfg_number(const vkr_i8_t* p_text)
{
    long long v;
    if (p_text == NULL) {
        return 0;
    }
    /* Parsed in 64 bits and then clamped, so 4294967295 becomes 2147483647 instead of wrapping to
       -1. Text after the digits is ignored, as in "8[17/500]". */
    v = strtoll(p_text, NULL, 10);
    if (v > INT32_MAX) {
        return INT32_MAX;
    }
    if (v < INT32_MIN) {
        return INT32_MIN;
    }
    return (vkr_i32_t)v;
}

vkr_i32_t cfg_word_lookup(const cfg_word_t* p_words, vkr_u32_t count, const vkr_i8_t* p_text, vkr_bool_t any_case,
                          vkr_i32_t* p_out)
{
    if (p_words == NULL || p_text == NULL || p_out == NULL) {
        return -1;
    }
    for (vkr_u32_t i = 0; i < count; i++) {
        if ((any_case ? strcasecmp(p_words[i].p_word, p_text) : strcmp(p_words[i].p_word, p_text)) == 0) {
            *p_out = p_words[i].value;
            return 0;
        }
    }
    return -1;
}

vkr_i32_t cfg_on_off(const vkr_i8_t* p_text, vkr_bool_t* p_flag)
{
    static const cfg_word_t s_words[] = {{"on", VKR_TRUE}, {"off", VKR_FALSE}};
    vkr_i32_t v = 0;
    if (p_flag == NULL || cfg_word_lookup(s_words, 2, p_text, VKR_FALSE, &v) != 0) {
        return -1;
    }
    *p_flag = (vkr_bool_t)v;
    return 0;
}

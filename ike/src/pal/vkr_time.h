/* Wall-clock time and timeval/timespec arithmetic. */
#ifndef VKR_TIME_H
#define VKR_TIME_H

#include "pal/vkr_types.h"

/* Functions here that return vkr_i32_t use 0 for success and -1 for failure. */
VKR_BEGIN_DECLS

vkr_i32_t vkr_time_init(void);
vkr_i32_t vkr_time_final(void);
vkr_time_t vkr_time_gettime(void);
vkr_i32_t vkr_time_gettimespec(vkr_timespec_t* out);
vkr_i32_t vkr_time_gettimeofday(vkr_timeval_t* out);
vkr_i32_t vkr_time_settimeofday(const vkr_timeval_t* in);
vkr_i32_t vkr_time_gmtime(const vkr_timeval_t* tv, vkr_tm_t* out);
vkr_i32_t vkr_time_loctime(const vkr_timeval_t* tv, vkr_tm_t* out);
/* May rewrite the caller's fields while normalising them. */
vkr_time_t vkr_time_mktime(vkr_tm_t* tm);
/* The text lives in a buffer of the calling thread, valid until its next call. */
const vkr_i8_t* vkr_time_ctime(const vkr_time_t* seconds);
/* After -1 the contents of buf should not be used. */
vkr_i32_t vkr_time_strftime(vkr_i8_t* buf, vkr_u32_t size, const vkr_i8_t* format, const vkr_tm_t* tm);
vkr_i32_t vkr_time_gmttoloc(const vkr_timeval_t* utc, vkr_timeval_t* out);
vkr_i64_t vkr_time_getdays(const vkr_timeval_t* tv);
/* This getter and the ones below each take a fresh clock reading, so seconds and microseconds
   fetched by two calls may belong to different seconds. Use vkr_time_gettimeofday for a matching
   pair. */
vkr_i64_t vkr_time_getsecs(void);
vkr_i64_t vkr_time_getsec(void);
vkr_i64_t vkr_time_getusec(void);
vkr_i64_t vkr_time_getnsec(void);

vkr_i32_t vkr_timeval_to_timespec(const vkr_timeval_t* in, vkr_timespec_t* out);
vkr_i32_t vkr_timespec_to_timeval(const vkr_timespec_t* in, vkr_timeval_t* out);
vkr_bool_t vkr_timespec_iszero(const vkr_timespec_t* ts);
vkr_i32_t vkr_timeval_clear(vkr_timeval_t* t);
vkr_i32_t vkr_timespec_clear(vkr_timespec_t* t);
/* Expects both fractions to be non-negative and below one second; larger ones are not fully
   normalised. */
vkr_i32_t vkr_timeval_add(const vkr_timeval_t* a, const vkr_timeval_t* b, vkr_timeval_t* out);
vkr_i32_t vkr_timespec_add(const vkr_timespec_t* a, const vkr_timespec_t* b, vkr_timespec_t* out);
/* When a is earlier than b, the fraction may be negative, so check both fields for the sign. */
vkr_i32_t vkr_timeval_sub(const vkr_timeval_t* a, const vkr_timeval_t* b, vkr_timeval_t* out);
vkr_i32_t vkr_timespec_sub(const vkr_timespec_t* a, const vkr_timespec_t* b, vkr_timespec_t* out);

VKR_END_DECLS

#endif

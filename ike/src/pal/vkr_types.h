/* Basic vocabulary of the IKE library's platform layer. */
#ifndef VKR_TYPES_H
#define VKR_TYPES_H

#include <stdint.h>
#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
#define VKR_BEGIN_DECLS extern "C" {
#define VKR_END_DECLS }
#else
#define VKR_BEGIN_DECLS
#define VKR_END_DECLS
#endif

/* Plain char, so that string literals and printf arguments fit; its signedness depends on the
   platform. */
typedef char vkr_i8_t;
typedef uint8_t vkr_u8_t;
typedef int16_t vkr_i16_t;
typedef uint16_t vkr_u16_t;
typedef int32_t vkr_i32_t;
typedef uint32_t vkr_u32_t;
typedef int64_t vkr_i64_t;
typedef uint64_t vkr_u64_t;
typedef float vkr_f32_t;
typedef double vkr_f64_t;
/* Stays 64 bits wide even where size_t is 32. */
typedef uint64_t vkr_size_t;
typedef void vkr_void_t;

typedef enum vkr_bool { VKR_FALSE = 0, VKR_TRUE = 1 } vkr_bool_t;

typedef int32_t vkr_result_t;
typedef time_t vkr_time_t;
typedef struct tm vkr_tm_t;

/* Both fields are 64 bits on every platform, so convert field by field instead of casting to
   struct timeval. */
typedef struct vkr_timeval {
    int64_t tv_sec;
    int64_t tv_usec;
} vkr_timeval_t;

typedef struct vkr_timespec {
    int64_t tv_sec;
    int64_t tv_nsec;
} vkr_timespec_t;

#endif

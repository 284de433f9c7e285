/* File and path routines of the platform layer. */
#ifndef VKR_FILE_H
#define VKR_FILE_H

#include "pal/vkr_types.h"

#include <sys/types.h>

/* Interface to file and path handling: queries and changes on the file system, work on path text,
   and reading or writing a file's bytes in one call. Inputs are const, while results come back as
   return values or through caller-supplied pointers. */
VKR_BEGIN_DECLS

#define VKR_PATH_MAX 4096
#define VKR_FILENAME_MAX 64
#define VKR_FILEEXT_MAX 8

vkr_i64_t vkr_file_getsize(const vkr_i8_t* path);
vkr_bool_t vkr_file_exist(const vkr_i8_t* path);
vkr_i32_t vkr_file_remove(const vkr_i8_t* path);
/* The two routines below take a mode_t, which is why sys/types.h is included; this one has no mode
   parameter. */
vkr_i32_t vkr_file_makedir(const vkr_i8_t* dir, vkr_bool_t recursive);
vkr_i32_t _vkr_mkdir(const vkr_i8_t* path, mode_t mode);
vkr_i32_t vkr_mkdirp(const vkr_i8_t* path, mode_t mode);
vkr_i32_t vkr_file_getfilename(const vkr_i8_t* path, vkr_i8_t* out, vkr_u32_t max);
vkr_i32_t vkr_file_getpath(const vkr_i8_t* path, vkr_i8_t* out, vkr_u32_t max);
vkr_i32_t vkr_file_getext(const vkr_i8_t* path, vkr_i8_t* out, vkr_u32_t max);
vkr_bool_t vkr_file_checkpath(const vkr_i8_t* path);
vkr_bool_t vkr_file_checkfilename(const vkr_i8_t* name);
vkr_bool_t vkr_file_checkfilepath(const vkr_i8_t* path);
vkr_i8_t* vkr_file_correctpath(vkr_i8_t* path);
vkr_i8_t* vkr_file_get_abspath(const vkr_i8_t* path, vkr_i8_t* buf, vkr_u32_t size);
vkr_u8_t* read_binary_from_file(const vkr_i8_t* path, vkr_u32_t* out_len);
vkr_u8_t* read_binary_from_md5file(const vkr_i8_t* path, vkr_u32_t* out_len);
/* The length is signed here, whereas the two readers above report theirs through an unsigned type. */
vkr_i32_t write_binary_to_file(const vkr_i8_t* path, const vkr_u8_t* data, vkr_i32_t len);

VKR_END_DECLS

#endif

/* Reader of the text configuration file: global settings and gateway entries. */
#ifndef IKE_CFG_FILE_H
#define IKE_CFG_FILE_H

#include "app_ike/config/child_cfg.h"
#include "app_ike/config/ike_cfg.h"

VKR_BEGIN_DECLS

/* Key and value each hold at most this many bytes. */
#define CFG_FILE_WORD_SIZE 128
/* Lines are read in pieces of at most 255 bytes. */
#define CFG_FILE_LINE_SIZE 256

/* Reads the file and hands its gateway entries to the registry; 0 or -1. */
vkr_i32_t prase_cfgfile(const vkr_i8_t* p_filepath);

vkr_bool_t is_comment_or_blank(const vkr_i8_t* p_line);
/* Splits a line into key and value (buffers of CFG_FILE_WORD_SIZE); -1 when either would not fit. */
vkr_i32_t detach_one_cfgstring(const vkr_i8_t* p_line, vkr_i8_t* p_key, vkr_i8_t* p_value);
/* One phase-1 key; -1 when the record is unusable and must be dropped. */
vkr_i32_t resolve_ikecfg(const vkr_i8_t* p_key, const vkr_i8_t* p_value, ike_cfg_t* p_cfg);
vkr_i32_t resolve_childcfg(const vkr_i8_t* p_key, const vkr_i8_t* p_value, child_cfg_t* p_cfg);

VKR_END_DECLS

#endif

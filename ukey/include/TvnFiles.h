/* File operations on the key: length-prefixed files, numbered binary files
 * of the application directory, the application and container directories. */
#ifndef TVN_FILES_H
#define TVN_FILES_H

#include <stdint.h>

#include "TvnUsb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest data length TVN_ReadBinFile accepts from a key; callers pass a
 * buffer of this size. */
#define TVN_BINFILE_MAX 0x2000

QG_EXPORT int TVN_ReadBinFile(usb_key_handle* h, unsigned char* buf, int* len);
QG_EXPORT int TVN_WriteBinFile(usb_key_handle* h, const unsigned char* data, int len);
QG_EXPORT int TVN_ReadBinFile_ex(usb_key_handle* h, int fileNo, uint32_t offset, uint32_t len, unsigned char* buf,
                                 uint32_t* done);
QG_EXPORT int TVN_WriteBinFile_ex(usb_key_handle* h, int fileNo, uint32_t offset, const unsigned char* data,
                                  uint32_t len, uint32_t* done);
QG_EXPORT int TVN_CreateBIN(usb_key_handle* h, int fileNo, uint32_t dataLen);
QG_EXPORT int TVN_DeleteBIN(usb_key_handle* h, int fileNo);
QG_EXPORT int TVN_SelectFileDir(usb_key_handle* h, int create);
QG_EXPORT int TVN_Create_ContainerDir(usb_key_handle* h);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace ukey {
// The current length-prefixed file into buf of room bytes; -1 when the
// length the key reports does not fit.
int ReadLengthPrefixed(usb_key_handle* h, unsigned char* buf, int room, int* len);
// Selects elementary file id in the current directory; 0 or -1.
int SelectEf(usb_key_handle* h, uint16_t id);
}  // namespace ukey
#endif

#endif

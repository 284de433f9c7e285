/* PIN protocol and device authentication. The four PIN operations return
 * a PIN result code: 0 success, 1-15 tries left after a wrong PIN,
 * TVN_PIN_BLOCKED, TVN_PIN_ERROR, or TVN_PIN_TRANSPORT when the key could
 * not be reached (no try was counted). */
#ifndef TVN_PIN_H
#define TVN_PIN_H

#include <stdint.h>

#include "TvnUsb.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TVN_PIN_BLOCKED (-1)
#define TVN_PIN_ERROR (-1000)
#define TVN_PIN_TRANSPORT TVN_TRANSPORT_ERROR

QG_EXPORT int TVN_VerifyPin(usb_key_handle* h, const char* pin, int len);
/* data: old PIN, one 0xFF byte, new PIN; len the total length. */
QG_EXPORT int TVN_ChangePin(usb_key_handle* h, int len, const unsigned char* data);
QG_EXPORT int TVN_ChangeSoPin(usb_key_handle* h, const char* oldPin, const char* newPin);
QG_EXPORT int TVN_ReloadUserPin(usb_key_handle* h, const char* soPin, const char* newUserPin);
QG_EXPORT int TVN_reload_userpin(usb_key_handle* h, const unsigned char* cipherPin, int n,
                                 const unsigned char adminKey[16]);
QG_EXPORT int TVN_ReadPinInfo(usb_key_handle* h, uint16_t fileId, unsigned char* buf, int* len);
QG_EXPORT int TVN_WritePinInfo(usb_key_handle* h, uint16_t fileId, const unsigned char* data, uint32_t len);

QG_EXPORT int TVN_ConvertMasterkey(const unsigned char six[6], unsigned char key[8]);
QG_EXPORT int TVN_ExternalMF(usb_key_handle* h);
QG_EXPORT int TVN_select_mf(usb_key_handle* h);
QG_EXPORT int TVN_AuthDir(usb_key_handle* h);
QG_EXPORT int TVN_ClearDir(usb_key_handle* h);

#ifdef __cplusplus
}
#endif

#endif

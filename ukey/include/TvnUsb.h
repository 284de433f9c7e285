/* USB transports of the key library: listing and naming of the keys,
 * connect and disconnect, and one APDU exchange over the key's transport. */
#ifndef TVN_USB_H
#define TVN_USB_H

#include <stddef.h>
#include <stdint.h>

#include "qg_export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct libusb_device;
struct libusb_device_handle;

#define TVN_USB_VENDOR 0x1D99
#define TVN_USB_PRODUCT_BULK 0x0101
#define TVN_USB_PRODUCT_MASS 0x0115

/* Result of a failed transfer, CSW check or oversized frame. */
#define TVN_TRANSPORT_ERROR (-300)
/* Largest reply the exchange hands back (8192 minus the status word). */
#define TVN_REPLY_MAX 8190
#define TVN_FRAME_SIZE 8192
#define TVN_NAME_SIZE 256
#define TVN_LIST_MAX_KEYS 4

typedef struct usb_key_handle usb_key_handle;
typedef int (*tvn_apdu_fn)(usb_key_handle*, const unsigned char*, int16_t, unsigned char*, int16_t*);
typedef int (*tvn_sn_fn)(usb_key_handle*, unsigned char*);

typedef struct usb_key_device {
    struct libusb_device* dev;
    char name[TVN_NAME_SIZE];
    uint8_t epOut;
    uint8_t epIn;
    tvn_apdu_fn apdu;
    tvn_sn_fn sn;
} usb_key_device;

struct usb_key_handle {
    struct libusb_device_handle* usb;
    usb_key_device* key;
};

QG_EXPORT int TVN_io_initialize(void);
QG_EXPORT int TVN_io_finalize(void);
QG_EXPORT int TVN_get_endpoint(struct libusb_device* dev, uint8_t* epOut, uint8_t* epIn);
QG_EXPORT int TVN_get_device_list(char* names, size_t* len);
QG_EXPORT int TVN_connect_device(const char* name, usb_key_handle** handle);
QG_EXPORT int TVN_disconnect_device(usb_key_handle* handle);

/* Status word SW1*256+SW2, or TVN_TRANSPORT_ERROR. The reply buffer holds
 * TVN_REPLY_MAX bytes; the reply length excludes the status word. */
QG_EXPORT int TVN_APDUT0(usb_key_handle* h, const unsigned char* apdu, int16_t len, unsigned char* reply,
                         int16_t* replyLen);
QG_EXPORT int TVN_Get_SN(usb_key_handle* h, unsigned char* sn);
QG_EXPORT int TVN_APDUT0_bulk_hsic(usb_key_handle* h, const unsigned char* apdu, int16_t len, unsigned char* reply,
                                   int16_t* replyLen);
QG_EXPORT int TVN_APDUT0_mass_storage(usb_key_handle* h, const unsigned char* apdu, int16_t len,
                                      unsigned char* reply, int16_t* replyLen);
QG_EXPORT int TVN_Get_SN_bulk_hsic(usb_key_handle* h, unsigned char* sn);
QG_EXPORT int TVN_Get_SN_mass_storage(usb_key_handle* h, unsigned char* sn);

#ifdef __cplusplus
}
#endif

#endif

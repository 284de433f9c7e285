// Listing, naming, connecting and disconnecting the keys (libusb default context).
#include <libusb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "TvnUsb.h"

namespace {

// Finds supported keys on the USB bus, gives them names, and opens and closes connections to them.
// TVN_get_device_list hands out names; TVN_connect_device scans the bus afresh for the given one,
// picks the transport by product id and returns a handle. TVN_APDUT0 and TVN_Get_SN then call
// through the function pointers stored in that handle's key, until TVN_disconnect_device frees
// both. The started flag and the user count are shared by all threads and guarded by g_initLock.
std::mutex g_initLock;
bool g_initialised = false;
// Listings in progress and keys connected: libusb is not shut down under them.
int g_users = 0;

// The caller must hold g_initLock. A failed libusb_init leaves the flag false, so the next call
// tries again.
bool StartLocked()
{
    if (!g_initialised && libusb_init(nullptr) == 0) g_initialised = true;
    return g_initialised;
}

void Release()
{
    std::lock_guard<std::mutex> lock(g_initLock);
    --g_users;
}

// libusb started and held up for one listing or connection.
class CUsbUse {
public:
    CUsbUse()
    {
        std::lock_guard<std::mutex> lock(g_initLock);
        m_held = StartLocked();
        // Only a successful start is counted; m_held makes the destructor give back exactly what
        // was taken here.
        if (m_held) ++g_users;
    }
    ~CUsbUse()
    {
        if (m_held) Release();
    }
    CUsbUse(const CUsbUse&) = delete;
    CUsbUse& operator=(const CUsbUse&) = delete;
    bool Held() const { return m_held; }
    // The connected key keeps libusb up until it is disconnected.
    void PassToKey()
    {
        // Adds a second count, since the destructor still drops this object's own. For a first key
        // the count goes 1, 2, then 1 once connecting is over, and the Release in
        // TVN_disconnect_device brings it to 0.
        std::lock_guard<std::mutex> lock(g_initLock);
        ++g_users;
    }

private:
    bool m_held;
};

// When the library is unloaded, libusb's default context goes with it: left
// behind, its event thread would run on in code about to be unmapped and its
// memory would be stranded. Not while a key is still connected or another
// thread lists keys (possible at process exit): they still use it.
struct CUsbShutdown {
    ~CUsbShutdown()
    {
        // g_usbShutdown is defined after the mutex and so destroyed before it, which leaves the
        // lock usable here.
        std::lock_guard<std::mutex> lock(g_initLock);
        if (!g_initialised || g_users != 0) return;
        libusb_exit(nullptr);
        g_initialised = false;
    }
} g_usbShutdown;

bool IsSupported(const libusb_device_descriptor& d)
{
    return d.idVendor == TVN_USB_VENDOR &&
           (d.idProduct == TVN_USB_PRODUCT_BULK || d.idProduct == TVN_USB_PRODUCT_MASS);
}

void FormatName(libusb_device* dev, const libusb_device_descriptor& d, char* out, size_t room)
{
    // Vendor 0x1234, product 0x0001 on bus 1 at address 5 gives "tvn-1234-0001-1-5". The address
    // usually changes when a key is plugged in again, so a name is good for the current plugging
    // only.
    snprintf(out, room, "tvn-%04x-%04x-%d-%d", d.idVendor, d.idProduct, libusb_get_bus_number(dev),
             libusb_get_device_address(dev));
}

// First interface (first alternate setting) with both a bulk IN and a bulk OUT endpoint.
bool FindBulkPair(const libusb_config_descriptor* cfg, uint8_t* epOut, uint8_t* epIn)
{
    for (int i = 0; i < cfg->bNumInterfaces; ++i) {
        const libusb_interface& itf = cfg->interface[i];
        if (itf.num_altsetting < 1) continue;
        const libusb_interface_descriptor& alt = itf.altsetting[0];
        uint8_t out = 0, in = 0;
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[e];
            // The low two bits of bmAttributes hold the transfer type.
            if ((ep.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK) continue;
            // The top bit of the address is the direction: 0x81 is IN, 0x02 is OUT. The first
            // endpoint of each direction wins.
            if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                if (in == 0) in = ep.bEndpointAddress;
            } else if (out == 0) {
                out = ep.bEndpointAddress;
            }
        }
        // The outputs are written only once both are known, so a failed search leaves them
        // untouched. Zero can stand for "not found" because endpoint 0 is the control endpoint.
        if (out != 0 && in != 0) {
            *epOut = out;
            *epIn = in;
            return true;
        }
    }
    return false;
}

void ChooseTransport(usb_key_device* key, uint16_t product)
{
    // IsSupported has let through just two products, so anything that is not the bulk one is the
    // mass-storage one.
    if (product == TVN_USB_PRODUCT_BULK) {
        key->apdu = TVN_APDUT0_bulk_hsic;
        key->sn = TVN_Get_SN_bulk_hsic;
    } else {
        key->apdu = TVN_APDUT0_mass_storage;
        key->sn = TVN_Get_SN_mass_storage;
    }
}

// Opens the matched device and claims interface 0; the handle owns key.
int OpenKey(usb_key_device* key, usb_key_handle** handle)
{
    // On failure only the handle is freed here: key stays with the caller, who must release it.
    // Ownership passes with the success return.
    usb_key_handle* h = static_cast<usb_key_handle*>(calloc(1, sizeof(usb_key_handle)));
    if (h == nullptr) return -1;
    if (libusb_open(key->dev, &h->usb) != 0) {
        free(h);
        return -1;
    }
    libusb_detach_kernel_driver(h->usb, 0);  // the claim below decides
    int config = 0;
    // Configuration 0 means the device is not configured yet, and only then is configuration 1
    // selected. Setting it on a configured device could reset it or fail while an interface is in
    // use.
    if (libusb_get_configuration(h->usb, &config) != 0 || (config == 0 && libusb_set_configuration(h->usb, 1) != 0) ||
        libusb_claim_interface(h->usb, 0) != 0) {
        libusb_close(h->usb);
        free(h);
        return -1;
    }
    h->key = key;
    *handle = h;
    return 0;
}

}  // namespace

extern "C" {

// Starts libusb without adding to g_users, so this call alone does not hold off the shutdown at
// unload.
QG_EXPORT int TVN_io_initialize(void)
{
    std::lock_guard<std::mutex> lock(g_initLock);
    return StartLocked() ? 0 : -1;
}

QG_EXPORT int TVN_io_finalize(void)
{
    std::lock_guard<std::mutex> lock(g_initLock);
    if (g_initialised) {
        libusb_exit(nullptr);
        g_initialised = false;
    }
    return 0;
}

QG_EXPORT int TVN_get_endpoint(libusb_device* dev, uint8_t* epOut, uint8_t* epIn)
{
    if (dev == nullptr || epOut == nullptr || epIn == nullptr) return -1;
    libusb_config_descriptor* cfg = nullptr;
    // A device that is not configured has no active descriptor; its first one is read instead.
    if (libusb_get_active_config_descriptor(dev, &cfg) != 0 && libusb_get_config_descriptor(dev, 0, &cfg) != 0)
        return -1;
    bool found = FindBulkPair(cfg, epOut, epIn);
    libusb_free_config_descriptor(cfg);
    return found ? 0 : -1;
}

// Writes the names one after another, each ending in a null, with one more null to close the list.
// With names null it reports only a buffer size; with too small a buffer it sets *len to the size
// needed and fails.
QG_EXPORT int TVN_get_device_list(char* names, size_t* len)
{
    if (len == nullptr) return -1;
    CUsbUse usb;
    if (!usb.Held()) return TVN_TRANSPORT_ERROR;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(nullptr, &list);
    if (count < 0) return -1;
    // Names are copied here so that the libusb list can be freed before the caller's buffer is
    // looked at. Keys beyond TVN_LIST_MAX_KEYS are left out.
    char found[TVN_LIST_MAX_KEYS][TVN_NAME_SIZE];
    int keys = 0;
    size_t total = 0;
    for (ssize_t i = 0; i < count && keys < TVN_LIST_MAX_KEYS; ++i) {
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(list[i], &d) != 0 || !IsSupported(d)) continue;
        FormatName(list[i], d, found[keys], sizeof found[keys]);
        total += strlen(found[keys]) + 1;
        ++keys;
    }
    libusb_free_device_list(list, 1);
    // One 17-character name needs 17 + 1 + 1 = 19 bytes, and the size query answers 35. With no
    // keys 2 bytes are asked for, though just the closing null is written and *len becomes 1.
    size_t required = keys > 0 ? total + 1 : 2;
    if (names == nullptr) {
        *len = required + 16;
        return 0;
    }
    if (*len < required) {
        *len = required;
        return TVN_TRANSPORT_ERROR;
    }
    size_t pos = 0;
    for (int k = 0; k < keys; ++k) {
        size_t n = strlen(found[k]) + 1;
        memcpy(names + pos, found[k], n);
        pos += n;
    }
    names[pos++] = '\0';
    *len = pos;
    return 0;
}

QG_EXPORT int TVN_connect_device(const char* name, usb_key_handle** handle)
{
    if (name == nullptr || handle == nullptr) return -1;
    CUsbUse usb;
    if (!usb.Held()) return -1;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(nullptr, &list);
    if (count < 0) return -1;
    int rc = -1;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(list[i], &d) != 0 || !IsSupported(d)) continue;
        char candidate[TVN_NAME_SIZE];
        FormatName(list[i], d, candidate, sizeof candidate);
        if (strcmp(candidate, name) != 0) continue;
        usb_key_device* key = static_cast<usb_key_device*>(calloc(1, sizeof(usb_key_device)));
        if (key == nullptr) break;
        // The key's own reference keeps the device valid after the list below is freed with its
        // references. It is dropped on failure here or in TVN_disconnect_device.
        key->dev = libusb_ref_device(list[i]);
        snprintf(key->name, sizeof key->name, "%s", candidate);
        ChooseTransport(key, d.idProduct);
        // The endpoints are found first, so a device without a bulk pair is never opened.
        if (TVN_get_endpoint(key->dev, &key->epOut, &key->epIn) == 0 && OpenKey(key, handle) == 0) {
            usb.PassToKey();
            rc = 0;
        } else {
            libusb_unref_device(key->dev);
            free(key);
        }
        // Bus and address single out one device, so the first match decides, even if opening it
        // failed.
        break;
    }
    libusb_free_device_list(list, 1);
    return rc;
}

QG_EXPORT int TVN_disconnect_device(usb_key_handle* handle)
{
    if (handle == nullptr) return 0;
    // The interface is released while the handle is still open, and the device reference is
    // dropped only after the close.
    libusb_release_interface(handle->usb, 0);
    libusb_close(handle->usb);
    if (handle->key != nullptr) {
        libusb_unref_device(handle->key->dev);
        free(handle->key);
    }
    free(handle);
    // Comes last: until then the count keeps the unload shutdown from ending libusb under the
    // calls above.
    Release();
    return 0;
}

QG_EXPORT int TVN_APDUT0(usb_key_handle* h, const unsigned char* apdu, int16_t len, unsigned char* reply,
                         int16_t* replyLen)
{
    if (h == nullptr || h->key == nullptr || h->key->apdu == nullptr) return TVN_TRANSPORT_ERROR;
    return h->key->apdu(h, apdu, len, reply, replyLen);
}

QG_EXPORT int TVN_Get_SN(usb_key_handle* h, unsigned char* sn)
{
    if (h == nullptr || h->key == nullptr || h->key->sn == nullptr) return TVN_TRANSPORT_ERROR;
    return h->key->sn(h, sn);
}

}  // extern "C"

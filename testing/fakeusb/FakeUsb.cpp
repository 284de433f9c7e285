// A libusb-1.0 of our own over devices the tests plug in. Only the calls
// the key library makes are served; the default (null) context only.
#include "FakeUsb.h"

#include <libusb.h>
#include <string.h>

#include <map>
#include <mutex>

// refs starts at 1 for being plugged in. Each list entry, open handle and explicit reference adds
// one, and the object is deleted when the count reaches 0.
struct libusb_device {
    int id;
    int refs;
};

// Holds one reference on dev until it is closed, so dev stays readable after an unplug. claimed is
// a single flag because only interface 0 can be claimed.
struct libusb_device_handle {
    libusb_device* dev;
    bool claimed;
};

namespace fakeusb {

namespace {

// What is known of a device while it is plugged in; unplugging drops this entry, though dev may
// live on. A configuration of 0 means not configured.
struct SPlugged {
    SDeviceSpec spec;
    std::shared_ptr<IUsbFunction> function;
    int configuration;
    libusb_device* dev;
};

// A planned run of failures: after matching transfers pass first, then count of them return error.
struct SFault {
    int after = 0;
    int count = 0;
    int error = 0;
    EDirection direction = kAny;
};

// The lock is recursive because locked functions call each other: Reset calls Unplug, and
// libusb_close calls libusb_unref_device. The device functions are also called with it held.
struct SState {
    std::recursive_mutex lock;
    std::map<int, SPlugged> devices;
    int nextId = 1;
    std::vector<STransfer> log;
    SFault fault;
    bool stuck = false;
    bool failInit = false;
    bool failList = false;
    int openHandles = 0;
    int claimed = 0;
    int clearedHalts = 0;
    int configsSet = 0;
    int untimed = 0;
    int contextRefs = 0;  // libusb_init(NULL) calls not yet matched by libusb_exit(NULL)
    std::vector<libusb_device*> retired;  // unplugged while referenced
};

SState& State()
{
    static SState s;
    return s;
}

// Looks up by id, and ids are not reused, so an unplugged device gives null even while its object
// is still referenced. The result points into the map and is good only until that device is
// unplugged.
SPlugged* Find(libusb_device* dev)
{
    auto it = State().devices.find(dev->id);
    return it == State().devices.end() ? nullptr : &it->second;
}

// Decides whether this transfer fails and uses up the plan. With after 1 and count 2, the first
// matching transfer passes, the second and third fail, and the fourth passes. Transfers in the
// other direction change neither number.
bool Faulted(bool in, int* error)
{
    SFault& f = State().fault;
    if (f.count <= 0) return false;
    if (f.direction == kOut && in) return false;
    if (f.direction == kIn && !in) return false;
    if (f.after > 0) {
        --f.after;
        return false;
    }
    --f.count;
    *error = f.error;
    return true;
}

// Endpoint tables of the three layouts.
const libusb_endpoint_descriptor kSimpleEps[2] = {
    {7, LIBUSB_DT_ENDPOINT, 0x01, LIBUSB_TRANSFER_TYPE_BULK, 512, 0, 0, 0, nullptr, 0},
    {7, LIBUSB_DT_ENDPOINT, 0x82, LIBUSB_TRANSFER_TYPE_BULK, 512, 0, 0, 0, nullptr, 0}};
const libusb_endpoint_descriptor kInterruptEp[1] = {
    {7, LIBUSB_DT_ENDPOINT, 0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT, 64, 1, 0, 0, nullptr, 0}};
// The IN endpoint comes first here, the reverse of the simple layout, so the direction must be
// read from the address and not from the position.
const libusb_endpoint_descriptor kSecondEps[2] = {
    {7, LIBUSB_DT_ENDPOINT, 0x84, LIBUSB_TRANSFER_TYPE_BULK, 512, 0, 0, 0, nullptr, 0},
    {7, LIBUSB_DT_ENDPOINT, 0x05, LIBUSB_TRANSFER_TYPE_BULK, 512, 0, 0, 0, nullptr, 0}};

// Builds a new descriptor for each call, to be released with libusb_free_config_descriptor. The
// endpoint tables are shared constants and are not part of what is freed.
libusb_config_descriptor* MakeConfig(ELayout layout)
{
    auto* cfg = new libusb_config_descriptor();
    cfg->bLength = 9;
    cfg->bDescriptorType = LIBUSB_DT_CONFIG;
    cfg->bConfigurationValue = 1;
    int itfs = layout == ELayout::SecondItf ? 2 : 1;
    cfg->bNumInterfaces = static_cast<uint8_t>(itfs);
    auto* interfaces = new libusb_interface[itfs];
    for (int i = 0; i < itfs; ++i) {
        auto* alt = new libusb_interface_descriptor();
        alt->bLength = 9;
        alt->bDescriptorType = LIBUSB_DT_INTERFACE;
        alt->bInterfaceNumber = static_cast<uint8_t>(i);
        if (layout == ELayout::Simple) {
            alt->bNumEndpoints = 2;
            alt->endpoint = kSimpleEps;
        } else if (layout == ELayout::NoBulkPair) {
            // The same table cut to one entry, so just the OUT endpoint 0x01 is seen and the pair
            // is incomplete.
            alt->bNumEndpoints = 1;
            alt->endpoint = kSimpleEps;
        } else if (i == 0) {
            // In the two-interface layout, interface 0 has only the interrupt endpoint and the
            // bulk pair sits on interface 1.
            alt->bNumEndpoints = 1;
            alt->endpoint = kInterruptEp;
        } else {
            alt->bNumEndpoints = 2;
            alt->endpoint = kSecondEps;
        }
        interfaces[i].altsetting = alt;
        interfaces[i].num_altsetting = 1;
    }
    cfg->interface = interfaces;
    return cfg;
}

}  // namespace

// Returns the id that Unplug takes. The device appears in the next list call, and its first
// reference belongs to the plugged state.
int Plug(const SDeviceSpec& spec, std::shared_ptr<IUsbFunction> function)
{
    std::lock_guard<std::recursive_mutex> g(State().lock);
    int id = State().nextId++;
    auto* dev = new libusb_device{id, 1};
    State().devices[id] = SPlugged{spec, std::move(function), spec.unconfigured ? 0 : 1, dev};
    return id;
}

// An unknown id is ignored. Once the entry is gone, calls that look the device up report it
// missing, while the object itself waits in retired until its last reference is given back.
void Unplug(int id)
{
    std::lock_guard<std::recursive_mutex> g(State().lock);
    auto it = State().devices.find(id);
    if (it == State().devices.end()) return;
    // Read before the erase, which destroys the entry holding the pointer.
    libusb_device* dev = it->second.dev;
    State().devices.erase(it);
    if (--dev->refs == 0) delete dev;
    else State().retired.push_back(dev);
}

void Reset()
{
    std::lock_guard<std::recursive_mutex> g(State().lock);
    // The ids are copied first because Unplug erases from the map being walked.
    std::vector<int> ids;
    for (auto& d : State().devices) ids.push_back(d.first);
    for (int id : ids) Unplug(id);
    State().log.clear();
    State().fault = SFault();
    State().stuck = State().failInit = State().failList = false;
    // Open handles, claims, context references and retired devices are not reset: they are still
    // owed by whoever holds them, and zeroing them would upset the counts when they are given
    // back.
    State().clearedHalts = State().configsSet = State().untimed = 0;
}

// This is the live log and not a copy, so later transfers and ClearTransfers change what the
// caller sees.
const std::vector<STransfer>& Transfers()
{
    return State().log;
}

void ClearTransfers()
{
    std::lock_guard<std::recursive_mutex> g(State().lock);
    State().log.clear();
    // Cleared together with the log, since it counts transfers recorded there.
    State().untimed = 0;
}

void FailTransfers(int after, int count, int error, EDirection direction)
{
    std::lock_guard<std::recursive_mutex> g(State().lock);
    // Replaces an earlier plan, whatever was left of it; a count of 0 turns failures off.
    State().fault = SFault{after, count, error, direction};
}

// While set, transfers to a plugged device report a timeout at once, without waiting for it and
// without using up a planned fault.
void SetStuck(bool stuck)
{
    State().stuck = stuck;
}

void FailInit(bool fail)
{
    std::lock_guard<std::recursive_mutex> g(State().lock);
    State().failInit = fail;
}

void FailDeviceList(bool fail)
{
    std::lock_guard<std::recursive_mutex> g(State().lock);
    State().failList = fail;
}

int OpenHandles()
{
    return State().openHandles;
}

int ClaimedInterfaces()
{
    return State().claimed;
}

// Counts the references that callers still owe. A plugged device with one open handle has 2
// references and counts as 1; after an unplug it has 1 left and still counts as 1.
int HeldDeviceRefs()
{
    std::lock_guard<std::recursive_mutex> g(State().lock);
    int held = 0;
    // One reference is the plugged state's own and is left out.
    for (auto& d : State().devices) held += d.second.dev->refs - 1;
    for (libusb_device* dev : State().retired) held += dev->refs;
    return held;
}

int ClearedHalts()
{
    return State().clearedHalts;
}

int ConfigurationsSet()
{
    return State().configsSet;
}

int UntimedTransfers()
{
    return State().untimed;
}

int DefaultContextRefs()
{
    std::lock_guard<std::recursive_mutex> g(State().lock);
    return State().contextRefs;
}

}  // namespace fakeusb

using namespace fakeusb;

extern "C" {

// A caller that passes a pointer gets the null context back but is not counted. A failed start
// adds no reference either, so it needs no matching exit.
__attribute__((visibility("default"))) int libusb_init(libusb_context** ctx)
{
    std::lock_guard<std::recursive_mutex> g(State().lock);
    if (ctx != nullptr) *ctx = nullptr;
    if (State().failInit) return LIBUSB_ERROR_OTHER;
    if (ctx == nullptr) ++State().contextRefs;
    return 0;
}

__attribute__((visibility("default"))) void libusb_exit(libusb_context* ctx)
{
    std::lock_guard<std::recursive_mutex> g(State().lock);
    // An exit without a matching start leaves the count at 0.
    if (ctx == nullptr && State().contextRefs > 0) --State().contextRefs;
}

__attribute__((visibility("default"))) ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list)
{
    std::lock_guard<std::recursive_mutex> g(State().lock);
    if (State().failList) return LIBUSB_ERROR_NO_MEM;
    // The extra slot holds the closing null, by which libusb_free_device_list finds the end. With
    // no devices the list is still allocated and the result is 0.
    auto** out = new libusb_device*[State().devices.size() + 1];
    size_t n = 0;
    for (auto& d : State().devices) {
        // Each entry carries its own reference, so a listed device outlives an unplug until the
        // list is freed with unref or the caller gives the reference back.
        ++d.second.dev->refs;
        out[n++] = d.second.dev;
    }
    out[n] = nullptr;
    *list = out;
    return static_cast<ssize_t>(n);
}

__attribute__((visibility("default"))) libusb_device* libusb_ref_device(libusb_device* dev)
{
    std::lock_guard<std::recursive_mutex> g(State().lock);
    ++dev->refs;
    return dev;
}

__attribute__((visibility("default"))) void libusb_unref_device(libusb_device* dev)
{
    std::lock_guard<std::recursive_mutex> g(State().lock);
    // A plugged device keeps its own reference, so with balanced calls 0 is reached here only
    // after an unplug.
    if (dev == nullptr || --dev->refs > 0) return;
    auto& retired = State().retired;
    for (auto it = retired.begin(); it != retired.end(); ++it)
        if (*it == dev) {
            // Taken out before the delete, because HeldDeviceRefs reads each device in retired.
            retired.erase(it);
            break;
        }
    delete dev;
}

__attribute__((visibility("default"))) void libusb_free_device_list(libusb_device** list, int unref)
{
    if (list == nullptr) return;
    // With unref 0 only the array goes, and the caller keeps the references of the entries it
    // took.
    if (unref)
        for (libusb_device** p = list; *p != nullptr; ++p) libusb_unref_device(*p);
    delete[] list;
}

__attribute__((visibility("default"))) int libusb_get_device_descriptor(libusb_device* dev,
                                                                       libusb_device_descriptor* desc)
{
    std::lock_guard<std::recursive_mutex> g(State().lock);
    SPlugged* p = Find(dev);
    // The pointer may still be valid, but an unplugged device no longer answers.
    if (p == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    if (p->spec.descriptorFails) return LIBUSB_ERROR_IO;
    memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->idVendor = p->spec.vid;
    desc->idProduct = p->spec.pid;
    desc->bNumConfigurations = 1;
    return 0;
}

__attribute__((visibility("default"))) uint8_t libusb_get_bus_number(libusb_device* dev)
{
    std::lock_guard<std::recursive_mutex> g(State().lock);
    SPlugged* p = Find(dev);
    // This call has no way to report an error, so an unplugged device reads as bus 0.
    return p == nullptr ? 0 : p->spec.bus;
}

__attribute__((visibility("default"))) uint8_t libusb_get_device_address(libusb_device* dev)
{
    std::lock_guard<std::recursive_mutex> g(State().lock);
    SPlugged* p = Find(dev);
    return p == nullptr ? 0 : p->spec.addr;
}

__attribute__((visibility("default"))) int libusb_get_active_config_descriptor(libusb_device* dev,
                                                                              libusb_config_descriptor** config)
{
    std::lock_guard<std::recursive_mutex> g(State().lock);
    SPlugged* p = Find(dev);
    if (p == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    // activeConfigFails affects this call alone, so a caller can still get the descriptor by
    // index; allConfigsFail closes both ways.
    if (p->spec.activeConfigFails || p->spec.allConfigsFail) return LIBUSB_ERROR_NOT_FOUND;
    *config = MakeConfig(p->spec.layout);
    return 0;
}

__attribute__((visibility("default"))) int libusb_get_config_descriptor(libusb_device* dev, uint8_t index,
                                                                       libusb_config_descriptor** config)
{
    std::lock_guard<std::recursive_mutex> g(State().lock);
    SPlugged* p = Find(dev);
    if (p == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    // Only index 0 exists, in line with the one configuration the device descriptor announces.
    if (p->spec.allConfigsFail || index != 0) return LIBUSB_ERROR_NOT_FOUND;
    *config = MakeConfig(p->spec.layout);
    return 0;
}

__attribute__((visibility("default"))) void libusb_free_config_descriptor(libusb_config_descriptor* config)
{
    if (config == nullptr) return;
    // Mirrors MakeConfig, which allocates one alternate setting for each interface.
    for (int i = 0; i < config->bNumInterfaces; ++i) delete config->interface[i].altsetting;
    delete[] config->interface;
    delete config;
}

__attribute__((visibility("default"))) int libusb_open(libusb_device* dev, libusb_device_handle** handle)
{
    std::lock_guard<std::recursive_mutex> g(State().lock);
    SPlugged* p = Find(dev);
    if (p == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    if (p->spec.openFails) return LIBUSB_ERROR_ACCESS;
    // The handle's own reference, given back in libusb_close.
    ++dev->refs;
    *handle = new libusb_device_handle{dev, false};
    ++State().openHandles;
    return 0;
}

__attribute__((visibility("default"))) void libusb_close(libusb_device_handle* handle)
{
    if (handle == nullptr) return;
    std::lock_guard<std::recursive_mutex> g(State().lock);
    // Closing without a release gives the claim back too, so the count of claimed interfaces stays
    // right.
    if (handle->claimed) --State().claimed;
    --State().openHandles;
    // Takes the lock a second time, and must come before the delete because it reads handle->dev.
    libusb_unref_device(handle->dev);
    delete handle;
}

__attribute__((visibility("default"))) int libusb_detach_kernel_driver(libusb_device_handle*, int)
{
    // Reports that no kernel driver was attached; callers have to accept this as normal.
    return LIBUSB_ERROR_NOT_FOUND;
}

__attribute__((visibility("default"))) int libusb_get_configuration(libusb_device_handle* handle, int* config)
{
    std::lock_guard<std::recursive_mutex> g(State().lock);
    SPlugged* p = Find(handle->dev);
    if (p == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    *config = p->configuration;
    return 0;
}

__attribute__((visibility("default"))) int libusb_set_configuration(libusb_device_handle* handle, int config)
{
    std::lock_guard<std::recursive_mutex> g(State().lock);
    SPlugged* p = Find(handle->dev);
    if (p == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    // The value is stored for libusb_get_configuration to return. The descriptors do not depend on
    // it.
    p->configuration = config;
    ++State().configsSet;
    return 0;
}

__attribute__((visibility("default"))) int libusb_claim_interface(libusb_device_handle* handle, int itf)
{
    std::lock_guard<std::recursive_mutex> g(State().lock);
    SPlugged* p = Find(handle->dev);
    if (p == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    // Any interface other than 0 counts as busy, so the bulk pair of the two-interface layout
    // cannot be claimed.
    if (p->spec.claimFails || itf != 0 || handle->claimed) return LIBUSB_ERROR_BUSY;
    handle->claimed = true;
    ++State().claimed;
    p->function->OnClaim();
    return 0;
}

__attribute__((visibility("default"))) int libusb_release_interface(libusb_device_handle* handle, int)
{
    // The device is not looked up, so a claim can be released after an unplug.
    std::lock_guard<std::recursive_mutex> g(State().lock);
    if (!handle->claimed) return LIBUSB_ERROR_NOT_FOUND;
    handle->claimed = false;
    --State().claimed;
    return 0;
}

__attribute__((visibility("default"))) int libusb_clear_halt(libusb_device_handle*, unsigned char)
{
    // Just counted, whatever the handle or endpoint, so that tests can see that the caller tried
    // to recover.
    ++State().clearedHalts;
    return 0;
}

__attribute__((visibility("default"))) int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char ep,
                                                               unsigned char* data, int length, int* transferred,
                                                               unsigned int timeout)
{
    // Held through the device function's work, so transfers run one at a time and the log keeps
    // their order.
    std::lock_guard<std::recursive_mutex> g(State().lock);
    bool in = (ep & LIBUSB_ENDPOINT_IN) != 0;
    if (transferred != nullptr) *transferred = 0;
    STransfer t{ep, {}, timeout, 0};
    // In libusb a timeout of 0 means to wait without limit. It is counted even when the transfer
    // then fails.
    if (timeout == 0) ++State().untimed;
    SPlugged* p = Find(handle->dev);
    int got = 0;
    int error = 0;
    // The order matters: an unplugged or stuck device fails before Faulted is asked, so the
    // planned fault is kept for a transfer that would otherwise reach the device function.
    if (p == nullptr) {
        t.result = LIBUSB_ERROR_NO_DEVICE;
    } else if (State().stuck) {
        t.result = LIBUSB_ERROR_TIMEOUT;
    } else if (Faulted(in, &error)) {
        t.result = error;
    } else if (in) {
        t.result = p->function->In(ep, data, length, &got);
        // Incoming data is logged only on success, when got is known to describe it.
        if (t.result == 0) t.data.assign(data, data + got);
    } else {
        // Outgoing data is logged before the function answers, so a transfer it refuses still
        // shows what was sent. The failures above leave data empty.
        t.data.assign(data, data + length);
        t.result = p->function->Out(ep, data, length);
        got = length;
    }
    // On failure the caller's count stays at the 0 set at the start.
    if (t.result == 0 && transferred != nullptr) *transferred = got;
    State().log.push_back(std::move(t));
    return State().log.back().result;
}

}  // extern "C"

// Control side of the fake libusb-1.0 the key library's tests load in
// place of the real one: plug and unplug devices, record transfers, and
// inject transfer errors, stalls and time-outs.
#ifndef FAKE_USB_H
#define FAKE_USB_H

#include <stdint.h>

#include <memory>
#include <vector>

namespace fakeusb {

// The function behind a device's bulk endpoints.
class IUsbFunction {
public:
    virtual ~IUsbFunction() = default;
    // Both return 0 or a libusb error code.
    virtual int Out(uint8_t ep, const uint8_t* data, int len) = 0;
    virtual int In(uint8_t ep, uint8_t* buf, int room, int* got) = 0;
    // A new connection claimed the interface: the device starts afresh.
    virtual void OnClaim() {}
};

enum class ELayout {
    Simple,      // interface 0: bulk OUT 0x01, bulk IN 0x82
    SecondItf,   // interface 0: interrupt IN 0x83; interface 1: bulk IN 0x84, bulk OUT 0x05
    NoBulkPair,  // interface 0: bulk OUT 0x01 only
};

struct SDeviceSpec {
    uint16_t vid = 0x1D99;
    uint16_t pid = 0x0101;
    uint8_t bus = 1;
    uint8_t addr = 2;
    ELayout layout = ELayout::Simple;
    bool descriptorFails = false;
    bool activeConfigFails = false;  // the active configuration descriptor cannot be read
    bool allConfigsFail = false;     // nor configuration 0
    bool openFails = false;
    bool claimFails = false;
    bool unconfigured = false;  // configuration 0 until set
};

struct STransfer {
    uint8_t ep;
    std::vector<uint8_t> data;  // sent, or received
    unsigned timeout;
    int result;
};

enum EDirection { kAny = 0, kOut = 1, kIn = 2 };

int Plug(const SDeviceSpec& spec, std::shared_ptr<IUsbFunction> function);
void Unplug(int id);
// Unplugs everything, clears the log, the faults and the counters.
void Reset();

const std::vector<STransfer>& Transfers();
void ClearTransfers();
// After `after` more transfers in `direction`, the next `count` fail with
// `error` (a libusb error code: LIBUSB_ERROR_IO, _PIPE, _TIMEOUT ...).
void FailTransfers(int after, int count, int error, EDirection direction = kAny);
// Every transfer times out (it never completes without a time-out).
void SetStuck(bool stuck);
void FailInit(bool fail);
void FailDeviceList(bool fail);

// Leak checks: handles open, interfaces claimed, device references held
// outside the device list, halts cleared, configurations set.
int OpenHandles();
int ClaimedInterfaces();
int HeldDeviceRefs();
int ClearedHalts();
int ConfigurationsSet();
// Transfers issued with no time-out (they would wait forever on a stuck key).
int UntimedTransfers();
// Starts of the default context not yet matched by an exit: what the real
// library would still hold (memory, its event thread).
int DefaultContextRefs();

}  // namespace fakeusb

#endif

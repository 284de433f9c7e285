// Device handles, label, device information and handle closing.
#include <string.h>

#include "SkfCore.h"
#include "TvnApdu.h"
#include "TvnFiles.h"
#include "TvnPin.h"

namespace {

using namespace ukey::skf;

constexpr uint16_t kLabelFile = 0xEE07;
constexpr size_t kMaxLabel = 32;
constexpr size_t kMaxDeviceName = 127;

uint32_t Capacity(const unsigned char* info, int lowAt, int shift)
{
    // Builds an 18-bit number from two high bits in info[7] and two bytes, high byte first. With
    // info[7] = 0x12, shift 0 takes 2 and shift 4 takes 1. Low bytes 10 00 then give 2 * 65536 +
    // 4096 = 135168 in the first case.
    return ((info[7] >> shift) & 3u) * 65536u + info[lowAt] * 256u + info[lowAt + 1];
}

}  // namespace

extern "C" {

// Connects once to prove that the key is there and to read its serial, then lets go. The handle
// carries only the name and serial, and later entries connect again by that name.
ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev)
{
    CEntry entry;
    if (szName == nullptr || phDev == nullptr) return SAR_INVALIDPARAMERR;
    size_t n = strnlen(szName, kMaxDeviceName + 1);
    if (n == 0 || n > kMaxDeviceName) return SAR_NAMELENERR;
    if (!entry.Connect(szName)) return SAR_FAIL;
    char serial[32];
    if (!ReadSerial(entry.K(), serial)) return SAR_FAIL;
    entry.Disconnect();
    skf_handle* h = NewHandle(kDevice, nullptr);
    if (h == nullptr) return SAR_FAIL;
    // The terminator is not copied: the record starts zeroed and the name is at most 127 bytes in
    // a 256-byte field.
    memcpy(h->deviceName, szName, n);
    memcpy(h->serial, serial, sizeof h->serial);
    *phDev = h;
    return SAR_OK;
}

ULONG SKF_DisConnectDev(DEVHANDLE hDev)
{
    return CloseOf(hDev, kDevice, false);
}

ULONG SKF_CloseHandle(HANDLE hHandle)
{
    // Device, application and container handles are not in this mask and are refused; they have
    // their own closing calls.
    return CloseOf(hHandle, kSessionKey | kHash | kMac | kAgreement, false);
}

ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel)
{
    CEntry entry;
    if (hDev == nullptr) return SAR_INVALIDHANDLEERR;
    if (szLabel == nullptr) return SAR_INVALIDPARAMERR;
    size_t n = strnlen(szLabel, kMaxLabel + 1);
    if (n == 0 || n > kMaxLabel) return SAR_NAMELENERR;
    ULONG rv = entry.Open(hDev, kIdentity);
    if (rv != SAR_OK) return rv;
    if (TVN_select_mf(entry.K()) != 0 || !SelectId(entry.K(), kLabelFile, 2)) return SAR_FAIL;
    // The label is stored without a terminator, so its length comes from the file when it is read
    // back.
    if (TVN_WriteBinFile(entry.K(), reinterpret_cast<const unsigned char*>(szLabel), static_cast<int>(n)) != 0)
        return SAR_WRITEFILEERR;
    return SAR_OK;
}

ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo)
{
    CEntry entry;
    ULONG rv = entry.Open(hDev, kIdentity);
    if (rv != SAR_OK) return rv;
    if (pDevInfo == nullptr) return SAR_INVALIDPARAMERR;
    usb_key_handle* k = entry.K();
    TVN_select_mf(k);
    char serial[32];
    if (!ReadSerial(k, serial)) return SAR_FAIL;
    unsigned char info[TVN_REPLY_MAX] = {0};
    unsigned char sw[2] = {0, 0};
    int got = TVN_Get_Info(k, info, sw);
    // Byte 14 is the last one used, as the low byte of the free space, so a reply needs at least
    // 15 bytes.
    if (!Ok(got, sw) || got < 15) return SAR_FAIL;
    if (!SelectId(k, kLabelFile, 2)) return SAR_FAIL;
    unsigned char label[TVN_BINFILE_MAX];
    int labelLen = 0;
    if (TVN_ReadBinFile(k, label, &labelLen) != 0) return SAR_READFILEERR;
    entry.Disconnect();

    memset(pDevInfo, 0, sizeof *pDevInfo);
    // The versions, names and algorithm fields are constants; only the label, serial number and
    // space figures come from the key.
    pDevInfo->Version = {1, 0};
    memcpy(pDevInfo->Manufacturer, "TVN", 4);
    memcpy(pDevInfo->Issuer, "TVN", 4);
    // A longer label written by other software is cut to the field.
    size_t keep = strnlen(reinterpret_cast<char*>(label), static_cast<size_t>(labelLen));
    // Leaves the last byte of the field zero, so a cut label is still terminated.
    if (keep > sizeof pDevInfo->Label - 1) keep = sizeof pDevInfo->Label - 1;
    memcpy(pDevInfo->Label, label, keep);
    memcpy(pDevInfo->SerialNumber, serial, 8);
    pDevInfo->HWVersion = {1, 0};
    pDevInfo->FirmwareVersion = {1, 0};
    pDevInfo->AlgSymCap = SGD_SM1_ECB;
    pDevInfo->AlgAsymCap = SGD_SM2_1;
    pDevInfo->AlgHashCap = SGD_SM3;
    pDevInfo->DevAuthAlgId = SGD_SSF33_ECB;
    // Both figures share info[7]: the total uses its lowest two bits, the free space bits 4 and 5.
    pDevInfo->TotalSpace = Capacity(info, 5, 0);
    pDevInfo->FreeSpace = Capacity(info, 13, 4);
    return SAR_OK;
}

// Device locking, raw commands and device authentication are not offered
// by this key: they say so rather than report success for nothing.
ULONG SKF_LockDev(DEVHANDLE, ULONG)
{
    return SAR_NOTSUPPORTYETERR;
}

ULONG SKF_UnlockDev(DEVHANDLE)
{
    return SAR_NOTSUPPORTYETERR;
}

ULONG SKF_Transmit(DEVHANDLE, BYTE*, ULONG, BYTE*, ULONG*)
{
    return SAR_NOTSUPPORTYETERR;
}

ULONG SKF_ChangeDevAuthKey(DEVHANDLE, BYTE*, ULONG)
{
    return SAR_NOTSUPPORTYETERR;
}

ULONG SKF_DevAuth(DEVHANDLE, BYTE*, ULONG)
{
    return SAR_NOTSUPPORTYETERR;
}

}  // extern "C"

// Authentication of the host to the key's master file and directories,
// PIN information files and master-file selection.
#include <string.h>

#include "Apdu.h"
#include "Secret.h"
#include "TvnAlgo.h"
#include "TvnFiles.h"
#include "TvnPin.h"
#include "UkeySettings.h"

using namespace ukey;

namespace {

// Challenge, DES under key, EXTERNAL AUTHENTICATE.
int Authenticate(usb_key_handle* h, const unsigned char key[8])
{
    unsigned char challenge[TVN_REPLY_MAX];
    unsigned char sw[2] = {0, 0};
    int rc = TVN_Get_Challenge(h, 8, challenge, sw);
    // A good status with fewer than 8 bytes is refused too, as DES would otherwise run over
    // uninitialised stack bytes.
    if (!Ok(rc, sw) || rc < 8) return -1;
    CSecret<8> cipher;
    // Only the enciphered challenge goes to the device; the key itself is not sent.
    KVDR_IFD_Des(challenge, cipher, key);
    sw[0] = sw[1] = 0;
    return Ok(TVN_External_Authentication(h, 0x00, cipher, sw), sw) ? 0 : -1;
}

}  // namespace

extern "C" {

// Derives a device's 8-byte key from six serial bytes. They complete a 16-byte diversifier, which
// is XORed into the root key and also serves as the cipher key over the result; an MD5 of that is
// folded to 8 bytes.
QG_EXPORT int TVN_ConvertMasterkey(const unsigned char six[6], unsigned char key[8])
{
    const SUkeySecrets& s = CUkeySettings::Instance().Secrets();
    CSecret<16> div, mixed, cipher, digest;
    memcpy(div, s.divWord1, 4);
    // Layout of div: word 1 in bytes 0-3, filler in 4, word 2 in 5-8, filler in 9, the six bytes
    // in 10-15.
    div[4] = s.divFiller;
    memcpy(div + 5, s.divWord2, 4);
    div[9] = s.divFiller;
    memcpy(div + 10, six, 6);
    for (int i = 0; i < 16; ++i) mixed[i] = s.rootKey[i] ^ div[i];
    DesOpt(mixed, 16, cipher, div, 16);
    MDString(cipher, 16, digest);
    for (int i = 0; i < 8; ++i) key[i] = digest[i] ^ digest[i + 8];
    return 0;
}

// Authenticates with a key that differs per device: the last six of the 15 serial bytes, with the
// fourth of them (sn[12]) replaced from the settings, go through TVN_ConvertMasterkey.
QG_EXPORT int TVN_ExternalMF(usb_key_handle* h)
{
    unsigned char sn[15];
    // Without the serial the derived key would come from garbage.
    if (TVN_Get_SN(h, sn) != 0) return -1;
    unsigned char six[6];
    memcpy(six, sn + 9, 6);
    six[3] = CUkeySettings::Instance().Secrets().serialReplace;
    CSecret<8> key;
    TVN_ConvertMasterkey(six, key);
    return Authenticate(h, key);
}

// Unlike TVN_ExternalMF this uses one key from the settings, with no derivation from the serial.
QG_EXPORT int TVN_AuthDir(usb_key_handle* h)
{
    return Authenticate(h, CUkeySettings::Instance().Secrets().dirKey);
}

QG_EXPORT int TVN_ClearDir(usb_key_handle* h)
{
    // Authentication comes first, and its failure returns before the clear command is sent.
    if (TVN_AuthDir(h) != 0) return -1;
    unsigned char sw[2] = {0, 0};
    return Ok(TVN_Clear_DF(h, sw), sw) ? 0 : -1;
}

QG_EXPORT int TVN_select_mf(usb_key_handle* h)
{
    unsigned char info[TVN_REPLY_MAX] = {0};
    unsigned char sw[2] = {0, 0};
    // The reply must have at least 10 bytes for info[9] to mean anything. A '9' there skips the
    // select command; a failed query or another value falls through to it.
    if (TVN_Get_Info(h, info, sw) >= 10 && info[9] == '9') return 0;
    sw[0] = sw[1] = 0;
    return Ok(TVN_Select_File(h, 0x00, 0x00, 0, nullptr, sw), sw) ? 0 : -1;
}

QG_EXPORT int TVN_ReadPinInfo(usb_key_handle* h, uint16_t fileId, unsigned char* buf, int* len)
{
    // The read that follows names no file, so it depends on this selection.
    if (SelectEf(h, fileId) != 0) return -1;
    return TVN_ReadBinFile(h, buf, len) == 0 ? 0 : -1;
}

QG_EXPORT int TVN_WritePinInfo(usb_key_handle* h, uint16_t fileId, const unsigned char* data, uint32_t len)
{
    if (SelectEf(h, fileId) != 0) return -1;
    return TVN_WriteBinFile(h, data, static_cast<int>(len)) == 0 ? 0 : -1;
}

}  // extern "C"

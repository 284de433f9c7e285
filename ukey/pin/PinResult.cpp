/*
 * Turns the outcome of a PIN command into one result code and derives the keys that the PIN
 * operations use. A negative exchange is sorted into transport or general failure, and only a
 * completed exchange has its status word read for remaining tries or a blocked PIN. The mode query
 * decides which protocol the callers follow. Both key derivations wipe their working buffers
 * before they return.
 */
#include "PinResult.h"

#include <string.h>

#include "Apdu.h"
#include "TvnAlgo.h"
#include "UkeySettings.h"

namespace ukey {

int StepFailure(int exchange, const unsigned char* sw, int other)
{
    return exchange < 0 && StatusOf(sw) == TVN_SW_TRANSPORT ? TVN_PIN_TRANSPORT : other;
}

int PinResult(int exchange, const unsigned char* sw)
{
    if (exchange < 0) return StepFailure(exchange, sw, TVN_PIN_ERROR);
    unsigned status = StatusOf(sw);
    if (status == TVN_SW_OK) return 0;
    // The low digit of 63Cx is the number of tries left: 0x63C2 returns 2. Zero tries must become
    // the blocked code, because a plain 0 would read as success.
    if ((status & 0xFFF0) == 0x63C0) return (status & 0x0F) == 0 ? TVN_PIN_BLOCKED : static_cast<int>(status & 0x0F);
    if (status == 0x6983 || status == 0x9303) return TVN_PIN_BLOCKED;
    return TVN_PIN_ERROR;
}

bool SecurePinMode(usb_key_handle* h)
{
    unsigned char reply[TVN_REPLY_MAX] = {0};
    unsigned char sw[2] = {0, 0};
    int rc = TVN_CheckCipherPin(h, reply, sw);
    // A failed query or a short reply counts as classic mode.
    return Ok(rc, sw) && rc >= 2 && reply[1] == 0x88;
}

void AdminKey(const char* soPin, unsigned char key[16])
{
    unsigned char block[16];
    memset(block, CUkeySettings::Instance().Secrets().adminFiller, sizeof block);
    size_t n = strlen(soPin);
    // PINs shorter than 16 characters keep the filler behind them; characters after the sixteenth
    // have no effect on the key.
    memcpy(block, soPin, n < 16 ? n : 16);
    MDString(block, 16, key);
    explicit_bzero(block, sizeof block);
}

void PinKey(const unsigned char cipherPin[16], unsigned char key[16])
{
    SHA1Context ctx;
    unsigned char digest[20];
    SHA1Reset(&ctx);
    SHA1Input(&ctx, cipherPin, 16);
    SHA1Result(&ctx, digest);
    memcpy(key, digest, 16);
    explicit_bzero(digest, sizeof digest);
    explicit_bzero(&ctx, sizeof ctx);
}

}  // namespace ukey

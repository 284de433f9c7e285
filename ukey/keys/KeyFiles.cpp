/*
 * Checks key replies for status and length, and gets a temporary key file selected, creating it
 * only when the first selection fails.
 */
#include "KeyFiles.h"

#include "Apdu.h"
#include "TvnFiles.h"
#include "TvnPin.h"

namespace ukey {

bool Exact(int rc, const unsigned char* sw, int n)
{
    return Ok(rc, sw) && (n < 0 || rc == n);
}

bool EnsureTempKeyFile(usb_key_handle* h, uint16_t id, uint8_t type, uint8_t sizeClass)
{
    if (SelectEf(h, id) == 0) return true;
    if (TVN_ExternalMF(h) != 0) return false;
    // The seven bytes after sizeClass are zero, as the initialiser leaves them out.
    unsigned char create[10] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id & 0xFF), sizeClass};
    unsigned char sw[2] = {0, 0};
    if (!Ok(TVN_Create_File(h, type, sizeof create, create, sw), sw)) return false;
    return SelectEf(h, id) == 0;
}

}  // namespace ukey

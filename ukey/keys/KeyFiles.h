// Steps the key operations share: selecting key files, making sure a
// temporary key file exists in the master file, checked exchanges.
#ifndef UKEY_KEY_FILES_H
#define UKEY_KEY_FILES_H

#include <stdint.h>

#include "TvnUsb.h"

namespace ukey {

// Selects the temporary private-key file, creating it after the
// master-file authentication when it is missing. type: 0x11 RSA, 0x19 SM2.
bool EnsureTempKeyFile(usb_key_handle* h, uint16_t id, uint8_t type, uint8_t sizeClass);
// The exchange succeeded with 9000 and returned exactly n reply bytes
// (n < 0: any length).
bool Exact(int rc, const unsigned char* sw, int n);

}  // namespace ukey

#endif

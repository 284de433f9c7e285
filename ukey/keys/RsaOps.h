// RSA steps shared by the container and the temporary-key operations.
#ifndef UKEY_RSA_OPS_H
#define UKEY_RSA_OPS_H

#include "TvnAsym.h"

namespace ukey {

// Stores p, q, coefficient, dP, dQ into the selected private-key file.
bool StoreRsaPrivate(usb_key_handle* h, const CSP_RSA_PRIVATE_KEY& key);
// Loads a host public key into the temporary slot.
bool RsaLoadPublic(usb_key_handle* h, const CSP_RSA_PUBLIC_KEY& pub);
// Reads the temporary slot's modulus and exponent.
bool RsaReadPublic(usb_key_handle* h, bool is1024, unsigned char* modulus, unsigned char* exponent);
// The private-key operation on the selected file over a k-byte block.
bool RsaPrivateOp(usb_key_handle* h, const unsigned char* block, int k, unsigned char* out);

}  // namespace ukey

#endif

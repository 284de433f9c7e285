// Shared steps of the PIN operations.
#ifndef UKEY_PIN_RESULT_H
#define UKEY_PIN_RESULT_H

#include "TvnPin.h"

namespace ukey {

// The PIN result code of the final command of a PIN operation.
int PinResult(int exchange, const unsigned char* sw);
// The code of a failed preliminary step (challenge, cipher): a transport
// failure stays one, anything else is `other`.
int StepFailure(int exchange, const unsigned char* sw, int other);
// True when the key works in secure PIN mode.
bool SecurePinMode(usb_key_handle* h);
// MD5 of the administrator PIN over a block of the filler byte.
void AdminKey(const char* soPin, unsigned char key[16]);
// First 16 bytes of SHA-1 over a 16-byte cipher PIN.
void PinKey(const unsigned char cipherPin[16], unsigned char key[16]);

}  // namespace ukey

#endif

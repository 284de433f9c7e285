// Test controls of the software PKCS#11 module: slots, SM2 objects in
// their roles, the user PIN and its tries, injected failures and slot
// events. Test fixture only.
#ifndef QG_SOFTP11_CONTROL_H
#define QG_SOFTP11_CONTROL_H

#include <pkcs11/P11Types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Back to no slots, no objects, PIN "12345678" with 10 tries, no failures.
void SoftP11_Reset(void);
// A slot whose token answers C_GetTokenInfo or not; its id.
CK_SLOT_ID SoftP11_AddSlot(int answers);
void SoftP11_SetPin(const char* pin, int tries);
int SoftP11_PinTries(void);
// A certificate (DER) in a container and role; with a private key (DER
// PKCS#8 SM2 key), its key object too. Objects live in every slot.
void SoftP11_AddObject(unsigned long keyspec, const char* container, const unsigned char* certDer, int certLen,
                       const unsigned char* keyDer, int keyLen);
// The named entry point answers rv from its next call on (CKR_OK ends it).
void SoftP11_Fail(const char* function, CK_RV rv);
// Calls made to an entry point since the reset.
int SoftP11_Calls(const char* function);
// A slot event for C_WaitForSlotEvent; removed marks the slot's token gone.
void SoftP11_RaiseEvent(CK_SLOT_ID slot, int removed);
// Sessions open on the token.
int SoftP11_OpenSessions(void);
// The last data C_Decrypt received.
int SoftP11_LastDecryptInput(unsigned char* out, int room);

#ifdef __cplusplus
}
#endif

#endif

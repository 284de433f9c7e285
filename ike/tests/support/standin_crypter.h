/* Test builds only: a stand-in crypter under the ids of SM1 (128) and the
 * GMv4 cipher (201), which have no public definition. It is SM4-CBC
 * underneath with those ids' key sizes (16 and 32 bytes; a 32-byte key is
 * folded to 16 by XOR of its halves). It exists so that framing of offers and
 * exchanges can be exercised; it is not SM1 and never installed. */
#ifndef IKE_TESTS_STANDIN_CRYPTER_H
#define IKE_TESTS_STANDIN_CRYPTER_H

#include "app_ike/crypto/crypto.h"

VKR_BEGIN_DECLS

/* Registers the stand-in rows; call after crypto_init and before the
 * plugin is loaded, so that they come first. */
vkr_bool_t standin_crypter_register(void);

VKR_END_DECLS

#endif

/* Error traces of the crypto modules. */
#ifndef IKE_CRYPTO_TRACE_H
#define IKE_CRYPTO_TRACE_H

#include "trace/ike_debug.h"

#define CRYPTO_ERR(...) IKE_TRACE(MODULE_ENC, LEVEL_ERROR, __VA_ARGS__)

#endif

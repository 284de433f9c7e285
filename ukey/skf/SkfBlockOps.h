// Whole blocks of a session-key or MAC handle through the key, by the
// mode of its algorithm id; OFB is made from CBC of zero blocks.
#ifndef UKEY_SKF_BLOCK_OPS_H
#define UKEY_SKF_BLOCK_OPS_H

#include "SkfCore.h"

namespace ukey {
namespace skf {

constexpr int kBlock = 16;

enum class EMode { Ecb, Cbc, Ofb };

EMode ModeOf(uint32_t algId);
// 0 SSF33, 1 SM1, 2 SM4.
uint8_t AlgorithmNumber(uint32_t algId);
// n (a multiple of 16) bytes; with chain the handle's IV moves on.
bool RunBlocks(usb_key_handle* k, skf_handle* h, bool encrypt, const uint8_t* in, int n, uint8_t* out, bool chain);

}  // namespace skf
}  // namespace ukey

#endif

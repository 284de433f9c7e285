// RSA blobs of the interface and the key layer's RSA records. A 2048-bit
// key fills the blob fields; any other length is handled as 1024 bits,
// right-aligned in the blob and left-aligned in the key layer's record.
#ifndef UKEY_SKF_BLOBS_H
#define UKEY_SKF_BLOBS_H

#include "SkfCore.h"
#include "TvnAsym.h"

namespace ukey {
namespace skf {

void RsaPubFromBlob(const RSAPUBLICKEYBLOB* blob, CSP_RSA_PUBLIC_KEY* key);
void RsaPubToBlob(const CSP_RSA_PUBLIC_KEY* key, uint32_t bits, RSAPUBLICKEYBLOB* blob);
void RsaPriFromBlob(const RSAPRIVATEKEYBLOB* blob, CSP_RSA_PRIVATE_KEY* key);
void RsaPriToBlob(const CSP_RSA_PRIVATE_KEY* key, uint32_t bits, RSAPRIVATEKEYBLOB* blob);

}  // namespace skf
}  // namespace ukey

#endif

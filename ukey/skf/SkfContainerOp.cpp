/*
 * Sets up an operation on one container and holds helpers for the keys used there. Start goes
 * through connection, table entry with its DF, and optional PIN, stopping at the first failure
 * because each step needs the result of the one before. SetFlag works later on the same
 * connection.
 */
#include "SkfContainerOp.h"

#include <string.h>

#include "TvnApdu.h"
#include "TvnSym.h"

namespace ukey {
namespace skf {

ULONG CContainerOp::Start(HANDLE h, bool pin, uint32_t kinds)
{
    ULONG rv = m_entry.Open(h, kinds);
    if (rv == SAR_OK) rv = SelectContainer(K(), H(), &m_table, &m_e);
    if (rv == SAR_OK && pin) rv = Pin();
    return rv;
}

// Changes a freshly read table, so E() still shows the old flag. The master file is selected on
// the way: do not count on the container's DF being current afterwards.
ULONG CContainerOp::SetFlag(uint32_t SContainerEntry::*flag)
{
    CContainerTable table;
    if (!SelectMfPlain(K())) return SAR_FAIL;
    ULONG rv = table.Read(K());
    if (rv != SAR_OK) return rv;
    SContainerEntry* e = table.Of(H());
    if (e == nullptr) return SAR_INVALIDHANDLEERR;
    if (e->*flag != 0) return SAR_OK;
    e->*flag = 1;
    return table.Write(K());
}

int EcbAlgorithm(ULONG algId)
{
    switch (algId) {
    case SGD_SM1_ECB: return TVN_ALG_SM1;
    case SGD_SSF33_ECB: return TVN_ALG_SSF33;
    case SGD_SMS4_ECB: return TVN_ALG_SM4;
    default: return -1;
    }
}

ULONG RandomBytes(usb_key_handle* k, BYTE* out, ULONG len)
{
    for (ULONG at = 0; at < len;) {
        unsigned char reply[TVN_REPLY_MAX];
        unsigned char sw[2] = {0, 0};
        int n = TVN_Get_Challenge(k, 8, reply, sw);
        if (!Ok(n, sw) || n < 8) return SAR_GENRANDERR;
        // The last challenge may be used in part: 20 bytes take 8, 8 and 4.
        ULONG take = len - at < 8 ? len - at : 8;
        memcpy(out + at, reply, take);
        at += take;
    }
    return SAR_OK;
}

ULONG NewSessionKey(const skf_handle* from, ULONG algId, const unsigned char* key, int keyLen, HANDLE* out)
{
    if (keyLen < 16) return SAR_FAIL;
    skf_handle* h = NewHandle(kSessionKey, from);
    if (h == nullptr) return SAR_FAIL;
    h->algId = algId;
    memcpy(h->key, key, 16);
    *out = h;
    return SAR_OK;
}

}  // namespace skf
}  // namespace ukey

/*
 * Turns the gateway's unsigned error numbers into local codes by walking a constant table of
 * number ranges, and tells which local codes are fatal. Neither function keeps state. They work on
 * different number spaces: V4Error takes the gateway's number, while IsFatalError expects a local
 * code, so a gateway number has to be translated first.
 */
#include "ServerErrorHandler.h"

#include "v4_error.h"

namespace {

// Both ends are inclusive; a single number has first equal to last and step 0.
struct SStatusRange {
    uint32_t first, last;
    int firstCode;
    int step;  // +1 or -1 per number
};

// The first match wins, so ranges must stay disjoint; while they are, their order has no effect.
const SStatusRange kRanges[] = {
    {0x00FF00FF, 0x00FF00FF, -564, 0}, {0xDDEEFFFE, 0xDDEEFFFE, -601, 0}, {0xDDEEFFFF, 0xDDEEFFFF, -561, 0},
    {0xEEDDCB01, 0xEEDDCB01, -602, 0}, {0xEEDDCB02, 0xEEDDCB02, -603, 0}, {0xEEDDCB03, 0xEEDDCB03, -604, 0},
    {0xEEDDCB04, 0xEEDDCB04, -573, 0}, {0xEEDDCC01, 0xEEDDCC01, -807, 0}, {0xEEDDCC11, 0xEEDDCC11, -412, 0},
    {0xEEDDCCB9, 0xEEDDCCB9, -581, 0}, {0xEEDDCCBA, 0xEEDDCCBA, -572, 0}, {0xEEDDCCBB, 0xEEDDCCBB, -571, 0},
    {0xFFDDEB02, 0xFFDDEB02, -565, 0}, {0xFFDDEC01, 0xFFDDEC01, -562, 0}, {0xFFDDEC02, 0xFFDDEC07, -551, -1},
    {0xFFDDED01, 0xFFDDED07, -521, -1}, {0xFFDDEEEB, 0xFFDDEEF4, -630, 1}, {0xFFDDEEF5, 0xFFDDEEF5, -510, 0},
    {0xFFDDEEF6, 0xFFDDEEF6, -509, 0}, {0xFFDDEEF7, 0xFFDDEEF7, -562, 0}, {0xFFDDEEF8, 0xFFDDEEF8, -503, 0},
    {0xFFDDEEF9, 0xFFDDEEF9, -502, 0}, {0xFFDDEEFA, 0xFFDDEEFA, -501, 0}, {0xFFDDEEFB, 0xFFDDEEFB, -504, 0},
    {0xFFDDEEFC, 0xFFDDEEFC, -505, 0}, {0xFFDDEEFD, 0xFFDDEEFD, -506, 0}, {0xFFDDEEFE, 0xFFDDEEFE, -508, 0},
    {0xFFDDEEFF, 0xFFDDEEFF, -507, 0}, {0xFFFF0001, 0xFFFF0006, -531, -1}, {0xFFFF0101, 0xFFFF0105, -541, -1},
    {0xFFFFAAA0, 0xFFFFAAA7, -1100, -1}, {0xFFFFFFFF, 0xFFFFFFFF, -554, 0},
};

}  // namespace

int CServerErrorHandler::V4Error(uint32_t error)
{
    for (const SStatusRange& r : kRanges) {
        if (error >= r.first && error <= r.last) {
            // 0xFFDDEC04 lies 2 above its range's start, giving -551 - 2 = -553; 0xFFDDEEEC counts
            // upwards, giving -630 + 1 = -629.
            return r.firstCode + r.step * (int)(error - r.first);
        }
    }
    // Zero is not in the table either, so callers must test for success before they translate.
    return V4_E_GATEWAY_UNKOWN_ERROR;
}

bool CServerErrorHandler::IsFatalError(int error)
{
    return error == V4_E_GATEWAY_SESSION_TIMEOUT || error == V4_E_GATEWAY_CROWDING_OUT ||
           error == V4_E_GATEWAY_FORCE_OFFLINE || error == V4_E_GATEWAY_CLIENT_NEED_UPDATE ||
           error == V4_E_TUNNEL_VNIC_INIT_ERROR;
}

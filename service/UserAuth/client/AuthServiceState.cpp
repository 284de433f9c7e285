/*
 * Keeps the terminal's work mode in memory, in the work-mode file and in the device controls, and
 * lays gateway mode over it. The mode is loaded from the file on first need, and a switch leaves
 * the old mode, enters the new one and then saves it. Isolation cannot be left through
 * SwitchWorkMode. Traffic counters and flags are atomics, so they are read and written without a
 * lock, but values read together need not belong to the same moment.
 */
#include "AuthServiceState.h"

#include <ModeHelper.h>
#include <TermInfo.h>
#include <TvnLog.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "AuthDefs.h"
#include "DevCtl.h"
#include "NetController.h"

std::atomic<uint64_t> nproxy_send{0}, nproxy_recv{0}, ntunnel_send{0}, ntunnel_recv{0};
std::atomic<bool> CAuthServiceState::m_bEnableGatewayMode{false};

namespace {

const size_t kTerminalIdSize = 256;

// Takes the array by reference so that only a buffer of exactly 256 bytes compiles. The whole
// buffer is cleared first because the work-mode calls are given its full size, not the length of
// the text.
void TerminalKey(char (&id)[kTerminalIdSize])
{
    memset(id, 0, sizeof(id));
    TerminalID(id);
}

void AddSigned(std::atomic<uint64_t>& counter, short amount)
{
    // The sign is widened before the unsigned cast, so a negative amount subtracts by wrap-around:
    // with the counter at 100, an amount of -5 leaves 95.
    counter += static_cast<uint64_t>(static_cast<int64_t>(amount));
}

}  // namespace

CAuthServiceState* CAuthServiceState::Instance()
{
    // Created on first use and never deleted, so detached threads can still use it while the
    // process ends.
    static CAuthServiceState* self = new CAuthServiceState();
    return self;
}

void CAuthServiceState::SetGatewayModeHooks(CGatewayModeHooks hooks) { m_hooks.Set(std::move(hooks)); }

// Returns true when the login was cancelled. The error text is written only then and only into a
// non-empty buffer; otherwise the buffer stays as the caller left it.
bool CAuthServiceState::CheckState(char* pErr, size_t pErrLen)
{
    bool cancelled = m_bCancelLogin;
    if (cancelled && pErr != nullptr && pErrLen > 0) {
        snprintf(pErr, pErrLen, "auth canceled,[%s]", StrAuthEvent(m_nAuthEvent).c_str());
    }
    return cancelled;
}

void CAuthServiceState::TrafficStatisClear()
{
    // Four separate stores: an update running at the same time can land between them and survive
    // the clear.
    nproxy_send = nproxy_recv = ntunnel_send = ntunnel_recv = 0;
    TvnWriteLog(V4LOG_INFO, "TrafficStatisClear");
}

void CAuthServiceState::UpdateTunnelTraffic(short send, short recv)
{
    AddSigned(ntunnel_send, send);
    AddSigned(ntunnel_recv, recv);
}

void CAuthServiceState::UpdateProxyTraffic(short send, short recv)
{
    AddSigned(nproxy_send, send);
    AddSigned(nproxy_recv, recv);
}

void CAuthServiceState::GetTunnelTraffic(uint64_t& send, uint64_t& recv)
{
    send = ntunnel_send;
    recv = ntunnel_recv;
}

void CAuthServiceState::GetProxyTraffic(uint64_t& send, uint64_t& recv)
{
    send = nproxy_send;
    recv = nproxy_recv;
}

// Returns 0 on both paths, so a caller learns the outcome from qg_work_mode_ and not from the
// result.
int CAuthServiceState::InitWorkMode()
{
    char id[kTerminalIdSize];
    TerminalKey(id);
    int mode = WM_GetWorkMode(id, kTerminalIdSize);
    if (mode >= QG_WM_NORMAL && mode <= QG_WM_ISOLATION) {
        qg_work_mode_ = mode;
        return 0;
    }
    // An unreadable or foreign file isolates the terminal.
    qg_work_mode_ = QG_WM_ISOLATION;
    TvnWriteLog(V4LOG_ERROR, "Init load work mode fatal error =%d,change work mode to  ISOLATION mode", mode);
    SwitchWorkMode(QG_WM_ISOLATION, false);
    return 0;
}

int CAuthServiceState::ModeNow()
{
    // -1 means not loaded yet. InitWorkMode always leaves a valid mode behind, so the file is read
    // once and not on each query. GetCurWorkMode skips this step and can still return -1.
    if (qg_work_mode_ == -1) InitWorkMode();
    return qg_work_mode_;
}

bool CAuthServiceState::IsWorkModeNetIsolation() { return ModeNow() == QG_WM_ISOLATION; }
bool CAuthServiceState::IsWorkModeNormal() { return ModeNow() == QG_WM_NORMAL; }
bool CAuthServiceState::IsWorkModeEnhance() { return ModeNow() == QG_WM_STRENGTHEN; }

// Changes the value in memory only: no device control is touched and nothing is saved.
// SwitchWorkMode does all three.
void CAuthServiceState::SetCurWorkMode(int mode)
{
    if (mode < QG_WM_NORMAL || mode > QG_WM_ISOLATION) {
        TvnWriteLog(V4LOG_ERROR, "Set Cur work mode failed, parameter is invalid :mode =%d", mode);
        return;
    }
    qg_work_mode_ = mode;
}

// Undoes what EnterMode set up for the same mode. Normal mode has no controls of its own, so going
// from strengthen to normal is just the OpenInternet call here.
void CAuthServiceState::LeaveMode(int mode)
{
    if (mode == QG_WM_STRENGTHEN) CDevCtl::OpenInternet();
    if (mode == QG_WM_ISOLATION) CDevCtl::OpenDevAccess();
}

void CAuthServiceState::EnterMode(int mode)
{
    if (mode == QG_WM_STRENGTHEN) CDevCtl::SwitchToEnhanceMode();
    if (mode == QG_WM_ISOLATION) CDevCtl::SwitchToIsolateMode();
}

int CAuthServiceState::ChangeWorkMode(int from, int to)
{
    // Only -1 is refused here; the range check is left to SwitchWorkMode.
    if (to == -1) return -1;
    TvnWriteLog(V4LOG_INFO, "Change Work Mode  from %d to %d", from, to);
    // The old mode's restrictions are lifted before the new ones are set. In the opposite order,
    // lifting them could undo what the new mode has just set.
    LeaveMode(from);
    qg_work_mode_ = to;
    EnterMode(to);
    return 0;
}

// Returns -1 for a mode out of range and -2 when saving fails, by which time the new mode is
// already in force. A refused or needless switch returns 0, so callers that must know the mode
// read it back.
int CAuthServiceState::SwitchWorkMode(int mode, bool bForceSwitch)
{
    std::string dashes(29, '-');
    TvnWriteLog(V4LOG_INFO, "%s", dashes.c_str());
    TvnWriteLog(V4LOG_INFO, "QuillGate Service  try to update  work mode to %d", mode);
    TvnWriteLog(V4LOG_INFO, "%s", dashes.c_str());
    if (mode > QG_WM_ISOLATION || mode < QG_WM_NORMAL) {
        TvnWriteLog(V4LOG_ERROR, "Update work mode failed, parameter is invalid :mode =%d", mode);
        return -1;
    }
    int current = qg_work_mode_;
    if (current == QG_WM_ISOLATION) {
        TvnWriteLog(V4LOG_INFO, "Current work mode is ISOLATION ,prohibit switch work mode ");
        // The request is replaced, not rejected. Asked for normal in isolation, an unforced call
        // then finds no change and returns 0, while a forced one applies isolation again and saves
        // it.
        mode = QG_WM_ISOLATION;
    }
    if (!bForceSwitch && mode == current) {
        TvnWriteLog(V4LOG_INFO, "Update work mode failed, work mode not change");
        return 0;
    }
    ChangeWorkMode(current, mode);
    char id[kTerminalIdSize];
    TerminalKey(id);
    int ret = WM_ChgAndSaveMode(mode, id, kTerminalIdSize);
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "Udate work mode failed, update and save mode %d failed error:%d", mode, ret);
        return -2;
    }
    return 0;
}

int CAuthServiceState::SetGatewayMode(bool enable)
{
    // exchange returns the previous value, so of several callers asking for the same change only
    // one carries it out. Enabling twice is an error, disabling twice is harmless and returns 0.
    if (m_bEnableGatewayMode.exchange(enable) == enable) {
        if (!enable) return 0;
        TvnWriteLog(V4LOG_ERROR, "QuillGateService has enable gateway mode!invalid operation");
        return -1;
    }
    CAuthServiceState* self = Instance();
    CGatewayModeHooks hooks = self->m_hooks.Get();
    int mode = self->ModeNow();
    // Normal mode sets no restrictions that gateway mode would have to replace, so only the flag
    // changes.
    if (mode != QG_WM_ISOLATION && mode != QG_WM_STRENGTHEN) return 0;
    if (enable) {
        TvnWriteLog(V4LOG_INFO, "QuillGateService  enable gateway mode!");
        CNetController::OpenInternet();
        CNetController::BlockLocalLan();
        unsigned int tunnel = hooks.tunnelInterfaceIndex ? hooks.tunnelInterfaceIndex() : 0;
        CNetController::ControlInterfaceTraffic(static_cast<int>(tunnel), false);
        CNetController::PermitAllServers();
        // The route-change monitor has nothing to watch on this platform.
        self->StartRouteChangeMoniter();
        return 0;
    }
    TvnWriteLog(V4LOG_INFO, "QuillGateService cancel gateway mode!restore to %d", mode);
    // Forced, because the stored mode did not change while gateway mode was on: an unforced switch
    // to the same mode would return early and leave the gateway-mode network rules in place.
    if (hooks.switchAndNotifyWorkMode) hooks.switchAndNotifyWorkMode(mode, true);
    return 0;
}

// Gives the terminal ID that also keys the work-mode file. A longer ID is cut to maxLen - 1
// characters and still returns 0.
int CAuthServiceState::GetHDiskUUID(char* pcUUid, size_t maxLen)
{
    if (pcUUid == nullptr || maxLen == 0) return -1;
    char id[kTerminalIdSize];
    TerminalKey(id);
    snprintf(pcUUid, maxLen, "%s", id);
    return 0;
}

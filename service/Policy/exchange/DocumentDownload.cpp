/*
 * Downloads policy documents from a gateway and hands them to the singleton store of their kind.
 * GetPolicyInfo drives the sequence: Init opens the channel, HeldHash supplies the hash of what
 * the store already has, Exchange sends it and fetches the reply, and Close drops the channel. A
 * reply with a body goes to Accept and, once taken, its hash goes to StoreHash; a reply without
 * one goes to OnUnchanged. Hash and document must stay in step, since a hash sent without its
 * document would bring back an empty answer with nothing to apply.
 */
#include <TvnLog.h>

#include <algorithm>
#include <cstring>

#include "IAuthServer.h"
#include "MessagePolicy.h"
#include "NetCfgPolicy.h"
#include "PolicyDownloaders.h"
#include "TerminalCfgPolicy.h"
#include "TerminalSecCheckPolicy.h"

// The initialisers are positional and follow the field order of SPolicyDownloadLog. The
// initFailed, length and failed texts serve as format strings with one int argument, so they may
// hold at most one %d; the begin, initSuccess, end and finished texts are printed through %s. Log
// searches rely on these texts, odd spellings included.
const SPolicyDownloadLog kGetNetCfgPolicyLog = {"GetNetCfgPolicy begin",
                                                V4LOG_DEBUG,
                                                "CGetNetCfgPolicy::GetPolicyInfo Init failed",
                                                "GetNetCfgPolicy::GetPolicyInfo Init success",
                                                "GetNetCfgPolicy::GetPolicyInfo nPolicyLen =%d",
                                                "GetNetCfgPolicy end",
                                                V4LOG_DEBUG,
                                                false,
                                                "NetCfgPolicy::get policy info fninshed ",
                                                "GetNetCfgPolicy::GetPolicyInfo   Get NetCfg Failed!, ret = %d"};
const SPolicyDownloadLog kGetTerminalCfgPolicyLog = {"GetTerminalCfgPolicy begin",
                                                     V4LOG_DEBUG,
                                                     "GetTerminalCfgPolicy Init failed nret =%d",
                                                     nullptr,
                                                     nullptr,
                                                     "GetTerminalCfgPolicy end!",
                                                     V4LOG_DEBUG,
                                                     false,
                                                     nullptr,
                                                     "Get TerminalPolicy Failed!, ret = %d"};
const SPolicyDownloadLog kGetSysCfgPolicyLog = {"CGetSysCfgPolicy begin",
                                                V4LOG_DEBUG,
                                                "CGetSysCfgPolicy::GetPolicyInfo Init failed,error code %d",
                                                "CGetSysCfgPolicy::GetPolicyInfo Init success",
                                                "CGetSysCfgPolicy::GetPolicyInfo nPolicyLen =%d",
                                                "CGetSysCfgPolicy end",
                                                V4LOG_DEBUG,
                                                false,
                                                "GetSysCfgPolicy::get policy info finshed ",
                                                "CGetSysCfgPolicy::GetPolicyInfo Get SysCfg Failed!, ret = %d"};
const SPolicyDownloadLog kGetMessagePolicyLog = {
    "CGetMessagePolicy begin", V4LOG_INFO, nullptr, nullptr, nullptr,
    "CGetMessagePolicy end",   V4LOG_INFO, false,   nullptr, "Get Message Policy Failed!, ret = %d"};
// The true here is endOnFailure: for this kind the end line is written after a failed download
// too, following the failure line.
const SPolicyDownloadLog kGetTerminalSecCheckPolicyLog = {
    "CGetTerminalSecCheckPolicy begin",
    V4LOG_DEBUG,
    "CGetTerminalSecCheckPolicy::GetPolicyInfo Init failed",
    nullptr,
    nullptr,
    "CGetTerminalSecCheckPolicy end",
    V4LOG_DEBUG,
    true,
    nullptr,
    "CGetTerminalSecCheckPolicy::GetPolicyInfo Failed!, ret = %d"};

// Runs one download and returns 0 or the number of the step that failed. A gateway error document
// gives 0 with gatewayError set: neither the store nor DealPolicyError is touched then, because
// Exchange has already shown the text.
int CGetDocumentPolicy::GetPolicyInfo()
{
    const SPolicyDownloadLog& t = m_log;
    TvnWriteLog(t.beginLevel, "%s", t.begin);
    int ret = Init();
    if (ret != 0) {
        if (t.initFailed != nullptr) TvnWriteLog(V4LOG_ERROR, t.initFailed, ret);
    } else if (t.initSuccess != nullptr) {
        TvnWriteLog(V4LOG_DEBUG, "%s", t.initSuccess);
    }
    RecvPolicyHeader header;
    std::string body;
    bool gatewayError = false;
    if (ret == 0) {
        // HeldHash is asked just before sending, and the kinds that remember whether a hash went
        // out set that flag here, for OnUnchanged to read later in the same run.
        unsigned char held[POLICY_HASH_LEN];
        HeldHash(held);
        ret = Exchange(held, &header, &body, &gatewayError);
    }
    if (ret == 0 && !gatewayError) {
        if (t.length != nullptr) TvnWriteLog(V4LOG_DEBUG, t.length, header.nPolicyLen);
        // A length of 1200 means body holds 1200 bytes for Accept. Zero takes the other branch,
        // and so does a negative length, for which Exchange also returns 0 with an empty body.
        if (header.nPolicyLen > 0) {
            // A refused body leaves the earlier hash in place and ret at 0, so it does not count
            // as a failed exchange.
            if (Accept(body)) StoreHash(header.Hash);
        } else {
            OnUnchanged();
        }
    }
    if (ret != 0) {
        // The failure is logged before DealPolicyError, which may end the session through
        // ErrHandle.
        TvnWriteLog(V4LOG_ERROR, t.failed, ret);
        DealPolicyError(ret);
    }
    if (ret == 0 || t.endOnFailure) TvnWriteLog(t.endLevel, "%s", t.end);
    if (ret == 0 && t.finished != nullptr) TvnWriteLog(V4LOG_INFO, "%s", t.finished);
    // Reached on success and failure alike; Init can fail with a channel already held, and
    // Exchange leaves its channel open.
    Close();
    return ret;
}

void CGetNetCfgPolicy::HeldHash(unsigned char* out)
{
    // Zeroing first makes the early return below send "no hash", and pads a short one: a 20-byte
    // hash leaves 11 zero bytes, while a 40-byte one is cut to 31.
    memset(out, 0, POLICY_HASH_LEN);
    m_bSentHash = false;
    // The hash (kept across restarts) stands for a document only while the
    // store holds that gateway's NetInfo to file again on "unchanged".
    if (!CNetCfgPolicy::Instance()->HoldsNetInfo(m_pAuthServer)) return;
    std::string h = CNetCfgPolicy::Instance()->GetHash(m_pAuthServer);
    memcpy(out, h.data(), std::min<size_t>(h.size(), POLICY_HASH_LEN));
    m_bSentHash = !h.empty();
}

// The logout withdrew the rules: the held NetInfo files them again.
void CGetNetCfgPolicy::OnUnchanged()
{
    if (m_bSentHash) CNetCfgPolicy::Instance()->ReapplyHeld(m_pAuthServer);
}

// Returning false keeps GetPolicyInfo from storing the received hash, so the next request does not
// claim a document that Update refused.
bool CGetNetCfgPolicy::Accept(const std::string& body)
{
    return CNetCfgPolicy::Instance()->Update(m_pAuthServer, body.c_str(), (int)body.size(), 1) == 0;
}

void CGetNetCfgPolicy::StoreHash(const unsigned char* hash)
{
    CNetCfgPolicy::Instance()->SetHash(m_pAuthServer, (const char*)hash, 1);
}

void CGetTerminalCfgPolicy::HeldHash(unsigned char* out)
{
    // The hash (kept across restarts) stands for a document only while the
    // store holds this gateway's element to apply again on "unchanged".
    memset(out, 0, POLICY_HASH_LEN);
    m_bSentHash = false;
    CTerminalCfgPolicy* store = CTerminalCfgPolicy::Instance();
    if (!store->HoldsTerminalCfg(m_pAuthServer)) return;
    store->GetHash(out);
    // GetHash reports no result here, so the bytes themselves decide: 31 zeros mean that no hash
    // was sent, and an empty reply must then not reapply anything.
    m_bSentHash = std::any_of(out, out + POLICY_HASH_LEN, [](unsigned char b) { return b != 0; });
}

bool CGetTerminalCfgPolicy::Accept(const std::string& body)
{
    CTerminalCfgPolicy* store = CTerminalCfgPolicy::Instance();
    int ret = store->Update(m_pAuthServer, (const unsigned char*)body.c_str(), (int)body.size(), 1);
    // The interval is read back from the store, so this has to follow Update. It is refreshed even
    // when Update refuses the body.
    m_nHeartBeatTime = store->GetHeartBeatTime(m_pAuthServer);
    return ret == 0;
}

// The logout withdrew the reverse proxies and desktops: the held element
// files them again.
void CGetTerminalCfgPolicy::OnUnchanged()
{
    CTerminalCfgPolicy* store = CTerminalCfgPolicy::Instance();
    // The interval is taken over only if ReapplyHeld returns 0; otherwise m_nHeartBeatTime keeps
    // its last value, which starts at 30.
    if (m_bSentHash && store->ReapplyHeld(m_pAuthServer) == 0) m_nHeartBeatTime = store->GetHeartBeatTime(m_pAuthServer);
}

void CGetTerminalCfgPolicy::StoreHash(const unsigned char* hash) { CTerminalCfgPolicy::Instance()->SetHash(hash, 1); }

void CGetTerminalSecCheckPolicy::HeldHash(unsigned char* out)
{
    // The hash (kept across restarts) stands for lists only while this
    // process holds them: an "unchanged" answer would leave none.
    std::string h;
    memset(out, 0, POLICY_HASH_LEN);
    CTerminalSecCheckPolicy* store = CTerminalSecCheckPolicy::Instance();
    // Both conditions must hold, otherwise out stays zeroed and the gateway is asked without a
    // hash. This kind does not override OnUnchanged, so an empty reply leaves the lists as they
    // are.
    if (store->HoldsInfo(m_pAuthServer) && store->GetHash(m_pAuthServer, &h)) {
        memcpy(out, h.data(), std::min<size_t>(h.size(), POLICY_HASH_LEN));
    }
}

bool CGetTerminalSecCheckPolicy::Accept(const std::string& body)
{
    TvnWriteLog(V4LOG_DEBUG, "SecCheckPolicy content:%s", body.c_str());
    return CTerminalSecCheckPolicy::Instance()->Update(m_pAuthServer, body.c_str(), (int)body.size(), true) == 0;
}

void CGetTerminalSecCheckPolicy::StoreHash(const unsigned char* hash)
{
    CTerminalSecCheckPolicy::Instance()->SetHash(m_pAuthServer, (const char*)hash, true);
}

void CGetMessagePolicy::HeldHash(unsigned char* out) { CMessagePolicy::Instance()->GetHash(out); }

bool CGetMessagePolicy::Accept(const std::string& body)
{
    return CMessagePolicy::Instance()->Update(body.c_str(), (int)body.size(), true) == 0;
}

void CGetMessagePolicy::StoreHash(const unsigned char* hash) { CMessagePolicy::Instance()->SetHash(hash, true); }

void CGetMessagePolicy::OnUnchanged() { CMessagePolicy::Instance()->ShowMessage(); }

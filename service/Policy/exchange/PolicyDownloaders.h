// One downloader per policy kind: each fetches its kind from the session's
// gateway and hands the document to the kind's store.
#ifndef POLICY_POLICYDOWNLOADERS_H
#define POLICY_POLICYDOWNLOADERS_H

#include <memory>
#include <mutex>
#include <string>

#include "GetPolicy.h"
#include "VnicInfo.h"

class CIdentityToken;

// What one kind's download writes to the log: each kind has texts of its own
// (the gateway's support staff search the logs for them).
struct SPolicyDownloadLog {
    const char* begin;
    int beginLevel;
    const char* initFailed;   // takes the failure number as %d (some omit it); null: not logged
    const char* initSuccess;  // null: not logged
    const char* length;       // takes nPolicyLen as %d; null: not logged
    const char* end;
    int endLevel;
    bool endOnFailure;     // also logged when the download failed
    const char* finished;  // logged after a reply was taken; null: not logged
    const char* failed;    // takes the failure number as %d
};

// The exchange shared by the kinds whose documents go to a store: the hash
// the store holds goes out, the body comes back, and the received hash is
// kept together with the body only once the store accepted it (a body that
// failed would otherwise leave a hash for content never received).
class CGetDocumentPolicy : public CGetPolicy {
public:
    explicit CGetDocumentPolicy(IAuthServer* ps, const SPolicyDownloadLog& log) : CGetPolicy(ps), m_log(log) {}
    int GetPolicyInfo() override;

protected:
    // The 31 bytes of the held hash (zeros for none).
    virtual void HeldHash(unsigned char* out) = 0;
    // Applies a received body; true when the store accepted it, after which
    // the received hash is stored.
    virtual bool Accept(const std::string& body) = 0;
    virtual void StoreHash(const unsigned char* hash) = 0;
    virtual void OnUnchanged() {}

private:
    const SPolicyDownloadLog& m_log;
};

extern const SPolicyDownloadLog kGetNetCfgPolicyLog, kGetTerminalCfgPolicyLog, kGetSysCfgPolicyLog,
    kGetMessagePolicyLog, kGetTerminalSecCheckPolicyLog;

class CGetNetCfgPolicy : public CGetDocumentPolicy {
public:
    explicit CGetNetCfgPolicy(IAuthServer* ps) : CGetDocumentPolicy(ps, kGetNetCfgPolicyLog) {}

protected:
    void HeldHash(unsigned char* out) override;
    bool Accept(const std::string& body) override;
    void StoreHash(const unsigned char* hash) override;
    void OnUnchanged() override;

private:
    // Whether the request carried a held hash: only then does an empty
    // answer mean "unchanged" rather than "no document".
    bool m_bSentHash = false;
};

class CGetTerminalCfgPolicy : public CGetDocumentPolicy {
public:
    explicit CGetTerminalCfgPolicy(IAuthServer* ps) : CGetDocumentPolicy(ps, kGetTerminalCfgPolicyLog) {}
    // The keepalive interval of the last terminal configuration received.
    int GetHeartBeatTime() const { return m_nHeartBeatTime; }

protected:
    void HeldHash(unsigned char* out) override;
    bool Accept(const std::string& body) override;
    void StoreHash(const unsigned char* hash) override;
    void OnUnchanged() override;

private:
    int m_nHeartBeatTime = 30;
    // Whether the request carried a held hash: only then does an empty
    // answer mean "unchanged" rather than "no document".
    bool m_bSentHash = false;
};

class CGetSysCfgPolicy : public CGetDocumentPolicy {
public:
    explicit CGetSysCfgPolicy(IAuthServer* ps) : CGetDocumentPolicy(ps, kGetSysCfgPolicyLog) { m_szUrl[0] = 0; }
    bool CheckErrorThreshold() override { return false; }
    // The portal address (empty until a document named one).
    std::string GetMainPageUrl();
    // Applies a system configuration (portal, upgrade address, download
    // port): 0, or -1..-4 as the store's Update; save caches it.
    int UpdatePolicy(const char* doc, int len, bool save);

protected:
    void HeldHash(unsigned char* out) override;
    bool Accept(const std::string& body) override;
    void StoreHash(const unsigned char* hash) override;
    void OnUnchanged() override;

private:
    std::mutex m_urlLock;
    char m_szUrl[512];
    // The cached document whose hash the request carried (empty: none sent).
    std::string m_held;
};

class CGetMessagePolicy : public CGetDocumentPolicy {
public:
    explicit CGetMessagePolicy(IAuthServer* ps) : CGetDocumentPolicy(ps, kGetMessagePolicyLog) {}
    bool CheckErrorThreshold() override { return false; }

protected:
    void HeldHash(unsigned char* out) override;
    bool Accept(const std::string& body) override;
    void StoreHash(const unsigned char* hash) override;
    void OnUnchanged() override;

private:
    // Whether the request carried a held hash: only then does an empty
    // answer mean "unchanged" rather than "no document".
    bool m_bSentHash = false;
};

class CGetTerminalSecCheckPolicy : public CGetDocumentPolicy {
public:
    explicit CGetTerminalSecCheckPolicy(IAuthServer* ps) : CGetDocumentPolicy(ps, kGetTerminalSecCheckPolicyLog) {}

protected:
    void HeldHash(unsigned char* out) override;
    bool Accept(const std::string& body) override;
    void StoreHash(const unsigned char* hash) override;
};

class CGetVNICPolicy : public CGetPolicy {
public:
    explicit CGetVNICPolicy(IAuthServer* ps) : CGetPolicy(ps) {}
    // 0, or -804 for any failure (gateway errors included).
    int GetPolicyInfo() override;
    bool CheckErrorThreshold() override { return false; }
    // 0; -180 no document or session, -2 not XML, -3 no root, -5 a text
    // too long for its field (the record stays as it was).
    int UpdatePolicy(const char* doc, int len, bool save);
    void ClearVnicInfo();
    VirtualNetInterfaceCardInfo GetVnicInfo();

private:
    int Fetch();
    // The tunnel reads the record while a download replaces it.
    std::mutex m_vnicLock;
    VirtualNetInterfaceCardInfo m_VNICInfo;
};

class CGetTokenPolicy : public CGetPolicy {
public:
    explicit CGetTokenPolicy(IAuthServer* ps);
    ~CGetTokenPolicy() override;
    // 0, or -1 when the identity token was not received.
    int GetPolicyInfo() override;
    int GetToken(char* buf, int len);

private:
    // Readers of the token run on other threads than the download.
    std::mutex m_tokenLock;
    std::unique_ptr<CIdentityToken> pToken;
};

#endif

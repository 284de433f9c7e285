// Requests sent to a gateway on a channel of their own outside the login:
// the password change of a password-login user (CTerminalCMD) and the
// report of a USB-key PIN change (CKeyPinChangeCMD).
#ifndef USERAUTH_TERMINALCMD_H
#define USERAUTH_TERMINALCMD_H

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>

class CChannelBase;

struct stChangePwd {
    char szName[200] = {0};
    char szOldPwd[200] = {0};
    char szNewPwd[200] = {0};
    char szServerUid[256] = {0};
    int nLoginType = 0;
};

struct sTerminalCMDChangePwd {
    char szName[201] = {0};
    char szOldPwd[201] = {0};
    char szNewPwd[201] = {0};
    char szServerUid[256] = {0};
    int nLoginType = 0;
};

// The master gateway's addresses; an address counts when both its text and
// its port are set.
struct _st_ServerGatewayAddr {
    char szIntraIp[256] = {0};
    char szExtraIp[256] = {0};
    int nPriority = 0;
    uint16_t nIntraPort = 0;
    uint16_t nExtraPort = 0;
};

struct ST_KeyChangePinResult {
    int16_t nResult = 0;
    int16_t nErrorLen = 0;
    char sError[512] = {0};
};

class CTerminalCMD {
public:
    static CTerminalCMD* Instance();
    virtual ~CTerminalCMD();

    int GetDomainType() const { return m_nDomainType; }
    void SetDomainType(int type) { m_nDomainType = (unsigned char)type; }
    int InitEx(unsigned char ucDomainType, const char* uuid, int nType);
    // Password change (commands 1 and 2); param is a stChangePwd.
    int SendTerminalCMD(int nCMD, void* param);
    int RecvResponse();
    // The error text of the last command.
    std::string GetErrorInfo();
    // Opens a channel without a gateway session to the master address: the
    // intranet one first, the extranet one when that is unset or fails.
    int Init();
    // A 16-bit big-endian length and that many bytes of error text, kept
    // (cut to the text buffer) as the error text: 0, -1 (no length), -2 (text
    // cut short).
    int ReadErrBuffer();
    // Exactly nLen bytes with repeated channel reads, within one deadline for
    // the whole read: 0, or -1 when the channel ends or stays silent.
    int ReadData(char* pBuf, int nLen);

    _st_ServerGatewayAddr m_stMasterSvrAddr;

protected:
    explicit CTerminalCMD(unsigned char domainType) : m_nDomainType(domainType) {}
    void SetErrorInfo(const char* text);
    // Writes the whole frame and reads the reply; logs with the caller's name.
    int Exchange(const std::string& frame, const char* who);
    // A channel without a gateway session replaces the last one; false
    // when none could be made.
    bool NewMasterChannel();

    unsigned char m_nDomainType;
    std::unique_ptr<CChannelBase> m_pCommClient;
    std::mutex m_textLock;
    char m_szErrorInfo[1024] = {0};
};

class CKeyPinChangeCMD : public CTerminalCMD {
public:
    static CKeyPinChangeCMD* Instance();
    // PIN-change report (command 3): Connect, then SendReport.
    int SendTerminalCMD(int nCMD, void* pChangepwd, void* pResult);
    // Opens the report's channel to the gateway of the change. Done before
    // the key is asked: a PIN the key refuses also ends its login, which the
    // handshake of a certificate session's channel needs.
    int Connect(const sTerminalCMDChangePwd& who);
    // The result on the channel Connect opened, and the gateway's answer.
    int SendReport(const ST_KeyChangePinResult& result);

private:
    CKeyPinChangeCMD() : CTerminalCMD(38) {}
};

#endif

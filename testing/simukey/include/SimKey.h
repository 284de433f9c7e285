// A simulated USB key: the APDU interpreter of the key's command set behind
// either of its two USB transports, for the key library's tests. Its
// secrets are whatever the test gives it.
#ifndef SIM_KEY_H
#define SIM_KEY_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "FakeUsb.h"

namespace simkey {

using Bytes = std::vector<uint8_t>;

struct SSecrets {
    uint8_t rootKey[16];
    uint8_t dirKey[8];
    uint8_t pinTransformKey[8];
    uint8_t adminFiller;
    uint8_t divWord1[4];
    uint8_t divWord2[4];
    uint8_t divFiller;
    uint8_t serialReplace;
};

enum class ERight { Free, Auth, User, Never };

struct SRsaParts {
    std::map<int, Bytes> c;  // component number -> big-endian value
};

struct SNode {
    uint16_t id = 0;
    uint8_t type = 0;  // 1 directory, 3 binary, 0x10/0x11 RSA, 0x18/0x19 SM2
    int parent = -1;
    Bytes data;  // binary files
    ERight write = ERight::Auth;
    ERight use = ERight::Free;  // private-key operations
    Bytes sm2Pub, sm2Pri;
    SRsaParts rsa;
    bool IsDir() const { return type == 1; }
};

class CSimKey : public fakeusb::IUsbFunction {
public:
    CSimKey(bool massStorage, const SSecrets& secrets);
    ~CSimKey() override;

    // Configuration
    void SetSerial(const Bytes& serial15);
    void SetInfo(const Bytes& info15);
    void SetUserPin(const std::string& pin, int tries = 6);
    void SetSoPin(const std::string& pin, int tries = 6);
    void SetSecurePinMode(bool secure);
    void SetPinModeUnknown(bool unknown);  // the mode query answers 6D00
    void SetBufferSize(int size);          // status word of GET READER INFO; 0: plain 9000
    void SetLongCommands(bool supported);
    void SetTempVerify(bool supported);   // SM2 verification with the temporary slot
    void SetTempEncrypt(bool supported);  // SM2 encryption with the temporary slot
    // Transport behaviour
    void SetWaitBytes(int perReply);  // -1: the key never stops asking to wait
    void SetDeferReplies(bool defer); // answer 61xx and give the data to GET RESPONSE
    void SetEndlessResponse(bool endless);
    void SetBadCsw(bool bad);
    void SetShortSerial(bool shortSerial);
    // The next command is answered with this status and no data.
    void ForceNextStatus(uint16_t sw) { m_forced = sw; }
    // After skip more IN transfers, the next one answers raw in place of
    // what the key would send (its state moves on as usual).
    void ReplaceIn(int skip, const Bytes& raw)
    {
        m_replaceSkip = skip;
        m_replaceIn = raw;
        m_replaceArmed = true;
    }
    // The next successful answer to instruction ins keeps back its last
    // bytes: a key that answers short.
    void CutNextReply(uint8_t ins, size_t bytes)
    {
        m_cutIns = ins;
        m_cutBytes = bytes;
    }
    // State for the tests
    int UserTries() const { return m_userTries; }
    int SoTries() const { return m_soTries; }
    bool UserVerified() const { return m_userOk; }
    const std::vector<Bytes>& Apdus() const { return m_apdus; }
    void ClearApdus() { m_apdus.clear(); }
    // Adds a file to the master file (EE09 and the like).
    void AddMfFile(uint16_t id, size_t size, ERight write);
    int FindPath(const std::vector<uint16_t>& path) const;  // node index or -1
    // Who may write the file at path from now on.
    void SetWriteRight(const std::vector<uint16_t>& path, ERight write);
    const SNode& Node(int index) const { return m_nodes[index]; }
    const Bytes& TempSm2Pub() const { return m_tempSm2Pub; }
    void ResetSecurity();

    // fakeusb::IUsbFunction
    int Out(uint8_t ep, const uint8_t* data, int len) override;
    int In(uint8_t ep, uint8_t* buf, int room, int* got) override;
    void OnClaim() override { ResetSecurity(); }

    struct SApdu {
        uint8_t cla, ins, p1, p2;
        Bytes data;
        int le;  // -1 when absent
    };
    struct SReply {
        Bytes data;
        uint16_t sw;
    };

private:
    SReply Process(const Bytes& apdu);
    SReply Dispatch(const SApdu& a);
    // Families
    SReply Files(const SApdu& a);
    SReply Pins(const SApdu& a);
    SReply Sm2(const SApdu& a);
    SReply Rsa(const SApdu& a);
    SReply Cipher(const SApdu& a);
    SReply Hash(const SApdu& a);
    SReply Agree(const SApdu& a);
    // Helpers
    int Child(int dir, uint16_t id) const;
    bool Allowed(ERight r) const;
    bool CreateAllowed() const;
    SNode* CurrentEf();
    void QueueReply(const Bytes& frame);
    Bytes MfKey() const;
    uint16_t WrongPin(int* tries, bool* blocked);
    SReply VerifyPin(const SApdu& a);
    SReply ChangePin(const SApdu& a);
    SReply Unblock(const SApdu& a);
    SReply ChangeSo(const SApdu& a);

    bool m_mass;
    SSecrets m_secrets;
    Bytes m_serial;
    Bytes m_info;
    // PINs: the cipher forms the key compares
    Bytes m_userCipher6, m_userCipher16;
    Bytes m_adminKey;
    int m_userTries = 6, m_userMax = 6, m_soTries = 6, m_soMax = 6;
    bool m_userBlocked = false;
    bool m_secure = false;
    bool m_modeUnknown = false;
    bool m_userOk = false;
    bool m_mfAuth = false;
    bool m_dirAuth = false;
    Bytes m_challenge;
    int m_bufferSize = 0x0FF0;
    bool m_long = true;
    bool m_tempVerify = true;
    bool m_tempEncrypt = true;
    // File system
    std::vector<SNode> m_nodes;
    int m_curDf = 0;
    int m_curEf = -1;
    // Temporary slots
    Bytes m_tempSm2Pub, m_tempSm2Pri;
    SRsaParts m_tempRsa;
    // Hashing: the bytes fed so far
    Bytes m_shortHash, m_longHash;
    Bytes m_zValue;
    // Transport
    int m_waitBytes = 0;
    bool m_defer = false;
    bool m_endless61 = false;
    bool m_badCsw = false;
    bool m_shortSerial = false;
    uint16_t m_forced = 0;
    uint8_t m_cutIns = 0;
    bool m_replaceArmed = false;
    int m_replaceSkip = 0;
    Bytes m_replaceIn;
    size_t m_cutBytes = 0;
    Bytes m_pending;      // reply frame waiting for IN
    Bytes m_deferred;     // data behind a 61xx
    int m_waitsLeft = 0;
    enum class EMass { Idle, Data, Csw, Reply } m_massState = EMass::Idle;
    uint32_t m_massLen = 0;
    bool m_massToHost = false;
    std::vector<Bytes> m_apdus;
};

}  // namespace simkey

#endif

/*
 * Carries out the engine's control commands: login and logout, certificate and public key reading,
 * names and paths, and token events. engine_ctrl casts the untyped pointer to the record of the
 * command and passes it on. Cmd_Login picks a slot and publishes g_Session, which certificate
 * reading and the PIN change require. The container and issuer names set beforehand steer which
 * certificate is chosen, and a choice made by ChooseCert is written back to the container name for
 * later calls. Most handlers return 1 on success and a code of their own for a failure.
 */
#include "TVNVarnoltCtrlCmd.h"

#include "P11Token.h"

#include <CertUtils.h>
#include <KeyWithIvCmds.h>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Largest DER certificate, in bytes, that IssuerMatches and GetTokenCert accept; a longer one
// gives -6.
const int kCertRoom = 4096;

// Copies the first len characters of text into a NUL-ended field.
void SetText(char* field, size_t room, const char* text, int len)
{
    // Room must be at least 1, and len must not be negative. With room 256 and len 300, 255
    // characters and the NUL are written.
    size_t n = static_cast<size_t>(len) < room - 1 ? static_cast<size_t>(len) : room - 1;
    memcpy(field, text, n);
    field[n] = '\0';
}

// Returns -1 for an unusable record, -2 without a session and -3 when the token refuses the
// change. The lengths go to the token as given, so the PINs need no NUL.
int ChangePassword(change_password_st* rec)
{
    if (!rec || !rec->pOldPwd || !rec->pNewPwd || rec->nOldPwdLen < 0 || rec->nNewPwdLen < 0) return -1;
    if (!g_Session || !P11()) return -2;
    CK_RV rv = P11()->C_SetPIN(g_Session, reinterpret_cast<CK_UTF8CHAR*>(rec->pOldPwd), rec->nOldPwdLen,
                               reinterpret_cast<CK_UTF8CHAR*>(rec->pNewPwd), rec->nNewPwdLen);
    return rv == CKR_OK ? 1 : -3;
}

// The text's own length: the first nLen characters, up to a NUL.
size_t TextLength(const char* text, int nLen) { return strnlen(text, static_cast<size_t>(nLen)); }

// A path or name that cannot keep its NUL in its field is refused, not cut:
// a cut one names another file or container.
int SetRootFile(set_rootcer_file_st* rec)
{
    if (!rec || !rec->pRootCerFile || rec->nLen <= 0) return -1;
    // nLen may count the NUL: 1023 characters and a NUL give nLen 1024 and pass, while 1024
    // characters without one are refused.
    if (rec->nLen > static_cast<int>(sizeof(g_szRootLocation)) ||
        TextLength(rec->pRootCerFile, rec->nLen) >= sizeof(g_szRootLocation))
        return -2;
    SetText(g_szRootLocation, sizeof(g_szRootLocation), rec->pRootCerFile, rec->nLen);
    return 1;
}

int SetContainerName(set_container_name_st* rec)
{
    if (!rec || !rec->pContainerName || rec->nLen <= 0) return -1;
    if (rec->nLen > 256 || TextLength(rec->pContainerName, rec->nLen) >= 256) return -2;
    // Any nonzero nType means the signing container, zero the encryption one. Both fields hold 256
    // bytes, which the literals here rely on.
    char* field = rec->nType ? g_szSignContainerName : g_szEncContainerName;
    SetText(field, 256, rec->pContainerName, rec->nLen);
    return 1;
}

int SetCertIssue(set_cert_issue_st* rec)
{
    if (!rec || !rec->pCertIssue || rec->nLen <= 0) return -1;
    // Unlike a path or container name, a long issuer name is clipped to its field. IssuerMatches
    // compares it as a whole string, case included.
    SetText(g_szIssueName, sizeof(g_szIssueName), rec->pCertIssue, rec->nLen);
    return 1;
}

int GetContainerName(set_container_name_st* rec)
{
    if (!rec || !rec->pContainerName || rec->nLen <= 0) return -1;
    const char* name = rec->nType ? g_szSignContainerName : g_szEncContainerName;
    int len = static_cast<int>(strlen(name));
    // Room for the name and its NUL, or a clipped name that still ends.
    SetText(rec->pContainerName, static_cast<size_t>(rec->nLen), name, len);
    // Reports the full length without the NUL, even after clipping. A 12-character name read with
    // nLen 8 yields 7 characters and a NUL, and nLen becomes 12, which tells the caller that it
    // was cut.
    rec->nLen = len;
    return 1;
}

int KeyIsExist()
{
    if (!P11() || !g_initflag) return 0;
    CK_TOKEN_INFO info;
    // Asks the slot the last login settled on, so the answer is about that slot and not about
    // others.
    return P11()->C_GetTokenInfo(g_slotID, &info) == CKR_OK ? 1 : 0;
}

int ReadRootFile(get_cert_st* rec)
{
    P11Log(P11_LOG_INFO, "root cert path = %s!!!", g_szRootLocation);
    FILE* f = fopen(g_szRootLocation, "rb");
    if (!f) return -10;
    // The extra byte reveals a file that is too large without asking for its size. With nCertLen
    // 2048, reading 2049 bytes gives -11, and a file of exactly 2048 passes. The bytes are
    // returned as stored, with no conversion and no NUL.
    std::vector<char> data(static_cast<size_t>(rec->nCertLen) + 1);
    size_t n = fread(data.data(), 1, data.size(), f);
    fclose(f);
    if (n > static_cast<size_t>(rec->nCertLen)) return -11;
    if (n == 0) return -12;
    memcpy(rec->cert, data.data(), n);
    rec->nCertLen = static_cast<int>(n);
    return 1;
}

// A certificate of the wanted role with its container name, kept so that the choice can be written
// back.
struct SKept {
    CK_OBJECT_HANDLE handle;
    std::string container;
};

// False with *rc left alone means another issuer or unreadable certificate details, and the search
// goes on. A nonzero *rc is a hard failure that ends it.
bool IssuerMatches(CK_OBJECT_HANDLE h, int* rc)
{
    std::vector<unsigned char> der;
    if (ReadValue(h, der) != CKR_OK || der.size() > static_cast<size_t>(kCertRoom)) {
        *rc = -6;
        return false;
    }
    X509* x = DerToX509(der.data(), static_cast<int>(der.size()));
    if (!x) {
        P11Log(P11_LOG_ERROR, "get cert  get x509 failed!");
        *rc = -18;
        return false;
    }
    SCertInfoV3 info;
    memset(&info, 0, sizeof(info));
    bool same = GetCertInfoX(x, &info, sizeof(info), 2) == 0 && strcmp(info.szIssuerDisName, g_szIssueName) == 0;
    X509_free(x);
    return same;
}

// Picks the certificate of one role. A sole candidate wins without any name check; among several,
// the current container name decides first and the issuer name second, where the first match in
// token order is taken.
int ChooseCert(int type, CK_OBJECT_HANDLE* chosen)
{
    unsigned long wanted = type == UIS_CERT_USER_VERIFY ? CALG_ECC_SIGN : CALG_ECC_KEYX;
    char* current = type == UIS_CERT_USER_VERIFY ? g_szSignContainerName : g_szEncContainerName;
    std::vector<CK_OBJECT_HANDLE> all;
    const char* step = "";
    CK_RV rv = FindCertificates(0, nullptr, all, &step);
    if (rv != CKR_OK || all.empty()) {
        P11Log(P11_LOG_ERROR, "test_object_cert failed,p%s. rv=0x%08lx. ObjCount=%d.\n", step, rv,
               static_cast<int>(all.size()));
        // The failed step selects the code: -3 for starting the search, -5 for ending it, and -4
        // for other steps or an empty result.
        if (rv != CKR_OK && strcmp(step, "C_FindObjectsInit") == 0) return -3;
        if (rv != CKR_OK && strcmp(step, "C_FindObjectsFinal") == 0) return -5;
        return -4;
    }
    P11Log(P11_LOG_INFO, "get cert!count:%d", static_cast<int>(all.size()));
    std::vector<SKept> kept;
    for (CK_OBJECT_HANDLE h : all) {
        LOCATION_ATTR_VALUE loc;
        rv = ReadLocation(h, loc);
        if (rv != CKR_OK) {
            P11Log(P11_LOG_ERROR, "test_object_cert failed,pC_GetAttributeValue failed. rv=0x%lx.\n", rv);
            return -6;
        }
        if (loc.keyspec == wanted) kept.push_back({h, loc.szContainer});
    }
    const SKept* pick = nullptr;
    if (kept.size() == 1) pick = &kept.front();
    // Returns at once because the stored container name is already the right one.
    for (size_t i = 0; !pick && i < kept.size(); ++i)
        if (kept[i].container == current) return *chosen = kept[i].handle, 1;
    for (size_t i = 0; !pick && i < kept.size(); ++i) {
        int rc = 0;
        if (IssuerMatches(kept[i].handle, &rc)) pick = &kept[i];
        if (rc) return rc;
    }
    if (!pick) {
        P11Log(P11_LOG_ERROR, "match cert failed!");
        return -19;
    }
    // Cmd_GetBasicKey searches by this name, so storing it makes the public key come from the same
    // container as the certificate.
    SetText(current, 256, pick->container.c_str(), static_cast<int>(pick->container.size()));
    *chosen = pick->handle;
    return 1;
}

// Fetches the chosen certificate as DER and returns it as PEM. nCertLen is the buffer size on
// entry and the text length on success.
int GetTokenCert(get_cert_st* rec)
{
    CK_OBJECT_HANDLE h = 0;
    int rc = ChooseCert(rec->nType, &h);
    if (rc != 1) return rc;
    std::vector<unsigned char> der;
    if (ReadValue(h, der) != CKR_OK || der.size() > static_cast<size_t>(kCertRoom)) return -6;
    X509* x = DerToX509(der.data(), static_cast<int>(der.size()));
    if (!x) {
        P11Log(P11_LOG_ERROR, "get cert  get x509 failed!");
        return -18;
    }
    char* pem = nullptr;
    int pemLen = 0;
    rc = X509ToPEM(x, &pem, &pemLen) == 0 ? 1 : -18;
    X509_free(x);
    if (rc != 1) return rc;
    // A caller's buffer too small for the text is refused, not clipped.
    if (!rec->cert || pemLen > rec->nCertLen) {
        FreeCFData(pem, 0, pemLen);
        return -11;
    }
    memcpy(rec->cert, pem, static_cast<size_t>(pemLen));
    // The NUL is added only when there is room. A 1200-byte text in a 1200-byte buffer has none,
    // so callers must go by nCertLen.
    if (pemLen < rec->nCertLen) rec->cert[pemLen] = '\0';
    rec->nCertLen = pemLen;
    P11Log(P11_LOG_INFO, "get cert success!!! nDataLen:%d", pemLen);
    FreeCFData(pem, 0, pemLen);
    return 1;
}

}  // namespace

// Succeeds without a session too, so it can be called repeatedly.
int Cmd_Logout()
{
    if (g_Session) {
        P11CloseSession(g_Session, true);
        g_Session = 0;
    }
    return 1;
}

// Opens a session on the first token that answers and logs the user in, closing any earlier
// session first. Each stage runs only while rc is still 1, and later stages turn it into the code
// of what failed. g_Session is set only after the token accepted the PIN, so a nonzero value there
// means a logged-in session.
int Cmd_Login(login_st* rec)
{
    static char g_szPw[1024];
    if (g_Session) {
        printf("engine Login g_Session>0 ......\n");
        Cmd_Logout();
    }
    int rc = 1;
    CK_SESSION_HANDLE h = 0;
    const SP11Functions* f = P11();
    CK_RV rv = P11EnsureInitialized();
    std::vector<CK_SLOT_ID> slots;
    CK_ULONG count = 0;
    if (rv != CKR_OK || !f) {
        P11Log(P11_LOG_ERROR, "engine init failed!!!  rv=0x%08lx\n", rv);
        rc = -1;
    } else if ((rv = f->C_GetSlotList(CK_TRUE, nullptr, &count)) != CKR_OK || count == 0) {
        P11Log(P11_LOG_ERROR, "engine getTokeninfo failed, ret = 0x%08lx, ulSlotCount %d!!!", rv,
               static_cast<int>(count));
        rc = -3;
    } else {
        // The first call gave the number of slots. The second may lower count, so the loop runs to
        // the updated value.
        slots.resize(count);
        // Here -2 stands for no answering token yet; it drives the loop and remains as the result
        // when no slot answers.
        rc = -2;
        if (f->C_GetSlotList(CK_TRUE, slots.data(), &count) == CKR_OK) {
            for (CK_ULONG i = 0; i < count && rc == -2; ++i) {
                CK_TOKEN_INFO info;
                rv = f->C_GetTokenInfo(slots[i], &info);
                P11Log(P11_LOG_INFO, "engine getTokeninfo ret = 0x%08lx!!! ulSlotCount = %d", rv,
                       static_cast<int>(count));
                if (rv == CKR_OK) {
                    P11Log(P11_LOG_INFO, "engine getTokeninfo success!!!");
                    g_slotID = slots[i];
                    rc = 1;
                }
            }
        }
        if (rc == -2) P11Log(P11_LOG_ERROR, "engine getTokeninfo failed!!!");
    }
    // A null record is reported only after a token was found, so device failures take precedence
    // over -4.
    if (rc == 1 && !rec) rc = -4;
    CK_ULONG pinLen = 0;
    if (rc == 1) {
        // A negative length counts as an empty PIN, and a length beyond the record's field is cut
        // to that field.
        pinLen = rec->nPwdLen < 0 ? 0 : static_cast<CK_ULONG>(rec->nPwdLen);
        if (pinLen > sizeof(rec->pwd)) pinLen = sizeof(rec->pwd);
        memcpy(g_szPw, rec->pwd, pinLen);
        // PKCS#11 requires the serial flag, and C_SetPIN needs a read-write session.
        rv = f->C_OpenSession(g_slotID, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
        if (rv != CKR_OK) {
            P11Log(P11_LOG_ERROR, "open session failed, ret = 0x%08lx!!!", rv);
            rc = -5;
            // Clearing the handle keeps the close at the end from acting on a session that was not
            // opened.
            h = 0;
        } else if (!h) {
            P11Log(P11_LOG_ERROR, "open session failed, tmpSession null!!!");
            rc = -103;
        }
    }
    if (rc == 1) {
        rv = f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(g_szPw), pinLen);
        if (rv == CKR_OK) {
            g_Session = h;
        } else if (rv == CKR_PIN_LOCKED) {
            // The callers know a locked PIN by this code only.
            rc = TSE_RESULT_PIN_LOCKED;
        } else if (rv == CKR_PIN_LEN_RANGE) {
            rc = TSE_RESULT_PIN_LEN_RANGE;
        } else if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID) {
            CK_ULONG tries = 0;
            // The count is asked of handle 0, not of a real object. It is added to a base, so one
            // code says both wrong PIN and the number: a count of 3 returns the base plus 3.
            CK_ATTRIBUTE a{CKA_USERPIN_COUNT, &tries, sizeof(tries)};
            rc = f->C_GetAttributeValue(h, 0, &a, 1) == CKR_OK ? TSE_RESULT_PIN_TRIES_BASE + static_cast<int>(tries)
                                                              : -8;
        } else {
            // Any other refusal is a failed login, never a session. The
            // callers read TSE_RESULT_LOGIN_FAILED as a wrong PIN; a login the
            // token could not carry out is a device failure, so the user is
            // not told to retype a PIN that may be right.
            P11Log(P11_LOG_ERROR, "engine usbkey login error.nRet = %lx\n", rv);
            rc = TSE_RESULT_NO_DEVICE;
        }
        // Nobody is logged in on this session, hence no logout.
        if (rc != 1) P11CloseSession(h, false);
    } else if (h) {
        P11CloseSession(h, false);
    }
    // The buffer is static and would keep the PIN after the return; every path comes through here.
    OPENSSL_cleanse(g_szPw, sizeof(g_szPw));
    P11Log(P11_LOG_INFO, "login  ret = %d!!!", rc);
    return rc;
}

// A session is demanded even for the root certificate, which is read from a file. The order of the
// tests decides the code when several things are wrong.
int Cmd_GetCert(get_cert_st* rec)
{
    int rc;
    if (!rec)
        rc = -1;
    else if (!g_Session)
        rc = -2;
    else if (rec->nType < 0 || rec->nType > 2)
        rc = -13;
    else if (rec->nType == UIS_CERT_ROOT_VERIFY)
        rc = rec->cert && rec->nCertLen > 0 ? ReadRootFile(rec) : -1;
    else
        rc = GetTokenCert(rec);
    P11Log(P11_LOG_INFO, "get cert!cert type:%d nRet :%d", rec ? rec->nType : -1, rc);
    return rc;
}

// Hands out the public key from the certificate of a role in its current container. On success the
// caller owns evpBasicKey and must free it; on failure the field is not written.
int Cmd_GetBasicKey(basickey_st* rec)
{
    if (!rec) return -1;
    // Only index 1 means encryption; other values select the signing key.
    bool enc = rec->nIndex == 1;
    std::vector<CK_OBJECT_HANDLE> certs;
    const char* step = "";
    CK_RV rv = FindCertificates(enc ? CALG_ECC_KEYX : CALG_ECC_SIGN, enc ? g_szEncContainerName : g_szSignContainerName,
                                certs, &step);
    int rc = 1;
    if (rv != CKR_OK && strcmp(step, "C_FindObjectsInit") == 0) {
        rc = -2;
    } else if (rv != CKR_OK || certs.empty()) {
        P11Log(P11_LOG_ERROR, "Cmd_GetBasicKey get cert!count1:%d", static_cast<int>(certs.size()));
        rc = -3;
    }
    EVP_PKEY* key = nullptr;
    for (size_t i = 0; rc == 1 && i < certs.size(); ++i) {
        std::vector<unsigned char> der;
        if (ReadValue(certs[i], der) != CKR_OK) {
            rc = -7;
        } else if (der.empty()) {
            P11Log(P11_LOG_ERROR, "Cmd_GetBasicKey  get cert value is null ");
            rc = -8;
        } else {
            // With several certificates the key of the last one is handed out, so the earlier key
            // is released here. A read failure on a later one discards the key altogether.
            EVP_PKEY_free(key);
            key = GetCertEvpPubKey(der.data(), static_cast<int>(der.size()));
        }
    }
    if (rc == 1 && !key) {
        P11Log(P11_LOG_ERROR, "Cmd_GetBasicKey get cert!pkey is NULL!");
        rc = -9;
    }
    if (rc == 1)
        rec->evpBasicKey = key;
    else
        EVP_PKEY_free(key);
    P11Log(P11_LOG_ERROR, "Cmd_GetBasicKey nRet=%d!", rc);
    return rc;
}

int Cmd_CheckKeyEvent(unsigned* type)
{
    CK_RV rv = P11EnsureInitialized();
    if (rv != CKR_OK || !P11()) {
        P11Log(P11_LOG_ERROR, "engine init failed!!!  rv=0x%08lx\n", rv);
        return -1;
    }
    CK_SLOT_ID slot = 0;
    // Flags of 0 leave out CKF_DONT_BLOCK, so this call waits until a slot event occurs and holds
    // up its thread.
    rv = P11()->C_WaitForSlotEvent(0, &slot, nullptr);
    if (rv != CKR_OK) {
        printf("nothing happened rv=%d\n", static_cast<int>(rv));
        return 0;
    }
    printf("event happened\n");
    // The waiter learns which event came: a token that answers was inserted.
    CK_TOKEN_INFO info;
    // Writes 1 when the slot's token answers and 2 when it does not, as after a removal.
    if (type) *type = P11()->C_GetTokenInfo(slot, &info) == CKR_OK ? 1 : 2;
    return 1;
}

int engine_ctrl(ENGINE*, int cmd, long, void* p, void (*)(void))
{
    // The pointer carries no type information, so the caller must pass the record that belongs to
    // the command.
    switch (cmd) {
    case TSE_LOGIN: return Cmd_Login(static_cast<login_st*>(p));
    case TSE_LOGOUT: return Cmd_Logout();
    case TSE_CHANGE_PASSWORD: return ChangePassword(static_cast<change_password_st*>(p));
    case TSE_GET_PASSWORD:
    case TSE_READ_BINFILE:
    case TSE_WRITE_BINFILE:
    case TSE_GET_DEVICE_SERIAL:
    case TSE_SET_RM_HANDLER:
    // These commands do nothing here and return 0, the same value as an unknown command but
    // without the printed line.
    case TSE_DESTROY_BASICKEY: return 0;
    case TSE_GET_CERT: return Cmd_GetCert(static_cast<get_cert_st*>(p));
    case TSE_GEN_KEY_WITH_IV: return Cmd_GenKeyWithIV(static_cast<gen_key_iv_st*>(p));
    case TSE_GET_BASICKEY: return Cmd_GetBasicKey(static_cast<basickey_st*>(p));
    case TSE_IMPORT_KEY_WITH_IV: return P11ImportKeyWithIV(static_cast<import_key_with_iv_st*>(p));
    case TSE_EXPORT_KEY_WITH_IV: return 1;
    case TSE_SYN_KEY:
    case TSE_CHECK_PUB_KEY:
    case TSE_GEN_KEY_PAIR: return -1;
    case TSE_DESTROY_KEY_WITH_IV: return Cmd_DestroyKeyWithIV(static_cast<gen_key_iv_st*>(p));
    case TSE_DESTROY_IMPORTKEY_WITH_IV: return Cmd_DestroyKeyByImportKey(static_cast<import_key_with_iv_st*>(p));
    case TSE_DESTROY_KEK_WITH_IV: return Cmd_DestroyKeyByKEK(static_cast<export_key_with_iv_st*>(p));
    case TSE_KEY_IS_EXIST: return KeyIsExist();
    case TSE_SET_ROOTCER_FILE: return SetRootFile(static_cast<set_rootcer_file_st*>(p));
    case TSE_SET_CONTAINER_NAME: return SetContainerName(static_cast<set_container_name_st*>(p));
    case TSE_SET_CERT_ISSUE: return SetCertIssue(static_cast<set_cert_issue_st*>(p));
    case TSE_GET_CONTAINER_NAME: return GetContainerName(static_cast<set_container_name_st*>(p));
    case TSE_KEY_EVENT: return Cmd_CheckKeyEvent(static_cast<unsigned*>(p));
    default:
        printf("invalid ctrl command.cmd is:%d \n", cmd);
        return 0;
    }
}

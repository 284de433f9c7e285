// What one identity operation produced, and the answer written from it.
#ifndef IDAUTH_IDENTITYAUTHENTRESULT_H
#define IDAUTH_IDENTITYAUTHENTRESULT_H

#include <CertUtils.h>

#include <string>
#include <vector>

// Gathers what an operation learned into one flat set of fields, which toJsonString later turns
// into the answer for a given authType. Operations take the object by reference in verify and fill
// only the fields they have values for; the rest keep their defaults. Many values, such as the sid
// or the encrypted data, have a setter but no getter, so they leave the object only through the
// writers. Most setters replace the earlier value, while the four list setters append, so an
// object used for two operations would carry the first one's entries into the second.
class IdentityAuthentResult {
public:
    IdentityAuthentResult();

    int getAuthState() const { return m_authState; }
    void setAuthState(int v) { m_authState = v; }
    std::string getAuthMessage() const { return m_authMessage; }
    // Text setters take their argument by value and move it in: a temporary is not copied again,
    // and a caller's own string stays usable. The getters return copies, so a caller that wipes a
    // token read from here has not wiped the one held in this object.
    void setAuthMessage(std::string v) { m_authMessage = std::move(v); }
    std::string getNextAuthType() const { return m_nextAuthType; }
    void setNextAuthType(std::string v) { m_nextAuthType = std::move(v); }
    std::string getIdToken() const { return m_idToken; }
    void setIdToken(std::string v) { m_idToken = std::move(v); }
    void setSid(std::string v) { m_sid = std::move(v); }
    void setAccount(std::string v) { m_account = std::move(v); }
    void setUserAccount(std::string v) { m_userAccount = std::move(v); }
    void setappList(std::string v) { m_appList = std::move(v); }
    // Separate from the number an operation returns. The method-list operation can return 0 with a
    // server code such as 5 stored here, and the dynamic-code one returns a refusal without
    // storing it, so a caller has to look at both.
    void SetErrCode(int v) { m_errCode = v; }
    int getErrCode() const { return m_errCode; }
    void SetUuid(std::string v) { m_uuid = std::move(v); }
    std::string getUuid() const { return m_uuid; }
    void setEncData(std::string v) { m_encData = std::move(v); }
    void setIsHaveCert(std::string v) { m_isHaveCert = std::move(v); }
    void SetdynamicCode(std::string v) { m_dynamicCode = std::move(v); }
    void setFirstStep(bool v) { m_firstStep = v; }
    void setPwdWithSmsFirstStep(bool v) { m_pwdWithSmsFirstStep = v; }
    void SetShowedCertification(std::string v) { m_showedCertification = std::move(v); }
    void setShowedImageCertification(std::string v) { m_showedImageCertification = std::move(v); }
    void setAppUserList(std::string v) { m_appUserList = std::move(v); }
    void setCertInfo(const SCertInfoV3& info) { m_certInfo = info; }
    void setPhoneNum(std::string v) { m_phoneNum = std::move(v); }
    void setPhoneCode(std::string v) { m_phoneNum = std::move(v); }
    std::string getPhoneNum() const { return m_phoneNum; }
    void setImageCode(std::string v) { m_imageCode = std::move(v); }
    std::string getImageCode() const { return m_imageCode; }
    void setExpireTime(std::string v) { m_expireTime = std::move(v); }
    std::string getExpireTime() const { return m_expireTime; }
    void setName(std::string v) { m_name = std::move(v); }
    // Only 1 gives 男; 0, 2 or a negative number gives 女. There is no text for an unknown value, so
    // the field stays empty only while this setter has not been called.
    void setGender(int v) { m_gender = v == 1 ? "男" : "女"; }
    void setEmail(std::string v) { m_email = std::move(v); }
    void setTitles(std::string v) { m_titles = std::move(v); }
    void setRank(std::string v) { m_rank = std::move(v); }
    void setSecretLevel(std::string v) { m_secretLevel = std::move(v); }
    // Stores the display text, not the number: 1 becomes 启用, and 0 or 2 becomes 停用.
    void setAccountStatus(int v) { m_accountStatus = v == 1 ? "启用" : "停用"; }
    void setOrganizationName(std::string v) { m_organizationName = std::move(v); }
    void setJwtToken(std::string v) { m_jwtToken = std::move(v); }
    std::string getJwtToken() const { return m_jwtToken; }
    void setLastLoginTime(std::string v) { m_lastLoginTime = std::move(v); }
    void setLastLoginIp(std::string v) { m_lastLoginIp = std::move(v); }
    void setLastLoginDevice(std::string v) { m_lastLoginDevice = std::move(v); }
    void setCertEntityId(std::string v) { m_certEntityId = std::move(v); }
    std::string getCertEntityId() const { return m_certEntityId; }
    void setOrgId(std::string v) { m_orgId = std::move(v); }
    std::string getOrgId() const { return m_orgId; }
    void SetCode(std::string v) { m_code = std::move(v); }
    void SetState(std::string v) { m_state = std::move(v); }
    // Adds one entry despite its name: calls with "a" and then "b" leave both, in that order.
    // Duplicates are kept and nothing here empties the list.
    void SetNextAuthMethods(std::string v) { m_nextAuthMethods.push_back(std::move(v)); }
    // The method-list operation adds the reply's single authType first and the listed types after
    // it, so the same type may appear twice.
    void SetSuportAuthMethods(std::string v) { m_suportAuthMethods.push_back(std::move(v)); }
    void SetIdCertifications(std::string v) { m_idCertifications.push_back(std::move(v)); }
    void SetIdImageCertifications(std::string v) { m_idImageCertifications.push_back(std::move(v)); }

    // Appends the answer for authType (letter case ignored) to out and
    // returns a copy of out; an unknown authType leaves out unchanged and
    // returns an empty text.
    std::string toJsonString(std::string& out, const std::string& authType) const;

private:
    // The writers read the private fields directly, which is how values without a getter reach the
    // answer. Renaming a field or changing its type therefore affects them too.
    friend struct SResultWriters;

    // The numbers and flags need their initialisers, since built-in types would otherwise start
    // with indeterminate values; the strings and vectors start empty by themselves.
    int m_authState = 0;
    std::string m_authMessage;
    std::string m_nextAuthType;
    std::string m_idToken;
    std::string m_sid;
    std::string m_account;
    std::string m_userAccount;
    std::string m_appList;
    int m_errCode = 0;
    std::string m_uuid;
    std::string m_encData;
    std::string m_isHaveCert;
    std::string m_dynamicCode;
    bool m_firstStep = false;
    bool m_pwdWithSmsFirstStep = false;
    std::string m_showedCertification;
    std::string m_showedImageCertification;
    std::string m_appUserList;
    SCertInfoV3 m_certInfo;
    std::string m_phoneNum;
    std::string m_imageCode;
    std::string m_expireTime;
    std::string m_name;
    std::string m_gender;
    std::string m_email;
    std::string m_titles;
    std::string m_rank;
    std::string m_secretLevel;
    std::string m_accountStatus;
    std::string m_organizationName;
    std::string m_jwtToken;
    std::string m_lastLoginTime;
    std::string m_lastLoginIp;
    std::string m_lastLoginDevice;
    std::string m_certEntityId;
    std::string m_orgId;
    std::string m_code;
    std::string m_state;
    std::vector<std::string> m_nextAuthMethods;
    std::vector<std::string> m_suportAuthMethods;
    std::vector<std::string> m_idCertifications;
    std::vector<std::string> m_idImageCertifications;
};

// The failure answer: {"errcode":code,"errMsg":"text"} through the JSON writer.
std::string FailureAnswer(int code, const std::string& text);

#endif

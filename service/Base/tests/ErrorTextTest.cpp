// Error texts: every code in and around the table answers its own text or the
// default text with the code filled in.
#include "ErrorTextTable.h"
#include "v4_error.h"
#include "v4_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace {

// The codes that have a text of their own.
const int kOwnText[] = {
    V4_E_IPSEC_PARSER_DOMAIN_FAIL,
    V4_E_FIND_SERVER_FAILED,
    V4_E_SERVER_EMPTY,
    V4_E_CONNECT_GATEWAY_FAIL,
    V4_E_NOT_AUTH_SUCCESS,
    V4_E_AUTH_TYPE_ERROR,
    V4_E_CONSTRUCT_DATA_FAIL,
    V4_E_PASER_DATA_FAIL,
    V4_E_LOGIN_CANCELLED,
    V4_E_LOGIN_BUSY,
    V4_E_CALLER_NOT_PERMITTED,
    V4_E_SERVER_REQUEST_BUSY,
    V4_E_REQUEST_CANCELLED,
    V4_E_PARAMETER_INVALID,
    V4_E_NO_OPER_LONG_TIME,
    V4_E_CONFIG_NOT_SAVED,
    V4_E_IPSEC_AUTHTYPE_ERROR,
    V4_E_IPSEC_NEGOTIATE_TIMEOUT,
    V4_E_IPSEC_ENGINE_CHECK_ERROR,
    V4_E_IPSEC_STARTIKE_ERROR,
    V4_E_IPSEC_STARTTUNNEL_ERROR,
    V4_E_IPSEC_NO_VIRIP_ERROR,
    V4_E_IPSEC_NO_REMOTENET_ERROR,
    V4_E_IPSEC_IKE_ERROR,
    V4_E_IPSEC_SA_CHECK_SVRID_ERROR,
    V4_E_IPSEC_SA_CHECK_SP_ERROR,
    V4_E_IPSEC_CONF_NOT_FOUND_ERROR,
    V4_E_IPSEC_SAVE_ENC_CERT_FAIL,
    V4_E_IPSEC_SAVE_SIGN_CERT_FAIL,
    V4_E_IPSEC_NOT_IPSEC_SVR,
    V4_E_IPSEC_INIT_IKE_ERROR,
    V4_E_IPSEC_LOAD_IKE_CONF_ERROR,
    V4_E_IPSEC_NOT_SUPPORT_AUTHMETHOD,
    V4_E_LOCAL_DEFAULT_GATEWAY_CONFIG_ERROR,
    V4_E_IPSEC_POLICY_EMPTY,
    V4_E_KEY_LOCCKED,
    V4_E_KEY_PIN_ERROR,
    V4_E_KEY_OPEN_FAIL,
    V4_E_KEY_GET_CERT_FAIL,
    V4_E_KEY_GET_KEY_FAIL,
    V4_E_KEY_VERIFY_FAILED,
    V4_E_KEY_SIG_ERROR,
    VE_E_KEY_GET_DN_FAIL,
    V4_E_KEY_GET_SHARE_PWD,
    V4_E_KEY_CSP_PLUG_ERROR,
    V4_E_KEY_NOT_EXIST,
    V4_E_KEY_CHANGE_PIN_ERROR,
    V4_E_KEY_PIN_LEN_ERROR,
    V4_E_LOAD_ENGINE_FAIL,
    V4_E_ENGINE_INIT_FAIL,
    V4_E_ENGINE_LOAD_SKF_ERROR,
    V4_E_PARSE_CERT,
    V4_E_ENGINE_NO_LOGINED,
    V4_E_EXPORT_SIG_PUBKEY,
    V4_E_EXPORT_ENC_PUBKEY,
    V4_E_SIG_INIT,
    V4_E_SIG_UPDATE,
    V4_E_SIG_FINAL,
    V4_E_SIG_VERIFY,
    V4_E_SM4_UNPADDING,
    V4_E_SM4_ENC,
    V4_E_CERT_PUBKEY_MATCH,
    V4_E_ENUM_APP,
    V4_E_ENUM_CONTAINER,
    V4_E_NO_ENGINE,
    V4_E_SSL_SIG_VERIFY_FAILED,
    V4_E_SSL_CERT_ISSUER_UNKNOWN,
    V4_E_SSL_CERT_EXPIRED,
    V4_E_SSL_NO_EXPLICIT_POLICY,
    V4_E_SSL_VERIFY_PEER_FAIL,
    V4_E_SSL_LOCAL_CA_UNKNOWN,
    V4_E_SSL_CERT_REVOKED,
    V4_E_SSL_CERT_UNKNOWN,
    V4_E_SSL_NO_CIPHER,
    V4_E_SSL_HANDSHAKE_FAILURE,
    V4_E_SSL_NEGOTIATE_FAILED,
    V4_E_SSL_PEER_INIT_FAILED,
    V4_E_SSL_PEER_NEGOTIATE_FAILED,
    V4_E_SSL_PEER_CLOSE,
    V4_E_SSL_INIT_SSL_CTX_FAILED,
    V4_E_SSL_BAD_USER_CERT,
    V4_E_SSL_CONNECTION_TIMEOUT,
    V4_E_SSL_PEER_RESET,
    V4_E_SSL_PEER_MESSAGE_STORM,
    V4_E_GATEWAY_ACCOUNT_NULL,
    V4_E_GATEWAY_PWD_NULL,
    V4_E_GATEWAY_ACCOUNT_INVALID,
    V4_E_GATEWAY_ACCOUNT_LOCKED,
    V4_E_GATEWAY_PWD_ERROR,
    V4_E_GATEWAY_PWD_EXPIRED,
    V4_E_GATEWAY_DEFAULT_PWD,
    V4_E_GATEWAY_PWD_VERIFY_FAILED,
    V4_E_GATEWAY_USER_NOT_OPEN_USERAUTHTYPE,
    V4_E_GATEWAY_NOT_OPEN_USERAUTHTYPE,
    V4_E_GATEWAY_USERPWD_AUTH_FAILED,
    V4_E_GATEWAY_GET_CLIENTCERT_FAILED,
    V4_E_GATEWAY_PARSER_CLIENTCERT_FAILED,
    V4_E_GATEWAY_NOTBIND_CLIENTCERT,
    V4_E_GATEWAY_NOT_OPEN_CERTAUTHTYPE,
    V4_E_GATEWAY_REVOCATION_CLIENTCERT,
    V4_E_GATEWAY_VERIFY_PARSE_CERT_EXT_FAILED,
    V4_E_GATEWAY_VERIFY_IS_USAGE_EXT_FAILED,
    V4_E_GATEWAY_CERT_AUTH_FAILED,
    V4_E_GATEWAY_NOTAUTH_WHEN_DEAL_FEINGERKEY,
    V4_E_GATEWAY_FEINGER_KEY_ERROR,
    V4_E_GATEWAY_FINGER_AUTH_ACCOUNT_LOCKED,
    V4_E_GATEWAY_FINGER_AUTH_ACCOUNT_INVALID,
    V4_E_GATEWAY_NOT_OPEN_FINGERAUTH_TYPE,
    V4_E_GATEWAY_USER_NOTOPEN_FINGERAUTH_TYPE,
    V4_E_GATEWAY_FINGER_AUTH_FAILED,
    V4_E_GATEWAY_TOKEN_ERROR,
    V4_E_GATEWAY_CONNECT_UAS_FAIL,
    V4_E_GATEWAY_UAS_DATA_ERROR,
    V4_E_GATEWAY_UAS_ACCOUNT_INVALID,
    V4_E_GATEWAY_TOKEN_ACCOUNT_INVALID,
    V4_E_GATEWAY_AD_SERVERNAME_NULL,
    V4_E_GATEWAY_AD_USRNAME_NULL,
    V4_E_GATEWAY_AD_PWD_NULL,
    V4_E_GATEWAY_AD_USERNAMEORPWD_ERROR,
    V4_E_GATEWAY_AD_PWD_COMPLEXITY_FAILED,
    V4_E_GATEWAY_NOT_OPEN_ADAUTHTYPE,
    V4_E_GATEWAY_AD_AUTH_FAILED,
    V4_E_GATEWAY_NOTSUPPORT_AUTHTYPE,
    V4_E_GATEWAY_CERTAUTH_PRIOR,
    V4_E_GATEWAY_NEED_MOBILE_MESSAGE_AUTH,
    V4_E_GATEWAY_TERMINALBIND_MISMATCHING_ID,
    V4_E_GATEWAY_TERMINALBIND_ILLEAGL_ID,
    V4_E_GATEWAY_TERMINALBIND_AUTH_FAILED,
    V4_E_GATEWAY_CROWDING_OUT,
    V4_E_GATEWAY_FORCE_OFFLINE,
    V4_E_GATEWAY_CLIENT_NEED_UPDATE,
    V4_E_GATEWAY_SESSION_TIMEOUT,
    V4_E_TUNNEL_RECONNECT_ERROR,
    V4_E_DOMAIN_NEGOTIATION_FAILED,
    V4_E_GATEWAY_UNKOWN_ERROR,
    V4_E_GATEWAY_INNER_ERROR,
    V4_E_GATEWAY_CHANGEPWD_OLDPWD_ERROR,
    V4_E_GATEWAY_CHANGEPWD_ERROR,
    V4_E_GATEWAY_CHANGEPWD_DEFAULT_PWD,
    V4_E_GATEWAY_CHANGEPWD_CMD_INVALID,
    V4_E_GATEWAY_CHANGEPWD_NEWPWD_OVERLEN,
    V4_E_GATEWAY_CHANGEPWD_OLDPWD_OVERLEN,
    V4_E_GATEWAY_CHANGEPWD_ACCOUNT_INVALID,
    V4_E_GATEWAY_CHANGEPWD_REQ_INVALID,
    V4_E_GATEWAY_CHANGEPWD_VERIFY_FAILED,
    V4_E_GATEWAY_CHANGEPWD_INPUT_NULL,
    V4_E_GET_VNC_POLICY,
    V4_E_GWADDRLIST_EMPTY,
    V4_E_DHCP_ADDRPOOL_EXHAUSTED,
    V4_E_LOCALNET_GET_IP_ERROR,
    V4_E_LOCALNET_GET_GW_ERROR,
    V4_E_LOCALNET_GET_DEFUAT_GW_ERROR,
    V4_E_LOCALNET_CONNECT_VPN_ERROR,
    V4_E_FINGERPRINT_AUTH_NOTENBALE,
    V4_E_FINGERPRINT_AUTH_GETCFG_FAIL,
    V4_E_FINGERPRINT_AUTH_NO_ADDOMAIN,
    V4_E_FINGERPRINT_AUTH_NO_USERID,
    V4_E_FINGERPRINT_AUTH_NO_DATA,
    V4_E_FINGERPRINT_AUTH_VERIFY_FAIL_500,
    V4_E_FINGERPRINT_AUTH_VERIFY_FAIL_NOTMATCH,
    V4_E_FINGERPRINT_AUTH_NO_LOCAL_ADUSER,
    V4_E_FINGERPRINT_AUTH_GET_USERINFO_FAILED,
    V4_E_WORK_MODE_VERIFY_CODE,
    V4_E_WORK_MODE_SWITCH_FAILED,
    V4_E_WORK_MODE_QUERY_FAILED,
};

// Builds the expected fallback independently of the code under test: the fixed wording with the
// decimal code in brackets, so that -150 ends in "[-150]". The wording must match the library's
// byte for byte.
std::string DefaultText(int code)
{
    return "未知错误码,错误值[" + std::to_string(code) + "]";
}

}  // namespace

// Checks the split between codes with and without a text, not the wording. A text given to a
// further code in this range fails here until that code is added to kOwnText, and a listed code
// that loses its text fails too.
TEST(V4ErrDesp, EveryCodeAnswersItsOwnTextOrTheDefault)
{
    // The sweep runs past both ends of the table, which spans -1203 to 220, so a lookup that
    // strays over either edge is noticed.
    for (int code = -1300; code <= 300; ++code) {
        std::string text = v4_err_desp(code);
        // Membership in the list decides which of the two expectations applies to this code.
        bool own = std::find(std::begin(kOwnText), std::end(kOwnText), code) != std::end(kOwnText);
        // An empty text is accepted whatever the UTF-8 check answers for zero bytes, because two
        // codes have one.
        EXPECT_TRUE(util::v4_isutf8(text.data(), static_cast<long>(text.size())) || text.empty()) << code;
        if (!own) {
            EXPECT_EQ(DefaultText(code), text) << code;
            // The checks below hold only for codes with a text of their own.
            continue;
        }
        // An empty text passes this check as well, since it differs from the default; the next
        // line limits where it may occur.
        EXPECT_NE(DefaultText(code), text) << code;
        // Compares two truth values, so it fails in both directions: when -210 or -211 gains a
        // text, and when another listed code turns out empty.
        EXPECT_EQ(code == -210 || code == -211, text.empty()) << code;
    }
}

TEST(V4ErrDesp, TextsOfTheTable)
{
    // Samples of exact wording. The three signature codes share one text, as do the two codes for
    // an unsupported authentication method, so a text cannot be traced back to a single code. The
    // two empty entries are real answers and not the default text.
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {V4_E_WORK_MODE_QUERY_FAILED, "工作模式查询失败"},
        {V4_E_IPSEC_PARSER_DOMAIN_FAIL, "IKE配置文件初始化失败,解析认证服务器域名地址失败"},
        {V4_E_IPSEC_SA_CHECK_SP_ERROR, ""},
        {V4_E_IPSEC_CONF_NOT_FOUND_ERROR, ""},
        {V4_E_SIG_INIT, "签名失败"},
        {V4_E_SIG_UPDATE, "签名失败"},
        {V4_E_SIG_FINAL, "签名失败"},
        {V4_E_IPSEC_NOT_SUPPORT_AUTHMETHOD, "不支持的认证方式"},
        {V4_E_GATEWAY_NOTSUPPORT_AUTHTYPE, "不支持的认证方式"},
        {V4_E_PARAMETER_INVALID, "参数无效!"},
        {V4_E_FIND_SERVER_FAILED, "未找到指定ID的认证服务器"},
    };
    // The code is printed on failure because a shared or empty text would not show which row went
    // wrong.
    for (const Case& c : cases) EXPECT_EQ(c.text, v4_err_desp(c.code)) << c.code;
}

TEST(V4ErrDesp, CodesWithoutATextGetTheDefault)
{
    // -1204 and 221 lie one step outside the table on either side. The named codes exist as
    // constants but have no text, and V4_E_SUCCESS is among them: asking for its text yields the
    // unknown-code message, so callers should not show it for a success.
    const int codes[] = {V4_E_SUCCESS, -1204, 221, V4_E_INNER_MAX, V4_E_WOULD_BOLCK, -150, -300, -1000,
                         V4_E_MIN_VALUE, V4_E_SSL_CONNECT_FAIL};
    for (int code : codes) EXPECT_EQ(DefaultText(code), v4_err_desp(code)) << code;
}

// Every documented code: its enumerator's value and its exact text; the
// enumerators without a text answer the default one.
TEST(V4ErrDesp, DocumentedVocabularyExactly)
{
    // Each row holds the number and the enumerator separately. Comparing them catches a renumbered
    // constant, which a lookup through the enumerator alone would miss because the text could move
    // along with it.
    for (const errtable::OwnText& row : errtable::kOwnTexts) {
        EXPECT_EQ(row.code, row.enumerator);
        // The lookup uses the plain number, so the text is tied to the documented value and not to
        // whatever the constant currently equals.
        EXPECT_EQ(std::string(row.text), v4_err_desp(row.code)) << row.code;
    }
    // These codes have a constant but no text. Their values are pinned in the same way, and the
    // answer must carry the code itself: a row for -300 would expect the default text ending in
    // "[-300]".
    for (const errtable::NoText& row : errtable::kNoTexts) {
        EXPECT_EQ(row.code, row.enumerator);
        EXPECT_EQ(DefaultText(row.code), v4_err_desp(row.code)) << row.code;
    }
    // Inside the table's range every other code answers the default text too.
    for (int code = -1203; code <= 220; ++code) {
        // Only the rows with a text are searched. Codes from kNoTexts are therefore found missing
        // and checked a second time, which is harmless because they expect the same default text.
        auto own = std::find_if(std::begin(errtable::kOwnTexts), std::end(errtable::kOwnTexts),
                                [code](const errtable::OwnText& r) { return r.code == code; });
        // Codes that do have a row were compared word for word above and are skipped. A new text
        // inside this range thus needs a row in errtable::kOwnTexts as well as an entry in
        // kOwnText, or one of the two sweeps fails.
        if (own == std::end(errtable::kOwnTexts)) {
            EXPECT_EQ(DefaultText(code), v4_err_desp(code)) << code;
        }
    }
}

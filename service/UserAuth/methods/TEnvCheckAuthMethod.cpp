/*
 * Answers the gateway's environment check factor with a fixed text and returns what the final
 * reply says. DoAuth sets the channel for the two steps and releases it afterwards. The
 * environment check flag is separate from this exchange: it is shared by the whole process, and
 * the record does not carry it.
 */
#include "TEnvCheckAuthMethod.h"

#include <TvnLog.h>

#include <atomic>
#include <cstring>

#include "ChannelBase.h"
#include "GatewayReply.h"
#include "IAuthServer.h"
#include "v4_error.h"

using namespace gwreply;

namespace {
// Atomic, so one thread can set it while another reads it without a lock.
std::atomic<uint16_t> g_envCheckFlag{0};
// An empty text would read as "nothing found" although nothing was looked at.
const char kNoCheck[] = "本终端未执行环境检测";
}  // namespace

int CTEnvCheckAuthMethod::SetEnvCheckFlag(uint16_t flag)
{
    g_envCheckFlag = flag;
    return 0;
}

uint16_t CTEnvCheckAuthMethod::GetEnvCheckFlag() { return g_envCheckFlag; }

const char* CTEnvCheckAuthMethod::CheckText() { return kNoCheck; }

// Follows from the text: kNoCheck is not empty, so the answer is 0. Emptying that text would turn
// the answer into 1.
int CTEnvCheckAuthMethod::IsSecurityCheckOK() const { return CheckText()[0] == '\0' ? 1 : 0; }

int CTEnvCheckAuthMethod::SendAuthRequest()
{
    // The text's length counts no terminating zero, which follows all the same.
    const size_t n = strlen(kNoCheck);
    std::string record = {1, 18};
    // Covers the 2-byte text length, the text and its zero. In UTF-8 the text is 30 bytes, so this
    // field is 33 and the next one 30.
    PutBe32(record, (uint32_t)(n + 3));
    PutBe16(record, (unsigned)n);
    record.append(kNoCheck, n + 1);
    if (m_pSSLChannel->WriteNData(record.data(), (int)record.size()) != 1) {
        TvnWriteLog(V4LOG_ERROR, "CTEnvCheckAuthMethod TvnTlsClient Write Data failed!");
        return V4_E_SEND_REQUEST_FAILED;
    }
    return 0;
}

int CTEnvCheckAuthMethod::RecvResponse()
{
    return ReadFinalReply(m_pSSLChannel.get(), SReplyRules{V4_E_RECV_DATA_FAILED, V4_E_INNER_DATA_ERROR, false, true},
                          m_sResponse);
}

int CTEnvCheckAuthMethod::DoAuth(IAuthServer* server)
{
    if (server == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "CTEnvCheckAuthMethod::DoAuth server is null!");
        return V4_E_PARAMETER_INVALID;
    }
    m_pSSLChannel = server->GetAuthChannel();
    int ret = 0;
    // SendAuthRequest dereferences the channel at once, so this test has to come first.
    if (!m_pSSLChannel) {
        TvnWriteLog(V4LOG_ERROR, "CTEnvCheckAuthMethod GetAuthChannel failed!");
        ret = V4_E_PARAMETER_INVALID;
    } else if ((ret = SendAuthRequest()) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CTEnvCheckAuthMethod::DoAuth Send AuthRequest Failed!");
    } else if ((ret = RecvResponse()) != 0) {
        TvnWriteLog(V4LOG_ERROR, "CTEnvCheckAuthMethod:DoAuth  Auth Response Failed!");
    }
    m_pSSLChannel.reset();
    return ret;
}

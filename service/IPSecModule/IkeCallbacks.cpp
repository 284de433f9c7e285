/*
 * Translates the IKE library's calls into work for IkeMgr and TunnelMgr. The SA and policy
 * handlers copy the library's structures into records of their own before passing them on, and
 * turn SPIs from network into host order, the form IkeMgr is asked with. A received ESP datagram
 * passes state and length checks, then is either unpacked and written on the calling thread or
 * queued still packed. Log texts come back in as status entries, and the key loaders fetch their
 * keys from an OpenSSL engine.
 */
#include "IkeCallbacks.h"

#include <TermInfo.h>
#include <TvnLog.h>
#include <arpa/inet.h>
#include <openssl/engine.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>

#include "BaseConfigStorage.h"
#include "IPSecAuthServer.h"
#include "IkeMgr.h"
#include "IkeUtil.h"
#include "TunnelMgr.h"
#include "v4_error.h"

namespace {

// Both bounds are inclusive: a datagram of 52 or of 65536 bytes still passes. The lower one also
// keeps the four-byte SPI read in EspSessionRuns inside the data.
const int kEspSizeMin = 52;
const int kEspPacketMax = 65536;
// These names go to the engine as they stand; a changed character would ask it for another key.
const char kEncKeyId[] = "edue gtzfeep";
const char kSignKeyId[] = "user verify";

// Copies an address or selector text of the library, cut at its first "[".
void CopyAddr(char* dst, size_t size, const char* src)
{
    // snprintf ends the text even when it has to cut it, so the search for the bracket stays
    // inside dst.
    snprintf(dst, size, "%s", src);
    if (char* p = strchr(dst, '[')) *p = '\0';
}

// A selector "net/prefix[port]" into its net text and prefix (0 without "/").
void CopySelector(char* dst, size_t size, const char* src, int32_t& prefix)
{
    // The bracket goes first, then the prefix: "N/24[500]" becomes "N/24", then the text N with
    // prefix 24. A selector without a slash and one ending in "/0" both give 0.
    CopyAddr(dst, size, src);
    prefix = 0;
    if (char* slash = strchr(dst, '/')) {
        prefix = (int32_t)strtol(slash + 1, nullptr, 10);
        *slash = '\0';
    }
}

// The policy record of a library policy id (forward policies excluded by the caller).
IPSecEspSpPtr PolicyFromId(const dynamic_ipsec_policy_id_st* id)
{
    // Holds just what the id itself carries, so that adding and deleting a policy build the same
    // selectors and direction. The remaining fields are left to on_kernel_ipsec_add_sp.
    IPSecEspSpPtr sp = std::make_shared<EQG_SP>();
    sp->policy_id = id->policy_id;
    // The library counts directions from 1, the records from 0: its 1 and 2 become 0 and 1.
    sp->direction = static_cast<uint8_t>(id->direction - 1);
    CopySelector(sp->src_ts, sizeof(sp->src_ts), id->src_ts, sp->n_src_mask);
    CopySelector(sp->dst_ts, sizeof(sp->dst_ts), id->dst_ts, sp->n_dst_mask);
    return sp;
}

// Makes room for len bytes in the buffer's data area (multiples of 4096).
bool GrowSecBuf(_QGSecBuf* b, int len)
{
    // The room is what lies behind offset, not the whole capacity, so a buffer with a moved offset
    // may have to grow for a length below its capacity.
    if (len <= b->capacity - b->offset) return true;
    // Rounds up to whole blocks of 4096: 5000 gives 9095 / 4096 = 2 blocks, hence 8192, while 4096
    // stays 4096.
    int size = (len + 4095) / 4096 * 4096;
    // The new area is taken before the old one is freed, so a failed allocation leaves the buffer
    // as it was. The old content is not carried over, so growing has to come before filling.
    char* area = new (std::nothrow) char[size];
    if (area == nullptr) return false;
    delete[] b->buf;
    b->buf = area;
    b->capacity = size;
    b->offset = 0;
    return true;
}

// Unpacks the datagram into one reused buffer and writes it to the tunnel before returning.
// Failures go back to the library as error codes, unlike in QueueEsp, where a dropped datagram
// counts as handled.
int WriteEspDirect(unsigned char* data, int len)
{
    // Used only by the library's receiving thread; lives with the process.
    static _QGSecBuf* direct = _QGSecBuf::Make();
    if (direct == nullptr) return V4_E_INNER_DATA_ERROR;
    direct->type = 0;
    if (!GrowSecBuf(direct, len)) return V4_E_INNER_DATA_ERROR;
    // Goes in as the room available and is taken as the length of the unpacked data afterwards.
    int outLen = direct->capacity - direct->offset;
    bool trace = IsEnableDebugLevel2();
    if (trace) TvnWriteLog(V4LOG_DEBUG, "IKEModule IPSec ike unpack esp begin");
    int ret = IkeMgr::Inst()->UnpackEsp(data, len, reinterpret_cast<unsigned char*>(direct->Data()), outLen);
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "on_kernel_ipsec_write_esp_in_udp_packet ike UnpackEsp failed, nRet=%d", ret);
        return ret;
    }
    if (trace) TvnWriteLog(V4LOG_DEBUG, "IKEModule IPSec ike unpack esp end");
    direct->len = outLen;
    ret = TunnelMgr::Instance()->TunWriteDirect(direct);
    // The buffer is reused for the next datagram, so length, offset and type are put back after
    // the write, whatever its result.
    direct->len = direct->offset = direct->type = 0;
    return ret;
}

// Copies the datagram, because data belongs to the library, and leaves the unpacking for later. A
// lack of buffers or memory costs this one datagram and still returns 0.
int QueueEsp(unsigned char* data, int len)
{
    _QGSecBuf* b = nullptr;
    if (TunnelMgr::Instance()->AcqurieTunWriteBuf(&b) != 0 || b == nullptr) {
        TunnelMgr::Instance()->NoteWriteQueueDrop();
        return 0;
    }
    if (!GrowSecBuf(b, len)) {
        // The buffer was acquired but will not be queued, so it has to be given back here; after
        // the push below this function no longer touches it.
        TunnelMgr::Instance()->FreeTunWriteBuf(b);
        return 0;
    }
    memcpy(b->Data(), data, static_cast<size_t>(len));
    b->len = len;
    // Marks the content as still packed ESP; WriteEspDirect uses 0 for data it has already
    // unpacked.
    b->type = 1;
    TunnelMgr::Instance()->PushTunWriteQueue(b);
    return 0;
}

// Whether the gateway session of the datagram's SA has its tunnels up: one
// gateway losing its SAs must not stop the others' traffic. An SA of no
// known session follows the driver's state.
bool EspSessionRuns(const unsigned char* data)
{
    uint32_t spi;
    // ESP starts with the SPI in network order. It is copied out because data need not be aligned
    // for a 32-bit read, then swapped to match the host-order SPIs stored by
    // on_kernel_ipsec_add_sa.
    memcpy(&spi, data, sizeof(spi));
    IPSecEspSaPtr sa = IkeMgr::Inst()->GetSaBySpi(ntohl(spi));
    if (sa && sa->powner != nullptr) return sa->powner->m_ServerIkeState >= IKE_SV_RUNNING;
    return IkeMgr::Inst()->GetIkeState() >= IKE_SV_RUNNING;
}

// Type 2 picks the encryption key when loading a private key, type 1 when loading a public one;
// other values get the signing key. arg serves just the error text and has to be a C string. The
// loaded key is handed to the caller, and nothing here frees it.
void* LoadKey(bool priv, void* engine, int keyType, void* arg)
{
    const char* what = priv ? "private" : "public";
    TvnWriteLog(V4LOG_DEBUG, "IKEModule on_custom_load_%s_key called!", what);
    if (engine == nullptr || arg == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "on_custom_load_%s_key invalid parameter", what);
        return nullptr;
    }
    ENGINE* e = static_cast<ENGINE*>(engine);
    // The two loaders number the encryption key differently.
    const char* id = keyType == (priv ? 2 : 1) ? kEncKeyId : kSignKeyId;
    EVP_PKEY* key = priv ? ENGINE_load_private_key(e, id, nullptr, nullptr)
                         : ENGINE_load_public_key(e, id, nullptr, nullptr);
    if (key == nullptr)
        TvnWriteLog(V4LOG_ERROR, "ENGINE_load_%s_key failed! arg:%s", what, static_cast<const char*>(arg));
    return key;
}

}  // namespace

void FillIkeCallbacks(dynamic_kernel_callback_t& cb, bool terminalId)
{
    // Slots not assigned below stay null, as the terminal-code slot does without terminalId.
    memset(&cb, 0, sizeof(cb));
    cb.dynamic_ipsec_init = on_kernel_ipsec_init;
    cb.dynamic_ipsec_final = on_kernel_ipsec_final;
    cb.dynamic_ipsec_add_sa = on_kernel_ipsec_add_sa;
    cb.dynamic_ipsec_delete_sa = on_kernel_ipsec_delete_sa;
    cb.dynamic_ipsec_add_sp = on_kernel_ipsec_add_sp;
    cb.dynamic_ipsec_delete_sp = on_kernel_ipsec_delete_sp;
    cb.dynamic_ipsec_bypass_socket = on_kernel_ipsec_bypass_socket;
    cb.dynamic_ipsec_enable_udp_decap = on_kernel_ipsec_enable_udp_decap;
    cb.dynamic_ipsec_write_esp_in_udp_packet = on_kernel_ipsec_write_esp_in_udp_packet;
    cb.dynamic_ipsec_query_sp = on_kernel_ipsec_query_sp;
    cb.dynamic_net_add_vip = on_dynamic_net_add_vip;
    cb.dynamic_net_del_vip = on_dynamic_net_del_vip;
    cb.dynamic_net_add_route = on_dynamic_net_add_route;
    cb.dynamic_net_del_route = on_dynamic_net_del_route;
    cb.dynamic_net_add_vip_dns = on_dynamic_net_add_vip_dns;
    cb.dynamic_net_del_vip_dns = on_dynamic_net_del_vip_dns;
    cb.dynamic_conf_get_terminal_code = terminalId ? on_dynamic_conf_get_terminal_code : nullptr;
}

int on_kernel_ipsec_init()
{
    TvnWriteLog(V4LOG_DEBUG, "IKEModule on_kernel_ipsec_init() called!");
    return 0;
}

int on_kernel_ipsec_final()
{
    TvnWriteLog(V4LOG_DEBUG, "IKEModule on_kernel_ipsec_final() called!");
    return 0;
}

int on_kernel_ipsec_add_sa(dynamic_ipsec_sa_id_st* id, dynamic_ipsec_add_sa_st* p)
{
    if (id == nullptr || p == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "on_kernel_ipsec_add_sa invalid para");
        return V4_E_PARAMETER_INVALID;
    }
    TvnWriteLog(V4LOG_DEBUG,
                "IKEModule ike_add_sa:spi:%x; reqid:%d; direction:%x; src: %s:%d; dst: %s:%d; proto: %d; mode:%d; "
                "encap: %d; enc_alg:%d; int_alg: %d ",
                ntohl(id->spi), p->reqid, id->direction, id->src, id->sport, id->dst, id->dport, id->proto, p->mode,
                p->encap, p->enc_alg, p->int_alg);
    IkeUtil::Inst()->DumpBuf("enc key", p->p_enc_key, (int)p->enc_key_len);
    IkeUtil::Inst()->DumpBuf("int key", p->p_int_key, (int)p->int_key_len);
    // The lengths come from the library, so they are held to EQG_KEY_MAX before the copies below.
    // A null key is accepted when its length is 0.
    if (p->enc_key_len > EQG_KEY_MAX || p->int_key_len > EQG_KEY_MAX ||
        (p->enc_key_len > 0 && p->p_enc_key == nullptr) || (p->int_key_len > 0 && p->p_int_key == nullptr)) {
        TvnWriteLog(V4LOG_ERROR, "on_kernel_ipsec_add_sa invalid para");
        return V4_E_PARAMETER_INVALID;
    }
    IPSecEspSaPtr sa = std::make_shared<EQG_SA>();
    // Stored in host order; deletion and the lookup for received datagrams convert the same way,
    // and a mismatch would leave the SA unfound.
    sa->spi = ntohl(id->spi);
    sa->direction = id->direction;
    sa->sport = id->sport;
    sa->dport = id->dport;
    sa->proto = id->proto;
    CopyAddr(sa->dst, sizeof(sa->dst), id->dst);
    CopyAddr(sa->src, sizeof(sa->src), id->src);
    sa->reqid = p->reqid;
    sa->mode = p->mode;
    sa->lifetime = p->lifetime;
    sa->lifemegabytes = p->lifemegabytes;
    sa->encap = p->encap;
    sa->enc_alg = p->enc_alg;
    sa->enc_key_len = p->enc_key_len;
    sa->int_alg = p->int_alg;
    sa->int_key_len = p->int_key_len;
    // With length 0 the pointer may be null, which memcpy must not be given.
    if (p->enc_key_len > 0) memcpy(sa->p_enc_key, p->p_enc_key, p->enc_key_len);
    if (p->int_key_len > 0) memcpy(sa->p_int_key, p->p_int_key, p->int_key_len);
    return IkeMgr::Inst()->AddSa(sa);
}

int on_kernel_ipsec_delete_sa(dynamic_ipsec_sa_id_st* id)
{
    if (id == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "on_kernel_ipsec_delete_sa invalid para");
        return V4_E_PARAMETER_INVALID;
    }
    TvnWriteLog(V4LOG_DEBUG, "IKEModule ike_delete_sa spi:%lx;src: %s:%d;dst: %s:%d;proto: %d",
                (unsigned long)ntohl(id->spi), id->src, id->sport, id->dst, id->dport, id->proto);
    IkeMgr::Inst()->RemoveSaBySpi(ntohl(id->spi));
    return 0;
}

int on_kernel_ipsec_add_sp(dynamic_ipsec_policy_id_st* id, dynamic_ipsec_add_policy_st* p)
{
    if (id == nullptr || p == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "on_kernel_ipsec_add_sp invalid para");
        return V4_E_PARAMETER_INVALID;
    }
    // Forward policies are not kept here, yet the library is told 0 so that it carries on.
    // on_kernel_ipsec_delete_sp skips them likewise.
    if (id->direction == 3) return 0;
    TvnWriteLog(V4LOG_DEBUG,
                "IKEModule ike_add_sp:policy_id:%d;src_ts: %s;dst_ts: %s;direction: %d;reqid:%d;mode: %d;proto:%d;"
                "policy: %d",
                id->policy_id, id->src_ts, id->dst_ts, id->direction, p->reqid, p->mode, p->proto, p->policy);
    IPSecEspSpPtr sp = PolicyFromId(id);
    sp->mode = p->mode;
    sp->policy = p->policy;
    sp->priority = p->priority;
    sp->proto = p->proto;
    sp->sport = p->sport;
    sp->dport = p->dport;
    sp->reqid = p->reqid;
    CopyAddr(sp->dst, sizeof(sp->dst), p->dst);
    CopyAddr(sp->src, sizeof(sp->src), p->src);
    IkeMgr::Inst()->AddSp(sp);
    TvnWriteLog(V4LOG_DEBUG, "IKEModule ike_add_sp  end!");
    return 0;
}

int on_kernel_ipsec_delete_sp(dynamic_ipsec_policy_id_st* id)
{
    if (id == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "on_kernel_ipsec_delete_sp invalid para");
        return V4_E_PARAMETER_INVALID;
    }
    if (id->direction == 3) return 0;
    TvnWriteLog(V4LOG_DEBUG, "IKEModule ike_remove_sp   policy_id:%d;src_ts: %s;dst_ts: %s;direction: %d",
                id->policy_id, id->src_ts, id->dst_ts, id->direction);
    IPSecEspSpPtr sp = PolicyFromId(id);
    // The key is computed from a record filled from the id alone. It therefore must not come to
    // depend on fields that only on_kernel_ipsec_add_sp sets, such as reqid or priority, or the
    // stored policy would not be found.
    IkeMgr::Inst()->RemoveSpByKey(IkeMgr::Inst()->GetKey(sp.get()));
    return 0;
}

int on_kernel_ipsec_query_sp(dynamic_ipsec_policy_id_st* id, unsigned int* useTime)
{
    if (id == nullptr || useTime == nullptr) return -1;
    *useTime = IkeMgr::Inst()->PolicyLastUse(id->policy_id);
    return 0;
}

int on_kernel_ipsec_flush_sps()
{
    TvnWriteLog(V4LOG_DEBUG, "IKEModule on_kernel_ipsec_flush_sps() called!");
    IkeMgr::Inst()->RemoveSpAll();
    return 0;
}

int on_kernel_ipsec_bypass_socket(int fd, int family)
{
    TvnWriteLog(V4LOG_DEBUG, "IKEModule ike ipsec bypass socket fd:%d;family: %d", fd, family);
    return 0;
}

int on_kernel_ipsec_enable_udp_decap(int fd, int family, unsigned short port)
{
    TvnWriteLog(V4LOG_DEBUG, "IKEModule on_kernel_ipsec_enable_udp_decap() called! \r\nfd:%d;family:%d;port: %d\r\n",
                fd, family, port);
    return 0;
}

// The checks run from cheap to costly, and their order matters: the session lookup reads the first
// four bytes, so the length has to be checked before it. Datagrams dropped for state or length
// return 0, so the library does not take them for a failure.
int on_kernel_ipsec_write_esp_in_udp_packet(unsigned char* data, int len)
{
    if (data == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "on_kernel_ipsec_write_esp_in_udp_packet invalid para");
        return V4_E_PARAMETER_INVALID;
    }
    // This asks for the driver's state in general; whether the datagram's own gateway is up is
    // asked further down by EspSessionRuns.
    if (IkeMgr::Inst()->GetIkeState() < IKE_SV_INITED) {
        TvnWriteLog(V4LOG_ERROR, "on_kernel_ipsec_write_esp_in_udp_packet ike is not running");
        return 0;
    }
    // A NAT keepalive is a single byte and carries no ESP, so it is dropped without an error
    // entry.
    if (len == 1) {
        if (IsEnableDebugLevel2()) TvnWriteLog(V4LOG_DEBUG, "on_kernel_ipsec_write_esp_in_udp_packet len 1");
        return 0;
    }
    if (len < kEspSizeMin) {
        TvnWriteLog(V4LOG_ERROR, "IKEModule IPSec ike recv error, length[%d] < ESP_SIZE_MIN[%d]", len, kEspSizeMin);
        return 0;
    }
    if (len > kEspPacketMax) {
        TvnWriteLog(V4LOG_ERROR, "IKEModule IPSec ike recv error, length[%d] > IPSEC_ESP_PKT_MAX_SIZE[%d]", len,
                    kEspPacketMax);
        return 0;
    }
    if (!EspSessionRuns(data)) {
        TvnWriteLog(V4LOG_ERROR, "on_kernel_ipsec_write_esp_in_udp_packet ike is not running");
        return 0;
    }
    // Direct mode unpacks on this thread and hands its errors to the library; queue mode returns
    // at once with 0.
    if (CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bTunWriteDirect) return WriteEspDirect(data, len);
    return QueueEsp(data, len);
}

// Just logged: the address is taken up in on_dynamic_net_add_vip_dns, which also receives the DNS.
int on_dynamic_net_add_vip(char* vip, int prefix, char*)
{
    TvnWriteLog(V4LOG_INFO, "IKEModule ike::add_vip:%s/%d", vip ? vip : "", prefix);
    return 0;
}

int on_dynamic_net_del_vip(char* vip, int prefix, char*)
{
    TvnWriteLog(V4LOG_INFO, "IKEModule ike::del_vip:%s/%d", vip ? vip : "", prefix);
    // Removal is handled in this callback, and on_dynamic_net_del_vip_dns merely logs, so the
    // address is not removed twice.
    return IkeMgr::Inst()->OnVirtualIpRemoved(vip, prefix);
}

int on_dynamic_net_add_route(char* net, int prefix, char*, char* src, char*)
{
    TvnWriteLog(V4LOG_DEBUG, "IKEModule ike::add_route:%s/%d", net ? net : "", prefix);
    // A missing net becomes an empty text, while src is passed on as it came. Removal builds its
    // net in the same way, so both calls describe a network alike.
    return IkeMgr::Inst()->OnRemoteNetAdded(IkeUtil::Inst()->CreateIkeNet(net ? net : "", prefix, src));
}

int on_dynamic_net_del_route(char* net, int prefix, char*, char* src, char*)
{
    TvnWriteLog(V4LOG_DEBUG, "IKEModule ike::del_route:%s/%d", net ? net : "", prefix);
    return IkeMgr::Inst()->OnRemoteNetRemoved(IkeUtil::Inst()->CreateIkeNet(net ? net : "", prefix, src));
}

int on_dynamic_net_add_vip_dns(dynamic_ipsec_vip_st* v)
{
    if (v == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "dynamic_net_add_vip_dns invalid para");
        return V4_E_PARAMETER_INVALID;
    }
    TvnWriteLog(V4LOG_INFO, "IKEModule ike::net_add_vip_dns: %s/%d ,iface:%s, dns:%s, dst:%s, src:%s", v->vip,
                v->prefix, v->iface, v->dns, v->remote_addr, v->local_addr);
    return IkeMgr::Inst()->OnVirtualIpAdded(v);
}

int on_dynamic_net_del_vip_dns(dynamic_ipsec_vip_st* v)
{
    if (v == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "dynamic_net_del_vip_dns invalid para");
        return V4_E_PARAMETER_INVALID;
    }
    TvnWriteLog(V4LOG_INFO, "IKEModule ike::net_del_vip_dns: %s/%d ,iface:%s, dns:%s, dst:%s, src:%s", v->vip,
                v->prefix, v->iface, v->dns, v->remote_addr, v->local_addr);
    return 0;
}

// On entry *len is the size of code, on success the length of the text without its terminator. On
// failure neither code nor *len is changed.
int on_dynamic_conf_get_terminal_code(char* code, int* len)
{
    if (code == nullptr || len == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "IKEModule ike::conf_get_terminal_code p_code is NULL");
        return -1;
    }
    TvnWriteLog(V4LOG_INFO, "IKEModule ike::conf_get_terminal_code buflen: %d", *len);
    unsigned char record[512] = {0};
    int ret = GenTerminailID(record);
    if (ret != 0) {
        TvnWriteLog(V4LOG_ERROR, "IKEModule ike::conf_get_terminal_code call GenTerminailID fail!");
        return ret;
    }
    const char* terminal = reinterpret_cast<const char*>(record + 384);
    // The text takes the last 128 bytes of the record, 384 + 128 = 512, and the bound keeps the
    // scan inside when no terminator follows. A code of 32 characters needs a buffer of 33, so
    // *len of 32 is refused below.
    int n = (int)strnlen(terminal, 128);
    // The whole code and its end, or nothing: a code one character short
    // would name another terminal.
    if (n >= *len) {
        TvnWriteLog(V4LOG_ERROR, "IKEModule ike::conf_get_terminal_code p_len:%d < len:%d", *len, n + 1);
        return -1;
    }
    *len = n;
    memcpy(code, terminal, static_cast<size_t>(n));
    code[n] = '\0';
    TvnWriteLog(V4LOG_DEBUG, "IKEModule ike::conf_get_terminal_code terminalid:%s", code);
    return 0;
}

void* on_custom_load_public_key(void* engine, int keyType, void* arg) { return LoadKey(false, engine, keyType, arg); }

void* on_custom_load_private_key(void* engine, int keyType, void* arg) { return LoadKey(true, engine, keyType, arg); }

void on_custom_log(int level, int code, char* text)
{
    if (text == nullptr) {
        TvnWriteLog(V4LOG_ERROR, "on_custom_log invalid para");
        return;
    }
    TvnWriteLog(V4LOG_DEBUG, "IKEModule ike::ike-info[%d:%d]:%s", level, code, text);
    // Each text is pushed with IKE_STATE_ERR whatever its level; level itself goes just to the
    // log. info lives on the stack, so its address is good only during the call.
    _IkeStateInfo info(nullptr, IKE_STATE_ERR, code, text);
    IkeMgr::Inst()->PushStatus(&info);
}

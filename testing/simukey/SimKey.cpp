// Transport framing of the simulated key and the APDU parser.
#include "SimKey.h"

#include <libusb.h>
#include <string.h>
#include <algorithm>

#include "SimCrypto.h"

namespace simkey {

namespace {

// Plays the USB side of the key: Out takes a frame, Process parses and runs the command in it, and
// the reply waits in m_pending until In fetches it. Without m_mass a 16-byte header precedes the
// command. With m_mass each transfer is a command block, a data or reply phase and a status block,
// in the order kept by m_massState. Dispatch picks the command group by instruction byte, while
// the forced, cut, deferred and replaced replies let a test bend the normal answers.
const uint8_t kTag[4] = {0x7C, 0xA5, 0x1E, 0xA4};
const uint8_t kCdb[6] = {0xFF, 'H', 'S', 'I', 'C', 0x02};

// Takes short and extended lengths and fails if the stated length does not fit the byte count. The
// le field stays -1 when the command has none, so callers can tell that from a zero.
bool Parse(const Bytes& raw, CSimKey::SApdu* a)
{
    size_t n = raw.size();
    if (n < 4) return false;
    *a = CSimKey::SApdu{raw[0], raw[1], raw[2], raw[3], {}, -1};
    if (n == 4) return true;
    if (n == 5) {
        a->le = raw[4];
        return true;
    }
    // A zero fifth byte with at least 7 bytes in all marks the extended form. For example 00 A4 00
    // 00 00 00 02 3F 00 has lc 2, and 7 + 2 matches its 9 bytes.
    if (raw[4] == 0 && n >= 7) {
        size_t lc = raw[5] << 8 | raw[6];
        if (n == 7) {  // extended Le alone
            a->le = lc == 0 ? 65536 : static_cast<int>(lc);
            return true;
        }
        if (7 + lc == n || 7 + lc + 2 == n) {
            a->data.assign(raw.begin() + 7, raw.begin() + 7 + lc);
            if (7 + lc + 2 == n) a->le = raw[n - 2] << 8 | raw[n - 1];
            return true;
        }
        return false;
    }
    size_t lc = raw[4];
    if (5 + lc != n && 5 + lc + 1 != n) return false;
    a->data.assign(raw.begin() + 5, raw.begin() + 5 + lc);
    if (5 + lc + 1 == n) a->le = raw[n - 1] == 0 ? 256 : raw[n - 1];
    return true;
}

}  // namespace

CSimKey::CSimKey(bool massStorage, const SSecrets& secrets)
    : m_mass(massStorage),
      m_secrets(secrets),
      m_serial{'S', 'I', 'M', 'K', 'E', 'Y', '0', '0', '0', 0x39, 0x30, 0x00, 0x00, 0x11, 0x22},
      m_info(15, 0)
{
    // The root has to be the first node, since index 0 means the root in AddMfFile, FindPath and
    // each test of m_curDf.
    SNode mf;
    mf.id = 0x3F00;
    mf.type = 1;
    m_nodes.push_back(mf);
    SetUserPin("12345678");
    SetSoPin("admin-pin");
}

CSimKey::~CSimKey() = default;

void CSimKey::SetSerial(const Bytes& serial15)
{
    m_serial = serial15;
}

void CSimKey::SetInfo(const Bytes& info15)
{
    m_info = info15;
}

void CSimKey::SetUserPin(const std::string& pin, int tries)
{
    // Both forms are set together because VerifyPin compares the short one directly and derives an
    // SM4 key from the long one.
    m_userCipher6 = PinCipher6(pin, m_secrets.pinTransformKey);
    m_userCipher16 = PinCipher16(pin, m_secrets.pinTransformKey);
    m_userTries = m_userMax = tries;
    m_userBlocked = false;
}

void CSimKey::SetSoPin(const std::string& pin, int tries)
{
    // A short PIN is filled up to 16 bytes and a longer one is cut there; the 9 characters set by
    // the constructor leave 7 filler bytes.
    Bytes block(16, m_secrets.adminFiller);
    memcpy(block.data(), pin.data(), pin.size() < 16 ? pin.size() : 16);
    m_adminKey = Md5(block);
    m_soTries = m_soMax = tries;
}

void CSimKey::SetSecurePinMode(bool secure)
{
    m_secure = secure;
}

void CSimKey::SetPinModeUnknown(bool unknown)
{
    m_modeUnknown = unknown;
}

void CSimKey::SetBufferSize(int size)
{
    m_bufferSize = size;
}

void CSimKey::SetLongCommands(bool supported)
{
    m_long = supported;
}

void CSimKey::SetTempVerify(bool supported)
{
    m_tempVerify = supported;
}

void CSimKey::SetTempEncrypt(bool supported)
{
    m_tempEncrypt = supported;
}

void CSimKey::SetWaitBytes(int perReply)
{
    m_waitBytes = perReply;
}

void CSimKey::SetDeferReplies(bool defer)
{
    m_defer = defer;
}

void CSimKey::SetEndlessResponse(bool endless)
{
    m_endless61 = endless;
}

void CSimKey::SetBadCsw(bool bad)
{
    m_badCsw = bad;
}

void CSimKey::SetShortSerial(bool shortSerial)
{
    m_shortSerial = shortSerial;
}

// Drops the logins, the selection and the challenge. Retry counters, the blocked flag and the
// files stay as they are.
void CSimKey::ResetSecurity()
{
    m_userOk = m_mfAuth = m_dirAuth = false;
    m_curDf = 0;
    m_curEf = -1;
    m_challenge.clear();
}

void CSimKey::AddMfFile(uint16_t id, size_t size, ERight write)
{
    SNode n;
    n.id = id;
    n.type = 3;
    n.parent = 0;
    n.data.assign(size, 0xFF);
    n.write = write;
    m_nodes.push_back(n);
}

void CSimKey::SetWriteRight(const std::vector<uint16_t>& path, ERight write)
{
    int at = FindPath(path);
    if (at >= 0) m_nodes[at].write = write;
}

// An empty path yields 0, the root. A missing step yields -1, which SetWriteRight ignores
// silently.
int CSimKey::FindPath(const std::vector<uint16_t>& path) const
{
    int at = 0;
    for (uint16_t id : path) {
        at = Child(at, id);
        if (at < 0) return -1;
    }
    return at;
}

// Skips deleted nodes and returns the first match. AddMfFile does not look for duplicates, so with
// two equal ids the older node wins.
int CSimKey::Child(int dir, uint16_t id) const
{
    for (size_t i = 0; i < m_nodes.size(); ++i)
        if (m_nodes[i].parent == dir && m_nodes[i].id == id && m_nodes[i].type != 0) return static_cast<int>(i);
    return -1;
}

void CSimKey::QueueReply(const Bytes& frame)
{
    m_pending = frame;
    // In answers 0x60 this many times before it gives the reply. A negative count never runs down,
    // so the reply is then held back for good.
    m_waitsLeft = m_waitBytes;
}

CSimKey::SReply CSimKey::Process(const Bytes& raw)
{
    m_apdus.push_back(raw);
    SApdu a;
    if (!Parse(raw, &a)) return {{}, 0x6700};
    if (m_endless61) return {{}, 0x6110};
    // A forced status is used once and replaces the command, which is recorded in m_apdus but not
    // run.
    if (m_forced != 0) {
        uint16_t sw = m_forced;
        m_forced = 0;
        return {{}, sw};
    }
    if (a.cla == 0x00 && a.ins == 0xC0) {
        if (m_deferred.empty()) return {{}, 0x6F00};
        Bytes data;
        // The swap empties the store, so a deferred reply can be fetched once and a second fetch
        // gets 6F00.
        data.swap(m_deferred);
        return {data, 0x9000};
    }
    SReply r = Dispatch(a);
    // The cut waits for a successful reply to m_cutIns and then happens once. It comes before the
    // deferral so that the length in 61xx counts the shortened data.
    if (m_cutBytes != 0 && a.ins == m_cutIns && r.sw == 0x9000) {
        r.data.resize(r.data.size() - std::min(m_cutBytes, r.data.size()));
        m_cutBytes = 0;
    }
    // The low byte of 61xx carries the length, which limits deferral to 255 bytes; 32 bytes of
    // data give 6120.
    if (m_defer && r.sw == 0x9000 && !r.data.empty() && r.data.size() <= 255) {
        m_deferred = r.data;
        return {{}, static_cast<uint16_t>(0x6100 | r.data.size())};
    }
    return r;
}

CSimKey::SReply CSimKey::Dispatch(const SApdu& a)
{
    switch (a.ins) {
    case 0xA4: case 0xE0: case 0xE4: case 0xB0: case 0xD6: case 0xCE: return Files(a);
    case 0x84: case 0x82: case 0x22: case 0x20: case 0x5E: case 0xD4: return Pins(a);
    case 0x32: case 0x34: case 0x36: case 0x38: case 0x3A: case 0x3C: case 0x3E: return Sm2(a);
    case 0x42: return Agree(a);
    case 0xD0: case 0xD8: case 0xD2: case 0xF6: case 0xF8: return Rsa(a);
    case 0xE3: case 0xF3: case 0xE1: return Cipher(a);
    case 0x48: case 0xE6: return Hash(a);
    case 0xC8:
        if (a.cla == 0xBF) return {m_info, 0x9000};
        break;
    case 0xFF:
        if (m_bufferSize == 0) return {{0, 0}, 0x9000};
        // The size travels in the status word itself, so a buffer size of 1024 comes back as 0400.
        return {{0, 0}, static_cast<uint16_t>(m_bufferSize)};
    default: break;
    }
    return {{}, 0x6D00};
}

int CSimKey::Out(uint8_t, const uint8_t* data, int len)
{
    if (!m_mass) {
        if (len >= 16 && data[0] == 0x01) {
            // The command length stands in bytes 1 and 2, low byte first: a 5-byte command has 05
            // 00 there and a frame of 21 bytes.
            int n = data[1] | data[2] << 8;
            if (16 + n != len) return LIBUSB_ERROR_PIPE;
            SReply r = Process(Bytes(data + 16, data + len));
            // The status word follows the data, high byte first. It also keeps m_pending from
            // being empty, which In would report as a timeout.
            r.data.push_back(static_cast<uint8_t>(r.sw >> 8));
            r.data.push_back(static_cast<uint8_t>(r.sw));
            QueueReply(r.data);
            return 0;
        }
        if (len == 16 && data[0] == 0x00 && data[1] == 0x01) {
            m_pending.assign(m_serial.begin(), m_serial.begin() + (m_shortSerial ? 10 : 15));
            m_waitsLeft = 0;
            return 0;
        }
        return LIBUSB_ERROR_PIPE;
    }
    if (m_massState == EMass::Data) {
        Bytes apdu(data, data + len);
        if (len != static_cast<int>(m_massLen)) return LIBUSB_ERROR_PIPE;
        static const uint8_t kSerial[5] = {0x80, 0xFC, 0x00, 0x80, 0x0F};
        // The serial request is answered before Process, so it is not recorded in m_apdus, uses up
        // no forced status and gets no wait bytes.
        if (len == 5 && memcmp(data, kSerial, 5) == 0) {
            m_pending.assign(m_serial.begin(), m_serial.begin() + (m_shortSerial ? 10 : 15));
            m_waitsLeft = 0;
        } else {
            SReply r = Process(apdu);
            r.data.push_back(static_cast<uint8_t>(r.sw >> 8));
            r.data.push_back(static_cast<uint8_t>(r.sw));
            QueueReply(r.data);
        }
        m_massState = EMass::Csw;
        return 0;
    }
    // The length test stands before the comparisons so that they read only from a full 31-byte
    // block. A block that comes before the last status was fetched is refused.
    if (m_massState != EMass::Idle || len != 31 || memcmp(data, "USBC", 4) != 0 || memcmp(data + 4, kTag, 4) != 0 ||
        data[13] != 0 || data[14] != 6 || memcmp(data + 15, kCdb, 6) != 0)
        return LIBUSB_ERROR_PIPE;
    // The length is sent low byte first, and the data phase must then bring exactly this many
    // bytes.
    m_massLen = data[8] | data[9] << 8 | data[10] << 16 | static_cast<uint32_t>(data[11]) << 24;
    m_massToHost = data[12] == 0x80;
    m_massState = m_massToHost ? EMass::Reply : EMass::Data;
    return 0;
}

int CSimKey::In(uint8_t, uint8_t* buf, int room, int* got)
{
    Bytes out;
    if (!m_mass || m_massState == EMass::Reply) {
        if (m_pending.empty()) return LIBUSB_ERROR_TIMEOUT;
        // A wait byte leaves m_pending in place. In mass storage mode it still ends the reply
        // phase, so the host has to fetch the status and send a new command block for each further
        // try.
        if (m_waitsLeft != 0) {
            if (m_waitsLeft > 0) --m_waitsLeft;
            out = {0x60};
        } else {
            out.swap(m_pending);
        }
        if (m_mass) m_massState = EMass::Csw;
    } else if (m_massState == EMass::Csw) {
        out = {'U', 'S', 'B', 'S', kTag[0], kTag[1], kTag[2], kTag[3], 0, 0, 0, 0, static_cast<uint8_t>(m_badCsw ? 1 : 0)};
        m_massState = EMass::Idle;
    } else {
        return LIBUSB_ERROR_PIPE;
    }
    // The skip count covers status blocks and wait bytes too: with 2, two transfers pass and the
    // third is replaced. The state has already moved on by then, so only the bytes differ.
    if (m_replaceArmed && m_replaceSkip-- == 0) {
        out = m_replaceIn;
        m_replaceArmed = false;
    }
    int n = static_cast<int>(out.size()) < room ? static_cast<int>(out.size()) : room;
    memcpy(buf, out.data(), n);
    *got = n;
    return 0;
}

}  // namespace simkey

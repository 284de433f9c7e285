/*
 * Carries out the SM2, SM3 and SM4 work of the handshake and records. Software keys have their
 * scalar taken out for libsmalgo's arithmetic, while keys held by an ENGINE go through EVP so that
 * the engine does the private step. Public points travel as 65 bytes, 0x04 followed by x and y of
 * 32 bytes each. Signing and Sm2Verify hash Z and the message first; Sm2VerifyDigest takes that
 * digest ready made.
 */
#include "TlcpCrypto.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/core_names.h>
#include <openssl/engine.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <memory>

#include "TlcpKeyTables.h"
#include "TlcpMemo.h"
#include "qgtls/QgTls.h"

namespace qgtls {

namespace {

// These deleters let unique_ptr release OpenSSL objects on each early return.
struct BnCtxFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
// The clearing form wipes the number before freeing it, as the one for points does.
struct BnFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct GroupFree {
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct EcKeyFree {
    void operator()(EC_KEY* p) const { EC_KEY_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;

// Made on the first call and shared from then on, so callers must not free it.
EC_GROUP* Sm2Group() {
    static EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    return group;
}

// The standard curve's parameters, as libsmalgo gives them.
const SM13_ECCParameter& SmParameters() {
    static const SM13_ECCParameter param = [] {
        SM13_ECCParameter p;
        SM2_Get_Paramter(&p, 0);
        return p;
    }();
    return param;
}

} // namespace

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) with the default ID.
bool Sm2DefaultZ(const uint8_t point[65], uint8_t z[32]) {
    if (point[0] != 0x04)
        return false;
    // The same few keys (the gateway's, the client's own) come back on every
    // connection: their Z values are remembered.
    struct SZ {
        // An entry is keyed by the whole encoded point, so two keys sharing only x stay apart.
        uint8_t point[65] = {};
        uint8_t z[32] = {};
    };
    static auto* known = new CMemo<SZ, 8>; // outlives exit handlers
    if (known->Find([point](const SZ& e) { return std::memcmp(e.point, point, 65) == 0; },
                    [z](const SZ& e) { std::memcpy(z, e.z, 32); }))
        return true;
    SM13_ECC_PUBLIC_KEY pub;
    std::memcpy(pub.Qx, point + 1, 32);
    std::memcpy(pub.Qy, point + 33, 32);
    if (SM3_algrithm_userid_hash(&pub, &SmParameters(), z) != 0)
        return false;
    // Reached only after the hash succeeded, so a failed computation is not remembered.
    known->Add([point, z](SZ& e) {
        std::memcpy(e.point, point, 65);
        std::memcpy(e.z, z, 32);
    });
    return true;
}

namespace {

// The digest SM2 signs is e = SM3(Z || message). Z depends on the signer's public key, so the same
// message gives a different e under another key, and signer and verifier must start from the same
// point.
bool MessageDigest(const uint8_t point[65], const uint8_t* message, size_t length, uint8_t e[32]) {
    uint8_t z[32];
    if (!Sm2DefaultZ(point, z))
        return false;
    CSm3 h;
    h.Update(z, 32);
    h.Update(message, length);
    h.Final(e);
    return true;
}

// Each block is SM3(z || counter), with the counter a 4-byte big-endian number starting at 1. For
// 48 bytes of output, counter 1 gives 32 bytes and counter 2 the remaining 16, the rest of its
// block being unused.
bool Kdf(const uint8_t* z, size_t zLength, uint8_t* out, size_t outLength) {
    uint32_t counter = 1;
    while (outLength > 0) {
        uint8_t c[4] = {uint8_t(counter >> 24), uint8_t(counter >> 16), uint8_t(counter >> 8), uint8_t(counter)};
        uint8_t block[32];
        CSm3 h;
        h.Update(z, zLength);
        h.Update(c, 4);
        h.Final(block);
        size_t n = outLength < 32 ? outLength : 32;
        std::memcpy(out, block, n);
        out += n;
        outLength -= n;
        ++counter;
    }
    return true;
}

// EC_POINT_oct2point also refuses coordinates that are not on the curve, so a true result means a
// finite curve point in uncompressed form.
bool PointFromBytes(const EC_GROUP* g, const uint8_t bytes[65], EC_POINT* pt, BN_CTX* bn) {
    return bytes[0] == 0x04 && EC_POINT_oct2point(g, pt, bytes, 65, bn) == 1 && !EC_POINT_is_at_infinity(g, pt);
}

// Runs the key agreement inside the engine. The inputs go in through a record attached to the EVP
// context; the secret comes back from the derive call and our temporary public key through tmp.
bool EngineKeyExchange(EVP_PKEY* ownEnc, const uint8_t peerPoint[65], const uint8_t peerTemp[65], uint8_t ownTemp[65],
                       uint8_t secret[48]) {
    const EC_GROUP* g = Sm2Group();
    std::unique_ptr<BN_CTX, BnCtxFree> bn(BN_CTX_new());
    std::unique_ptr<EC_KEY, EcKeyFree> tmp(EC_KEY_new());
    std::unique_ptr<EC_KEY, EcKeyFree> peer(EC_KEY_new());
    BnPtr x(BN_bin2bn(peerTemp + 1, 32, nullptr)), y(BN_bin2bn(peerTemp + 33, 32, nullptr));
    if (!bn || !tmp || !peer || !x || !y)
        return false;
    PointPtr pp(EC_POINT_new(g));
    // The temporary key starts with the generator as its public point, a known marker that is
    // compared again after the derive call.
    if (!EC_KEY_set_group(tmp.get(), g) || !EC_KEY_set_public_key(tmp.get(), EC_GROUP_get0_generator(g)) ||
        !EC_KEY_set_group(peer.get(), g) || !PointFromBytes(g, peerPoint, pp.get(), bn.get()) ||
        !EC_KEY_set_public_key(peer.get(), pp.get()))
        return false;
    SSL_GM_KEYEXCHANGE record = {};
    // The record only borrows its pointers: local_enc_key still belongs to ownEnc, and the others
    // to the smart pointers above, which live until the function returns.
    record.local_enc_key = const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(ownEnc));
    record.local_tmp_key = tmp.get();
    record.peer_enc_key = peer.get();
    record.peer_tmp_x = x.get();
    record.peer_tmp_y = y.get();
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(ownEnc, KeyEngine(ownEnc)));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0)
        return false;
    // The record must be attached before the derive call, which has no other way to receive the
    // peer's keys, and must stay alive until that call returns.
    EVP_PKEY_CTX_set_app_data(ctx.get(), &record);
    size_t length = 48;
    if (EVP_PKEY_derive(ctx.get(), secret, &length) <= 0)
        return false;
    const EC_POINT* mine = EC_KEY_get0_public_key(tmp.get());
    // If the public point is still the generator, the engine did not put its own temporary key
    // there, and sending it would leave the peer with a different secret. That counts as failure
    // even though derive succeeded.
    return mine && EC_POINT_cmp(g, mine, EC_GROUP_get0_generator(g), bn.get()) != 0 &&
           EC_POINT_point2oct(g, mine, POINT_CONVERSION_UNCOMPRESSED, ownTemp, 65, bn.get()) == 65;
}

const SM13_EC_GROUP& SmGroup() {
    // Set up once from SmParameters and then shared read-only by the signing, verifying,
    // encryption and agreement calls.
    static const SM13_EC_GROUP group = [] {
        SM13_EC_GROUP g{};
        SM2_ECC_InitParameter(&SmParameters(), &g);
        return g;
    }();
    return group;
}

// A software SM2 key's private scalar, for the faster arithmetic of libsmalgo.
// Keys of the EC type on the SM2 curve (legacy EC_KEY form) count too: an
// EVP signature with them would be ECDSA, not SM2.
bool SoftwarePrivate(EVP_PKEY* key, SM13_ECC_PRIVATE_KEY* out) {
    // False for an engine key is what sends Sm2Sign on to its EVP path.
    if (KeyEngine(key))
        return false;
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
        const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(key);
        const BIGNUM* d = ec ? EC_KEY_get0_private_key(ec) : nullptr;
        // BN_bn2binpad writes a fixed width, so a scalar whose top byte is zero keeps its leading
        // zero and stays aligned in d. A value too large for 32 bytes returns -1 and fails the
        // comparison.
        return d && EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)) == NID_sm2 && BN_bn2binpad(d, out->d, 32) == 32;
    }
    if (!EVP_PKEY_is_a(key, "SM2"))
        return false;
    BIGNUM* d = nullptr;
    // With d null on entry OpenSSL allocates the number, so it is ours to free, and it is wiped
    // since it holds the private scalar.
    if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d))
        return false;
    bool ok = BN_bn2binpad(d, out->d, 32) == 32;
    BN_clear_free(d);
    return ok;
}

// Shortest DER form of a length: 70 becomes 46, 200 becomes 81 C8 and 300 becomes 82 01 2C. Two
// length bytes are the limit, so n must stay below 65536.
void PutDerLength(Bytes* out, size_t n) {
    if (n < 0x80) {
        out->push_back(uint8_t(n));
    } else if (n < 0x100) {
        out->push_back(0x81);
        out->push_back(uint8_t(n));
    } else {
        out->push_back(0x82);
        out->push_back(uint8_t(n >> 8));
        out->push_back(uint8_t(n));
    }
}

// DER integers are signed and minimal. Leading zeros are dropped, but one byte always remains for
// the value zero, and a zero is put in front when the top bit is set, or the number would read as
// negative. The bytes 00 00 9A become 02 02 00 9A.
void PutDerInteger(Bytes* out, const uint8_t* big, size_t n) {
    while (n > 1 && big[0] == 0) {
        ++big;
        --n;
    }
    bool pad = big[0] & 0x80;
    out->push_back(0x02);
    PutDerLength(out, n + (pad ? 1 : 0));
    if (pad)
        out->push_back(0);
    out->insert(out->end(), big, big + n);
}

void PutDerOctets(Bytes* out, const uint8_t* p, size_t n) {
    out->push_back(0x04);
    PutDerLength(out, n);
    out->insert(out->end(), p, p + n);
}

Bytes DerSequence(const Bytes& body) {
    Bytes out{0x30};
    PutDerLength(&out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

} // namespace

void CSm3::Update(const void* data, size_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
        // SM3_Update takes its length as an int, so longer input is fed in pieces of at most 1
        // GiB.
        int n = length > (1u << 30) ? (1 << 30) : int(length);
        SM3_Update(&m_ctx, p, n);
        p += n;
        length -= size_t(n);
    }
}

void CSm3::Final(uint8_t out[32]) { SM3_Final(&m_ctx, out); }

void CSm3::Peek(uint8_t out[32]) const {
    // Finishing a copy leaves the running state untouched, so more data can be added after a Peek.
    SM3_CTX copy = m_ctx;
    SM3_Final(&copy, out);
}

void CHmacSm3::Init(const uint8_t* key, size_t length) {
    uint8_t block[64] = {};
    // As HMAC requires, a key longer than the 64-byte block is replaced by its 32-byte digest, and
    // a shorter one is filled up with zeros.
    if (length > 64) {
        CSm3 h;
        h.Update(key, length);
        h.Final(block);
    } else {
        std::memcpy(block, key, length);
    }
    uint8_t pad[64];
    for (int i = 0; i < 64; ++i)
        pad[i] = block[i] ^ 0x36;
    // Both padded key blocks are absorbed here once. Each later MAC starts from these two states
    // and saves hashing the pads again.
    m_inner = CSm3();
    m_inner.Update(pad, 64);
    for (int i = 0; i < 64; ++i)
        pad[i] = block[i] ^ 0x5c;
    m_outer = CSm3();
    m_outer.Update(pad, 64);
    SecureClear(block, sizeof(block));
    SecureClear(pad, sizeof(pad));
}

void CHmacSm3::Compute(const uint8_t* const* parts, const size_t* lengths, size_t count, uint8_t out[32]) const {
    // Work is done on copies of the prepared states, so one Init serves many Compute calls and the
    // object can stay const.
    CSm3 inner = m_inner;
    for (size_t i = 0; i < count; ++i)
        inner.Update(parts[i], lengths[i]);
    uint8_t digest[32];
    inner.Final(digest);
    CSm3 outer = m_outer;
    outer.Update(digest, 32);
    outer.Final(out);
}

size_t CHmacSm3::SealSm4Cbc(const uint32_t roundKeys[32], const uint8_t iv[16], const uint8_t* head,
                            size_t headLength, const uint8_t* data, size_t length, uint8_t* out) const {
    // The lengths are narrowed to int for the call below, so larger ones are refused. Zero is the
    // failure result throughout.
    if (length > size_t(INT_MAX) || headLength > size_t(INT_MAX))
        return 0;
    int n = SM4_CBC_SM3_HMAC_SEAL(roundKeys, iv, &m_inner.Context(), &m_outer.Context(), head, int(headLength), data,
                                  int(length), out);
    return n > 0 ? size_t(n) : 0;
}

// The TLS 1.2 style P_hash over HMAC-SM3, with label, seed1 and seed2 joined as the seed. A(1) is
// the HMAC of the seed, and each output block is the HMAC of A(i) followed by the seed. For 48
// bytes the loop runs twice, giving 32 and then 16 bytes, and A moves on once.
void Sm3Prf(const uint8_t* secret, size_t secretLength, const char* label, const uint8_t* seed1,
            size_t seed1Length, const uint8_t* seed2, size_t seed2Length, uint8_t* out, size_t outLength) {
    CHmacSm3 mac;
    mac.Init(secret, secretLength);
    const uint8_t* l = reinterpret_cast<const uint8_t*>(label);
    size_t labelLength = std::strlen(label);
    uint8_t a[32];
    {
        const uint8_t* parts[] = {l, seed1, seed2};
        size_t lengths[] = {labelLength, seed1Length, seed2Length};
        mac.Compute(parts, lengths, 3, a);
    }
    while (outLength > 0) {
        uint8_t block[32];
        const uint8_t* parts[] = {a, l, seed1, seed2};
        size_t lengths[] = {32, labelLength, seed1Length, seed2Length};
        mac.Compute(parts, lengths, 4, block);
        size_t n = outLength < 32 ? outLength : 32;
        std::memcpy(out, block, n);
        out += n;
        outLength -= n;
        if (outLength == 0)
            break; // A(i + 1) would feed no further block
        const uint8_t* next[] = {a};
        size_t nextLength[] = {32};
        // Updating a in place works because Compute has read its input completely before it writes
        // the result.
        mac.Compute(next, nextLength, 1, a);
    }
    SecureClear(a, sizeof(a));
}

// Returns the engine that holds the key, or null for a software key, and the callers choose their
// path by it. The engine may be attached to the EVP_PKEY itself or only to the EC_KEY inside, so
// both are looked at. The caller gets no reference to release.
ENGINE* KeyEngine(EVP_PKEY* key) {
    if (!key)
        return nullptr;
    if (ENGINE* e = EVP_PKEY_get0_engine(key))
        return e;
    int id = EVP_PKEY_get_id(key);
    // EVP_PKEY_get0 is null for provider keys, whose EC_KEY would be a copy.
    const auto* ec = id == EVP_PKEY_EC || id == EVP_PKEY_SM2 ? static_cast<const EC_KEY*>(EVP_PKEY_get0(key)) : nullptr;
    return ec ? EC_KEY_get0_engine(ec) : nullptr;
}

bool Sm2PublicPoint(EVP_PKEY* key, uint8_t out[65]) {
    if (!key)
        return false;
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC || KeyEngine(key)) {
        // Legacy and engine keys keep an EC_KEY.
        const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(key);
        const EC_POINT* pt = ec ? EC_KEY_get0_public_key(ec) : nullptr;
        const EC_GROUP* g = ec ? EC_KEY_get0_group(ec) : nullptr;
        // A key on another curve could also yield 65 bytes, so the curve is checked by name first.
        if (!pt || !g || EC_GROUP_get_curve_name(g) != NID_sm2)
            return false;
        return EC_POINT_point2oct(g, pt, POINT_CONVERSION_UNCOMPRESSED, out, 65, nullptr) == 65;
    }
    char group[32] = {};
    size_t length = 0;
    // Provider keys are asked through parameters instead. The length and first-byte tests turn
    // away a compressed encoding, which the rest of the code could not split into x and y.
    return EVP_PKEY_is_a(key, "SM2") &&
           EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), nullptr) &&
           std::strcmp(group, "SM2") == 0 &&
           EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out, 65, &length) && length == 65 &&
           out[0] == 0x04;
}

bool Sm2Sign(EVP_PKEY* key, const uint8_t knownPoint[65], const uint8_t* message, size_t length, Bytes* out) {
    uint8_t e[32], point[65];
    // A known point saves extracting it from the key. It must belong to that key, because Z is
    // computed from it and a verifier using the real public key would get another digest.
    if (knownPoint && knownPoint[0] == 0x04)
        std::memcpy(point, knownPoint, 65);
    else if (!Sm2PublicPoint(key, point))
        return false;
    if (!MessageDigest(point, message, length, e))
        return false;
    SM13_ECC_PRIVATE_KEY d;
    if (SoftwarePrivate(key, &d)) {
        SM13_ECC_SIGNATURE sig;
        SM2_ECDSA_Signature(&SmGroup(), e, &d, &sig);
        SecureClear(&d, sizeof(d));
        Bytes body;
        // The signature arrives as two fixed 32-byte numbers, while the handshake carries it as a
        // DER SEQUENCE of two INTEGERs.
        PutDerInteger(&body, sig.r, 32);
        PutDerInteger(&body, sig.s, 32);
        *out = DerSequence(body);
        return true;
    }
    // Engine keys sign on their device through their key method.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, KeyEngine(key)));
    size_t sigLength = 0;
    // The sign call with a null output only asks for the size needed.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_sign(ctx.get(), nullptr, &sigLength, e, 32) <= 0)
        return false;
    // The longest DER signature takes 72 bytes: 2 for the SEQUENCE header and twice 2 + 33 for
    // integers that need a leading zero. The buffer has at least that much even if the engine
    // reports less.
    if (sigLength < 72)
        sigLength = 72;
    out->resize(sigLength);
    if (EVP_PKEY_sign(ctx.get(), out->data(), &sigLength, e, 32) <= 0)
        return false;
    // Cuts the buffer to the length really written, which varies with the leading bytes of r and
    // s.
    out->resize(sigLength);
    return true;
}

namespace {

// A DER INTEGER, non-negative, minimally encoded and at most 32 bytes of
// value, right-aligned into out; p moves past it.
bool ReadDerUnsigned32(const uint8_t*& p, const uint8_t* end, uint8_t out[32]) {
    if (end - p < 2 || p[0] != 0x02)
        return false;
    size_t n = p[1];
    p += 2;
    // For example 02 01 80 is refused as negative and 02 02 00 7F as not minimal, while 02 02 00
    // 80 is read as 0x80. The single length byte is enough, since n may not exceed 33.
    if (n == 0 || n > 33 || size_t(end - p) < n || (p[0] & 0x80) || (n > 1 && p[0] == 0 && !(p[1] & 0x80)))
        return false;
    const uint8_t* value = p;
    size_t length = n;
    if (length > 1 && value[0] == 0) {
        ++value;
        --length;
    }
    // Only a value with a leading zero may take 33 bytes; 33 bytes starting with 01 still have
    // length 33 here and are refused.
    if (length > 32)
        return false;
    std::memset(out, 0, 32 - length);
    std::memcpy(out + 32 - length, value, length);
    p += n;
    return true;
}

// r and s of a DER signature SEQUENCE { r INTEGER, s INTEGER }, nothing after.
bool ParseSignature(const uint8_t* sig, size_t sigLength, SM13_ECC_SIGNATURE* rs) {
    if (sigLength < 2 || sig[0] != 0x30)
        return false;
    size_t header = 2, body = sig[1];
    if (body == 0x81 && sigLength >= 3 && sig[2] >= 0x80) {
        header = 3;
        body = sig[2];
    } else if (body >= 0x80) {
        return false;
    }
    // The header and body must fill the input exactly, so neither a cut-off signature nor trailing
    // bytes get through.
    if (header + body != sigLength)
        return false;
    const uint8_t* p = sig + header;
    const uint8_t* end = sig + sigLength;
    // The two reads must run in this order, as the first moves p to the start of s. The last test
    // refuses extra bytes inside the SEQUENCE.
    return ReadDerUnsigned32(p, end, rs->r) && ReadDerUnsigned32(p, end, rs->s) && p == end;
}

bool VerifyPlain(const uint8_t point[65], const uint8_t e[32], const SM13_ECC_SIGNATURE& rs) {
    SM13_ECC_PUBLIC_KEY pub;
    std::memcpy(pub.Qx, point + 1, 32);
    std::memcpy(pub.Qy, point + 33, 32);
    return SM2_ECDSA_Verification(&SmGroup(), e, &pub, &rs) == 1;
}

} // namespace

// The caller supplies e, which must already include Z for an SM2 signature made in the usual way.
// No key table is looked up on this path.
bool Sm2VerifyDigest(const uint8_t point[65], const uint8_t e[32], const uint8_t* sig, size_t sigLength) {
    SM13_ECC_SIGNATURE rs;
    return point[0] == 0x04 && ParseSignature(sig, sigLength, &rs) && VerifyPlain(point, e, rs);
}

bool Sm2Verify(const uint8_t point[65], const uint8_t* message, size_t length, const uint8_t* sig,
               size_t sigLength) {
    uint8_t e[32];
    SM13_ECC_SIGNATURE rs;
    // The cheap format checks come first, so a malformed signature costs no hashing.
    if (point[0] != 0x04 || !ParseSignature(sig, sigLength, &rs) || !MessageDigest(point, message, length, e))
        return false;
    // With a table for this key the faster call is used; without one the plain verification runs
    // on the same e and rs. The local variable holds the table for the length of the call.
    if (KeyTable table = KeyTableFor(point))
        return SM2_ECDSA_Verification_Table(table.get(), e, &rs) == 1;
    return VerifyPlain(point, e, rs);
}

bool Sm2Encrypt(const uint8_t point[65], const uint8_t* in, size_t length, Bytes* out) {
    // The cap keeps the int conversions and the two-byte DER lengths below in range.
    if (point[0] != 0x04 || length > 1024)
        return false;
    SM13_ECC_PUBLIC_KEY pub;
    std::memcpy(pub.Qx, point + 1, 32);
    std::memcpy(pub.Qy, point + 33, 32);
    // The blob is a fixed header followed by the ciphertext, which is as long as the input.
    Bytes room(SM13_ECC_CIPHER_BLOB_HEADER + length);
    auto* blob = reinterpret_cast<SM13_ECC_CIPHER_BLOB*>(room.data());
    if (KeyTable table = KeyTableFor(point))
        SM2_ECES_Encryption_Table(table.get(), in, int(length), blob);
    else
        SM2_ECES_Encryption(&SmGroup(), in, int(length), &pub, blob);
    static const uint8_t zero[32] = {};
    // An all-zero point is taken as a failed encryption. The buffer starts zeroed, so a blob that
    // was never filled in is caught as well.
    if (std::memcmp(blob->X, zero, 32) == 0 && std::memcmp(blob->Y, zero, 32) == 0)
        return false;
    // GM/T 0009: SEQUENCE { x INTEGER, y INTEGER, hash OCTET STRING, cipher OCTET STRING }
    Bytes body;
    PutDerInteger(&body, blob->X, 32);
    PutDerInteger(&body, blob->Y, 32);
    PutDerOctets(&body, blob->M, 32);
    PutDerOctets(&body, blob->C, length);
    *out = DerSequence(body);
    SecureClear(room.data(), room.size());
    return true;
}

bool Sm2KeyExchange(EVP_PKEY* ownEnc, const uint8_t knownPoint[65], const uint8_t peerPoint[65],
                    const uint8_t peerTemp[65], uint8_t ownTemp[65], uint8_t secret[48]) {
    if (peerPoint[0] != 0x04 || peerTemp[0] != 0x04)
        return false;
    // An engine does the whole agreement itself, so neither our public point nor the private
    // scalar is needed on that path.
    if (KeyEngine(ownEnc))
        return EngineKeyExchange(ownEnc, peerPoint, peerTemp, ownTemp, secret);
    uint8_t ownPoint[65];
    if (knownPoint && knownPoint[0] == 0x04)
        std::memcpy(ownPoint, knownPoint, 65);
    else if (!Sm2PublicPoint(ownEnc, ownPoint))
        return false;
    SM13_ECC_PRIVATE_KEY d;
    if (!SoftwarePrivate(ownEnc, &d))
        return false;
    SM13_ECC_PUBLIC_KEY peerKey, peerR, ownR, shared;
    // These 64-byte copies rely on the key structure holding x and y next to each other, 32 bytes
    // each, as in the encoded point after its first byte.
    std::memcpy(&peerKey, peerPoint + 1, 64);
    std::memcpy(&peerR, peerTemp + 1, 64);
    KeyTable table = KeyTableFor(peerPoint);
    // Both calls produce our temporary public key in ownR and the shared point in shared. The
    // table only replaces the peer's long-term key, and any result but 1 is failure.
    int agreed = table ? SM2_KeyExchange_Agree_Table(&d, table.get(), &peerR, &ownR, &shared)
                       : SM2_KeyExchange_Agree(&SmGroup(), &d, &peerKey, &peerR, &ownR, &shared);
    SecureClear(&d, sizeof(d));
    if (agreed != 1)
        return false;
    ownTemp[0] = 0x04;
    std::memcpy(ownTemp + 1, &ownR, 64);
    // KDF(x_U || y_U || Z_initiator || Z_responder), the server initiating
    uint8_t input[128];
    std::memcpy(input, &shared, 64);
    SecureClear(&shared, sizeof(shared));
    // The input holds the shared point at 0, the peer's Z at 64 and ours at 96. Both sides must
    // use the same order, so exchanging the two Z values would give a secret the server does not
    // share.
    bool ok = Sm2DefaultZ(peerPoint, input + 64) && Sm2DefaultZ(ownPoint, input + 96);
    if (ok)
        Kdf(input, sizeof(input), secret, 48);
    SecureClear(input, sizeof(input));
    static const uint8_t zero[48] = {};
    // An all-zero secret is refused. The comparison takes the same time wherever the bytes differ,
    // and it is skipped when ok is false, as secret was not written then.
    return ok && CRYPTO_memcmp(secret, zero, 48) != 0;
}

// OPENSSL_cleanse is used because a plain memset on a buffer about to go out of use may be removed
// by the optimizer.
void SecureClear(void* p, size_t n) { OPENSSL_cleanse(p, n); }

} // namespace qgtls

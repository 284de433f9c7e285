/*
 * Converts SM2 keys between raw bytes, OpenSSL key objects and SKF blobs, and keeps one key pair
 * in a file with a copy in memory. Raw public keys are X || Y in 64 bytes and raw private keys are
 * 32 bytes, both big-endian and zero-padded. Public points entering OpenSSL go through
 * NewSm2EcKey, which checks the curve. The file holds the private key at offset 0 and the public
 * key at 32, and WriteKeyPair reloads the cached copies after each attempt to replace it.
 */
#include "TVNVarnoltKeyConv.h"

#include <QGConfig.h>

#include <openssl/core_names.h>
#include <openssl/objects.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace {

// The caller owns the returned group and must free it.
EC_GROUP* Sm2Group()
{
    return EC_GROUP_new_by_curve_name(NID_sm2);
}

bool IsSm2(const EC_KEY* key)
{
    const EC_GROUP* g = key ? EC_KEY_get0_group(key) : nullptr;
    return g && EC_GROUP_get_curve_name(g) == NID_sm2;
}

// The EC_KEY of a legacy key (the engine's own), or null.
const EC_KEY* LegacyEcKey(EVP_PKEY* pkey)
{
    int id = EVP_PKEY_get_id(pkey);
    if (id != EVP_PKEY_EC && id != EVP_PKEY_SM2) return nullptr;
    return static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey));
}

// A key without a group name, or with another curve's name, yields false.
bool IsProvidedSm2(EVP_PKEY* pkey)
{
    char group[64] = {0};
    size_t len = 0;
    return EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &len) == 1 &&
           OBJ_txt2nid(group) == NID_sm2;
}

// X || Y of any SM2 key, legacy or provider-held; -13 other keys, -11 no point.
int PkeyPoint(EVP_PKEY* pkey, unsigned char xy[64])
{
    if (const EC_KEY* ec = LegacyEcKey(pkey)) {
        if (!IsSm2(ec)) return -13;
        return EcKeyPoint(ec, xy) ? 1 : -11;
    }
    if (!IsProvidedSm2(pkey)) return -13;
    // Room for the uncompressed form only: the 0x04 byte and two 32-byte coordinates. A compressed
    // point has another length and first byte and ends as -11.
    unsigned char oct[65];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, oct, sizeof(oct), &len) != 1 ||
        len != 65 || oct[0] != 0x04)
        return -11;
    memcpy(xy, oct + 1, 64);
    return 1;
}

// Guards both cached keys and their flags. Each half has its own flag, as the two are loaded
// separately.
std::mutex g_cacheLock;
unsigned char s_sPubKey[64];
unsigned char s_sPriKey[32];
bool s_pubflag = false;
bool s_priflag = false;

// Opens the key file for reading: a regular file owned by root, never
// through a symbolic link.
int OpenKeyFile()
{
    std::string path = TseKeyFilePath();
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    // The checks use the open descriptor rather than the path, so they apply to the very file that
    // is read afterwards.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Call with g_cacheLock held. It returns -1 if the file can't be opened and -2 if it is too short,
// and in both cases the earlier cache and flag stay as they were.
int ReadPart(size_t offset, unsigned char* cache, size_t len, bool* flag)
{
    int fd = OpenKeyFile();
    if (fd < 0) return -1;
    unsigned char buf[96];
    // Reads from the start of the file up to the end of the wanted part. The public key at offset
    // 32 with length 64 needs all 96 bytes, which is the buffer's full size.
    ssize_t n = pread(fd, buf, offset + len, 0);
    close(fd);
    if (n < static_cast<ssize_t>(offset + len)) return -2;
    memcpy(cache, buf + offset, len);
    // Loading the public half also brings the private key into this buffer, so it is wiped after
    // either read.
    OPENSSL_cleanse(buf, sizeof(buf));
    *flag = true;
    return 1;
}

}  // namespace

std::string TseKeyFilePath()
{
    // The installation's data folder, not the process's working folder.
    return std::string(GetModuleDirPath()) + "data/111.key";
}

extern "C" {

// Writes the number big-endian and right-aligned: a 31-byte value with max 32 gives to[0] = 0 and
// the digits from to[1]. Zero counts as failure, though the buffer has been cleared by then, and
// so does a value longer than max.
int ref_bn2bin(const BIGNUM* from, unsigned char* to, int max)
{
    if (!from || !to || max <= 0) return 0;
    int n = BN_num_bytes(from);
    if (n > max) return 0;
    memset(to, 0, static_cast<size_t>(max));
    if (n == 0) return 0;
    return BN_bn2bin(from, to + (max - n)) == n ? 1 : 0;
}

// With a null target BN_bin2bn allocates the result, which the caller then frees. Input of only
// zero bytes gives the number zero.
BIGNUM* ref_bin2bn(const unsigned char* from, BIGNUM* to, int max)
{
    int skip = 0;
    while (skip < max && from[skip] == 0) ++skip;
    return BN_bin2bn(from + skip, max - skip, to);
}

int PubKey_ref2eay(const unsigned char* from, int fromlen, EVP_PKEY** to)
{
    if (!from || !to) return -1;
    if (fromlen != 64) return -30;
    // The caller supplies an existing EVP_PKEY; this function fills it and does not create one.
    if (!*to) return -2;
    EC_KEY* ec = NewSm2EcKey(from, nullptr);
    if (!ec) return -7;
    int rc = EVP_PKEY_set1_EC_KEY(*to, ec) == 1 ? 1 : -15;
    EC_KEY_free(ec);
    return rc;
}

// The length is purely an output, set to 64 on success and left alone otherwise. The buffer must
// hold 64 bytes whatever *tolen says beforehand.
int SKFPubKey_eay2ref(EVP_PKEY* from, unsigned char* to, int* tolen)
{
    if (!from || !to || !tolen) return -1;
    int rc = PkeyPoint(from, to);
    if (rc == 1) *tolen = 64;
    return rc;
}

int DGST_PKey_eay2ref(EVP_PKEY* from, unsigned char* to, int* tolen)
{
    return SKFPubKey_eay2ref(from, to, tolen);
}

int PriKey_ref2eay(const unsigned char* from, int fromlen, EVP_PKEY** to)
{
    if (!from || !to) return -1;
    if (fromlen != 32) return -1;
    if (!*to) return -11;
    EC_KEY* ec = EC_KEY_new();
    if (!ec) return -3;
    EC_GROUP* g = Sm2Group();
    BIGNUM* d = BN_bin2bn(from, 32, nullptr);
    EC_POINT* pub = g ? EC_POINT_new(g) : nullptr;
    // Each step runs only if those before it succeeded, and the frees below run on every path.
    // They accept null, and the key given to *to holds its own reference, so dropping the local
    // one is right.
    int rc = 1;
    if (!g) rc = -4;
    else if (!d || !pub) rc = -5;
    else if (EC_KEY_set_group(ec, g) != 1) rc = -6;
    else if (BN_is_zero(d) || EC_KEY_set_private_key(ec, d) != 1) rc = -22;
    // The public point makes the encoding decodable again.
    else if (EC_POINT_mul(g, pub, d, nullptr, nullptr, nullptr) != 1 || EC_KEY_set_public_key(ec, pub) != 1) rc = -22;
    else if (EVP_PKEY_set1_EC_KEY(*to, ec) != 1) rc = -23;
    EC_POINT_free(pub);
    BN_clear_free(d);
    EC_GROUP_free(g);
    EC_KEY_free(ec);
    return rc;
}

int PriKey_eay2ref(EVP_PKEY* from, unsigned char* to, int* tolen)
{
    if (!from || !to || !tolen) return -1;
    int rc;
    if (const EC_KEY* ec = LegacyEcKey(from)) {
        // This number still belongs to the key and must not be freed, unlike the provider branch,
        // where OpenSSL allocates a copy that is cleared and freed here.
        const BIGNUM* d = EC_KEY_get0_private_key(ec);
        rc = (d && ref_bn2bin(d, to, 32)) ? 1 : -13;
    } else if (IsProvidedSm2(from)) {
        BIGNUM* d = nullptr;
        rc = (EVP_PKEY_get_bn_param(from, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 && ref_bn2bin(d, to, 32)) ? 1 : -13;
        BN_clear_free(d);
    } else {
        rc = -14;
    }
    if (rc == 1) *tolen = 32;
    return rc;
}

int ReadPubKey(unsigned char* pubKey, int bforced)
{
    std::lock_guard<std::mutex> g(g_cacheLock);
    // The file is read on the first call, after an earlier failed load, or when forced. A null
    // output pointer just refreshes the cache.
    if (bforced || !s_pubflag) {
        int rc = ReadPart(32, s_sPubKey, 64, &s_pubflag);
        if (rc != 1) return rc;
    }
    if (pubKey) memcpy(pubKey, s_sPubKey, 64);
    return 1;
}

int ReadPriKey(unsigned char* priKey, int bforced)
{
    std::lock_guard<std::mutex> g(g_cacheLock);
    if (bforced || !s_priflag) {
        int rc = ReadPart(0, s_sPriKey, 32, &s_priflag);
        if (rc != 1) return rc;
    }
    if (priKey) memcpy(priKey, s_sPriKey, 32);
    return 1;
}

// Each read takes g_cacheLock itself, so calling this with the lock held would deadlock. It
// returns 0 even if a read fails, in which case that half keeps its previous cached value.
int SyncKeyToMemory()
{
    ReadPriKey(nullptr, 1);
    ReadPubKey(nullptr, 1);
    return 0;
}

int WriteKeyPair(const unsigned char* priKey, const unsigned char* pubKey)
{
    if (!priKey || !pubKey) return -1;
    std::string path = TseKeyFilePath();
    // A new file each time, never written through a link left in its place.
    std::string tmp = path + ".new";
    // Clears a leftover from an interrupted run, because O_EXCL makes open fail if the name
    // already exists.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int rc = 1;
    if (fd < 0) {
        rc = -1;
    } else {
        if (write(fd, priKey, 32) != 32) rc = -2;
        else if (write(fd, pubKey, 64) != 64) rc = -3;
        // A close error can be the first sign of a failed write, so it also stops the rename.
        if (close(fd) != 0 && rc == 1) rc = -3;
        // The rename swaps the complete file in at once, so a reader finds either the old pair or
        // the new one, never half of each.
        if (rc == 1 && rename(tmp.c_str(), path.c_str()) != 0) rc = -1;
        if (rc != 1) unlink(tmp.c_str());
    }
    SyncKeyToMemory();
    return rc;
}

}  // extern "C"

bool EcKeyPoint(const EC_KEY* key, unsigned char xy[64])
{
    if (!IsSm2(key)) return false;
    const EC_POINT* p = EC_KEY_get0_public_key(key);
    if (!p) return false;
    unsigned char oct[65];
    if (EC_POINT_point2oct(EC_KEY_get0_group(key), p, POINT_CONVERSION_UNCOMPRESSED, oct, sizeof(oct), nullptr) != 65)
        return false;
    memcpy(xy, oct + 1, 64);
    return true;
}

EC_KEY* NewSm2EcKey(const unsigned char xy[64], ENGINE* e)
{
    // With an engine the key is bound to that engine's EC methods; with null it uses OpenSSL's
    // default ones.
    EC_KEY* ec = e ? EC_KEY_new_method(e) : EC_KEY_new();
    EC_GROUP* g = Sm2Group();
    EC_POINT* p = g ? EC_POINT_new(g) : nullptr;
    unsigned char oct[65];
    oct[0] = 0x04;
    memcpy(oct + 1, xy, 64);
    // oct2point refuses points off the curve.
    bool ok = ec && p && EC_KEY_set_group(ec, g) == 1 && EC_POINT_oct2point(g, p, oct, sizeof(oct), nullptr) == 1 &&
              EC_KEY_set_public_key(ec, p) == 1;
    // The key holds its own copies of the group and point, so the local ones are freed on success
    // too.
    EC_POINT_free(p);
    EC_GROUP_free(g);
    if (!ok) {
        EC_KEY_free(ec);
        return nullptr;
    }
    return ec;
}

EVP_PKEY* NewEngineSm2Key(const unsigned char xy[64], ENGINE* e)
{
    EC_KEY* ec = NewSm2EcKey(xy, e);
    EVP_PKEY* pkey = ec ? EVP_PKEY_new() : nullptr;
    // EVP_PKEY_set1_EC_KEY takes its own reference, so the local EC_KEY is released either way and
    // the caller frees only the EVP_PKEY.
    bool ok = pkey && EVP_PKEY_set1_EC_KEY(pkey, ec) == 1 && (!e || EVP_PKEY_set1_engine(pkey, e) == 1);
    EC_KEY_free(ec);
    if (!ok) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return pkey;
}

// The blob's coordinate fields are 64 bytes wide and an SM2 value sits in bytes 32 to 63, so the
// first half is skipped. BitLen is not looked at, so the blob must hold a 256-bit key.
void SkfBlobToXY(const ECCPUBLICKEYBLOB* blob, unsigned char xy[64])
{
    memcpy(xy, blob->XCoordinate + 32, 32);
    memcpy(xy + 32, blob->YCoordinate + 32, 32);
}

void XYToSkfBlob(const unsigned char xy[64], ECCPUBLICKEYBLOB* blob)
{
    // Zeroing first supplies the 32 padding bytes in front of each coordinate.
    memset(blob, 0, sizeof(*blob));
    blob->BitLen = 256;
    memcpy(blob->XCoordinate + 32, xy, 32);
    memcpy(blob->YCoordinate + 32, xy + 32, 32);
}

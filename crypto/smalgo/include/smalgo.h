/* Software SM2 (GM/T 0003), SM3 (GM/T 0004) and SM4 (GM/T 0002): a flat C
 * interface over caller-owned records. Byte arrays hold unsigned numbers
 * big-endian. */
#ifndef SMALGO_H
#define SMALGO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SM13_ECC_BITS 256
#define SM13_ECC_BLOCK_LEN ((SM13_ECC_BITS + 7) / 8)
#define SM13_ECC_BLOCK_LEN_DWORD ((SM13_ECC_BITS + 31) / 32)

typedef uint32_t SM13_BN_ULONG;

typedef struct SM13_ECCParameter_st {
    unsigned char p[SM13_ECC_BLOCK_LEN];
    unsigned char a[SM13_ECC_BLOCK_LEN];
    unsigned char b[SM13_ECC_BLOCK_LEN];
    unsigned char Gx[SM13_ECC_BLOCK_LEN];
    unsigned char Gy[SM13_ECC_BLOCK_LEN];
    unsigned char Gn[SM13_ECC_BLOCK_LEN];
} SM13_ECCParameter;
typedef struct SM13_ECCParameter_st SM13_ECCParameter_st;

/* Some callers name the coordinates x and y and the scalar d. */
typedef struct {
    union {
        unsigned char Qx[SM13_ECC_BLOCK_LEN];
        unsigned char x[SM13_ECC_BLOCK_LEN];
    };
    union {
        unsigned char Qy[SM13_ECC_BLOCK_LEN];
        unsigned char y[SM13_ECC_BLOCK_LEN];
    };
} SM13_ECC_PUBLIC_KEY;

typedef struct {
    union {
        unsigned char Ka[SM13_ECC_BLOCK_LEN];
        unsigned char d[SM13_ECC_BLOCK_LEN];
    };
} SM13_ECC_PRIVATE_KEY;

typedef struct {
    unsigned char r[SM13_ECC_BLOCK_LEN];
    unsigned char s[SM13_ECC_BLOCK_LEN];
} SM13_ECC_SIGNATURE;

/* C1 (X, Y) || C3 (M) || L || C2 (C): allocate 100 + L bytes. */
typedef struct {
    unsigned char X[SM13_ECC_BLOCK_LEN];
    unsigned char Y[SM13_ECC_BLOCK_LEN];
    unsigned char M[SM13_ECC_BLOCK_LEN];
    uint32_t L;
    unsigned char C[1];
} SM13_ECC_CIPHER_BLOB;

#define SM13_ECC_CIPHER_BLOB_HEADER 100

typedef struct {
    int32_t LENGHT;             /* bytes waiting in MEM */
    uint32_t MIDLE_STATE[8];    /* chaining value */
    uint32_t CONSTANT_T[64];    /* round constants */
    unsigned char MEM[64];      /* partial block */
    int32_t sum;                /* bytes fed, low 32 bits */
} SM3_CTX;

typedef struct sm13_bignum_st {
    SM13_BN_ULONG d[10]; /* least significant word first */
} SM13_BIGNUM;

typedef struct sm13_ec_point_st {
    SM13_BIGNUM X;
    SM13_BIGNUM Y;
    SM13_BIGNUM Z;
    int Z_is_one;
} SM13_EC_POINT;

/* Filled by SM2_ECC_InitParameter; callers only allocate and pass it. */
typedef struct sm13_ec_group_st {
    SM13_BIGNUM field;
    uint32_t field_top;
    SM13_BIGNUM a;
    SM13_BIGNUM b;
    SM13_EC_POINT generator;
    SM13_BIGNUM order;
    uint32_t order_top;
    SM13_BIGNUM RR;
    SM13_BIGNUM Ni;
    uint32_t n0;
    SM13_BIGNUM field_data2;
} SM13_EC_GROUP;

/* SM2 curve and group */
int SM2_Get_Paramter(SM13_ECCParameter_st* param, int curveId);
int SM2_Set_Custom_Paramter(const unsigned char* p, const unsigned char* a, const unsigned char* b,
                            const unsigned char* Gx, const unsigned char* Gy, const unsigned char* n);
void SM2_ECC_InitParameter(const SM13_ECCParameter_st* param, SM13_EC_GROUP* group);
int SM2_POINT_is_on_curve(const SM13_ECCParameter_st* param, const SM13_ECC_PUBLIC_KEY* pub);

/* SM2 keys and signatures; e is the 32-byte digest SM3(Z || message). */
void SM2_ECC_GenerateKeyPair(const SM13_EC_GROUP* group, SM13_ECC_PUBLIC_KEY* pub, SM13_ECC_PRIVATE_KEY* pri);
void SM2_CalcPubKeyByPriKey(SM13_ECC_PUBLIC_KEY* pub, const SM13_BIGNUM* pri);
void SM2_ECDSA_Signature(const SM13_EC_GROUP* group, const unsigned char* e, const SM13_ECC_PRIVATE_KEY* pri,
                         SM13_ECC_SIGNATURE* sig);
int SM2_ECDSA_Verification(const SM13_EC_GROUP* group, const unsigned char* e, const SM13_ECC_PUBLIC_KEY* pub,
                           const SM13_ECC_SIGNATURE* sig);

/* SM2 point arithmetic. Points are plain affine coordinates; k is any
 * 32-byte number and is handled in time independent of its value. 1 on
 * success, 0 when an input point is not on the curve or the result is the
 * point at infinity. */
int SM2_POINT_Mul(const SM13_EC_GROUP* group, const SM13_ECC_PUBLIC_KEY* point, const unsigned char* k,
                  SM13_ECC_PUBLIC_KEY* out);
int SM2_POINT_MulBase(const SM13_EC_GROUP* group, const unsigned char* k, SM13_ECC_PUBLIC_KEY* out);
/* The point work of the SM2 key exchange (GM/T 0003.3), the same in either
 * role: draws this side's temporary r and gives R = r G (ownTemp) and the
 * shared point U = (d + x_hat(R) r) (P_peer + x_hat(R_peer) R_peer), where
 * x_hat(x) = 2^127 + (x mod 2^127). The caller derives the key from U and
 * both sides' Z values. 1 on success; 0 (and zeros) when a peer point is
 * not on the curve, d is 0 mod n or U is the point at infinity. */
int SM2_KeyExchange_Agree(const SM13_EC_GROUP* group, const SM13_ECC_PRIVATE_KEY* own,
                          const SM13_ECC_PUBLIC_KEY* peerKey, const SM13_ECC_PUBLIC_KEY* peerTemp,
                          SM13_ECC_PUBLIC_KEY* ownTemp, SM13_ECC_PUBLIC_KEY* shared);

/* Precomputed multiples of one public key on the standard curve, for a
 * caller that uses the key again and again (a gateway's keys, met on every
 * connection to it): verification, encryption to the key and the key
 * exchange with it then need no doublings of it. About 53 KB; building one
 * costs about as much as seven verifications. New gives NULL when the point
 * is not on the curve or memory runs out. A table is read-only once built:
 * threads may share it. */
typedef struct SM2_KEY_TABLE_st SM2_KEY_TABLE;
SM2_KEY_TABLE* SM2_KEY_TABLE_New(const SM13_ECC_PUBLIC_KEY* pub);
void SM2_KEY_TABLE_Free(SM2_KEY_TABLE* table);
/* SM2_ECDSA_Verification, SM2_ECES_Encryption and SM2_KeyExchange_Agree
 * (peerKey being the table's key) on the standard curve, with a table. */
int SM2_ECDSA_Verification_Table(const SM2_KEY_TABLE* table, const unsigned char* e, const SM13_ECC_SIGNATURE* sig);
void SM2_ECES_Encryption_Table(const SM2_KEY_TABLE* table, const unsigned char* msg, int len,
                               SM13_ECC_CIPHER_BLOB* blob);
int SM2_KeyExchange_Agree_Table(const SM13_ECC_PRIVATE_KEY* own, const SM2_KEY_TABLE* peerKey,
                                const SM13_ECC_PUBLIC_KEY* peerTemp, SM13_ECC_PUBLIC_KEY* ownTemp,
                                SM13_ECC_PUBLIC_KEY* shared);

/* SM2 encryption */
void SM2_ECES_Encryption(const SM13_EC_GROUP* group, const unsigned char* msg, int len,
                         const SM13_ECC_PUBLIC_KEY* pub, SM13_ECC_CIPHER_BLOB* blob);
/* The blob carries its own length L and the call takes no buffer sizes: the
 * caller must check that it received at least SM13_ECC_CIPHER_BLOB_HEADER + L
 * bytes of blob and that msg has room for L bytes before calling. Blobs with
 * L above SM13_ECC_CIPHER_MAX_LEN (far beyond any message the suite encrypts)
 * are refused (0) before anything is allocated. */
#define SM13_ECC_CIPHER_MAX_LEN (1u << 20)
int SM2_ECES_Decryption(const SM13_EC_GROUP* group, const SM13_ECC_CIPHER_BLOB* blob,
                        const SM13_ECC_PRIVATE_KEY* pri, unsigned char* msg);
void SM2_KDF_ALGRITRHM(const unsigned char* z, int zlen, int klen, unsigned char* key);

/* SM3 */
void SM3_Init(SM3_CTX* ctx);
void SM3_Update(SM3_CTX* ctx, const unsigned char* data, int len);
void SM3_Final(SM3_CTX* ctx, unsigned char* digest);
void SM3_HASH(const unsigned char* data, int len, unsigned char* digest);
int SM3_algrithm_userid_hash(const SM13_ECC_PUBLIC_KEY* pub, const SM13_ECCParameter_st* param, unsigned char* z);

/* SM4; round keys are 32 words, whole 16-byte blocks, no padding */
int SM4_KEY_INIT(const unsigned char* key, int keyLen, uint32_t* rk, int room);
void SM4_X_ECB_EN_MODE(const unsigned char* in, int len, const uint32_t* rk, unsigned char* out);
void SM4_X_ECB_DE_MODE(const unsigned char* in, int len, const uint32_t* rk, unsigned char* out);
void SM4_X_CBC_EN_MODE(const unsigned char* in, int len, const uint32_t* rk, const unsigned char* iv,
                       unsigned char* out);
void SM4_X_CBC_DE_MODE(const unsigned char* in, int len, const uint32_t* rk, const unsigned char* iv,
                       unsigned char* out);
void SM4_X_CBC_EN_MODE_EX(const unsigned char* in, int len, const unsigned char* key, const unsigned char* iv,
                          unsigned char* out);
void SM4_X_CBC_DE_MODE_EX(const unsigned char* in, int len, const unsigned char* key, const unsigned char* iv,
                          unsigned char* out);

/* One CBC record sealed in a single pass: out = SM4-CBC(iv, data || MAC ||
   padding), MAC = HMAC-SM3(head || data), padding 1..16 bytes each holding its
   count less one. inner and outer are SM3 contexts that have absorbed the
   key XOR ipad and XOR opad blocks. headLen below 64; out has room for dataLen
   + 48 bytes and does not overlap data. Returns the bytes written, -1 on bad
   arguments. */
int SM4_CBC_SM3_HMAC_SEAL(const uint32_t* rk, const unsigned char* iv, const SM3_CTX* inner, const SM3_CTX* outer,
                          const unsigned char* head, int headLen, const unsigned char* data, int dataLen,
                          unsigned char* out);

/* SM1 has no software implementation: these compute nothing. */
int KEY_INIT(const unsigned char* key, int keyLen, unsigned char* encWork, unsigned char* decWork);
void KEY_EXTEND(const unsigned char* key, unsigned char* encWork, unsigned char* decWork);
void ECB_EN(const unsigned char* in, const unsigned char* work, unsigned char* out);
void ECB_DE(const unsigned char* in, const unsigned char* work, unsigned char* out);
void X_ECB_EN_MODE(const unsigned char* in, int len, const unsigned char* work, unsigned char* out);
void X_ECB_DE_MODE(const unsigned char* in, int len, const unsigned char* work, unsigned char* out);
void X_CBC_EN_MODE(const unsigned char* in, int len, const unsigned char* work, const unsigned char* iv,
                   unsigned char* out);
void X_CBC_DE_MODE(const unsigned char* in, int len, const unsigned char* work, const unsigned char* iv,
                   unsigned char* out);
int SM1_KEY_INIT(const unsigned char* key, int keyLen, unsigned char* encWork, unsigned char* decWork);
void SM1_KEY_EXTEND(const unsigned char* key, unsigned char* encWork, unsigned char* decWork);
void SM1_ECB_EN(const unsigned char* in, const unsigned char* work, unsigned char* out);
void SM1_ECB_DE(const unsigned char* in, const unsigned char* work, unsigned char* out);
void SM1_X_ECB_EN_MODE(const unsigned char* in, int len, const unsigned char* work, unsigned char* out);
void SM1_X_ECB_DE_MODE(const unsigned char* in, int len, const unsigned char* work, unsigned char* out);
void SM1_X_CBC_EN_MODE(const unsigned char* in, int len, const unsigned char* work, const unsigned char* iv,
                       unsigned char* out);
void SM1_X_CBC_DE_MODE(const unsigned char* in, int len, const unsigned char* work, const unsigned char* iv,
                       unsigned char* out);
int SM1_X_ECB_EN_MODE_EX(const unsigned char* key, int keyLen, const unsigned char* in, int len, unsigned char* out);
int SM1_X_ECB_DE_MODE_EX(const unsigned char* key, int keyLen, const unsigned char* in, int len, unsigned char* out);
int SM1_X_CBC_EN_MODE_EX(const unsigned char* key, int keyLen, const unsigned char* in, int len,
                         const unsigned char* iv, unsigned char* out);
int SM1_X_CBC_DE_MODE_EX(const unsigned char* key, int keyLen, const unsigned char* in, int len,
                         const unsigned char* iv, unsigned char* out);

#ifdef __cplusplus
}
#endif

#endif

// The identity library as a host loads it: the shared library finds the
// JSON parser and the other libraries in its host, exports its three
// functions only, and leaves the SM2 engine's own ASN.1 functions to it.
#include <TvnUasSdk.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TVNVarnoltEnvelope.h"
#include "qg_testing/TestPaths.h"

namespace {

TEST(IdAuthHost, AnswersThroughTheSharedLibrary)
{
    ASSERT_EQ(0, TvnUasSdkInit());
    char* answer = nullptr;
    EXPECT_EQ(-1, TvnUasIdentifyAuth(R"({"authType":"openDevice","authParam":{"pin":"1"}})", &answer));
    EXPECT_STREQ("{\"errcode\":-1,\"errMsg\":\"参数错误：没有找到serverType\"}", answer);
    TvnUasSdkFree(answer);
}

// Every symbol the library defines for others, read from its dynamic symbol
// table: template code of the standard library exported beside the three
// functions would bind the host's own instances to this library's copies.
TEST(IdAuthHost, DynamicSymbolTableHoldsItsFunctionsOnly)
{
    FILE* nm = popen((std::string("nm -D --defined-only ") + IDAUTH_LIBRARY).c_str(), "r");
    ASSERT_NE(nullptr, nm);
    std::vector<std::string> names;
    char line[4096];
    while (fgets(line, sizeof(line), nm) != nullptr) {
        std::string text(line);
        size_t end = text.find_last_not_of("\r\n");
        size_t start = text.find_last_of(' ', end);
        ASSERT_NE(std::string::npos, start) << text;
        names.push_back(text.substr(start + 1, end - start));
    }
    ASSERT_EQ(0, pclose(nm));
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"TvnUasIdentifyAuth", "TvnUasSdkCancel", "TvnUasSdkFree", "TvnUasSdkInit"}),
              names);
}

TEST(IdAuthHost, ExportsItsFunctionsOnly)
{
    void* lib = dlopen("libidauth.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, lib) << dlerror();
    for (const char* name : {"TvnUasSdkInit", "TvnUasIdentifyAuth", "TvnUasSdkFree", "TvnUasSdkCancel"}) {
        EXPECT_NE(nullptr, dlsym(lib, name)) << name;
    }
    for (const char* name : {"d2i_SM2EnvelopedKey_VALID", "SM2Cipher_VALID_new", "curl_recv_header_data"}) {
        EXPECT_EQ(nullptr, dlsym(lib, name)) << name;
    }
    dlclose(lib);
}

// A four-field enveloped key (the engine's form) decodes in the engine even
// with the identity library loaded before it.
TEST(IdAuthHost, EngineKeepsItsOwnEnvelopedKeyType)
{
    void* engine = dlopen(QG_SKF_ENGINE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, engine) << dlerror();
    auto make = reinterpret_cast<SM2EnvelopedKey_VALID* (*)()>(dlsym(engine, "SM2EnvelopedKey_VALID_new"));
    auto encode = reinterpret_cast<int (*)(const SM2EnvelopedKey_VALID*, unsigned char**)>(
        dlsym(engine, "i2d_SM2EnvelopedKey_VALID"));
    auto release = reinterpret_cast<void (*)(SM2EnvelopedKey_VALID*)>(dlsym(engine, "SM2EnvelopedKey_VALID_free"));
    auto convert = reinterpret_cast<int (*)(const unsigned char*, int, ENVELOPEDKEYBLOB*)>(
        dlsym(engine, "ASN1Key2ECCEnveloped"));
    ASSERT_TRUE(make && encode && release && convert);

    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    unsigned char point[65];
    size_t pointLen = 0;
    ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", point, sizeof(point), &pointLen));
    EVP_PKEY_free(key);
    SM2EnvelopedKey_VALID* env = make();
    env->AlgorithmIdentifier->algorithm = OBJ_txt2obj("1.2.156.10197.1.104", 1);
    ASN1_INTEGER_set(env->SM2Cipher->XCoordinate, 7);
    ASN1_INTEGER_set(env->SM2Cipher->YCoordinate, 9);
    std::string hash(32, 'h'), cipher(16, 'c'), keyCipher(32, 'k');
    ASN1_OCTET_STRING_set(env->SM2Cipher->HASHText, reinterpret_cast<const unsigned char*>(hash.data()), 32);
    ASN1_OCTET_STRING_set(env->SM2Cipher->CipherText, reinterpret_cast<const unsigned char*>(cipher.data()), 16);
    ASN1_BIT_STRING_set(env->SM2PublicKey, point, static_cast<int>(pointLen));
    ASN1_BIT_STRING_set(env->KeyCipher, reinterpret_cast<unsigned char*>(&keyCipher[0]), 32);
    unsigned char* der = nullptr;
    int derLen = encode(env, &der);
    ASSERT_GT(derLen, 0);
    std::vector<unsigned char> blob(TSE_ENVELOPED_BLOB_ROOM, 0);
    EXPECT_EQ(1, convert(der, derLen, reinterpret_cast<ENVELOPEDKEYBLOB*>(blob.data())));
    EXPECT_EQ(0, memcmp(reinterpret_cast<ENVELOPEDKEYBLOB*>(blob.data())->cbEncryptedPriKey + 32, keyCipher.data(), 32));
    OPENSSL_free(der);
    release(env);
    dlclose(engine);
}

}  // namespace

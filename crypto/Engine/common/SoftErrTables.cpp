/*
 * Provides one error library object, named TvnSoftEngine, that maps numeric function and reason
 * codes to texts. The two tables are built in and stay for the life of the program; SoftErrorLib
 * hands them to the object when it is first called, and later calls return the same object.
 */
#include "SoftErrTables.h"

namespace {

// Codes 9 to 13 and 65 to 67 are repeated as TSE_F_ macros in the header, so a change of number
// has to be made in both places. The array is passed with its element count and needs no end
// marker.
const SErrFunctionText kFunctions[] = {
    {1, "CMD_LOGIN"}, {2, "CMD_LOGOUT"}, {3, "CMD_GET_PASSWORD"}, {4, "CMD_CHANGE_PWD"},
    {5, "CMD_READ_BINFILE"}, {6, "CMD_WRITE_BINFILE"}, {7, "CMD_GET_DEV_SEARIAL"}, {8, "CMD_SET_RM_HANDER"},
    {9, "CMD_GET_CERT"}, {10, "CMD_GET_BASIC_KEY"}, {11, "CMD_GEN_KEY_WITH_IV"}, {12, "CMD_IMPORT_KEY"},
    {13, "CMD_EXPORT_KEY"}, {14, "CMD_DESTROY_BASIC_KEY"}, {15, "CMD_DESTROY_KEY_WITH_IV"},
    {16, "CMD_DESTROY_KEY_BY_IMPORT_KEY"}, {17, "CMD_DETROY_KEY_BY_PUBKEY"}, {65, "PARSE_P12"},
    {66, "GET_KEY"}, {67, "READ_KEY"}};

#define R(code, text) {ERR_PACK(0, 0, code), text}
// Reason numbers are grouped by function: for codes 1 to 17 the group starts at 900 + 100 * code,
// so code 13, CMD_EXPORT_KEY, has 2200 to 2208; codes 65 to 67 use the 3400s, 3500s and 3600s. The
// array is passed without a count, so the final entry with code 0 and a null text marks its end
// and must stay last.
ERR_STRING_DATA g_reasons[] = {
    R(1000, "TSESoft Login pwd incorrect!"), R(1100, "TSESoft logout failed!"),
    R(1200, "TSESoft get Password failed!"), R(1300, "TSESoft change pwd failed!"),
    R(1400, "TSESoft read binfile  failed!"), R(1500, "TSESoft write binfile failed!"),
    R(1600, "TSESoft get dev serial failed!"), R(1700, "TSESoft open rootcert failed!"),
    R(1800, "TSESoft get cert: open p12 file failed"), R(1801, "TSESoft Read p12 file failed!"),
    R(1802, "TSESoft parse p12 failed!"), R(1803, "TSESoft open rootcert failed!"),
    R(1804, "TSESoft read rootcert failed!"), R(1805, "TSESoft GetCert type is incorrect!"),
    R(1900, "TSESoft get basic key  new evp pkey failed!"), R(1901, "TSESoft get basic key read pubkey failed!"),
    R(1902, "TSESoft GetBasicKey set pubkey failed!"), R(1903, "TSESoft GetBasicKey ReadPrivKey failed!"),
    R(1904, "TSESoft GetBasicKey Set PrivKey Failed!"), R(1905, "TSESoft GetBasicKey type is incorrect!"),
    R(2000, "TSESoft GenKeyWithIV gen key failed!"), R(2001, "TSESoft GenkeyWithIV  gen iv failed!"),
    R(2100, "TSESoft  import key new ctx failed!"), R(2101, "TSESoft import key decrypt init failed"),
    R(2102, "TSESoft import key decrypt get len failed!"), R(2103, "TSESoft importkey new wk failed!"),
    R(2104, "TSESoft importkey decrypt get wk failed!"),
    R(2105, "TSESoft ImportKey decrypt mainkay type is not support!"),
    R(2106, "TSESoft ImportKey by SYM_NULL type ,new wk failed! "), R(2107, "TSESoft ImportKey Type is incorrect!"),
    R(2200, "TSESoft ExportKey new ctx failed!"), R(2201, "TSESoft ExportKey encrypt init failed!"),
    R(2202, "TSESoft ExportKey encrypt get len failed!"),
    R(2203, "TSESoft ExportKey by SYM_KEK_PK type new KEK failed!"), R(2204, "TSESoft ExportKey Encrypt WK failed!"),
    R(2205, "TSESoft ExportKey by SYM_KEY_MK type is not supported!"),
    R(2206, "TSESoft ExportKey by SYM_KEY_NULL new kek failed!"),
    R(2207, "TSESoft ExportKey by SYM_KEY_NULL wk is null"), R(2208, "TSESoft ExportKey Type is incorrect!"),
    R(2300, "TSESoft destroy basic key failed!"), R(2400, "TSESoft destroy key with iv failed!"),
    R(2500, "TSESoft destroy key by import key failed!"), R(2600, "TSESoft destroy key by pubkey!"),
    R(3404, "TSESoft parse p12 pointer is null!"), R(3405, "TSESoft parse p12  d2i_pkcs12 failed!"),
    R(3406, "TSESoft parsep12 pkcs parse failed!"), R(3504, "TSESoft get key open p12 file failed!"),
    R(3505, "TSESoft Get Key BIO_new_file failed!"), R(3506, "TSESoft Get Key PEM_write_bio_PUBKey failed! "),
    R(3604, "TSESoft Read Key GetKey failed!"),
    // The blank between "Read" and "Key" is an ideographic space (GBK A1 A1).
    R(3605, "TSESoft Read\xA1\xA1Key Bio New file failed!"), R(3606, "TSESoft Read Key Read_BIO_PUBKey failed"),
    R(3607, "TSESoft Read Bio PriKey failed!"), {0, nullptr}};
#undef R

}  // namespace

CEngineErrorLib& SoftErrorLib()
{
    // A function-local static is built once, even when threads make the first call together, and
    // is not the caller's to delete.
    static CEngineErrorLib lib(kFunctions, sizeof(kFunctions) / sizeof(kFunctions[0]), g_reasons, "TvnSoftEngine");
    return lib;
}

// Terminal record, processor id parsing and the disk identifier.
#include "ClientVersion.h"
#include "HardwareId.h"
#include "TerminalInfo.h"

#include <gtest/gtest.h>
#include <linux/hdreg.h>
#include <qg_testing/LogCapture.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The first half needs a record that nobody has filled yet. The instance is shared by the process,
// so a test that calls GetTerminalInfo earlier would break these expectations.
TEST(TerminalInfo, RecordBeforeAndAfterGathering)
{
    stTermianlInfo before{};
    ASSERT_EQ(0, CV4TermianlInfo::Instance()->GetTerminalInfoStruct(&before));
    EXPECT_EQ(TERMINAL_TYPE_INITIAL, before.nTerminalType);
    EXPECT_STREQ("", before.szClientVersion);
    EXPECT_EQ(-1, CV4TermianlInfo::Instance()->GetTerminalInfoStruct(nullptr));

    ASSERT_EQ(0, CV4TermianlInfo::Instance()->GetTerminalInfo());
    stTermianlInfo after{};
    ASSERT_EQ(0, CV4TermianlInfo::Instance()->GetTerminalInfoStruct(&after));
    EXPECT_EQ(TERMINAL_TYPE_LINUX, after.nTerminalType);
    EXPECT_STREQ(QG_CLIENT_VERSION, after.szClientVersion);
    int a, b, c, d;
    char tail;
    EXPECT_EQ(4, sscanf(after.szClientVersion, "%d.%d.%d.%d%c", &a, &b, &c, &d, &tail));
    EXPECT_STREQ("", after.szOSName);
    EXPECT_EQ(0u, CGetLastInputTime::Instance()->GetLastInputTime());
}

TEST(TerminalInfo, DescriptionText)
{
    qg_testing::CLogCapture log;
    // The rows build on each other. Length 3 keeps "abc" of "abcdefg", the second row replaces it,
    // and the two refused calls must leave the second row's text in place.
    struct Case {
        const char* text;
        int len;
        int result;
        const char* kept;
    } cases[] = {{"abcdefg", 3, 0, "abc"}, {"{\"k\":1}", 7, 0, "{\"k\":1}"}, {"xyz", 0, -1, "{\"k\":1}"},
                 {nullptr, 5, -1, "{\"k\":1}"}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, CV4TermianlInfo::Instance()->SetTerminalJsonstr(c.text, c.len));
        EXPECT_STREQ(c.kept, CV4TermianlInfo::Instance()->GetTerminalJsonstr());
    }
    EXPECT_TRUE(log.Contains("SetTerminalJsonstr invalid para", V4LOG_ERROR));
    EXPECT_TRUE(log.Contains("SetTerminalJsonstr:abc", V4LOG_INFO));
}

TEST(DiskId, DiskOfARootPartition)
{
    // Names such as sda lose their trailing digits. Where the disk name itself ends in a digit,
    // only a "p" with digits is cut, so nvme0n1p2 becomes nvme0n1 while nvme0n1 stays whole. A
    // mapper name is returned unchanged.
    struct Case {
        const char* partition;
        const char* disk;
    } cases[] = {{"/dev/sda1", "/dev/sda"},         {"/dev/sdb3", "/dev/sdb"},
                 {"/dev/vda12", "/dev/vda"},        {"/dev/nvme0n1p2", "/dev/nvme0n1"},
                 {"/dev/nvme1n12p10", "/dev/nvme1n12"}, {"/dev/mmcblk0p1", "/dev/mmcblk0"},
                 {"/dev/nvme0n1", "/dev/nvme0n1"},  {"/dev/mmcblk1", "/dev/mmcblk1"},
                 {"/dev/sda", "/dev/sda"},          {"/dev/mapper/root", "/dev/mapper/root"}};
    for (const auto& c : cases) EXPECT_EQ(c.disk, DiskOfPartition(c.partition)) << c.partition;
}

std::string PythonDiskId(const unsigned char* page)
{
    // An independent computation: Base64 of MD5 over page length + 4 bytes from byte 4.
    std::string hex;
    char two[3];
    // Byte 3 holds the serial's length and the serial starts at byte 4, so a 15-character serial
    // gives 19 digested bytes, 4 to 22.
    for (int i = 0; i < page[3] + 4; ++i) {
        snprintf(two, sizeof(two), "%02x", page[4 + i]);
        hex += two;
    }
    std::string cmd = std::string(QG_PYTHON) +
                      " -c \"import base64,hashlib,sys;print(base64.b64encode(hashlib.md5(bytes.fromhex(sys.argv[1]))"
                      ".digest()).decode())\" " + hex;
    // The argument consists of hex digits only, so it needs no quoting in the shell. If Python
    // cannot be run the result is an empty string, and the comparison in the test fails.
    FILE* p = popen(cmd.c_str(), "r");
    char out[64] = {0};
    if (p != nullptr) {
        if (fgets(out, sizeof(out), p) == nullptr) out[0] = 0;
        pclose(p);
    }
    std::string s(out);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

TEST(DiskId, SerialPageDigest)
{
    // All three pages start zeroed, so the four bytes behind the serial are zero in a and differ
    // only where the test changes them.
    unsigned char a[300] = {0}, b[300] = {0}, c[300] = {0};
    const char serial[] = "S3Z8NB0K123456X";
    for (auto* p : {a, b, c}) {
        p[1] = 0x80;
        p[3] = static_cast<unsigned char>(strlen(serial));
        memcpy(p + 4, serial, strlen(serial));
    }
    // The serial has 15 characters, so the digest ends at byte 22. The change in b falls on byte
    // 29 and must not matter; the one in c falls on byte 20 and must.
    b[4 + strlen(serial) + 10] = 0x77;  // beyond the 4 bytes that follow the serial
    c[4 + strlen(serial) + 1] = 0x77;   // within them
    char ida[32] = {0}, idb[32] = {0}, idc[32] = {0};
    ASSERT_EQ(0, DiskIdOfSerialPage(a, ida));
    ASSERT_EQ(0, DiskIdOfSerialPage(b, idb));
    ASSERT_EQ(0, DiskIdOfSerialPage(c, idc));
    // MD5 gives 16 bytes, which Base64 turns into 24 characters, so the text and its terminator
    // fit the 32-byte buffers.
    EXPECT_EQ(24u, strlen(ida));
    EXPECT_EQ(nullptr, strpbrk(ida, "\r\n"));
    EXPECT_EQ(PythonDiskId(a), ida);
    EXPECT_STREQ(ida, idb);
    EXPECT_STRNE(ida, idc);
}

TEST(DiskId, AtaIdentityRecord)
{
    // The code runs from the serial number to the first zero byte of the
    // record, blanks and all: on through the words behind it when they hold
    // no zero byte, never past the record's end.
    auto record = [](const char* serial, unsigned short obsolete, const char* fw, const char* model) {
        hd_driveid id{};
        // Fields get no terminator of their own. A text as long as its field runs straight into
        // the next one, while a shorter one is ended by the zeros of the fresh record.
        auto put = [](unsigned char* field, size_t size, const char* text) {
            memcpy(field, text, std::min(strlen(text), size));
        };
        put(id.serial_no, sizeof(id.serial_no), serial);
        // These three words lie between the serial and the firmware revision. With 0x4141 they
        // read as six letters A, and with 0 they end the code directly after a full 20-byte
        // serial.
        id.buf_type = id.buf_size = id.ecc_bytes = obsolete;
        put(id.fw_rev, sizeof(id.fw_rev), fw);
        put(id.model, sizeof(id.model), model);
        return id;
    };
    // The serial starts at byte 20 of the record. A size of 30 therefore yields ten characters, a
    // size of 20 none, and a serial whose first byte is zero gives an empty code whatever follows.
    struct Case {
        hd_driveid id;
        size_t size;
        std::string code;
    } cases[] = {
        {record("    WD-WCC4E1234567X", 0, "01.01A01", "WDC WD10EZEX"), sizeof(hd_driveid), "    WD-WCC4E1234567X"},
        {record("S3Z8NB0K123456", 0, "", ""), sizeof(hd_driveid), "S3Z8NB0K123456"},
        {record("ST31000528AS        ", 0x4141, "CC38", "ST31000528AS"), sizeof(hd_driveid),
         "ST31000528AS        AAAAAACC38"},
        {record("ST31000528AS        ", 0x4141, "CC380000", "ST31000528AS"), sizeof(hd_driveid),
         "ST31000528AS        AAAAAACC380000ST31000528AS"},
        {record("", 0x4141, "01.01A01", "model"), sizeof(hd_driveid), ""},
        {record("ABCDEFGHIJKLMNOPQRST", 0x4141, "", ""), 30, "ABCDEFGHIJ"},
        {record("ABC", 0, "", ""), 20, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.code, DiskIdOfAtaIdentity(reinterpret_cast<const unsigned char*>(&c.id), c.size)) << c.code;
    }
    EXPECT_EQ("", DiskIdOfAtaIdentity(nullptr, 512));
}

// Puts the given text into a temporary file for as long as the object lives. Path points into the
// object, so it must not be used after the object is gone.
class MountTable {
public:
    explicit MountTable(const std::string& text)
    {
        // mkstemp replaces the X characters in place, so the name has to be a writable array and
        // not a literal.
        char name[] = "/tmp/qgmtab.XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) {
            if (write(fd, text.data(), text.size()) < 0) m_path.clear();
            close(fd);
        }
        m_path = name;
    }
    ~MountTable() { unlink(m_path.c_str()); }
    const char* Path() const { return m_path.c_str(); }

private:
    std::string m_path;
};

TEST(DiskId, MountTableLookup)
{
    // A plain file stands in for the disk: it opens, but answers neither query.
    char dir[] = "/tmp/qgdisk.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string disk = std::string(dir) + "/sdz";
    FILE* f = fopen(disk.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    // The first row names sdz3, which reduces to the plain file sdz, so that disk opens but yields
    // no identifier: -4. The others name devices that are not expected to exist and give -3.
    struct Case {
        std::string table;
        int result;
    } cases[] = {
        {"proc /proc proc rw 0 0\n" + disk + "3 / ext4 rw 0 0\n", -4},
        {"proc /proc proc rw 0 0\n/dev/qgnone1 /boot ext4 rw 0 0\n", -3},
        {"/dev/nvme9n9p2 / ext4 rw 0 0\n", -3},
    };
    for (const auto& c : cases) {
        MountTable t(c.table);
        char out[64];
        EXPECT_EQ(c.result, GetDiskIdFromMountTable(t.Path(), out, sizeof(out))) << c.table;
    }
    char out[64];
    EXPECT_EQ(-2, GetDiskIdFromMountTable("/nonexistent/mtab", out, sizeof(out)));
    // The table is missing here as well, yet the result is -1 and not -2, so the output arguments
    // are checked before the table is opened.
    EXPECT_EQ(-1, GetDiskIdFromMountTable("/nonexistent/mtab", nullptr, 10));
    EXPECT_EQ(-1, get_diskid(out, 0));
    // The file goes first because rmdir removes only empty directories.
    unlink(disk.c_str());
    rmdir(dir);
}

// Disks whose own queries give nothing (not present here): the serial comes
// from a fake sysfs tree. A SATA disk's unit-serial page gives the same
// identifier as the query would; an NVMe namespace takes its controller's
// serial; a virtio disk without a serial has none.
TEST(DiskId, SerialFromSysfs)
{
    char dir[] = "/tmp/qgsys.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string sys = dir;
    auto put = [&](const std::string& rel, const std::string& data) {
        std::string path = sys + "/" + rel;
        // Creates each parent folder in turn: for sdqa/device/vpd_pg80 first sdqa, then
        // sdqa/device. A folder left by an earlier call makes mkdir fail, which is harmless, and a
        // real problem shows up when the file is opened.
        for (size_t slash = path.find('/', sys.size() + 1); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            mkdir(path.substr(0, slash).c_str(), 0755);
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    };
    const char serial[] = "WD-WCC4N0123456";
    unsigned char page[300] = {0};
    page[1] = 0x80;
    page[3] = static_cast<unsigned char>(strlen(serial));
    memcpy(page + 4, serial, strlen(serial));
    // The length is given because the page contains zero bytes. The file stops right after the
    // serial while PythonDiskId(page) also digests four zero bytes, so the code has to treat the
    // bytes behind the file's end as zeros.
    put("sdqa/device/vpd_pg80", std::string(reinterpret_cast<char*>(page), 4 + strlen(serial)));
    // The header announces 0x30 = 48 bytes but only the five of "short" follow, so the page must
    // be rejected and the lookup ends with -3.
    put("sdqb/device/vpd_pg80", std::string("\x00\x80\x00\x30short", 9));  // announces more than it holds
    // The expected identifier is the bare serial, so blanks on both sides and the newline must be
    // stripped.
    put("nvme9n7/device/serial", "  S4EWNX0R912345      \n");
    put("nvme9n7p2/device/serial", "the partition's own folder is not asked\n");
    put("vdq/serial", "");
    put("vdr/serial", "virtio-7\n");
    put("sdqc/device/serial", std::string(400, 'x'));  // cut to the bound, then too long for out
    struct Case {
        const char* root;
        int result;
        std::string id;
    } cases[] = {
        {"/dev/sdqa1", 0, PythonDiskId(page)},
        {"/dev/sdqb2", -3, ""},
        {"/dev/nvme9n7p2", 0, "S4EWNX0R912345"},
        {"/dev/vdq1", -3, ""},
        {"/dev/vdr1", 0, "virtio-7"},
        {"/dev/sdqc1", -5, ""},
        {"/dev/sdqz1", -3, ""},
    };
    for (const auto& c : cases) {
        MountTable t(std::string(c.root) + " / ext4 rw 0 0\n");
        // The buffer is zeroed for every row, so the empty id expected on failure also shows that
        // no partial text was left in it.
        char out[64] = {0};
        EXPECT_EQ(c.result, GetDiskIdFromTables(t.Path(), sys.c_str(), out, sizeof(out))) << c.root;
        EXPECT_EQ(c.id, out) << c.root;
    }
    EXPECT_EQ(0, system(("rm -rf " + sys).c_str()));
}

TEST(CpuId, ParsesTheDmidecodeLine)
{
    // Eight hex bytes are joined into 16 digits. The leading tab and the newline are optional,
    // fewer bytes or another label give -1, and the output stays empty then.
    struct Case {
        const char* line;
        int result;
        const char* id;
    } cases[] = {{"\tID: 51 06 04 00 FF FB EB BF\n", 0, "51060400FFFBEBBF"},
                 {"ID: A1 B2 C3 D4 E5 F6 07 18", 0, "A1B2C3D4E5F60718"},
                 {"\tID: 51 06 04\n", -1, ""},
                 {"\tSignature: Type 0\n", -1, ""},
                 {"", -1, ""}};
    for (const auto& c : cases) {
        char out[32] = {0};
        EXPECT_EQ(c.result, ParseCpuIdLine(c.line, out, sizeof(out))) << c.line;
        EXPECT_STREQ(c.id, out) << c.line;
    }
}

}  // namespace

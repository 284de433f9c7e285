// File operations and the key's file system layout on the simulated key.
#include <string.h>

#include "TvnFiles.h"
#include "TvnPin.h"
#include "UkeyFixture.h"

using namespace ukeytest;

namespace {

// Runs the library's file calls against the simulated key and checks them from both sides: the
// return codes the host sees, and the command record and file tree held in m_key. Most tests start
// in the application directory, create a numbered file, then read or write through it. Command
// counts hold only if ClearApdus runs just before the call under test. A call that needs rights is
// first seen to fail on an unauthenticated connection, or on a key with other secrets.
class FileTest : public CKeyTest {
protected:
    // Application directory DFEF, made on a fresh key.
    usb_key_handle* OpenApp()
    {
        usb_key_handle* h = Open();
        // The argument 1 allows the directory to be created. A failure becomes nullptr, so the
        // caller's one check covers both steps.
        if (h != nullptr && TVN_SelectFileDir(h, 1) != 0) return nullptr;
        return h;
    }
    // The path must exist: FindPath gives a negative index for a missing file, and it would go
    // straight to Node.
    const Bytes& FileData(std::vector<uint16_t> path) { return m_key->Node(m_key->FindPath(path)).data; }
};

TEST_F(FileTest, ApplicationDirectoryIsMadeOnlyWhenAsked)
{
    usb_key_handle* h = Open();
    ASSERT_NE(h, nullptr);
    m_key->ClearApdus();
    // With 0 the missing directory is only reported. The single command counted next shows that no
    // creation was tried.
    EXPECT_EQ(TVN_SelectFileDir(h, 0), -5);
    EXPECT_EQ(m_key->Apdus().size(), 1u);
    ASSERT_EQ(TVN_SelectFileDir(h, 1), 0);
    ASSERT_GE(m_key->FindPath({0xDFEF, 0xEF02}), 0);
    const Bytes& table = FileData({0xDFEF, 0xEF02});
    // The size is asserted first because the range below runs to offset 962, which must lie inside
    // the table.
    ASSERT_EQ(table.size(), 0x600u);
    // The table starts with its length, high byte first: 0x03 * 256 + 0xC0 = 768 + 192 = 960.
    EXPECT_EQ(table[0], 0x03);  // 960 = 0x03C0
    EXPECT_EQ(table[1], 0xC0);
    EXPECT_EQ(Bytes(table.begin() + 2, table.begin() + 962), Bytes(960, 0));
    m_key->ClearApdus();
    EXPECT_EQ(TVN_SelectFileDir(h, 1), 0);  // present now: one selection
    EXPECT_EQ(m_key->Apdus().size(), 1u);
}

TEST_F(FileTest, LengthPrefixedFiles)
{
    usb_key_handle* h = OpenApp();
    ASSERT_NE(h, nullptr);
    // The new file is left selected, so the read below needs no selection of its own.
    ASSERT_EQ(TVN_CreateBIN(h, 3, 400), 0);
    unsigned char buf[TVN_BINFILE_MAX];
    int len = -1;
    EXPECT_EQ(TVN_ReadBinFile(h, buf, &len), -1);  // FF FF: never written

    // 300 bytes need three blocks, and the values wrap after 255, so neighbouring blocks differ in
    // content.
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    m_key->ClearApdus();
    ASSERT_EQ(TVN_WriteBinFile(h, data.data(), 300), 0);
    const auto& a = m_key->Apdus();
    // One command for the length, three for the data and one closing selection.
    ASSERT_EQ(a.size(), 5u);
    // The length goes first, to offset 0, as two bytes: 0x012C = 300.
    EXPECT_EQ(a[0], FromHex("00d6000002 012c"));
    // Data starts at offset 2, behind the length, and moves in blocks of up to 128 bytes: 128 +
    // 128 + 44 = 300.
    const int offsets[3] = {2, 130, 258}, sizes[3] = {128, 128, 44};
    for (int i = 0; i < 3; ++i) {
        // Command bytes 2 and 3 hold the offset, high byte first; 258 travels as 01 02.
        EXPECT_EQ(a[1 + i][2] * 256 + a[1 + i][3], offsets[i]);
        EXPECT_EQ(a[1 + i][4], sizes[i]);
    }
    // The write ends by selecting another file, so the data file must be selected again before
    // each read below.
    EXPECT_EQ(a[4], FromHex("00a4020002efaf"));

    unsigned char sw[2];
    // File number n has the identifier 0x0021 + n, so number 3 is 0x0024.
    const unsigned char id[2] = {0x00, 0x24};
    ASSERT_GE(TVN_Select_File(h, 2, 0, 2, id, sw), 0);
    ASSERT_EQ(TVN_ReadBinFile(h, buf, &len), 0);
    EXPECT_EQ(Bytes(buf, buf + len), data);
    // Null data is accepted with length 0. The stored length becomes 0, which reads back as an
    // empty file, unlike the unwritten FF FF.
    ASSERT_EQ(TVN_WriteBinFile(h, nullptr, 0), 0);
    ASSERT_GE(TVN_Select_File(h, 2, 0, 2, id, sw), 0);
    ASSERT_EQ(TVN_ReadBinFile(h, buf, &len), 0);
    EXPECT_EQ(len, 0);
}

TEST_F(FileTest, ReadRefusesALengthLargerThanTheBuffer)
{
    usb_key_handle* h = OpenApp();
    ASSERT_NE(h, nullptr);
    // The file has room for the largest stored length below, so a refusal comes from the length
    // check and not from the end of the file.
    ASSERT_EQ(TVN_CreateBIN(h, 0, 0x3000), 0);
    // A stored length of exactly the buffer is read; one more is refused
    // after the length alone.
    const struct {
        int stored;
        int result;
    } cases[] = {{TVN_BINFILE_MAX, 0}, {TVN_BINFILE_MAX + 1, -1}, {0x3000, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        unsigned char sw[2];
        // Splits the length high byte first, as the reader expects: 0x3000 becomes 30 00.
        const unsigned char head[2] = {static_cast<unsigned char>(c.stored >> 8),
                                       static_cast<unsigned char>(c.stored & 0xFF)};
        // Only the two length bytes are replaced. The file stays selected from one round to the
        // next, so nothing selects it again.
        ASSERT_EQ(TVN_Update_Binary(h, 0, 0, 0, 2, head, sw), 0);
        std::vector<unsigned char> buf(TVN_BINFILE_MAX);
        int len = -1;
        m_key->ClearApdus();
        EXPECT_EQ(TVN_ReadBinFile(h, buf.data(), &len), c.result);
        if (c.result == 0) {
            EXPECT_EQ(len, c.stored);
        } else {
            // One command means that only the length was read and no data was requested.
            EXPECT_EQ(m_key->Apdus().size(), 1u);
        }
    }
}

TEST_F(FileTest, NumberedFilesWithRights)
{
    usb_key_handle* h = OpenApp();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(TVN_CreateBIN(h, 0, 100), 0);
    ASSERT_EQ(TVN_CreateBIN(h, 1, 200), 0);
    ASSERT_GE(m_key->FindPath({0xDFEF, 0x0021}), 0);
    // 100 data bytes plus the two-byte length.
    EXPECT_EQ(FileData({0xDFEF, 0x0021}).size(), 102u);

    // A new connection has no security state: writing needs the PIN.
    Disconnect(h);
    h = Connect(NameOf(0x0101, 1, 2));
    ASSERT_NE(h, nullptr);
    // The directory already exists, so selecting it without permission to create is enough.
    ASSERT_EQ(TVN_SelectFileDir(h, 0), 0);
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(255 - i);
    // 99 is a marker: the check for 0 shows that the call sets the count even when it fails at
    // once.
    uint32_t done = 99;
    EXPECT_EQ(TVN_WriteBinFile_ex(h, 0, 0, data.data(), 100, &done), -1);
    EXPECT_EQ(done, 0u);
    done = 99;
    EXPECT_EQ(TVN_WriteBinFile_ex(h, -1, 0, data.data(), 100, &done), -1);
    EXPECT_EQ(done, 0u);
    ASSERT_EQ(TVN_VerifyPin(h, "12345678", 8), 0);
    ASSERT_EQ(TVN_SelectFileDir(h, 0), 0);
    // The offset counts from the start of the file, length bytes included: 2 + 100 ends exactly at
    // the file's 102 bytes.
    ASSERT_EQ(TVN_WriteBinFile_ex(h, 0, 2, data.data(), 100, &done), 0);
    EXPECT_EQ(done, 100u);
    unsigned char buf[256];
    ASSERT_EQ(TVN_ReadBinFile_ex(h, 0, 2, 100, buf, &done), 0);
    EXPECT_EQ(Bytes(buf, buf + 100), Bytes(data.begin(), data.begin() + 100));
    // Past the end: the bytes moved before the failure are reported.
    EXPECT_EQ(TVN_WriteBinFile_ex(h, 1, 0, data.data(), 300, &done), -1);
    // File 1 holds 202 bytes. The first block covers 0 to 127; the second would run from 128 to
    // 255 and is refused, leaving 128.
    EXPECT_EQ(done, 128u);
    EXPECT_EQ(TVN_ReadBinFile_ex(h, 1, 0, 250, buf, &done), -1);
    EXPECT_EQ(done, 128u);
    // The first block of the failed write stays in the file; nothing is rolled back.
    EXPECT_EQ(Bytes(buf, buf + 128), Bytes(data.begin(), data.begin() + 128));
    EXPECT_EQ(TVN_ReadBinFile_ex(h, 7, 0, 10, buf, &done), -1);
    EXPECT_EQ(done, 0u);
}

TEST_F(FileTest, CreateAndDeleteNumberedFiles)
{
    usb_key_handle* h = OpenApp();
    ASSERT_NE(h, nullptr);
    m_key->ClearApdus();
    EXPECT_EQ(TVN_DeleteBIN(h, 5), 0);  // nothing there: no authentication
    EXPECT_EQ(m_key->Apdus().size(), 1u);
    ASSERT_EQ(TVN_CreateBIN(h, 5, 10), 0);
    ASSERT_EQ(TVN_CreateBIN(h, 5, 20), 0);  // replaces the old file
    // Number 5 is 0x0021 + 5 = 0x0026, and 20 + 2 = 22 bytes shows that the second file took the
    // place of the first.
    EXPECT_EQ(FileData({0xDFEF, 0x0026}).size(), 22u);
    ASSERT_EQ(TVN_DeleteBIN(h, 5), 0);
    EXPECT_LT(m_key->FindPath({0xDFEF, 0x0026}), 0);

    // A key with another directory key refuses both.
    Disconnect(h);
    simkey::SSecrets other = TestSecrets();
    // Only the directory key differs. The root key still matches, so the directory can be made
    // below while creating a file in it fails.
    other.dirKey[0] ^= 0x80;
    fakeusb::SDeviceSpec spec;
    // Another address keeps this key apart from the fixture's; it is the last number in the name
    // used to connect.
    spec.addr = 4;
    fakeusb::Plug(spec, std::make_shared<simkey::CSimKey>(false, other));
    h = Connect("tvn-1d99-0101-1-4");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(TVN_SelectFileDir(h, 1), 0);
    EXPECT_EQ(TVN_CreateBIN(h, 1, 10), -1);
}

TEST_F(FileTest, ContainerDirectoryFiles)
{
    usb_key_handle* h = Open();
    ASSERT_NE(h, nullptr);
    unsigned char sw[2];
    ASSERT_EQ(TVN_ExternalMF(h), 0);
    // The first two bytes are the new directory's identifier, DF02, the same ones used to select
    // it later.
    const unsigned char dir[13] = {0xDF, 0x02, 0x10, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0x0F};
    ASSERT_EQ(TVN_Create_File(h, 0x01, 13, dir, sw), 0);
    ASSERT_EQ(Status(sw), 0x9000u);
    Disconnect(h);
    // Reconnecting drops the rights gained above, so the first attempt to fill the directory has
    // to fail.
    h = Connect(NameOf(0x0101, 1, 2));
    const unsigned char dirId[2] = {0xDF, 0x02};
    // The directory must be current before it is authenticated and filled, and it stays current
    // across the refused call.
    ASSERT_GE(TVN_Select_File(h, 1, 0, 2, dirId, sw), 0);
    EXPECT_EQ(TVN_Create_ContainerDir(h), -1);  // not authenticated
    ASSERT_EQ(TVN_AuthDir(h), 0);
    ASSERT_EQ(TVN_Create_ContainerDir(h), 0);
    const uint16_t ids[] = {0xEF03, 0xEF04, 0x001A, 0x001B, 0x001C, 0x001D, 0x0015, 0x0016, 0x0017, 0x0018,
                            0x001E, 0x0019, 0x001F, 0x000A, 0x000B, 0x000C, 0x000D, 0x000E, 0x000F};
    for (uint16_t id : ids) EXPECT_GE(m_key->FindPath({0xDF02, id}), 0) << std::hex << id;
    EXPECT_EQ(FileData({0xDF02, 0xEF03}).size(), 0x802u);
    const Bytes& record = FileData({0xDF02, 0x001F});
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 4), FromHex("00020000"));
    EXPECT_EQ(m_key->Node(m_key->FindPath({0xDF02, 0x000D})).type, 0x19);
    EXPECT_EQ(m_key->Node(m_key->FindPath({0xDF02, 0x0016})).type, 0x11);
}

}  // namespace

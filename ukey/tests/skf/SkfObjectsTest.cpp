// The application, its files and its containers with their certificates.
#include "SkfFixture.h"

namespace ukeytest {
namespace {

using CSkfObjectsTest = CSkfTest;

// The SKF calls take plain char pointers. A temporary string passed through here lives until the
// end of the full expression, long enough for the call but not for keeping the pointer.
char* C(const char* s)
{
    return const_cast<char*>(s);
}

TEST_F(CSkfObjectsTest, Application)
{
    ULONG n = 0;
    ASSERT_EQ(SKF_EnumApplication(m_dev, nullptr, &n), SAR_OK);
    // 14 characters and their terminating zero. Unlike the file and container lists, no further
    // zero closes this list.
    EXPECT_EQ(n, 15u);
    char buf[15];
    // One byte short of the 15 needed, to test the exact limit.
    n = 14;
    EXPECT_EQ(SKF_EnumApplication(m_dev, buf, &n), SAR_BUFFER_TOO_SMALL);
    n = sizeof buf;
    ASSERT_EQ(SKF_EnumApplication(m_dev, buf, &n), SAR_OK);
    EXPECT_EQ(memcmp(buf, "SKF_DEFAULTAPP", 15), 0);
    HAPPLICATION app = nullptr;
    // Application names are compared with case, so the lower-case form is not found.
    EXPECT_EQ(SKF_OpenApplication(m_dev, C("skf_defaultapp"), &app), SAR_APPLICATION_NOT_EXISTS);
    EXPECT_EQ(SKF_OpenApplication(nullptr, C("SKF_DEFAULTAPP"), &app), SAR_INVALIDHANDLEERR);
}

TEST_F(CSkfObjectsTest, FileArgumentsAreChecked)
{
    // Each row breaks one argument and leaves the others valid. Bad sizes, 0 and 0x7FFF, report
    // the same error as bad names, while unknown rights values and a null name count as invalid
    // parameters.
    struct {
        const char* name;
        ULONG size, read, write, rv;
    } cases[] = {
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 10, 0xFF, 0xFF, SAR_NAMELENERR},
        {"", 10, 0xFF, 0xFF, SAR_NAMELENERR},
        {"f", 0, 0xFF, 0xFF, SAR_NAMELENERR},
        {"f", 0x7FFF, 0xFF, 0xFF, SAR_NAMELENERR},
        {"f", 10, 2, 0xFF, SAR_INVALIDPARAMERR},
        {"f", 10, 0xFF, 3, SAR_INVALIDPARAMERR},
        {nullptr, 10, 0xFF, 0xFF, SAR_INVALIDPARAMERR},
    };
    // Streaming a null char pointer is not allowed, hence the replacement text for the null-name
    // row.
    for (const auto& c : cases)
        EXPECT_EQ(SKF_CreateFile(m_app, C(c.name), c.size, c.read, c.write), c.rv) << (c.name ? c.name : "null");
    EXPECT_EQ(SKF_CreateFile(nullptr, C("f"), 10, 0xFF, 0xFF), SAR_INVALIDHANDLEERR);
}

TEST_F(CSkfObjectsTest, FilesLifecycle)
{
    ULONG n = 0;
    ASSERT_EQ(SKF_EnumFiles(m_app, nullptr, &n), SAR_OK);
    // The empty list measures 2 here, on an application that has had no file yet, but 1 at the end
    // of this test after files were created and deleted.
    EXPECT_EQ(n, 2u);
    std::string full(32, 'F');
    ASSERT_EQ(SKF_CreateFile(m_app, C(full.c_str()), 100, 0xFF, 0xFF), SAR_OK);
    ASSERT_EQ(SKF_CreateFile(m_app, C("second"), 50, 0xFF, 0xFF), SAR_OK);
    EXPECT_EQ(SKF_CreateFile(m_app, C("second"), 50, 0xFF, 0xFF), SAR_FILE_ALREADY_EXIST);
    char list[128];
    n = sizeof list;
    ASSERT_EQ(SKF_EnumFiles(m_app, list, &n), SAR_OK);
    // Each name takes its length plus a zero, 32 + 1 and 6 + 1, and one more zero ends the list:
    // 41 bytes.
    EXPECT_EQ(n, 33u + 7u + 1u);
    EXPECT_EQ(std::string(list, 32), full);  // a full-length name keeps its neighbour intact
    EXPECT_STREQ(list + 33, "second");
    n = 5;
    EXPECT_EQ(SKF_EnumFiles(m_app, list, &n), SAR_BUFFER_TOO_SMALL);

    FILEATTRIBUTE info;
    ASSERT_EQ(SKF_GetFileInfo(m_app, C("second"), &info), SAR_OK);
    // FileSize reports how far data has been written, not the 50 bytes reserved at creation.
    EXPECT_EQ(+info.FileSize, 0u);
    BYTE data[60];
    for (int i = 0; i < 60; ++i) data[i] = static_cast<BYTE>(i);
    // Starts at offset 10, so the data now ends at 10 + 30 = 40.
    ASSERT_EQ(SKF_WriteFile(m_app, C("second"), 10, data, 30), SAR_OK);
    ASSERT_EQ(SKF_GetFileInfo(m_app, C("second"), &info), SAR_OK);
    EXPECT_EQ(+info.FileSize, 40u);
    // 40 + 11 = 51 is one byte over the 50 the file was created with.
    EXPECT_EQ(SKF_WriteFile(m_app, C("second"), 40, data, 11), SAR_INDATALENERR);  // past the file

    BYTE out[100];
    ULONG len = sizeof out;
    // Asking for more than was written fails, yet len still tells how much there is from the
    // offset on: 40.
    EXPECT_EQ(SKF_ReadFile(m_app, C("second"), 0, 100, out, &len), SAR_FAIL);
    EXPECT_EQ(len, 40u);
    len = sizeof out;
    // 30 + 20 = 50 lies within the created size but beyond the 40 bytes of data, so the data's end
    // is the limit for reading.
    EXPECT_EQ(SKF_ReadFile(m_app, C("second"), 30, 20, out, &len), SAR_FAIL);  // past the data
    // The range is valid this time; only the caller's 10-byte buffer is too small for 30 bytes.
    len = 10;
    EXPECT_EQ(SKF_ReadFile(m_app, C("second"), 10, 30, out, &len), SAR_BUFFER_TOO_SMALL);
    len = sizeof out;
    ASSERT_EQ(SKF_ReadFile(m_app, C("second"), 10, 30, out, &len), SAR_OK);
    ASSERT_EQ(len, 30u);
    EXPECT_EQ(memcmp(out, data, 30), 0);
    EXPECT_EQ(SKF_ReadFile(m_app, C("nope"), 0, 1, out, &len), SAR_FILE_NOT_EXIST);

    ASSERT_EQ(SKF_DeleteFile(m_app, C(full.c_str())), SAR_OK);
    ASSERT_EQ(SKF_DeleteFile(m_app, C("second")), SAR_OK);
    EXPECT_EQ(SKF_DeleteFile(m_app, C("second")), SAR_FILE_NOT_EXIST);
    n = 0;
    ASSERT_EQ(SKF_EnumFiles(m_app, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, 1u);
}

TEST_F(CSkfObjectsTest, TwentyFilesAtMost)
{
    // Twenty files fill the application; the one after that is refused for lack of room, not for
    // its name or size.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(SKF_CreateFile(m_app, C(("f" + std::to_string(i)).c_str()), 16, 0xFF, 0xFF), SAR_OK) << i;
    EXPECT_EQ(SKF_CreateFile(m_app, C("f20"), 16, 0xFF, 0xFF), SAR_NO_ROOM);
}

TEST_F(CSkfObjectsTest, FileRightsAreEnforced)
{
    // Rights are given in the order read, write. "user" needs the user login for both, "admin" can
    // be read by anyone but written only by the administrator, and "never" allows neither.
    ASSERT_EQ(SKF_CreateFile(m_app, C("user"), 16, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
    ASSERT_EQ(SKF_CreateFile(m_app, C("admin"), 16, SECURE_ANYONE_ACCOUNT, SECURE_ADM_ACCOUNT), SAR_OK);
    ASSERT_EQ(SKF_CreateFile(m_app, C("never"), 16, SECURE_NEVER_ACCOUNT, SECURE_NEVER_ACCOUNT), SAR_OK);
    BYTE data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    BYTE out[8];
    ULONG len = sizeof out;
    EXPECT_EQ(SKF_WriteFile(m_app, C("user"), 0, data, 8), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(SKF_WriteFile(m_app, C("admin"), 0, data, 8), SAR_USER_NOT_LOGGED_IN);
    // Deleting is guarded as well: without the login the file stays, and the later steps depend on
    // it.
    EXPECT_EQ(SKF_DeleteFile(m_app, C("user")), SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(), SAR_OK);
    EXPECT_EQ(SKF_WriteFile(m_app, C("user"), 0, data, 8), SAR_OK);
    EXPECT_EQ(SKF_ReadFile(m_app, C("user"), 0, 8, out, &len), SAR_OK);
    // The user login does not stand in for the administrator's; the error is the same as with no
    // login at all.
    EXPECT_EQ(SKF_WriteFile(m_app, C("admin"), 0, data, 8), SAR_USER_NOT_LOGGED_IN);
    ULONG tries = 0;
    ASSERT_EQ(SKF_VerifyPIN(m_app, ADMIN_TYPE, C(kAdminPin), &tries), SAR_OK);
    EXPECT_EQ(SKF_WriteFile(m_app, C("admin"), 0, data, 8), SAR_OK);
    // Both PINs have been verified by now, so a refusal here can only come from the file's own
    // right.
    EXPECT_EQ(SKF_WriteFile(m_app, C("never"), 0, data, 8), SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(SKF_ClearSecureState(m_app), SAR_OK);
    len = sizeof out;
    // Clearing the state takes the user's access away again, while the file readable by anyone
    // stays readable.
    EXPECT_EQ(SKF_ReadFile(m_app, C("user"), 0, 8, out, &len), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(SKF_ReadFile(m_app, C("admin"), 0, 8, out, &len), SAR_OK);
}

TEST_F(CSkfObjectsTest, Containers)
{
    ULONG n = 0;
    ASSERT_EQ(SKF_EnumContainer(m_app, nullptr, &n), SAR_OK);
    // Only the closing zero, as there are no containers yet.
    EXPECT_EQ(n, 1u);
    HCONTAINER c = NewContainer("first");
    HCONTAINER dup = nullptr;
    EXPECT_EQ(SKF_CreateContainer(m_app, C("first"), &dup), SAR_FILE_ALREADY_EXIST);
    // 129 characters is one too many; 128, the longest name allowed, is created next.
    EXPECT_EQ(SKF_CreateContainer(m_app, C(std::string(129, 'n').c_str()), &dup), SAR_NAMELENERR);
    std::string full(128, 'n');
    NewContainer(full.c_str());
    char list[512];
    n = sizeof list;
    ASSERT_EQ(SKF_EnumContainer(m_app, list, &n), SAR_OK);
    // "first" with its zero is 6, the long name with its zero 129, and the closing zero 1. The
    // long name therefore starts at offset 6.
    EXPECT_EQ(n, 6u + 129u + 1u);
    EXPECT_EQ(std::string(list + 6, 128), full);
    n = 10;
    EXPECT_EQ(SKF_EnumContainer(m_app, list, &n), SAR_BUFFER_TOO_SMALL);

    // Starts at a value no container type here has, so the 0 expected below must have been written
    // by the call.
    ULONG type = 9;
    ASSERT_EQ(SKF_GetContainerType(c, &type), SAR_OK);
    EXPECT_EQ(type, 0u);
    ASSERT_EQ(Login(), SAR_OK);
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(SKF_GenECCKeyPair(c, SGD_SM2_1, &pub), SAR_OK);
    ASSERT_EQ(SKF_GetContianerProperty(c, &type), SAR_OK);
    EXPECT_EQ(type, 2u);

    HCONTAINER other = nullptr;
    // A second handle to the same container. It is listed for closing even though the container is
    // deleted while both handles are open.
    ASSERT_EQ(SKF_OpenContainer(m_app, C("first"), &other), SAR_OK);
    m_containers.push_back(other);
    EXPECT_EQ(SKF_OpenContainer(m_app, C("none"), &other), SAR_FILE_NOT_EXIST);
    ASSERT_EQ(SKF_DeleteContainer(m_app, C("first")), SAR_OK);
    EXPECT_EQ(SKF_DeleteContainer(m_app, C("first")), SAR_FILE_NOT_EXIST);
    // A handle of a deleted container no longer reaches anything.
    EXPECT_EQ(SKF_GetContainerType(c, &type), SAR_INVALIDHANDLEERR);
    // The long-named container is still there, so these eight bring the total to nine, the number
    // of entries in the key's table. One more finds no room.
    for (int i = 0; i < 8; ++i) NewContainer(("c" + std::to_string(i)).c_str());
    EXPECT_EQ(SKF_CreateContainer(m_app, C("tenth"), &dup), SAR_NO_ROOM);
}

// The key's container table keeps its count of used entries in step with
// the entries, for whatever else reads the key; a freed entry is reused.
TEST_F(CSkfObjectsTest, ContainerTableCountFollowsTheEntries)
{
    // Deleting "b" leaves entry 1 free between two used ones, and "d" must go there and not to
    // entry 3. The last deletions bring the count back to 0.
    struct SStep {
        bool create;
        const char* name;
        uint32_t count;  // stored count afterwards
        int entry;       // entry whose name field (after its four flags) holds the name; -1: none
    } steps[] = {
        {true, "a", 1, 0}, {true, "b", 2, 1},   {true, "c", 3, 2},   {false, "b", 2, -1},
        {true, "d", 3, 1}, {false, "a", 2, -1}, {false, "d", 1, -1}, {false, "c", 0, -1},
    };
    for (const SStep& s : steps) {
        SCOPED_TRACE(testing::Message() << (s.create ? "create " : "delete ") << s.name);
        if (s.create) {
            NewContainer(s.name);
        } else {
            ASSERT_EQ(SKF_DeleteContainer(m_app, C(s.name)), SAR_OK);
        }
        // Reads the file straight from the simulated key, not through SKF, so the stored bytes are
        // checked and not the library's view of them.
        int node = m_key->FindPath({0xEE01});
        ASSERT_GE(node, 0);
        // The file: the content's length (2 bytes), then the table.
        const simkey::Bytes& file = m_key->Node(node).data;
        // 2 + 4 + 9 * 144 = 1302, the size Personalise gave the file; it also guards the indexing
        // below.
        ASSERT_GE(file.size(), 2u + 4u + 9u * 144u);
        const uint8_t* table = &file[2];
        // The count is stored low byte first. The top byte is cast to unsigned before the shift,
        // since shifting it as an int could reach the sign bit.
        EXPECT_EQ(table[0] | table[1] << 8 | table[2] << 16 | static_cast<uint32_t>(table[3]) << 24, s.count);
        if (s.entry >= 0) {
            // Entries start after the 4-byte count, and the name follows 16 bytes of flags. For
            // "d" in entry 1 that is 4 + 144 + 16 = 164.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&table[4 + 144 * s.entry + 16])), s.name);
        }
    }
}

TEST_F(CSkfObjectsTest, Certificates)
{
    HCONTAINER c = NewContainer("certs");
    std::vector<BYTE> cert(1000);
    for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<BYTE>(i * 7);
    ULONG len = 0;
    EXPECT_EQ(SKF_ExportCertificate(c, TRUE, nullptr, &len), SAR_CERTNOTFOUNTERR);
    EXPECT_EQ(SKF_ImportCertificate(c, TRUE, nullptr, 10), SAR_INVALIDHANDLEERR);
    // The certificate files hold 4096 bytes.
    std::vector<BYTE> tooBig(4097, 0x30);
    EXPECT_EQ(SKF_ImportCertificate(c, TRUE, tooBig.data(), 4097), SAR_INDATALENERR);
    EXPECT_EQ(SKF_ImportCertificate(c, TRUE, tooBig.data(), 0), SAR_INDATALENERR);
    // The refused imports must have stored nothing, so the certificate is still reported as not
    // found.
    EXPECT_EQ(SKF_ExportCertificate(c, TRUE, nullptr, &len), SAR_CERTNOTFOUNTERR);
    ASSERT_EQ(SKF_ImportCertificate(c, TRUE, cert.data(), 1000), SAR_OK);
    // The signature certificate (TRUE) and the encryption certificate (FALSE) are kept apart:
    // importing one does not make the other appear.
    EXPECT_EQ(SKF_ExportCertificate(c, FALSE, nullptr, &len), SAR_CERTNOTFOUNTERR);
    ASSERT_EQ(SKF_ExportCertificate(c, TRUE, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, 1000u);
    std::vector<BYTE> out(1000);
    len = 999;
    EXPECT_EQ(SKF_ExportCertificate(c, TRUE, out.data(), &len), SAR_BUFFER_TOO_SMALL);
    // The refusal puts the needed size into len, and the export below succeeds with that value as
    // it stands.
    EXPECT_EQ(len, 1000u);
    ASSERT_EQ(SKF_ExportCertificate(c, TRUE, out.data(), &len), SAR_OK);
    EXPECT_EQ(out, cert);
}

TEST_F(CSkfObjectsTest, FailedTableWriteLeavesNoCertificateBehind)
{
    HCONTAINER c = NewContainer("certs");
    // Has to come after the container is created, since that writes the table too. From now on the
    // certificate file can be written but the table cannot, so the import fails half-way.
    m_key->SetWriteRight({0xEE01}, simkey::ERight::Never);
    BYTE cert[300] = {0x30, 0x82};
    EXPECT_EQ(SKF_ImportCertificate(c, FALSE, cert, sizeof cert), SAR_WRITEFILEERR);
    // The file this container's encryption certificate is written to. It is read directly, as the
    // export alone could not tell a removed certificate from one merely not listed.
    int node = m_key->FindPath({0xDF01, 0xEF03});
    ASSERT_GE(node, 0);
    const simkey::Bytes& file = m_key->Node(node).data;
    ASSERT_GE(file.size(), 2u);
    EXPECT_EQ(file[0], 0);  // content length 0: the certificate was taken off again
    EXPECT_EQ(file[1], 0);
    ULONG len = 0;
    EXPECT_EQ(SKF_ExportCertificate(c, FALSE, nullptr, &len), SAR_CERTNOTFOUNTERR);
}

}  // namespace
}  // namespace ukeytest

// The identifier of the disk that holds the root file system: the ATA
// serial number, or a digest of the SCSI unit-serial-number page, else the
// serial that sysfs shows for the disk.
#include "HardwareId.h"

#include <fcntl.h>
#include <linux/hdreg.h>
#include <openssl/evp.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const int kSerialPageSize = 255;
const int kSenseSize = 32;
const unsigned kScsiTimeoutMs = 5000;

bool StartsWith(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// The device mounted at "/" according to the mount table.
std::string RootDevice(FILE* table)
{
    char line[512];
    while (fgets(line, sizeof(line), table) != nullptr) {
        char dev[256] = {0}, dir[256] = {0};
        if (sscanf(line, "%255s %255s", dev, dir) == 2 && strcmp(dir, "/") == 0) return dev;
    }
    return "";
}

// The ATA identity record as the kernel hands it over.
std::string AtaSerial(int fd)
{
    hd_driveid id{};
    if (ioctl(fd, HDIO_GET_IDENTITY, &id) != 0) return "";
    return DiskIdOfAtaIdentity(reinterpret_cast<const unsigned char*>(&id), sizeof(id));
}

// A small sysfs attribute, at most limit bytes; "" when it cannot be read.
std::string ReadAttribute(const std::string& path, size_t limit)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return "";
    std::string data(limit, '\0');
    size_t n = fread(&data[0], 1, limit, f);
    fclose(f);
    data.resize(n);
    return data;
}

std::string Trimmed(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// What sysfs shows of the disk when its own queries fail (NVMe answers
// neither, and a disk may be unreadable to the service): the SCSI
// unit-serial page the kernel read at probe time (the same identifier as the
// query), else the serial the driver reports (NVMe controller, virtio; a
// virtio disk without one shows an empty text).
std::string SysfsDiskId(const std::string& sysBlock, const std::string& disk)
{
    const std::string dir = sysBlock + "/" + disk.substr(disk.rfind('/') + 1);
    std::string page = ReadAttribute(dir + "/device/vpd_pg80", kSerialPageSize + 4);
    if (page.size() >= 4 && static_cast<unsigned char>(page[1]) == 0x80 &&
        page.size() >= 4u + static_cast<unsigned char>(page[3])) {
        unsigned char buf[kSerialPageSize + 8] = {0};  // the digest reads four bytes past the serial
        memcpy(buf, page.data(), page.size());
        char text[32] = {0};
        if (DiskIdOfSerialPage(buf, text) == 0) return text;
    }
    for (const char* attr : {"/device/serial", "/serial"}) {
        std::string serial = Trimmed(ReadAttribute(dir + attr, kSerialPageSize));
        if (!serial.empty()) return serial;
    }
    return "";
}

}  // namespace

std::string DiskIdOfAtaIdentity(const unsigned char* record, size_t size)
{
    // Gateways hold binding codes made this way: the text runs on from the
    // serial-number field to the next zero byte, never past the record.
    const size_t start = offsetof(hd_driveid, serial_no);
    if (record == nullptr || size <= start) return "";
    const char* text = reinterpret_cast<const char*>(record) + start;
    return std::string(text, strnlen(text, size - start));
}

std::string DiskOfPartition(const std::string& device)
{
    size_t slash = device.rfind('/');
    std::string dir = slash == std::string::npos ? "" : device.substr(0, slash + 1);
    std::string name = device.substr(dir.size());
    size_t end = name.size();
    while (end > 0 && isdigit(static_cast<unsigned char>(name[end - 1]))) --end;
    if (end == name.size()) return device;
    // Disks whose own names end in a digit mark partitions with "p<N>".
    bool numberedDisk = StartsWith(name, "nvme") || StartsWith(name, "mmcblk") || StartsWith(name, "loop") ||
                        StartsWith(name, "nbd");
    if (!numberedDisk) return dir + name.substr(0, end);
    if (end >= 2 && name[end - 1] == 'p' && isdigit(static_cast<unsigned char>(name[end - 2]))) {
        return dir + name.substr(0, end - 1);
    }
    return device;
}

int DiskIdOfSerialPage(const unsigned char* page, char* out)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (EVP_Digest(page + 4, static_cast<size_t>(page[3]) + 4, digest, &digestLen, EVP_md5(), nullptr) != 1) return -1;
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), digest, static_cast<int>(digestLen));
    return 0;
}

int scsi_io(int fd, const unsigned char* cdb, unsigned char cdb_len, int direction, void* data, unsigned* data_len,
            unsigned char* sense, unsigned* sense_len)
{
    unsigned room = *sense_len;
    *sense_len = 0;
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmdp = const_cast<unsigned char*>(cdb);
    io.cmd_len = cdb_len;
    io.dxfer_direction = direction;
    io.dxferp = data;
    io.dxfer_len = *data_len;
    io.sbp = sense;
    io.mx_sb_len = static_cast<unsigned char>(room);
    io.timeout = kScsiTimeoutMs;
    if (ioctl(fd, SG_IO, &io) != 0) return -1;
    if ((io.info & SG_INFO_OK_MASK) != SG_INFO_OK && io.sb_len_wr > 0) {
        *sense_len = io.sb_len_wr;
        return 0;
    }
    if (io.masked_status != 0) return -2;
    if (io.host_status != 0) return -3;
    if (io.driver_status != 0) return -4;
    return 0;
}

int scsi_inquiry_unit_serial_number(int fd, char* out, int outlen)
{
    const unsigned char cdb[6] = {0x12, 0x01, 0x80, 0x00, 0xFF, 0x00};
    unsigned char page[kSerialPageSize + 8] = {0};  // room behind the largest page length
    unsigned char sense[kSenseSize] = {0};
    unsigned pageLen = kSerialPageSize;
    unsigned senseLen = kSenseSize;
    if (out == nullptr || outlen < 25) return -1;
    int r = scsi_io(fd, cdb, sizeof(cdb), SG_DXFER_FROM_DEV, page, &pageLen, sense, &senseLen);
    if (r != 0 || senseLen > 0) return -1;
    return DiskIdOfSerialPage(page, out);
}

int hardware_serial(int fd, char* out, int outlen) { return scsi_inquiry_unit_serial_number(fd, out, outlen); }

int GetDiskIdFromMountTable(const char* mountTable, char* out, int outlen)
{
    return GetDiskIdFromTables(mountTable, "/sys/class/block", out, outlen);
}

int GetDiskIdFromTables(const char* mountTable, const char* sysBlock, char* out, int outlen)
{
    if (out == nullptr || outlen <= 0) return -1;
    FILE* table = fopen(mountTable, "r");
    if (table == nullptr) return -2;
    std::string device = RootDevice(table);
    fclose(table);
    if (device.empty()) return -3;
    const std::string disk = DiskOfPartition(device);
    std::string id;
    int fd = open(disk.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        id = AtaSerial(fd);
        if (id.empty()) {
            char text[32] = {0};
            if (scsi_inquiry_unit_serial_number(fd, text, sizeof(text)) == 0) id = text;
        }
        close(fd);
    }
    if (id.empty()) id = SysfsDiskId(sysBlock, disk);
    if (id.empty()) return fd >= 0 ? -4 : -3;
    if (static_cast<int>(id.size()) >= outlen) return -5;
    memcpy(out, id.c_str(), id.size() + 1);
    return 0;
}

int get_diskid(char* out, int outlen) { return GetDiskIdFromMountTable("/etc/mtab", out, outlen); }

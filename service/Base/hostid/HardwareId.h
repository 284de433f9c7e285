// Hardware identifiers of the terminal: the network card's MAC address, the
// processor id and the identifier of the disk holding the root file system
// (the terminal-binding code).
#ifndef BASE_HARDWAREID_H
#define BASE_HARDWAREID_H

#include <cstddef>
#include <string>

// "%02X" x 6 and a blank (14 bytes with the zero byte): eth0, or the first
// other interface that is not the loopback and has a hardware address when
// there is no eth0.
int GetNicSerialNumber(char* out, int outlen);
int get_netcardid(char* out, int* len);
// 16 hex digits of the processor id from dmidecode; out holds 32 bytes.
int get_cpuid(char* out, int* len);
// Reads "\tID: 51 06 04 00 FF FB EB BF" into 16 hex digits; 0 or -1.
int ParseCpuIdLine(const char* text, char* out, int outlen);

// 0, -1 bad arguments, -2 no mount table, -3 no root device, -4 no
// identifier, -5 identifier does not fit into outlen.
int get_diskid(char* out, int outlen);
int GetDiskIdFromMountTable(const char* mountTable, char* out, int outlen);
// The same with sysBlock standing for /sys/class/block (the disks' sysfs
// folders by name), where the serial is looked up when the disk's own
// queries give none.
int GetDiskIdFromTables(const char* mountTable, const char* sysBlock, char* out, int outlen);
// /dev/sda1 -> /dev/sda, /dev/nvme0n1p2 -> /dev/nvme0n1, /dev/mmcblk0p1 -> /dev/mmcblk0.
std::string DiskOfPartition(const std::string& device);
// The identifier of an ATA identity record (HDIO_GET_IDENTITY): the text
// from the serial-number field to the next zero byte within size bytes.
std::string DiskIdOfAtaIdentity(const unsigned char* record, size_t size);
// The identifier of a unit-serial-number page: Base64 of the MD5 of the
// page length + 4 bytes from byte 4 (24 characters); out holds 25 bytes.
int DiskIdOfSerialPage(const unsigned char* page, char* out);

int scsi_inquiry_unit_serial_number(int fd, char* out, int outlen);
int hardware_serial(int fd, char* out, int outlen);
int scsi_io(int fd, const unsigned char* cdb, unsigned char cdb_len, int direction, void* data, unsigned* data_len,
            unsigned char* sense, unsigned* sense_len);

#endif

// Hex dump of a buffer on standard output, sixteen bytes a row with their
// printable characters.
#include <engutil/EngineTcUtility.h>

#include <cstdio>

void CEngineTcUtility::DumpBufPrint(const char* tip, const char* buf, int len)
{
    const char* name = tip ? tip : "";
    printf("\n#####BEGIN:%s,len:%d#####", name, len);
    char chars[17] = {0};
    int i = 0;
    for (; buf && i < len; ++i) {
        int col = i % 16;
        if (i == 0) {
            printf("\n\r0x%.4x: ", 0);
        } else if (col == 0) {
            // A row's characters are printed when the next row starts; the last row has no
            // successor and gets them after the loop.
            printf("\t%s\n\r0x%.4x: ", chars, i);
        } else if (col % 4 == 0) {
            printf(" ");
        }
        unsigned char b = static_cast<unsigned char>(buf[i]);
        printf("%02x ", b);
        chars[col] = b >= 32 && b <= 126 ? static_cast<char>(b) : '.';
        chars[col + 1] = '\0';
    }
    if (i > 0) {
        // Fills a short last row so its characters line up: 20 bytes leave 4 in it, so 12 gaps of
        // three spaces follow.
        for (int col = i % 16; col != 0 && col < 16; ++col) printf("   ");
        printf("\t%s\n\r", chars);
    }
    printf("##########END:%s#########\n", name);
}

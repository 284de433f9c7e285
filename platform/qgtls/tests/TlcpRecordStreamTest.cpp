// Protected records through the layer, both suites: records queued together
// leave in one segment and come back whole, however the stream is cut; one
// payload buffer reused from record to record holds exactly each record's
// data; a whole next record is told from a part of one; a spoiled record
// ends the stream and leaves no data behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "TlcpRecord.h"

using namespace qgtls;

namespace {

struct SStreamSuite {
    const char* name;
    bool gcm;
};

const SStreamSuite kStreamSuites[] = {{"SM4-CBC with HMAC-SM3", false}, {"SM4-GCM", true}};

struct SStreamRecord {
    uint8_t type;
    Bytes data;
};

void ActivateStreamState(CCipherState& state, bool gcm) {
    static const uint8_t macKey[32] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                       16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    static const uint8_t key[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                    0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    static const uint8_t fixedIv[4] = {0xca, 0xfe, 0xba, 0xbe};
    ASSERT_TRUE(state.Activate(gcm, gcm ? nullptr : macKey, key, gcm ? fixedIv : nullptr));
}

Bytes StreamTestBytes(size_t length, uint8_t seed) {
    Bytes b(length);
    for (size_t i = 0; i < length; ++i)
        b[i] = uint8_t(seed + i * 7);
    return b;
}

/* What the peer reads from one writer that queued every record before a
   single flush. */
Bytes StreamTestSealed(bool gcm, const std::vector<SStreamRecord>& records) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    CTlcpRecordLayer writer;
    writer.SetFd(fds[0]);
    ActivateStreamState(writer.WriteState(), gcm);
    for (const SStreamRecord& r : records)
        EXPECT_TRUE(writer.Queue(r.type, r.data.data(), r.data.size()));
    EXPECT_EQ(writer.Flush(), IO_OK);
    EXPECT_FALSE(writer.OutputPending());
    shutdown(fds[0], SHUT_WR);
    Bytes stream;
    uint8_t buffer[65536];
    for (ssize_t n; (n = read(fds[1], buffer, sizeof(buffer))) > 0;)
        stream.insert(stream.end(), buffer, buffer + n);
    close(fds[0]);
    close(fds[1]);
    return stream;
}

/* The records a writer's queue becomes: data above the largest record is
   split, an empty write still makes one record. */
std::vector<SStreamRecord> StreamTestRecords(const std::vector<SStreamRecord>& queued) {
    std::vector<SStreamRecord> out;
    for (const SStreamRecord& q : queued) {
        size_t at = 0;
        do {
            size_t n = std::min(kMaxPlaintext, q.data.size() - at);
            out.push_back({q.type, Bytes(q.data.begin() + long(at), q.data.begin() + long(at + n))});
            at += n;
        } while (at < q.data.size());
    }
    return out;
}

class TlcpRecordStreamTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0); }
    void TearDown() override {
        close(m_fds[0]);
        close(m_fds[1]);
    }
    void Send(const uint8_t* data, size_t length) {
        while (length > 0) {
            ssize_t n = write(m_fds[1], data, length);
            ASSERT_GT(n, 0);
            data += n;
            length -= size_t(n);
        }
    }
    /* Reads on a non-blocking socket until the layer wants more, appending
       each record; the last result is returned. One payload buffer serves
       every record, as the connection's reading does. */
    EIo ReadAvailable(CTlcpRecordLayer* reader, std::vector<SStreamRecord>* got, Bytes* payload) {
        for (;;) {
            uint8_t type = 0;
            reader->BeginCall();
            EIo io = reader->ReadRecord(&type, payload);
            if (io != IO_OK)
                return io;
            got->push_back({type, *payload});
        }
    }
    /* A fresh socket pair whose reading end does not block, and a reader on
       it in the suite's state. */
    std::unique_ptr<CTlcpRecordLayer> FreshNonBlockingReader(bool gcm)
    {
        TearDown();
        SetUp();
        EXPECT_EQ(fcntl(m_fds[0], F_SETFL, fcntl(m_fds[0], F_GETFL) | O_NONBLOCK), 0);
        std::unique_ptr<CTlcpRecordLayer> reader(new CTlcpRecordLayer);
        reader->SetFd(m_fds[0]);
        ActivateStreamState(reader->ReadState(), gcm);
        return reader;
    }
    void ExpectSame(const std::vector<SStreamRecord>& want, const std::vector<SStreamRecord>& got) {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].type, want[i].type) << "record " << i;
            EXPECT_EQ(got[i].data, want[i].data) << "record " << i;
        }
    }
    int m_fds[2] = {-1, -1};
};

TEST_F(TlcpRecordStreamTest, RecordsQueuedTogetherComeBackWholeFromOneSegment) {
    // Large records first and small ones after, so that a reused payload
    // buffer would show stale bytes; sizes around the block and MAC sizes;
    // writes above the largest record split.
    const std::vector<SStreamRecord> queued = {
        {RT_APPLICATION_DATA, StreamTestBytes(kMaxPlaintext + 1, 1)}, {RT_APPLICATION_DATA, StreamTestBytes(1, 2)},
        {RT_APPLICATION_DATA, StreamTestBytes(40000, 3)},            {RT_HANDSHAKE, StreamTestBytes(15, 4)},
        {RT_APPLICATION_DATA, StreamTestBytes(16, 5)},               {RT_ALERT, StreamTestBytes(2, 6)},
        {RT_APPLICATION_DATA, StreamTestBytes(0, 7)},                {RT_APPLICATION_DATA, StreamTestBytes(1536, 8)},
        {RT_APPLICATION_DATA, StreamTestBytes(31, 9)}};
    const std::vector<SStreamRecord> want = StreamTestRecords(queued);
    for (const SStreamSuite& suite : kStreamSuites) {
        SCOPED_TRACE(suite.name);
        Bytes stream = StreamTestSealed(suite.gcm, queued);
        CTlcpRecordLayer reader;
        reader.SetFd(m_fds[0]);
        ActivateStreamState(reader.ReadState(), suite.gcm);
        Send(stream.data(), stream.size());
        shutdown(m_fds[1], SHUT_WR);
        std::vector<SStreamRecord> got;
        Bytes payload;
        EXPECT_EQ(ReadAvailable(&reader, &got, &payload), IO_EOF);
        ExpectSame(want, got);
        EXPECT_LE(reader.InputFootprint(), CTlcpRecordLayer::kInputCapacity);
        TearDown();
        SetUp();
    }
}

TEST_F(TlcpRecordStreamTest, StreamCutAtEveryByteGivesTheSameRecords) {
    const std::vector<SStreamRecord> queued = {{RT_APPLICATION_DATA, StreamTestBytes(1, 1)},
                                         {RT_APPLICATION_DATA, StreamTestBytes(33, 2)},
                                         {RT_ALERT, StreamTestBytes(2, 3)},
                                         {RT_APPLICATION_DATA, StreamTestBytes(100, 4)}};
    const std::vector<SStreamRecord> want = StreamTestRecords(queued);
    for (const SStreamSuite& suite : kStreamSuites) {
        SCOPED_TRACE(suite.name);
        const Bytes stream = StreamTestSealed(suite.gcm, queued);
        for (size_t cut = 1; cut < stream.size(); ++cut) {
            SCOPED_TRACE("cut after byte " + std::to_string(cut));
            std::unique_ptr<CTlcpRecordLayer> fresh = FreshNonBlockingReader(suite.gcm);
            CTlcpRecordLayer& reader = *fresh;
            std::vector<SStreamRecord> got;
            Bytes payload;
            Send(stream.data(), cut);
            ASSERT_EQ(ReadAvailable(&reader, &got, &payload), IO_WANT_READ);
            Send(stream.data() + cut, stream.size() - cut);
            ASSERT_EQ(ReadAvailable(&reader, &got, &payload), IO_WANT_READ);
            ExpectSame(want, got);
            if (HasFatalFailure() || HasNonfatalFailure())
                return; // one cut's failure tells enough
        }
    }
}

TEST_F(TlcpRecordStreamTest, SpoiledRecordFailsAndLeavesNoData) {
    const std::vector<SStreamRecord> queued = {{RT_APPLICATION_DATA, StreamTestBytes(200, 1)},
                                         {RT_APPLICATION_DATA, StreamTestBytes(48, 2)}};
    for (const SStreamSuite& suite : kStreamSuites) {
        SCOPED_TRACE(suite.name);
        const Bytes stream = StreamTestSealed(suite.gcm, queued);
        const size_t second = 5 + (stream[3] << 8 | stream[4]); // where the second record starts
        // Explicit IV or nonce, first and last bytes of the protected data
        // (CBC: padding and MAC; GCM: the tag).
        const size_t spoilAt[] = {second + 5, second + 5 + 20, stream.size() - 1, stream.size() - 17};
        for (size_t at : spoilAt) {
            SCOPED_TRACE("byte " + std::to_string(at) + " changed");
            TearDown();
            SetUp();
            Bytes spoiled = stream;
            spoiled[at] ^= 0x01;
            CTlcpRecordLayer reader;
            reader.SetFd(m_fds[0]);
            ActivateStreamState(reader.ReadState(), suite.gcm);
            Send(spoiled.data(), spoiled.size());
            std::vector<SStreamRecord> got;
            Bytes payload;
            EXPECT_EQ(ReadAvailable(&reader, &got, &payload), IO_FATAL);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].data, queued[0].data);
            EXPECT_TRUE(payload.empty());
            EXPECT_EQ(reader.Reason(), SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
        }
    }
}

// Once a record is read, the layer tells whether the next has wholly
// arrived, for every cut of the stream within that next record: its first
// bytes are then already in the layer's buffer (read ahead with the first
// record), its header is at times split between buffer and socket, and the
// rest is on the socket. Only the whole record counts, and asking reads
// nothing: the record then comes back as it was sent.
TEST_F(TlcpRecordStreamTest, AWholeNextRecordIsToldFromAPartOfOne)
{
    const std::vector<SStreamRecord> queued = {{RT_APPLICATION_DATA, StreamTestBytes(300, 1)},
                                               {RT_APPLICATION_DATA, StreamTestBytes(90, 2)}};
    for (const SStreamSuite& suite : kStreamSuites) {
        SCOPED_TRACE(suite.name);
        const Bytes stream = StreamTestSealed(suite.gcm, queued);
        const size_t second = 5 + (stream[3] << 8 | stream[4]);
        for (size_t cut = second; cut <= stream.size(); ++cut) {
            SCOPED_TRACE("cut after byte " + std::to_string(cut));
            std::unique_ptr<CTlcpRecordLayer> fresh = FreshNonBlockingReader(suite.gcm);
            CTlcpRecordLayer& reader = *fresh;
            Send(stream.data(), cut);
            uint8_t type = 0;
            Bytes payload;
            reader.BeginCall();
            ASSERT_EQ(reader.ReadRecord(&type, &payload), IO_OK);
            EXPECT_EQ(reader.RecordWaiting(), cut == stream.size());
            Send(stream.data() + cut, stream.size() - cut);
            EXPECT_TRUE(reader.RecordWaiting());
            reader.BeginCall();
            ASSERT_EQ(reader.ReadRecord(&type, &payload), IO_OK);
            EXPECT_EQ(payload, queued[1].data);
            EXPECT_FALSE(reader.RecordWaiting());
            if (HasFatalFailure() || HasNonfatalFailure()) return;  // one cut's failure tells enough
        }
    }
}

// A stream far ahead of its reader, asked about before each record: the
// next record counts as arrived while it has, down to the last, of which
// one byte is missing, however much waited when the layer first asked.
TEST_F(TlcpRecordStreamTest, AStreamFarAheadIsToldToItsLastWholeRecord)
{
    std::vector<SStreamRecord> queued;
    for (uint8_t i = 0; i < 6; ++i) queued.push_back({RT_APPLICATION_DATA, StreamTestBytes(kMaxPlaintext, i)});
    for (const SStreamSuite& suite : kStreamSuites) {
        SCOPED_TRACE(suite.name);
        const Bytes stream = StreamTestSealed(suite.gcm, queued);
        std::unique_ptr<CTlcpRecordLayer> reader = FreshNonBlockingReader(suite.gcm);
        Send(stream.data(), stream.size() - 1);
        for (size_t i = 0; i < queued.size(); ++i) {
            SCOPED_TRACE("before record " + std::to_string(i));
            const bool last = i + 1 == queued.size();
            EXPECT_EQ(reader->RecordWaiting(), !last);
            uint8_t type = 0;
            Bytes payload;
            reader->BeginCall();
            ASSERT_EQ(reader->ReadRecord(&type, &payload), last ? IO_WANT_READ : IO_OK);
            if (!last) {
                EXPECT_EQ(payload, queued[i].data);
            }
        }
    }
}

// The largest plaintext a record carries, sealed and opened in both suites;
// one byte more is refused when opened, whatever its MAC or tag.
TEST(TlcpRecordLimits, RecordsAboveTheLargestPlaintextAreRefused)
{
    for (const SStreamSuite& suite : kStreamSuites) {
        SCOPED_TRACE(suite.name);
        CRandomPool random;
        CCipherState writer(&random), reader(&random);
        ActivateStreamState(writer, suite.gcm);
        ActivateStreamState(reader, suite.gcm);
        for (size_t length : {kMaxPlaintext, kMaxPlaintext + 1}) {
            SCOPED_TRACE("length " + std::to_string(length));
            Bytes data = StreamTestBytes(length, 3), record, opened;
            ASSERT_TRUE(writer.Seal(RT_APPLICATION_DATA, data.data(), length, &record));
            bool fits = length <= kMaxPlaintext;
            EXPECT_EQ(reader.Open(RT_APPLICATION_DATA, record.data(), record.size(), &opened), fits);
            EXPECT_EQ(opened, fits ? data : Bytes());
        }
    }
}

} // namespace

// A filtered transport: its owner reads only what the filter decoded and its output reaches
// the socket only as the filter encoded it, one encoding per flush, file ranges included.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/CStreamFilter.h"
#include "net/UTransport.h"
#include "platform/UEventLoop.h"

namespace {

const uint32_t kLoopback = 0x7F000001;

// What a test filter saw, kept outside it (the transport owns the filter).
struct SFilterLog {
    int encodes = 0;
    int closes = 0;
    size_t largestRecord = 0;
};

// Records on the wire: a tag byte, a 4-byte big-endian length, the payload. 'D' carries the
// owner's bytes, 'B' from the peer ends the stream, 'C' is the filter's own last word.
class CRecordFilter final : public CStreamFilter {
public:
    explicit CRecordFilter(SFilterLog& log) : log_(log) {}

    bool Decode(std::span<const uint8_t> wire, std::vector<uint8_t>& plain) override {
        held_.insert(held_.end(), wire.begin(), wire.end());
        for (;;) {
            if (held_.size() < 5) return true;
            const size_t length = (size_t{held_[1]} << 24) | (size_t{held_[2]} << 16) |
                                  (size_t{held_[3]} << 8) | held_[4];
            if (held_.size() < 5 + length) return true;
            const char tag = static_cast<char>(held_[0]);
            if (tag == 'B') {
                Transport()->QueueWire(Record('C', ""));
                return false;
            }
            plain.insert(plain.end(), held_.begin() + 5, held_.begin() + 5 + length);
            held_.erase(held_.begin(), held_.begin() + 5 + static_cast<std::ptrdiff_t>(length));
        }
    }
    void Encode(std::vector<std::vector<uint8_t>>& plain) override {
        std::string joined;
        for (const auto& piece : plain) joined.append(piece.begin(), piece.end());
        ++log_.encodes;
        log_.largestRecord = std::max(log_.largestRecord, joined.size());
        Transport()->QueueWire(Record('D', joined));
    }
    void Close() override {
        ++log_.closes;
        Transport()->QueueWire(Record('C', "bye"));
    }

    static std::vector<uint8_t> Record(char tag, const std::string& payload) {
        std::vector<uint8_t> r{
            static_cast<uint8_t>(tag), static_cast<uint8_t>(payload.size() >> 24),
            static_cast<uint8_t>(payload.size() >> 16), static_cast<uint8_t>(payload.size() >> 8),
            static_cast<uint8_t>(payload.size())};
        r.insert(r.end(), payload.begin(), payload.end());
        return r;
    }

private:
    SFilterLog& log_;
    std::vector<uint8_t> held_;
};

// A filter for above another: every byte xor 0x5A both ways; Say queues bytes of its own.
class CXorFilter final : public CStreamFilter {
public:
    bool Decode(std::span<const uint8_t> wire, std::vector<uint8_t>& plain) override {
        for (uint8_t b : wire) plain.push_back(b ^ 0x5A);
        return true;
    }
    void Encode(std::vector<std::vector<uint8_t>>& plain) override {
        std::vector<uint8_t> out;
        for (const auto& piece : plain)
            for (uint8_t b : piece) out.push_back(b ^ 0x5A);
        Queue(std::move(out));
    }
    void Say(const std::string& text) {
        std::vector<uint8_t> out;
        for (char c : text) out.push_back(static_cast<uint8_t>(c) ^ 0x5A);
        Queue(std::move(out));
    }
    static std::string Xor(std::string text) {
        for (char& c : text) c = static_cast<char>(c ^ 0x5A);
        return text;
    }
};

struct SOwner {
    int arrived = 0, closed = 0;
    static void Handle(void* context, void*, uint32_t number, const uint8_t*, size_t) {
        auto* o = static_cast<SOwner*>(context);
        if (number == msgDataArrived) ++o->arrived;
        if (number == msgConnectionClosed) ++o->closed;
    }
};

class FilteredTransport : public ::testing::Test {
protected:
    void SetUp() override {
        UMessageQueue::Clear();
        listener_ = UTransport::New(UTransport::kStream);
        listener_->SetMessageHandler(&SOwner::Handle, &listenerOwner_);
        listener_->Listen(SNetAddress::Make(0));
        peer_ = UTransport::New(UTransport::kStream);
        peer_->SetMessageHandler(&SOwner::Handle, &peerOwner_);
        peer_->Connect(SNetAddress::Make(listener_->GetLocalPort(), kLoopback));
        ASSERT_TRUE(UEventLoop::RunUntil([&] {
            server_ = listener_->Accept();
            return server_ != nullptr;
        }));
        server_->SetMessageHandler(&SOwner::Handle, &serverOwner_);
    }
    void TearDown() override {
        server_.reset();
        peer_.reset();
        listener_.reset();
        UMessageQueue::Clear();
    }

    void Filter(std::span<const uint8_t> alreadyRead = {}) {
        server_->SetFilter(std::make_unique<CRecordFilter>(log_), alreadyRead);
    }
    // What the peer received, read until `want` bytes came or the server side closed.
    std::string PeerReads(size_t want) {
        UEventLoop::RunUntil([&] {
            std::vector<uint8_t> piece = peer_->ReceiveAll();
            got_.append(piece.begin(), piece.end());
            return got_.size() >= want;
        });
        return got_;
    }
    static std::string Str(const std::vector<uint8_t>& v) {
        return std::string(v.begin(), v.end());
    }
    std::string ServerReads(size_t want) {
        std::string got;
        UEventLoop::RunUntil([&] {
            std::vector<uint8_t> piece = server_->ReceiveAll();
            got.append(piece.begin(), piece.end());
            return got.size() >= want;
        });
        return got;
    }

    SFilterLog log_;
    SOwner listenerOwner_, peerOwner_, serverOwner_;
    std::unique_ptr<UTransport> listener_, peer_, server_;
    std::string got_;
};

TEST_F(FilteredTransport, OutputQueuedBeforeTheFilterGoesOutAsItIs) {
    server_->Send("HTTP/1.1 101\r\n\r\n", 16);
    Filter();
    server_->Send("abc", 3);
    server_->Send("def", 3);
    UTransport::FlushAll();
    std::string want = "HTTP/1.1 101\r\n\r\n" + Str(CRecordFilter::Record('D', "abcdef"));
    EXPECT_EQ(PeerReads(want.size()), want);
    EXPECT_EQ(log_.encodes, 1);  // the round's two sends: one flush, one encoding
}

TEST_F(FilteredTransport, OwnerReadsDecodedBytesSplitAnywhere) {
    std::vector<uint8_t> first = CRecordFilter::Record('D', "hello ");
    Filter(first);  // read past the previous reader's end: decoded first
    EXPECT_EQ(server_->GetReceiveSize(), 6u);
    std::vector<uint8_t> second = CRecordFilter::Record('D', "world");
    peer_->Send(second.data(), 3);
    UTransport::FlushAll();
    for (int i = 0; i < 3; ++i) UEventLoop::RunOnce(0);  // the first half may be read alone
    peer_->Send(second.data() + 3, second.size() - 3);
    UTransport::FlushAll();
    EXPECT_EQ(ServerReads(11), "hello world");
    EXPECT_EQ(server_->GetReceiveSize(), 0u);
}

TEST_F(FilteredTransport, FileRangeIsReadIntoEncodedPieces) {
    std::string content(3 * UTransport::kFilterFilePiece + 123, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 999);
    int file = memfd_create("piece", MFD_CLOEXEC);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    Filter();
    server_->SetBulk();
    server_->Send("head", 4);
    server_->SendFile(std::make_shared<CSendFileSource>(file), 0, content.size());
    // Records of at most one piece each, in order: strip their headers.
    std::string plain;
    std::string wire;
    ASSERT_TRUE(UEventLoop::RunUntil(
        [&] {
            std::vector<uint8_t> piece = peer_->ReceiveAll();
            wire.append(piece.begin(), piece.end());
            while (wire.size() >= 5) {
                size_t length = (size_t{static_cast<uint8_t>(wire[1])} << 24) |
                                (size_t{static_cast<uint8_t>(wire[2])} << 16) |
                                (size_t{static_cast<uint8_t>(wire[3])} << 8) |
                                static_cast<uint8_t>(wire[4]);
                if (wire.size() < 5 + length) break;
                plain += wire.substr(5, length);
                wire.erase(0, 5 + length);
            }
            return plain.size() >= content.size() + 4;
        },
        30000));
    EXPECT_TRUE(plain == "head" + content);
    EXPECT_LE(log_.largestRecord, UTransport::kFilterFilePiece);
    EXPECT_EQ(server_->GetUnsentSize(), 0u);
    // The owner's bytes, without the filter's framing.
    EXPECT_EQ(server_->OutputTaken(), content.size() + 4);
}

// The owner's output counts as taken once the filter has it; what the end of the stream
// discards does not count.
TEST_F(FilteredTransport, OutputTakenCountsTheOwnersBytesOnly) {
    server_->Send("HTTP/1.1 101\r\n\r\n", 16);
    Filter();
    server_->Send("abc", 3);
    EXPECT_EQ(server_->OutputTaken(), 16u);  // the answer before the filter: wire bytes now
    UTransport::FlushAll();
    EXPECT_EQ(server_->OutputTaken(), 19u);
    // The peer's end of the stream is there; bytes queued before it is read are dropped
    // unsent when it is.
    std::vector<uint8_t> bye = CRecordFilter::Record('B', "");
    peer_->Send(bye.data(), bye.size());
    UTransport::FlushAll();
    server_->Send("never", 5);
    ASSERT_TRUE(UEventLoop::RunUntil([&] {
        server_->GetReceiveSize();  // reads and decodes
        return server_->HasStreamEnded();
    }));
    EXPECT_EQ(server_->OutputTaken(), 19u);
}

TEST_F(FilteredTransport, FilterEndingTheStreamClosesForTheOwner) {
    Filter();
    std::vector<uint8_t> bye = CRecordFilter::Record('B', "");
    peer_->Send(bye.data(), bye.size());
    UTransport::FlushAll();
    ASSERT_TRUE(UEventLoop::RunUntil([&] { return serverOwner_.closed > 0; }));
    EXPECT_FALSE(server_->IsConnected());
    EXPECT_TRUE(server_->HasStreamEnded());
    // The filter's own answer goes out, then the socket closes.
    std::string want = Str(CRecordFilter::Record('C', ""));
    EXPECT_EQ(PeerReads(want.size()), want);
    EXPECT_TRUE(UEventLoop::RunUntil([&] { return peerOwner_.closed > 0; }));
    EXPECT_EQ(log_.closes, 0);  // its last words were its own
    server_->Send("late", 4);   // nothing more is taken
    EXPECT_EQ(server_->GetUnsentSize(), 0u);
    UEventLoop::RunOnce(0);
    EXPECT_EQ(serverOwner_.closed, 1);
}

TEST_F(FilteredTransport, OwnerClosingGetsTheFiltersLastWordsOut) {
    Filter();
    server_->Send("last", 4);
    server_->CloseWhenSent();
    UTransport::FlushAll();
    std::string want =
        Str(CRecordFilter::Record('D', "last")) + Str(CRecordFilter::Record('C', "bye"));
    EXPECT_EQ(PeerReads(want.size()), want);
    EXPECT_TRUE(UEventLoop::RunUntil([&] { return peerOwner_.closed > 0; }));
    server_.reset();  // destroying it says nothing more
    EXPECT_EQ(log_.closes, 1);
}

TEST_F(FilteredTransport, AbortAndDestructionSayTheLastWordsOnce) {
    Filter();
    server_->Abort();
    server_->Abort();
    std::string want = Str(CRecordFilter::Record('C', "bye"));
    EXPECT_EQ(PeerReads(want.size()), want);
    server_.reset();
    EXPECT_EQ(log_.closes, 1);
}

// A second filter goes above the first: the owner's bytes pass both ways through both, and
// what the upper one says of its own is still encoded by the lower one.
TEST_F(FilteredTransport, ASecondFilterIsStackedAboveTheFirst) {
    Filter();
    server_->Send("raw ", 4);  // queued before the second filter: the first one's to encode
    const std::vector<uint8_t> early = CRecordFilter::Record('D', CXorFilter::Xor("early"));
    auto upper = std::make_unique<CXorFilter>();
    CXorFilter* xorFilter = upper.get();
    server_->SetFilter(std::move(upper), std::vector<uint8_t>{'e' ^ 0x5A, 'r' ^ 0x5A});
    EXPECT_EQ(ServerReads(2), "er");
    peer_->Send(early.data(), early.size());
    UTransport::FlushAll();
    EXPECT_EQ(ServerReads(5), "early");
    server_->Send("out", 3);
    UTransport::FlushAll();
    xorFilter->Say("own");
    UTransport::FlushAll();
    const std::string want = Str(CRecordFilter::Record('D', "raw ")) +
                             Str(CRecordFilter::Record('D', CXorFilter::Xor("out"))) +
                             Str(CRecordFilter::Record('D', CXorFilter::Xor("own")));
    EXPECT_EQ(PeerReads(want.size()), want);
}

TEST_F(FilteredTransport, AThirdFilterRaises) {
    Filter();
    server_->SetFilter(std::make_unique<CXorFilter>());
    EXPECT_THROW(server_->SetFilter(std::make_unique<CRecordFilter>(log_)), SError);
    EXPECT_THROW(listener_->SetFilter(std::make_unique<CRecordFilter>(log_)), SError);
}

TEST_F(FilteredTransport, RemoteAddressCanBeTheForwardedOne) {
    EXPECT_EQ(server_->GetRemoteAddress(), "127.0.0.1");
    server_->SetRemoteAddress(SNetAddress::Make(0, 0x0A000203).address);
    EXPECT_EQ(server_->GetRemoteAddress(), "10.0.2.3");
}

}  // namespace

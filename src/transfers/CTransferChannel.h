// What the transfer streams need of a transfer connection, so that the streams and the
// folder-download dialogue run the same over a socket (CTransportChannel) and over a fake in
// tests and fuzzers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/UTransport.h"

class CTransferChannel {
public:
    virtual ~CTransferChannel() = default;
    // Bytes that can be read now, and reading them (never waits).
    virtual size_t Available() const = 0;
    virtual size_t Read(void* dest, size_t capacity) = 0;
    // Bytes handed over and not yet sent, and whether at most one buffer waits.
    virtual size_t Unsent() const = 0;
    virtual bool IsQueueShort() const = 0;
    virtual void Send(std::vector<uint8_t> bytes) = 0;
    // `length` bytes of the file from `offset`, sent in order with the buffers.
    virtual void SendFile(const std::shared_ptr<CSendFileSource>& file, uint64_t offset,
                          size_t length) = 0;
    // Asks for a processing pass once the queue runs short.
    virtual void NotifyWhenSent() = 0;
};

// The channel of a real transfer connection. The transport must outlive the channel.
class CTransportChannel final : public CTransferChannel {
public:
    explicit CTransportChannel(UTransport& transport) : t_(transport) {}
    size_t Available() const override { return t_.GetReceiveSize(); }
    size_t Read(void* dest, size_t capacity) override { return t_.Receive(dest, capacity); }
    size_t Unsent() const override { return t_.GetUnsentSize(); }
    bool IsQueueShort() const override { return t_.IsSendQueueShort(); }
    void Send(std::vector<uint8_t> bytes) override { t_.SendBuffer(std::move(bytes)); }
    void SendFile(const std::shared_ptr<CSendFileSource>& file, uint64_t offset,
                  size_t length) override {
        t_.SendFile(file, offset, length);
    }
    void NotifyWhenSent() override { t_.NotifyWhenSent(); }

private:
    UTransport& t_;
};

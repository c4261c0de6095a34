// CStreamFilter: a layer between a stream transport's socket and its owner.
//
// A filtered transport (UTransport::SetFilter) hands every byte it reads from the socket to the
// filter's Decode, and the owner reads only what Decode made of them (the payload of WebSocket
// messages, the plaintext of a secure session). Its owner's output is handed to Encode once per
// flush (all the buffers queued since the last one, in order: one flush, one call), and only
// what Encode queues with UTransport::QueueWire reaches the socket. File ranges queued with
// SendFile are read into memory (pread, a bounded piece per turn) and encoded like buffers,
// since sendfile() cannot pass through a filter. So the session, transaction and transfer code
// above the transport is the same whatever carries the bytes.
//
// A filter may also queue bytes of its own at any time (an answer to a ping, a close) with
// QueueWire, and end the stream with UTransport::EndStream (the peer broke the framing, or said
// goodbye): the owner then hears msgConnectionClosed as if the peer had closed the socket.
//
// Ownership: the transport owns its filter and outlives it; `Transport()` is valid from
// SetFilter until the filter's destruction. Single-threaded, like the transport.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

class UTransport;

class CStreamFilter {
public:
    virtual ~CStreamFilter() = default;

    // Bytes read from the socket, in order, split anywhere. Appends what the owner is to read
    // to `plain`. Returns false when the stream has ended (nothing more is decoded; the
    // transport sends what was queued on the wire, shuts down and reports the close).
    virtual bool Decode(std::span<const uint8_t> wire, std::vector<uint8_t>& plain) = 0;
    // One flush of the owner's output, in order (the buffers may be moved away unchanged, as a
    // WebSocket frame's payload is). Queues the encoded bytes with Transport()->QueueWire.
    virtual void Encode(std::vector<std::vector<uint8_t>>& plain) = 0;
    // The owner closes the connection (Abort, CloseWhenSent) or destroys it: the filter's last
    // words (a close frame, a close_notify) go to QueueWire before the shutdown. Called once.
    virtual void Close() {}
    // The filter is in place (Transport() is set): bytes it has to say first (a client's
    // hello) go to QueueWire here.
    virtual void Attached() {}

    UTransport* Transport() const { return transport_; }

protected:
    // Bytes this filter has for the wire: the socket's (UTransport::QueueWire), or, for a
    // filter above another, the one below's to encode.
    void Queue(std::vector<uint8_t> bytes);

private:
    friend class UTransport;
    UTransport* transport_ = nullptr;
};

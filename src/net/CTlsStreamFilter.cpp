#include "net/CTlsStreamFilter.h"

#include "net/UTransport.h"

bool CTlsStreamFilter::Decode(std::span<const uint8_t> wire, std::vector<uint8_t>& plain) {
    const bool wasEstablished = session_->IsEstablished();
    session_->Feed(wire, plain);
    const bool flight = session_->HasWire() && !wasEstablished && !session_->HasFailed();
    Ship();
    // The handshake's flight goes out at once: the peer waits for it, and the rest of the
    // round may be other handshakes' crypto.
    if (flight) Transport()->FlushNow();
    return !session_->HasFailed() && !session_->PeerClosed();
}

void CTlsStreamFilter::Encode(std::vector<std::vector<uint8_t>>& plain) {
    if (plain.size() == 1) {
        session_->Write(plain.front());
    } else {
        // One write for the flush where the pieces are small (one run of full records),
        // each piece on its own where they are large anyway.
        size_t total = 0;
        for (const auto& piece : plain) total += piece.size();
        if (total <= 64 * 1024) {
            std::vector<uint8_t> joined;
            joined.reserve(total);
            for (const auto& piece : plain) joined.insert(joined.end(), piece.begin(), piece.end());
            session_->Write(joined);
        } else {
            for (const auto& piece : plain) session_->Write(piece);
        }
    }
    Ship();
}

void CTlsStreamFilter::Close() {
    session_->Close();
    Ship();
}

void CTlsStreamFilter::Ship() {
    if (session_->HasWire()) Queue(session_->TakeWire());
}

namespace UTlsTransport {

CTlsStreamFilter* Of(const UTransport& transport) {
    return dynamic_cast<CTlsStreamFilter*>(transport.Filter());
}

}  // namespace UTlsTransport

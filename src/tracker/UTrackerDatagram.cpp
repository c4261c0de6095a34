/*
 * Builds an announcement in two steps: BuildCommon writes the fields a round shares, and
 * WithPassword copies them and appends one tracker's password, so one common part serves several
 * trackers unchanged.
 */
#include "tracker/UTrackerDatagram.h"

#include "support/UByteStream.h"

namespace UTrackerDatagram {

std::vector<uint8_t> BuildCommon(uint16_t listeningPort, uint32_t connectedCount, uint32_t serverId,
                                 std::string_view name, std::string_view description) {
    SByteWriter w(kOverhead + name.size() + description.size() + 32);
    w.U16(kMarker);
    w.U16(listeningPort);
    // The cast keeps the low 16 bits: 70000 clients go out as 4464.
    w.U16(static_cast<uint16_t>(connectedCount));
    w.U16(0);
    // The identity goes least significant byte first, unlike every other number here.
    for (int shift = 0; shift < 32; shift += 8) w.U8(static_cast<uint8_t>(serverId >> shift));
    // Short strings carry their own length, so the description's position depends on the name.
    w.ShortString(name);
    w.ShortString(description);
    return w.Take();
}

std::vector<uint8_t> WithPassword(const std::vector<uint8_t>& common, std::string_view password) {
    SByteWriter w(common.size() + 1 + password.size());
    w.Bytes(common);
    w.ShortString(password);
    return w.Take();
}

}  // namespace UTrackerDatagram

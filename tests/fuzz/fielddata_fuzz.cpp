// Arbitrary bytes as a received field list: every read operation of UFieldData stays inside the
// buffer (the buffer is an exact-size allocation, so AddressSanitizer sees any overrun), the
// well-formed prefix is consistent, and appending to the list keeps what was there.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/UFieldData.h"
#include "support/SError.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks a list offset (0 to 3) so the offset arithmetic is exercised too.
    uint32_t offset = size > 0 ? data[0] % 4 : 0;
    std::vector<uint8_t> bytes(data, data + size);
    UFieldData fields(std::move(bytes), offset);

    const uint16_t count = fields.GetFieldCount();
    Check(count <= 65535);
    uint8_t scratch[300];
    char text[40];
    size_t total = 0;
    for (uint32_t i = 0; i <= count + 1u; ++i) {
        const uint16_t id = fields.GetFieldIdAt(i);
        const auto view = fields.FieldBytesAt(i);
        if (i == 0 || i > count) {
            Check(id == 0 && view.empty());
        } else {
            total += view.size() + 4;
        }
        const size_t n = fields.ReadFieldAt(i, i % 7, scratch, sizeof scratch);
        Check(n <= sizeof scratch);
        (void)fields.GetIntegerAt(i);
        (void)fields.GetFieldSizeAt(i);
        // Lookups by the id at this position find a field with the same id.
        if (id != 0) {
            const uint16_t index = fields.GetFieldIndex(id);
            Check(index != 0 && fields.GetFieldIdAt(index) == id);
            Check(fields.GetFieldSize(id) == fields.FieldBytesAt(index).size());
            const size_t got = fields.GetField(id, scratch, sizeof scratch);
            Check(got == std::min<size_t>(sizeof scratch, fields.GetFieldSize(id)));
            (void)fields.GetInteger(id);
            fields.GetPString(id, scratch, 33);
            Check(scratch[0] <= 32);
            fields.GetCString(id, text, sizeof text);
            Check(std::strlen(text) < sizeof text);
            (void)fields.GetText(id, 64);
        }
    }
    Check(total + 2 <= size || count == 0);
    // Ids that may or may not be present, including 0.
    for (uint16_t id : {uint16_t{0}, uint16_t{100}, uint16_t{101}, uint16_t{0xFFFF}}) {
        (void)fields.GetFieldIndex(id);
        (void)fields.GetField(id, scratch, sizeof scratch);
        (void)fields.GetInteger(id);
        fields.GetPString(id, scratch, 0);
        fields.GetCString(id, text, 1);
    }

    // Appending keeps the fields that were visible; the only refusal is a declared count
    // that is already at its maximum (1/10), which leaves the list as it was.
    const uint16_t firstId = fields.GetFieldIdAt(1);
    try {
        fields.AddInteger(0x7777, 0x12345678);
    } catch (const SError& e) {
        Check(e.type == kErrGeneral && e.id == kErrFieldTooLarge);
        Check(fields.GetFieldCount() == count);
    }
    if (firstId != 0) Check(fields.GetFieldIdAt(1) == firstId);
    return 0;
}

// Arbitrary bytes as a data file: the container parser either refuses them with a resource
// error or gives a directory whose every item lies inside the bytes, and the item decoders
// never read outside an item.
#include <cstdlib>
#include <vector>

#include "platform/URez.h"
#include "support/SError.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    // The decoders take any bytes as an item too.
    (void)URez::FindText(bytes, 101);
    (void)URez::DecodeSound(bytes);
    (void)URez::DecodePicture(bytes);
    try {
        SRezFile file = SRezFile::Parse(std::vector<uint8_t>(data, data + size));
        for (const SRezEntry& e : file.Entries()) {
            auto item = file.Find(e.type, e.id);
            if (!item || item->size() != e.length) std::abort();
            if (uint64_t{e.offset} + e.length > size) std::abort();
            (void)URez::FindText(*item, e.id);
            auto sound = URez::DecodeSound(*item);
            if (sound && (sound->pcm.empty() || sound->pcm.size() > item->size())) std::abort();
            auto picture = URez::DecodePicture(*item);
            if (picture && picture->rgb.size() != size_t{picture->width} * picture->height * 3)
                std::abort();
        }
    } catch (const SError& e) {
        if (e.type != kErrResource) std::abort();
    }
    return 0;
}

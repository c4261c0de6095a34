// Arbitrary bytes as a "Prefs" file: reading never fails and always ends with a settings
// object within every limit, and what was parsed writes and reads back unchanged.
#include <cstdlib>

#include "persistence/UPreferences.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

void CheckValid(const SPreferences& p) {
    Check(p.serverPort != 0);
    Check(p.serverId != 0);
    Check(p.serverName.size() <= kServerNameMax);
    Check(p.serverDescription.size() <= kServerDescriptionMax);
    Check(p.bannerImageName.size() <= kBannerImageNameMax);
    Check(p.bannerImageLink.size() <= kBannerImageLinkMax);
    Check(p.bannerUrl.size() <= kBannerUrlMax);
    Check(p.reserved1.size() <= kReservedStringMax);
    Check(p.reserved2.size() <= kReservedStringMax);
    for (const STrackerEntry& t : p.trackers) {
        Check(t.address.size() <= kTrackerAddressMax);
        Check(t.login.size() <= kTrackerLoginMax);
        Check(t.password.size() <= kTrackerPasswordMax);
        Check(t.port == UPreferences::TrackerPortFor(t.address));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SPreferences p;
    bool parsed = UPreferences::ParsePreferences({data, size}, p);
    if (!parsed) Check(p == SPreferences{});
    UPreferences::FinishLoaded(p);
    CheckValid(p);

    std::vector<uint8_t> bytes = UPreferences::SerializePreferences(p);
    SPreferences again;
    Check(UPreferences::ParsePreferences(bytes, again));
    UPreferences::FinishLoaded(again);
    Check(again == p);
    return 0;
}

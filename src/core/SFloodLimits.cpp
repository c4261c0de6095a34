/*
 * Builds a complete set of limits from the settings in one go; every field is overwritten, so the
 * values in force come from the settings and not from the struct's initializers.
 */
#include "core/SFloodLimits.h"

#include <algorithm>

namespace {

// Caps a larger number at 4294967295; a bare cast would keep only the low 32 bits and turn
// 4294967296 into 0.
uint32_t Setting(const CServerSettings& settings, const char* key) {
    // The table's ranges keep every value well inside 32 bits.
    return static_cast<uint32_t>(std::min<uint64_t>(settings.Number(key), UINT32_MAX));
}

}  // namespace

SFloodLimits SFloodLimits::From(const CServerSettings& settings) {
    SFloodLimits limits;
    limits.clientsPerAddress = Setting(settings, "flood.clients-per-address");
    limits.connections = Setting(settings, "flood.connections");
    limits.windowSeconds = Setting(settings, "flood.window");
    limits.requestsPerMinute = Setting(settings, "flood.requests-per-minute");
    limits.banSeconds = Setting(settings, "flood.ban-length");
    limits.loginFailuresBeforeDelay = Setting(settings, "login.failures-before-delay");
    limits.loginFailuresBeforeBan = Setting(settings, "login.failures-before-ban");
    limits.exempt = settings.Networks("flood.exempt");
    return limits;
}

/*
 * Builds a metrics page by appending to text_: Counter and Gauge differ only in the type word they
 * pass to Add, which writes three lines per number.
 */
#include "web/CMetricsText.h"

#include <cassert>

namespace {

bool IsMetricName(std::string_view name) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        // A digit counts only after the first character: "a1" passes, "1a" does not.
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

}  // namespace

void CMetricsText::Counter(std::string_view name, std::string_view help, uint64_t value) {
    Add(name, "counter", help, value);
}

void CMetricsText::Gauge(std::string_view name, std::string_view help, uint64_t value) {
    Add(name, "gauge", help, value);
}

void CMetricsText::Add(std::string_view name, std::string_view type, std::string_view help,
                       uint64_t value) {
    // Checked only in builds with assert enabled; the cast below keeps IsMetricName used in the
    // others.
    assert(IsMetricName(name) && help.find('\n') == std::string_view::npos);
    (void)IsMetricName;
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
    text_ += name;
    text_ += ' ';
    text_ += std::to_string(value);
    text_ += '\n';
}

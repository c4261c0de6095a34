// CMetricsText: numbers in the Prometheus text exposition format (version 0.0.4), each with
// its "# HELP" and "# TYPE" lines, for the web door's /metrics.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class CMetricsText {
public:
    static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

    // REQUIRES: `name` is a metric name ([a-zA-Z_:][a-zA-Z0-9_:]*), `help` has no line end.
    void Counter(std::string_view name, std::string_view help, uint64_t value);
    void Gauge(std::string_view name, std::string_view help, uint64_t value);
    const std::string& Text() const { return text_; }

private:
    void Add(std::string_view name, std::string_view type, std::string_view help, uint64_t value);
    std::string text_;
};

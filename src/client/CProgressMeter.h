// CProgressMeter: what a transfer tells about its progress. The base class shows nothing (the
// choice when standard error is not a terminal, or with --quiet); CTerminalProgress draws one
// line on a terminal's standard error: the name, a bar, the bytes, the rate and the time left,
// or the queue position while the download waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

class CProgressMeter {
public:
    virtual ~CProgressMeter() = default;
    // A transfer of `total` bytes starts (`already`: bytes held from an earlier attempt).
    virtual void Begin(const std::string& /*label*/, uint64_t /*total*/, uint64_t /*already*/) {}
    // The download waits in the server's queue at this position (0: it starts now).
    virtual void Queued(uint32_t /*position*/) {}
    // `done` bytes of the total have moved.
    virtual void Advance(uint64_t /*done*/) {}
    // The transfer ended (well or not); the line is finished.
    virtual void End() {}
};

class CTerminalProgress final : public CProgressMeter {
public:
    explicit CTerminalProgress(std::FILE* out) : out_(out) {}
    void Begin(const std::string& label, uint64_t total, uint64_t already) override;
    void Queued(uint32_t position) override;
    void Advance(uint64_t done) override;
    void End() override;

private:
    void Draw(bool force);

    using Clock = std::chrono::steady_clock;
    std::FILE* out_;
    std::string label_;
    uint64_t total_ = 0;
    uint64_t already_ = 0;
    uint64_t done_ = 0;
    uint32_t position_ = 0;
    bool drawn_ = false;
    Clock::time_point start_;
    Clock::time_point lastDraw_;
};

// The name in exactly `columns` characters of a terminal line: padded with spaces, or cut
// between two UTF-8 characters and ended with "~". (Each character counts as one column.)
std::string FitName(const std::string& utf8, size_t columns);

// "1.5 MiB", "340 KiB", "12 B".
std::string FormatBytes(uint64_t bytes);

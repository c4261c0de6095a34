#include "support/UErrorText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "support/UClock.h"
#include "support/UMacRoman.h"
#include "support/UText.h"

namespace {

TErrorTextSource gTextSource = nullptr;
TErrorBoxHandler gBoxHandler = nullptr;

// The longest description or identification a text holds (a short string).
constexpr size_t kTextCapacity = 255;
// The identification in the error box.
constexpr size_t kBoxIdentificationCapacity = 128;
// The date and time column of the error log.
constexpr size_t kDateTimeCapacity = 64;

std::string DescriptionText(const SError& error) {
    if (gTextSource) {
        try {
            if (auto text = gTextSource(error.type, error.id)) return *std::move(text);
        } catch (...) {
            // A text source that fails leaves the built-in texts.
        }
    }
    if (error.type == kErrMemory && error.id == kErrNoMemory) return kNoMemoryText;
    return kUnknownErrorText;
}

bool HasSource(const SError& error) { return error.source != nullptr && error.source[0] != '\0'; }

void WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void StderrErrorBox(const char* title, const std::string& macRomanText) {
    std::string out = title;
    out += "\n";
    out += ReturnsToLineFeeds(MacRomanToUtf8(macRomanText));
    out += "\n";
    WriteAll(STDERR_FILENO, out.data(), out.size());
}

}  // namespace

void SetErrorTextSource(TErrorTextSource source) { gTextSource = source; }
void SetErrorBoxHandler(TErrorBoxHandler handler) { gBoxHandler = handler; }

size_t DescribeError(const SError& error, void* buffer, size_t capacity) {
    try {
        std::string text = DescriptionText(error);
        size_t n = text.size() < capacity ? text.size() : capacity;
        if (n) std::memcpy(buffer, text.data(), n);
        return n;
    } catch (...) {
        return 0;
    }
}

std::string DescribeError(const SError& error) {
    try {
        return DescriptionText(error);
    } catch (...) {
        return {};
    }
}

size_t IdentifyError(const SError& error, void* buffer, size_t capacity) {
    // The %h conversions print the 16-bit class and number as the signed values they are.
    const bool source = HasSource(error);
    const bool subcode = error.subcode != 0;
    if (!source && !subcode)
        return UText::Format(buffer, capacity, "ID %hi/%hi", error.type, error.id);
    if (!source)
        return UText::Format(buffer, capacity, "ID %hi/%hi [%li]", error.type, error.id,
                             error.subcode);
    if (!subcode)
        return UText::Format(buffer, capacity, "ID %hi/%hi @ %s #%lu", error.type, error.id,
                             error.source, error.line);
    return UText::Format(buffer, capacity, "ID %hi/%hi [%li] @ %s #%lu", error.type, error.id,
                         error.subcode, error.source, error.line);
}

size_t IdentifyErrorForClient(const SError& error, void* buffer, size_t capacity) {
    return UText::Format(buffer, capacity, "ID %hi/%hi", error.type, error.id);
}

namespace {
TClientErrorReport gClientErrorReport;
}  // namespace

void SetClientErrorReport(TClientErrorReport report) { gClientErrorReport = std::move(report); }

void ReportClientError(const SError& error) {
    if (!gClientErrorReport) return;
    try {
        gClientErrorReport(error);
    } catch (...) {
        // The report is a courtesy; the reply goes out whatever happens to it.
    }
}

std::string IdentifyError(const SError& error) {
    try {
        std::string out(kTextCapacity, '\0');
        out.resize(IdentifyError(error, out.data(), out.size()));
        return out;
    } catch (...) {
        return {};
    }
}

std::string ErrorBoxText(const SError& error) {
    try {
        std::string text = DescribeError(error);
        char id[kBoxIdentificationCapacity];
        size_t idLength = IdentifyError(error, id, sizeof id);
        text += "\r\r";
        text.append(id, idLength);
        return text;
    } catch (...) {
        return {};
    }
}

void ShowError(const SError& error) {
    if (error.flags & kErrorFlagReported) return;
    try {
        std::string text = ErrorBoxText(error);
        (gBoxHandler ? gBoxHandler : StderrErrorBox)("ERROR", text);
    } catch (...) {
        // Reporting an error never raises another.
    }
}

std::string ErrorLogLine(const SError& error) {
    std::tm local = Clock().LocalTime();
    char stamp[kDateTimeCapacity];
    size_t stampLength = std::strftime(stamp, sizeof stamp, "%x %X", &local);
    // The locale's date and time are UTF-8; the line is built in Mac OS Roman and
    // converted as a whole, so the stamp goes in as Mac OS Roman too.
    std::string stampText = Utf8ToMacRoman(std::string_view(stamp, stampLength));
    std::string description = DescribeError(error);
    std::string identification = IdentifyError(error);
    std::string line =
        UText::FormatString(1024, "%#-22.22s %#s (%#s)", stampText, description, identification);
    std::string out = MacRomanToUtf8(line);
    out += "\n";
    return out;
}

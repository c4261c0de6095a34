// The agreement text and the banner, read from the server folder at start-up and on reload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace UAgreement {

inline constexpr size_t kMaxAgreementBytes = 65535;
inline constexpr const char* kAgreementFileName = "Agreement.txt";

enum class EReadResult { kLoaded, kMissing, kNotAFile, kTooLarge };

// Reads a file of at most 65535 bytes into `bytes`. kMissing when it does not exist, kNotAFile
// when the name (links followed) is a FIFO, a device, a folder or anything else that is not a
// plain file (never opened in a way that could block); kTooLarge leaves `bytes` alone. Other
// failures raise SError.
EReadResult ReadLimitedFile(const std::string& path, std::string& bytes);

// The agreement as it goes on the wire: Agreement.txt is UTF-8 text with "\n" line ends
// (invalid UTF-8 is taken as Mac OS Roman); clients get Mac OS Roman with carriage returns.
std::string AgreementForWire(const std::string& fileBytes);

// The banner's four-character type for a local image: from the last four characters of the
// name in lower case (".jpg", ".gif", ".pct", ".bmp", ".dib"), else from the file's type code
// ('JPEG'/'JFIF', 'GIFf', 'PICT', 'BMP '). Empty when neither gives one.
std::string BannerTypeFor(const std::string& name, const std::string& fileTypeCode);

}  // namespace UAgreement

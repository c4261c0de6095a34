/*
 * Loads size-limited files and prepares what clients are told about them: text becomes Mac OS
 * Roman with carriage returns, and an image gets a four-character type from its name or type code,
 * without a look at its bytes.
 */
#include "handlers/login/UAgreement.h"

#include <sys/stat.h>

#include "platform/UFileIO.h"
#include "support/UMacRoman.h"

namespace UAgreement {

EReadResult ReadLimitedFile(const std::string& path, std::string& bytes) {
    // A FIFO or device under the agreement's or the banner's name counts as missing.
    std::string read;
    bool larger = false;
    struct stat st;
    // A failed stat is not decided here; the read below settles the result.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return EReadResult::kNotAFile;
    if (!UFileIO::ReadRegularFile(path, read, kMaxAgreementBytes, &larger))
        return EReadResult::kMissing;
    if (larger) return EReadResult::kTooLarge;
    // The caller's string is replaced only on success and keeps its content otherwise.
    bytes = std::move(read);
    return EReadResult::kLoaded;
}

std::string AgreementForWire(const std::string& fileBytes) {
    return LineFeedsToReturns(TextFileToMacRoman(fileBytes));
}

std::string BannerTypeFor(const std::string& name, const std::string& fileTypeCode) {
    std::string ext;
    // A bare ".jpg" is a name without an extension and gets no type from it.
    if (name.size() > 4) {
        ext = name.substr(name.size() - 4);
        for (char& c : ext)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (ext == ".jpg" || fileTypeCode == "JPEG" || fileTypeCode == "JFIF") return "JPEG";
    if (ext == ".gif" || fileTypeCode == "GIFf") return "GIFf";
    if (ext == ".pct" || fileTypeCode == "PICT") return "PICT";
    if (ext == ".bmp" || ext == ".dib" || fileTypeCode == "BMP ") return "BMP ";
    return {};
}

}  // namespace UAgreement

// Arbitrary bytes as the resume data of a download: parsing never reads outside the bytes and
// either refuses them with one of its three errors or gives an offset that the stream applies
// soundly (the DATA fork never reaches past the end of the file).
#include <cstdlib>

#include "files/UFlattenedFile.h"

namespace F = UFlattenedFormat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SResumeRequest resume;
    try {
        resume = UFlattenedFile::ParseResumeData({data, size});
    } catch (const SError& e) {
        bool expected =
            e.type == kErrGeneral &&
            (e.id == kErrMissing || e.id == F::kErrWrongFormat || e.id == F::kErrWrongVersion);
        if (!expected) std::abort();
        return 0;
    }
    if (size < F::kResumeEntriesOffset) std::abort();
    if (!resume.hasDataEntry && resume.dataHeld != 0) std::abort();

    // The server's own record for that offset reads back to the same offset.
    auto again = UFlattenedFile::ParseResumeData(UFlattenedFile::MakeResumeData(resume.dataHeld));
    if (!again.hasDataEntry || again.dataHeld != resume.dataHeld) std::abort();

    for (uint64_t fileSize : {uint64_t{0}, uint64_t{1000}, uint64_t{resume.dataHeld}}) {
        SFlattenState s;
        UFlattenedFile::Prepare(s, "name", 1, 2, fileSize, &resume);
        uint64_t end = uint64_t{s.resumeOffset} + s.dataLength;
        if (s.dataLength != 0 && end != fileSize) std::abort();
        if (UFlattenedFile::StreamSize(s) != 130u + 4u + s.dataLength) std::abort();
    }
    return 0;
}

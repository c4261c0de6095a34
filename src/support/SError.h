// SError: the one way failures below the transaction handlers are reported.
//
// An error is a pair of small numbers, its class (`type`) and its number within the class
// (`id`), with optional detail: where it arose (`source`, `line`) and, for errors made from an
// operating-system error, the errno value in `subcode`. Errors are thrown by value.
#pragma once

#include <cstdint>

struct SError {
    int16_t type = 0;
    int16_t id = 0;
    const char* source = nullptr;  // static text naming where the error arose, or none
    uint32_t line = 0;
    int32_t subcode = 0;  // errno (or resolver status) for system errors
    uint8_t flags = 0;    // bit 1: already reported, the default error box stays silent
};

// Error classes.
enum : int16_t {
    kErrGeneral = 1,
    kErrMemory = 3,
    kErrFileSystem = 4,
    kErrResource = 6,
    kErrNetwork = 8,
};

// Numbers the system raises or tests, by class. Each belongs to the one class it is listed
// under, so comments name an error by its number alone ("raises kErrItemExists" for the pair
// kErrFileSystem/kErrItemExists, shown to users as "4/115"); modules with numbers of their own
// name them beside their formats (UFlattenedFormat, UNewsFormat, UAccountRecord, URez).
enum : int16_t {
    // kErrGeneral
    kErrUnknown = 1,   // any unmapped system code
    kErrMissing = 2,   // a required block, handle or object is missing
    kErrBadState = 3,  // an object is in the wrong state for the operation
    kErrNotImplemented = 4,
    kErrDamaged = 9,         // damaged or inconsistent data
    kErrFieldTooLarge = 10,  // a field larger than 65535 bytes added to a field container
    kErrNewsDamaged = 12,
    // kErrMemory
    kErrNoMemory = 101,
    // kErrFileSystem
    kErrDiskFull = 101,
    kErrPathNotFound = 102,
    kErrFileNotFound = 103,
    kErrFolderNotFound = 104,
    kErrInvalidDrive = 105,
    kErrDiskDamaged = 106,
    kErrNotSupported = 110,
    kErrWriteProtected = 111,
    kErrDriveLocked = 112,
    kErrItemExists = 115,
    kErrItemInUse = 116,
    kErrAccessDenied = 117,
    kErrBadName = 119,
    kErrNotAFile = 124,
    kErrNotAFolder = 125,
    kErrAliasTargetMissing = 128,
    kErrNotSameDisk = 129,
    // kErrNetwork
    kErrConnectionLost = 100,
    kErrHostNotFound = 101,
    kErrTimedOut = 103,
    kErrConnectionRefused = 104,
    kErrNetUnreachable = 106,
    kErrUnknownTransport = 107,
    kErrNetNotStarted = 109,
    kErrAddressInUse = 112,
};

// The flag that marks an error as already reported.
inline constexpr uint8_t kErrorFlagReported = 0x02;

// Throws an SError with the given pair and default detail.
[[noreturn]] void Raise(int16_t type, int16_t id);

// Throws an SError with the pair and a source text (a string literal) and line.
[[noreturn]] void RaiseAt(int16_t type, int16_t id, const char* source, uint32_t line);

// Reads errno, maps it, and throws an SError with the mapped pair, the given source and line,
// and errno as the subcode.
[[noreturn]] void RaiseSystem(const char* source = nullptr, uint32_t line = 0);

// The same for an explicit system code (socket errors arrive as codes).
[[noreturn]] void RaiseSystemCode(int32_t code, const char* source = nullptr, uint32_t line = 0);

// Maps an errno value to its (type, id) pair; unmapped codes give kErrUnknown.
SError MapSystemCode(int32_t code);

// Convenience for call sites: RAISE_SYSTEM() records the file and line.
#define RAISE_SYSTEM() RaiseSystem(__FILE__, __LINE__)

// CClientError: how every failure of corvane-client travels up to the command line, carrying
// the exit status the program ends with.
//
//   1  the server refused the request (its error text is the message), or a local file could
//      not be read or written
//   2  the command line is wrong
//   3  the connection failed or the server's bytes broke the protocol
//
// The message is UTF-8, ready for standard error, and names what failed.
#pragma once

#include <stdexcept>
#include <string>

enum class EClientFailure : int {
    kRefused = 1,
    kUsage = 2,
    kConnection = 3,
};

class CClientError : public std::runtime_error {
public:
    CClientError(EClientFailure kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}

    EClientFailure Kind() const { return kind_; }
    int ExitStatus() const { return static_cast<int>(kind_); }

private:
    EClientFailure kind_;
};

[[noreturn]] inline void FailRefused(const std::string& message) {
    throw CClientError(EClientFailure::kRefused, message);
}
[[noreturn]] inline void FailUsage(const std::string& message) {
    throw CClientError(EClientFailure::kUsage, message);
}
[[noreturn]] inline void FailConnection(const std::string& message) {
    throw CClientError(EClientFailure::kConnection, message);
}

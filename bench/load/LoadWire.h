// The wire as corvane-load speaks it: the numbers it sends and reads, requests built in one
// piece, the fields of what comes back, and the source addresses of the clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace load {

// Transaction types and field ids this tool sends or reads.
inline constexpr uint16_t kTxChatSend = 105;
inline constexpr uint16_t kTxChatMessage = 106;
inline constexpr uint16_t kTxLogin = 107;
inline constexpr uint16_t kTxGetUserNameList = 300;
inline constexpr uint16_t kTxUserChanged = 301;
inline constexpr uint16_t kTxUserLeft = 302;

inline constexpr uint16_t kFldErrorText = 100;
inline constexpr uint16_t kFldData = 101;
inline constexpr uint16_t kFldUserName = 102;
inline constexpr uint16_t kFldUserFlags = 112;
inline constexpr uint16_t kFldUserId = 103;
inline constexpr uint16_t kFldUserIcon = 104;
inline constexpr uint16_t kFldUserLogin = 105;
inline constexpr uint16_t kFldUserPassword = 106;
inline constexpr uint16_t kFldVersion = 160;

inline constexpr size_t kHeaderSize = 20;

struct SOutField {
    uint16_t id;
    std::string bytes;
};

SOutField TextField(uint16_t id, std::string_view text);
// 2 bytes below 65536, else 4.
SOutField IntField(uint16_t id, uint32_t value);
// One single-part request: the 20-byte header and the field list. Empty fields are left out.
std::vector<uint8_t> BuildRequest(uint16_t type, uint32_t id, const std::vector<SOutField>& fields);
// The first field of that id in a received field list, if it is there and well formed.
std::optional<std::span<const uint8_t>> FindField(std::span<const uint8_t> data, uint16_t wanted);
// An integer field of 1, 2 or 4 bytes (0 for other sizes).
uint32_t FieldInteger(std::span<const uint8_t> bytes);
std::string_view AsText(std::span<const uint8_t> bytes);

// 127.0.x.y for the k-th source address (y runs 1..254).
uint32_t SourceAddress(int k);
std::string AddressText(uint32_t address);

}  // namespace load

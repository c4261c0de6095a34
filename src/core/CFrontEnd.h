// What the server core asks of whoever shows it to the operator: the console's windows, or
// the headless front end (stdout and stderr). The core calls only this interface, so a front
// end plugs in without the core knowing which one runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/UListenTexts.h"

// The statistics handed over after every accept, end of a connection, reset and change of a
// transfer list, in this order: connected, downloads in progress, uploads in progress,
// waiting downloads, connection peak, connections since start, downloads, uploads; then the
// control connections on the secure port, now and since start.
using SStatistics = std::array<uint32_t, 10>;
enum EStatistic : size_t {
    kStatConnected = 0,
    kStatDownloading = 1,
    kStatUploading = 2,
    kStatWaiting = 3,
    kStatPeak = 4,
    kStatConnections = 5,
    kStatDownloads = 6,
    kStatUploads = 7,
    kStatSecureConnected = 8,
    kStatSecureConnections = 9,
};

// The transfer figures beside the statistics, for monitoring (the web door's /metrics): what
// the transfer connections moved since start-up, native, secure and web alike. Bytes are
// those of the transfer streams themselves (the flattened form, a folder's dialogue, the
// banner), without a secure session's or a WebSocket's framing, counted as they move (a
// running transfer's at each pass). A download or upload ends completed (every byte of its
// stream moved: sent on its connection, or read and the file whole) or failed (cut, refused,
// never connected, dropped by a reset); banner downloads are not counted as transfers.
struct STransferFigures {
    uint64_t bytesSent = 0;      // of download streams, taken by their connections
    uint64_t bytesReceived = 0;  // of upload streams, read from their connections
    uint64_t downloadsCompleted = 0;
    uint64_t downloadsFailed = 0;
    uint64_t uploadsCompleted = 0;
    uint64_t uploadsFailed = 0;
};

// The operator's answer to the quit dialog.
enum class EQuitChoice { kPoliteQuit, kQuitNow, kCancel };

class CFrontEnd {
public:
    virtual ~CFrontEnd() = default;

    // A modal alert (Mac OS Roman texts). Headless: one line on stderr.
    virtual void Alert(const std::string& title, const std::string& text) = 0;
    // A listener could not be bound at start-up. The console shows the designed alert, which
    // sends the operator to the options window's port; headless the program then ends with
    // status 1 (main.cpp), so that a service manager sees the failure.
    virtual void BindFailed(const SBindFailure& failure) {
        Alert("Server Error", UListenTexts::ConsoleBindAlert(failure));
    }
    // A beep (the terminal bell in the console; nothing headless).
    virtual void Beep() {}
    // The statistics window's numbers.
    virtual void UpdateStatistics(const SStatistics&) {}
    // Whether sounds can be played at all (a sound server answered).
    virtual bool CanPlaySound() const { return false; }
    virtual void PlaySound(int16_t) {}
    // Asks whether to quit while clients are connected. The console shows the quit window and
    // keeps serving clients while it is open; `message` receives the polite-quit text.
    // Headless there is no dialog: a quit is immediate.
    virtual EQuitChoice AskQuit(std::string& message) {
        message.clear();
        return EQuitChoice::kQuitNow;
    }
    // The quitting window ("Waiting for clients to disconnect...") opens and closes.
    virtual void ShowQuitting(bool) {}
    // Start-up, once the preferences, bans, agreement and banner are read and before the
    // listeners are made: the console places its windows from the preferences and may run
    // the options window (so a new port is bound at once).
    virtual void BeforeListening() {}
};

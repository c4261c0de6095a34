// COperator: what the operator's console may ask of the server, beyond what a family may
// (core/CServer.h): the console is the one caller that changes the settings in force, saves
// them, replaces the permanent ban list, speaks to every client and gives the tools window's
// commands.
//
// CMyApplication implements it; main.cpp hands it to the console (CConsoleFrontEnd::Attach),
// so the console never sees the application itself. Every call runs on the event loop's
// thread; the console's modal windows run the loop themselves, so a call may come between two
// passes but never inside one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "accounts/UBans.h"

class CClock;
struct SPreferences;

class COperator {
public:
    virtual ~COperator() = default;

    // The server folder (for the ban list the options window shows).
    virtual const std::string& Folder() const = 0;
    // The clock the server runs on (the date and time the options window shows for a new ban).
    virtual CClock& Clock() const = 0;

    // ---- Settings ----
    // The settings in force, for the console to change in place (window frames, the options
    // window's Save). A change is saved at quit or by SavePreferences.
    virtual SPreferences& EditPreferences() = 0;
    // After the settings were changed as a whole: every module applies what concerns it
    // (CServerModule::PreferencesChanged). `before` is the settings as they were.
    virtual void PreferencesChanged(const SPreferences& before) = 0;
    // Writes the settings to Prefs, merged with what another writer put there meanwhile.
    // Raises SError when the file cannot be written.
    virtual void SavePreferences() = 0;

    // ---- Bans ----
    // Replaces the whole permanent ban list with `list` (the ban list editor) and takes its
    // addresses at once. Does not disconnect anyone. Raises SError when the list cannot be
    // written; the bans in force then stay.
    virtual void ReplacePermanentBans(const std::vector<UBans::SPermanentBan>& list) = 0;
    // Aborts every connected client whose address is banned for good, logging
    // "Disconnect & permanent ban" for each.
    virtual void ApplyPermanentBans() = 0;

    // ---- Clients ----
    // The operator's message (cut to the field limit) as txServerMessage to every logged-in
    // client.
    virtual void Broadcast(const std::string& text) = 0;

    // ---- Commands ----
    // The tools window's commands that concern the server: 101 reload, 104 quit (asking
    // first when clients are connected), 106 quit now, 107 cancel a polite quit. Other
    // numbers do nothing.
    virtual void DoCommand(int command) = 0;
};

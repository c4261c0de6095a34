// The fixture of the end-to-end tests of corvane-client: a forked real server (the harness's
// guest and admin accounts, admin's password "adminpw") and the built program run against it.
// Included only by test files, which are compiled with CORVANE_BINARY_DIR.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/ClientRun.h"
#include "support/ServerHarness.h"

class CClientProgramTest : public ::testing::Test {
protected:
    // What the server starts with; a suite overrides it to put files in place.
    virtual CServerHarness::SOptions Options() { return {}; }

    void SetUp() override { server_ = std::make_unique<CServerHarness>(Options()); }
    void TearDown() override { server_.reset(); }

    std::string Server() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

    // Each run is a new connection from 127.0.0.1: the clock moves past the connection-flood
    // window (more than 10 connections of one address within 30 seconds) between runs.
    SClientCall Call(std::vector<std::string> words, const std::string& login = "") const {
        server_->Clock().AdvanceSeconds(3);
        SClientCall call;
        call.program = std::string(CORVANE_BINARY_DIR) + "/corvane-client";
        if (!login.empty()) {
            call.args = {"--login", login};
            call.env["CORVANE_PASSWORD"] = login == "admin" ? "adminpw" : "";
        }
        call.args.push_back(Server());
        call.args.insert(call.args.end(), words.begin(), words.end());
        return call;
    }
    SClientRun Run(std::vector<std::string> words, const std::string& login = "",
                   const std::string& input = "", const std::string& folder = "") const {
        SClientCall call = Call(std::move(words), login);
        call.input = input;
        call.folder = folder;
        return RunClientProgram(call);
    }
    // A listen that has logged in (the server logged one more login line).
    std::unique_ptr<CClientChild> Listener(const std::string& login, const std::string& nick) {
        size_t before = Logins();
        auto child =
            std::make_unique<CClientChild>(Call({"--json", "--nick", nick, "listen"}, login));
        for (int i = 0; i < 1000 && Logins() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GT(Logins(), before) << "the listener never logged in";
        return child;
    }
    size_t Logins() const {
        size_t n = 0;
        for (const std::string& line : server_->LogLines())
            n += line.find("Login successful") != std::string::npos;
        return n;
    }
    std::unique_ptr<CServerHarness> server_;
};

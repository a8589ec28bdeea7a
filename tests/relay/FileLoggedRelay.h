#pragma once
// A relay of the test's own that writes a day file stamped to the millisecond and a capture
// into a temporary folder, with a source connected to channel 1 and a receiver to channel 2:
// for tests that read back what the relay wrote.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "RelayFixture.h"
#include "TempFolder.h"
#include "log/CaptureFile.h"
#include "log/ServiceLog.h"
#include "log/SystemClock.h"

namespace kavrel::test {

class FileLoggedRelayTest : public RelayTest {
  protected:
    // Call through ASSERT_NO_FATAL_FAILURE: a set-up that fails ends the test.
    void StartFileLogged() {
        const int output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(output, 0);
        fds.push_back(output);
        serviceLog = std::make_unique<ServiceLog>(output, folder.File("Log"), autoSave, clock);
        serviceLog->SetStampDigits(3);
        logged = std::make_unique<Relay>(reactor, window, *serviceLog);
        logged->SetClock(&clock);
        capture = std::make_unique<CaptureFile>(folder.File("Log"), clock, errors);
        logged->SetTrafficSink(capture.get());

        port1 = ServerChannel(1);
        const int port2 = ServerChannel(2);
        logged->ConnectAll();
        ASSERT_TRUE(Run([&] { return !logged->Opening(); }));
        source = ConnectTo(port1);
        fds.push_back(source);
        ASSERT_TRUE(Run([&] { return logged->ConnectionsHeld(1) == 1; }));
        receiver = ConnectTo(port2);
        fds.push_back(receiver);
        ASSERT_TRUE(Run([&] { return logged->ConnectionsHeld(2) == 1; }));
    }

    // Ends the connections and the capture, and finds the two files they left.
    void EndFileLogged() {
        logged->DisconnectAll();
        logged->SetTrafficSink(nullptr);
        capture.reset();
        for (const auto& entry : std::filesystem::directory_iterator(folder.File("Log"))) {
            if (entry.path().extension() == ".pcap") pcap = entry.path().string();
            if (entry.path().extension() == ".log") day = entry.path().string();
        }
        ASSERT_FALSE(pcap.empty());
        ASSERT_FALSE(day.empty());
    }

    TempFolder folder;
    SystemClock clock;
    const std::int32_t autoSave = 1;  // the service log follows it for as long as it lives
    RecordingLog errors;
    // Declared before the relay, which uses them until it goes.
    std::unique_ptr<ServiceLog> serviceLog;
    std::unique_ptr<CaptureFile> capture;
    std::unique_ptr<Relay> logged;
    int port1 = 0;
    int source = -1;
    int receiver = -1;
    std::string pcap;
    std::string day;
};

}  // namespace kavrel::test

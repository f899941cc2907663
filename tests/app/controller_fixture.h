// The controller loop's test bench: a private device root, the media emulator
// with the video path running at 1920x1080, a fresh application state, the
// recording hook doubles, and (for the peer tests) the door-station simulator on
// the pseudo-terminal at "/dev/ttyAMA1" with the loop started against it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/stdout_capture.h"
#include "controller_recorder.h"
#include "device_root.h"
#include "doorsim_process.h"

using ravu_test::StdoutCapture;

class ControllerBench : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the simulator and the loop; with an interactive simulator, checks
    // that order 14 arrived with ConnectType 0 and LedStatus 2.
    void StartLoop(const std::vector<std::string>& sim_options = {});
    // Stops the loop, waits for its side threads, closes the link and removes
    // the order queues.
    void StopLoop();
    // Runs simulator commands; each must answer "OK...".
    void Run(const std::vector<std::string>& commands);
    // A query answered with the query's sequence: every frame sent before it
    // was handled.
    void Barrier();
    // The RX lines of the simulator so far.
    std::vector<std::string> Received();

    DeviceRoot root_;
    std::unique_ptr<DoorSimProcess> sim_;
    std::string fixtures_;
};

#pragma once
// A simulated machine for one test, built from bench text and installed as
// the platform; its images live in a temporary folder removed afterwards.

#include "platform/platform.h"
#include "platform/sim/bench.h"
#include "platform/sim/sim_platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace usbtest {

class SimBench {
public:
    // Empty platform() when the bench does not load (the test has failed then).
    explicit SimBench(const std::string& json) {
        const sim::BenchLoad load = sim::LoadBenchText(json, "test bench");
        if (!load.bench) {
            ADD_FAILURE() << load.error;
            return;
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvo-usb-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "no temporary folder";
            return;
        }
        dir_ = pattern;
        sim::MachineOptions options;
        options.stateDir = dir_;
        options.timeScale = 0.0;
        std::string error;
        platform_ = sim::SimPlatform::Create(*load.bench, options, &error);
        if (!platform_) {
            ADD_FAILURE() << error;
            return;
        }
        platform::Install(platform_);
    }
    ~SimBench() {
        platform_.reset();
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    SimBench(const SimBench&) = delete;
    SimBench& operator=(const SimBench&) = delete;

    bool ok() const { return platform_ != nullptr; }
    sim::Machine& machine() { return platform_->machine(); }

private:
    std::filesystem::path dir_;
    std::shared_ptr<sim::SimPlatform> platform_;
};

} // namespace usbtest

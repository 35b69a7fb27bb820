#pragma once
// A simulated machine per test.
//
//   class MyTest : public tarvo_test::SimFixture {};
//   TEST_F(MyTest, Something) {
//       UseBench(R"({"disks":[{"id":"d","sectors":4096}]})");  // or UseBenchFile("default.json")
//       auto& storage = platform::Current().storage();          // installed for the test
//       machine().Unplug("d");  boxes().QueueAnswer(platform::BoxAnswer::Cancel);
//   }
//
// Each test gets a fresh temporary state folder (removed afterwards), the
// machine built from the bench, installed with platform::Install, and
// ScriptedBoxes as its message boxes. Waits run at timeScale (default 0.001:
// a 3-second wait takes 3 ms). SimMachine is the same without gtest's
// fixture, for tests that need two machines or a bench that must fail.

#include "platform/platform.h"
#include "platform/sim/bench.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim_platform.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <system_error>

namespace tarvo_test {

// A temporary folder removed with everything in it when destroyed.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarvo-test-XXXXXX";
        if (char* made = ::mkdtemp(pattern.data())) {
            path_ = made;
        }
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The folder of the example benches (tests/benches).
inline std::filesystem::path BenchesDir() {
    return TARVO_BENCHES_DIR;
}

// A simulated platform over its own temporary state folder.
class SimMachine {
public:
    // nullptr and *error (naming file, place and problem) when the bench is refused.
    static std::unique_ptr<SimMachine> FromText(const std::string& json, double timeScale = 0.001,
                                                std::string* error = nullptr,
                                                const std::string& name = "test bench") {
        return Build(sim::LoadBenchText(json, name), timeScale, error);
    }
    static std::unique_ptr<SimMachine>
    FromFile(const std::string& benchFile, double timeScale = 0.001, std::string* error = nullptr) {
        return Build(sim::LoadBenchFile(BenchesDir() / benchFile), timeScale, error);
    }

    sim::SimPlatform& platform() { return *platform_; }
    std::shared_ptr<sim::SimPlatform> sharedPlatform() { return platform_; }
    sim::Machine& machine() { return platform_->machine(); }
    sim::ScriptedBoxes& boxes() { return *boxes_; }
    const std::filesystem::path& stateDir() const { return dir_.path(); }
    // Makes this machine the process's platform.
    void Install() { platform::Install(platform_); }

    // An installed machine stays the process's platform until the next
    // Install (platform::Install has no "none"); its images are removed with
    // the state folder here, which the open image files outlive harmlessly.
    ~SimMachine() = default;

private:
    static std::unique_ptr<SimMachine> Build(sim::BenchLoad load, double timeScale,
                                             std::string* error) {
        std::string scratch;
        std::string& message = error != nullptr ? *error : scratch;
        if (!load.bench) {
            message = load.error;
            return nullptr;
        }
        std::unique_ptr<SimMachine> m(new SimMachine);
        sim::MachineOptions options;
        options.stateDir = m->dir_.path() / "state";
        options.timeScale = timeScale;
        m->platform_ = sim::SimPlatform::Create(*load.bench, options, &message);
        if (!m->platform_) {
            return nullptr;
        }
        m->boxes_ = std::make_shared<sim::ScriptedBoxes>();
        m->platform_->SetMessageBoxes(m->boxes_);
        return m;
    }
    SimMachine() = default;

    TempDir dir_;
    std::shared_ptr<sim::SimPlatform> platform_;
    std::shared_ptr<sim::ScriptedBoxes> boxes_;
};

// gtest fixture: UseBench… builds the machine and installs it for the test.
class SimFixture : public ::testing::Test {
protected:
    void UseBench(const std::string& json, double timeScale = 0.001) {
        std::string error;
        sim_ = SimMachine::FromText(json, timeScale, &error);
        ASSERT_TRUE(sim_) << error;
        sim_->Install();
    }
    void UseBenchFile(const std::string& benchFile, double timeScale = 0.001) {
        std::string error;
        sim_ = SimMachine::FromFile(benchFile, timeScale, &error);
        ASSERT_TRUE(sim_) << error;
        sim_->Install();
    }
    void UseDefaultBench(double timeScale = 0.001) { UseBench(sim::DefaultBenchText(), timeScale); }

    sim::Machine& machine() { return sim_->machine(); }
    sim::SimPlatform& simPlatform() { return sim_->platform(); }
    sim::ScriptedBoxes& boxes() { return sim_->boxes(); }
    const std::filesystem::path& stateDir() const { return sim_->stateDir(); }

    void TearDown() override { sim_.reset(); }

private:
    std::unique_ptr<SimMachine> sim_;
};

} // namespace tarvo_test

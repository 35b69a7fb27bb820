// Discovery beside misbehaving bridges on the simulated machine: a Halvern
// disk and one other disk whose bridge misbehaves (bench keys hang,
// disconnect, slow, shortData, badResidue, unitAttention, noAtaPassThrough).
// The refresh's examination (open, IDENTIFY with the five attempts) runs
// twice with one memory, as the window keeps it; each row says what the
// misbehaving disk costs the first time and what it is sent the second.
#include "app/identify_attempts.h"
#include "drive/drive_context.h"
#include "drive/identify.h"
#include "tests/support/sim_fixture.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Passes every call to the simulated platform, recording each SCSI request's
// operation code and how it ended.
class CountingPlatform final : public platform::Platform, platform::PassThrough {
public:
    struct Sent {
        std::uint8_t opcode = 0;
        bool completed = false;
        std::uint32_t error = 0;
    };

    explicit CountingPlatform(std::shared_ptr<platform::Platform> inner)
        : inner_(std::move(inner)) {}

    platform::Storage& storage() override { return inner_->storage(); }
    platform::PassThrough& passThrough() override { return *this; }
    platform::DeviceTree& deviceTree() override { return inner_->deviceTree(); }
    platform::UsbHost& usbHost() override { return inner_->usbHost(); }
    platform::Registry& registry() override { return inner_->registry(); }
    platform::System& system() override { return inner_->system(); }
    platform::DeviceEvents& deviceEvents() override { return inner_->deviceEvents(); }

    platform::ScsiResult Scsi(platform::Handle handle,
                              const platform::ScsiRequest& request) override {
        platform::ScsiResult result = inner_->passThrough().Scsi(handle, request);
        std::lock_guard lock(mutex_);
        sent_.push_back({request.cdb.empty() ? std::uint8_t{0} : request.cdb[0], result.completed,
                         result.error.code});
        return result;
    }
    platform::AtaResult Ata(platform::Handle handle, const platform::AtaRequest& request) override {
        return inner_->passThrough().Ata(handle, request);
    }

    std::vector<Sent> Take() {
        std::lock_guard lock(mutex_);
        return std::exchange(sent_, {});
    }

private:
    std::shared_ptr<platform::Platform> inner_;
    std::mutex mutex_;
    std::vector<Sent> sent_;
};

// What the examination of one disk sent and how it ended.
struct Examined {
    std::string product;
    bool listed = false; // identified, and its model has the vendor word
    int sent = 0;
    int vendorOpcodes = 0; // 0xFE and 0xDF
    int unanswered = 0;    // ended in a time-out: the system reset the device
    int droppedOff = 0;    // the device left during the command
};

std::string Device(const std::string& id, int port, const std::string& model,
                   const std::string& dialects, const std::string& misbehaviour) {
    return R"({ "device": { "id": ")" + id + R"(", "vendorId": "0x3F1A", "productId": "0x053)" +
           std::to_string(port) + R"(", "manufacturer": "Maker", "product": ")" + id +
           R"(", "serial": "SN)" + std::to_string(port) +
           R"(", "bridge": { "chipTag": "j339", "dialects": )" + dialects + misbehaviour +
           R"( }, "drive": { "model": ")" + model + R"(", "serial": "D)" + std::to_string(port) +
           R"(", "firmware": "F1" }, "disk": "d)" + std::to_string(port) + R"(" } })";
}

std::string Bench(const std::string& model, const std::string& dialects,
                  const std::string& misbehaviour) {
    return R"({ "disks": [ { "id": "d1", "sectors": 8192 }, { "id": "d2", "sectors": 8192 } ],
      "controllers": [ { "id": "x", "fixedNumber": 0, "rootHub": { "name": "R", "ports": [ )" +
           Device("halvern", 1, "HALVERN HDD", "[2]", "") + "," +
           Device("other", 2, model, dialects, misbehaviour) + " ] } } ] }";
}

class DiscoveryMemoryTest : public ::testing::Test {
protected:
    void Use(const std::string& bench) {
        std::string error;
        sim_ = tarvo_test::SimMachine::FromText(bench, 0.001, &error);
        ASSERT_TRUE(sim_) << error;
        counting_ = std::make_shared<CountingPlatform>(sim_->sharedPlatform());
        platform::Install(counting_);
    }
    sim::Machine& machine() { return sim_->machine(); }

    // One refresh's examination of every listed disk, by USB product.
    std::vector<Examined> Refresh() {
        DriveContext context;
        context.current = context.usb.get();
        context.usbCurrent = 1;
        CUsbDrive& usb = *context.usb;
        usb.SetDiscoveryMemory(&memory_);
        usb.Enumerate(0);
        std::vector<Examined> seen;
        for (int j = 0; j < std::min(usb.m_nDriveCount, CUsbDrive::kMaxDrives); ++j) {
            counting_->Take();
            Examined e;
            e.product = usb.m_records[j].usbProduct;
            if (usb.OpenByIndex(j) != 0) {
                std::array<std::uint8_t, 512> block{};
                if (IdentifyWithRetries(context, block)) {
                    CIdentify identify;
                    identify.SetData(block, 1);
                    e.listed = std::strstr(identify.GetModel(), "HALVERN") != nullptr;
                } else {
                    usb.RememberUnidentified(j);
                }
            }
            context.CloseDrive();
            for (const auto& s : counting_->Take()) {
                ++e.sent;
                e.vendorOpcodes += s.opcode == 0xFE || s.opcode == 0xDF ? 1 : 0;
                e.unanswered += !s.completed && s.error == ETIMEDOUT ? 1 : 0;
                e.droppedOff += !s.completed && s.error == ENODEV ? 1 : 0;
            }
            seen.push_back(e);
        }
        return seen;
    }

    static const Examined* Find(const std::vector<Examined>& seen, const std::string& product) {
        for (const Examined& e : seen) {
            if (e.product == product) {
                return &e;
            }
        }
        return nullptr;
    }

    void TearDown() override {
        platform::Install(nullptr);
        counting_.reset();
        sim_.reset();
    }

    std::unique_ptr<tarvo_test::SimMachine> sim_;
    DiscoveryMemory memory_;
    std::shared_ptr<CountingPlatform> counting_;
};

struct Row {
    const char* name;
    const char* model;        // of the drive behind the misbehaving bridge
    const char* dialects;     // the bridge's
    const char* misbehaviour; // its bench keys
    bool listed;              // the misbehaving disk is listed
    int unanswered;           // first refresh: commands that went unanswered
    int droppedOff;           // first refresh: commands that dropped the device
    bool sentAgain;           // second refresh: anything is sent to it
    bool vendorAgain;         // second refresh: 0xFE or 0xDF is sent to it
};

TEST_F(DiscoveryMemoryTest, EachMisbehavingBridgeCostsAtMostOneCommandPerPlug) {
    const Row rows[] = {
        // Knows no dialect and says so: failed every dialect, no vendor codes again.
        {"illegal request", "ACME DISK", "[]", "", false, 0, 0, true, false},
        // Never answers 0xFE and 0xDF: one unanswered command, then nothing.
        {"hang on vendor codes", "ACME DISK", "[]", R"(, "hang": true)", false, 1, 0, false, false},
        {"hang on pass-through too", "ACME DISK", "[]",
         R"(, "hang": true, "misbehaveOn": ["0xFE", "0xDF", "0x85", "0xA1"])", false, 1, 0, false,
         false},
        {"disconnect", "ACME DISK", "[]", R"(, "disconnect": 20)", false, 0, 1, false, false},
        // A Halvern disk behind these is still listed, on the same attempts.
        {"slow", "HALVERN HDD", "[2]", R"(, "slow": 5)", true, 0, 0, true, false},
        {"unit attention", "HALVERN HDD", "[2]", R"(, "unitAttention": 3)", true, 0, 0, true,
         false},
        {"bad residue", "HALVERN HDD", "[2]", R"(, "badResidue": true)", true, 0, 0, true, false},
        // IDENTIFY data cut before the model: identified, but not a Halvern drive's.
        {"short data", "HALVERN HDD", "[2]", R"(, "shortData": 40)", false, 0, 0, true, false},
        // The host refuses ATA pass-through: a class-2-only bridge fails every dialect.
        {"no ATA pass-through", "HALVERN HDD", "[2]", R"(, "noAtaPassThrough": true)", false, 0, 0,
         true, false},
        {"no ATA pass-through, class 0 too", "HALVERN HDD", "[0, 2]",
         R"(, "noAtaPassThrough": true)", true, 0, 0, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        memory_ = DiscoveryMemory{};
        ASSERT_NO_FATAL_FAILURE(Use(Bench(row.model, row.dialects, row.misbehaviour)));
        const auto first = Refresh();
        const Examined* halvern = Find(first, "halvern");
        ASSERT_NE(halvern, nullptr);
        EXPECT_TRUE(halvern->listed);
        EXPECT_EQ(halvern->unanswered + halvern->droppedOff, 0);
        const Examined* other = Find(first, "other");
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(other->listed, row.listed);
        EXPECT_EQ(other->unanswered, row.unanswered);
        EXPECT_EQ(other->droppedOff, row.droppedOff);

        std::this_thread::sleep_for(std::chrono::milliseconds(60)); // a disconnect comes back
        const auto second = Refresh();
        const Examined* again = Find(second, "other");
        ASSERT_NE(again, nullptr) << "listed by the enumeration again";
        EXPECT_EQ(again->sent > 0, row.sentAgain);
        EXPECT_EQ(again->vendorOpcodes > 0, row.vendorAgain);
        EXPECT_EQ(again->listed, row.listed);
        EXPECT_EQ(Find(second, "halvern")->listed, true);
        TearDown();
    }
}

TEST_F(DiscoveryMemoryTest, AReplugIsExaminedAfresh) {
    ASSERT_NO_FATAL_FAILURE(
        Use(Bench("ACME DISK", "[]", R"(, "hang": true, "misbehaveOn": ["0xFE"])")));
    EXPECT_EQ(Find(Refresh(), "other")->unanswered, 1);
    EXPECT_EQ(Find(Refresh(), "other")->sent, 0);
    machine().Unplug("other");
    EXPECT_EQ(Find(Refresh(), "other"), nullptr);
    machine().Plug("other");
    EXPECT_EQ(Find(Refresh(), "other")->unanswered, 1) << "a new plug: examined again";
    EXPECT_EQ(Find(Refresh(), "other")->sent, 0);

    // A device that drops off and comes back by itself is not a replug: a
    // refresh while it is away does not forget it.
    memory_ = DiscoveryMemory{};
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Use(Bench("ACME DISK", "[]", R"(, "disconnect": 40)")));
    EXPECT_EQ(Find(Refresh(), "other")->droppedOff, 1);
    EXPECT_EQ(Find(Refresh(), "other"), nullptr) << "still away";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Find(Refresh(), "other")->sent, 0) << "back by itself: left alone";
    machine().Unplug("other");
    EXPECT_EQ(Find(Refresh(), "other"), nullptr);
    machine().Plug("other");
    EXPECT_EQ(Find(Refresh(), "other")->droppedOff, 1) << "replugged: examined again";
}

TEST(DiscoveryMemory, NamesWhatHappened) {
    EXPECT_NE(DescribeTrouble({DiscoveryMemory::Trouble::NoAnswer, 0xFE})
                  .find("did not answer "
                        "the command 0xFE"),
              std::string::npos);
    EXPECT_NE(DescribeTrouble({DiscoveryMemory::Trouble::DroppedOff, 0xDF}).find("dropped off"),
              std::string::npos);
    EXPECT_TRUE(DescribeTrouble({}).empty());
}

} // namespace

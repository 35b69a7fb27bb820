// tarvo health: finds the disk as format does, then reads the findings of
// Start's checks (app/start_findings.h) and prints them.
#include "cli/health_command.h"

#include "app/start_findings.h"
#include "cli/disk_list.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <ostream>

namespace cli {
namespace {

// An empty optional becomes JSON null, so a script can tell a count the drive does not report from
// a reported 0.
template <typename T> nlohmann::ordered_json Count(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Gives the same keys whether or not the statistics were read. Without a reading, `s` refers to
// the empty `none`, so "read" is false, each count is null, and "reason" and "via" still come from
// the reading itself. `none` has to stay declared ahead of `s` and in the same scope, because `s`
// is a reference and not a copy.
nlohmann::ordered_json DeviceStatisticsJson(const smart::DeviceStatisticsReading& reading) {
    const smart::DeviceStatistics none;
    const smart::DeviceStatistics& s = reading.statistics ? *reading.statistics : none;
    nlohmann::ordered_json j;
    j["read"] = reading.statistics.has_value();
    j["reason"] = reading.reason;
    j["via"] = reading.via;
    j["powerOnHours"] = Count(s.powerOnHours);
    j["temperatureCelsius"] = Count(s.temperatureCelsius);
    j["highestTemperatureCelsius"] = Count(s.highestTemperatureCelsius);
    j["lowestTemperatureCelsius"] = Count(s.lowestTemperatureCelsius);
    j["reallocatedSectors"] = Count(s.reallocatedSectors);
    j["pendingSectors"] = Count(s.pendingSectors);
    return j;
}

// Formats one row of the table whose header RunHealth prints, so the widths here and the spacing
// of that header have to change together. The name is padded to 34 columns but not cut to it: a
// longer one pushes the rest of its row to the right.
std::string AttributeLine(const smart::Attribute& a) {
    char line[160];
    // Turned into text first so that one %9s column can hold either a number or "-" for an
    // attribute without a threshold.
    const std::string threshold = a.threshold ? std::to_string(*a.threshold) : "-";
    const std::string name = a.name.empty() ? "(unknown)" : std::string(a.name);
    // The conversions make each argument match its format exactly: unsigned for %u and unsigned
    // long long for %llu, whatever integer types the attribute fields have.
    std::snprintf(line, sizeof line, "  %3u  %-34s %7u %5u %9s  %llu\n", unsigned{a.id},
                  name.c_str(), unsigned{a.current}, unsigned{a.worst}, threshold.c_str(),
                  static_cast<unsigned long long>(a.raw));
    return line;
}

} // namespace

// Shared by two commands: RunHealth asks for the attributes, while the list command passes false
// to keep its entry for each disk short. Keys come out in the order they are assigned here, since
// ordered_json keeps insertion order.
nlohmann::ordered_json HealthJson(const smart::HealthReport& health, bool attributes) {
    nlohmann::ordered_json j;
    j["status"] = std::string(smart::StatusText(health.status));
    j["reason"] = health.reason;
    j["reallocatedSectors"] = Count(health.reallocatedSectors);
    j["pendingSectors"] = Count(health.pendingSectors);
    j["offlineUncorrectable"] = Count(health.offlineUncorrectable);
    j["powerOnHours"] = Count(health.powerOnHours);
    j["temperatureCelsius"] = Count(health.temperatureCelsius);
    if (attributes) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const smart::Attribute& a : health.attributes) {
            nlohmann::ordered_json item;
            item["id"] = a.id;
            item["name"] = std::string(a.name);
            item["current"] = a.current;
            item["worst"] = a.worst;
            item["threshold"] = a.threshold ? nlohmann::ordered_json(*a.threshold)
                                            : nlohmann::ordered_json(nullptr);
            item["raw"] = a.raw;
            list.push_back(item);
        }
        j["attributes"] = list;
    }
    // Without a reading the key is left out altogether. A reading that failed still gets the key,
    // with "read" false and its reason.
    if (health.deviceStatistics) {
        j["deviceStatistics"] = DeviceStatisticsJson(*health.deviceStatistics);
    }
    return j;
}

// Both failure paths return before anything goes to `out`, so a script that reads the JSON gets a
// whole document or nothing, with the message on `err`. A failing drive still ends in kExitDone;
// the exit status tells whether the health was read, not whether it is good.
int RunHealth(const HealthOptions& options, const std::string& program, std::ostream& out,
              std::ostream& err) {
    const std::vector<ListedDisk> disks = ListHalvernDisks();
    const ListedDisk* disk = FindListedDisk(disks, options.disk);
    if (disk == nullptr) {
        return ReportUnknownDisk(disks, options.disk, program, err);
    }
    const StartFindings findings = ReadStartFindings(disk->driveNumber, true);
    if (!findings.health) {
        err << program << ": cannot read the health of " << disk->entry
            << ": the drive could not be opened or identified\n";
        return kExitFailed;
    }
    const smart::HealthReport& health = *findings.health;
    // Stays empty when the sector sizes were not read, so the text output then simply ends without
    // messages.
    const std::vector<std::string> messages =
        findings.sectors ? findings.sectors->Findings() : std::vector<std::string>{};
    if (options.json) {
        nlohmann::ordered_json document;
        document["number"] = disk->driveNumber;
        document["entry"] = disk->entry;
        document["usbSerial"] = disk->identity.usbSerial;
        document["node"] = disk->node;
        document["health"] = HealthJson(health, true);
        nlohmann::ordered_json sectors;
        if (findings.sectors) {
            sectors["diskSectorBytes"] = findings.sectors->diskSectorBytes;
            const auto other = findings.sectors->OtherSize();
            // Null when OtherSize() has no value to give; otherwise the size it returned.
            sectors["writtenWith"] =
                other ? nlohmann::ordered_json(*other) : nlohmann::ordered_json(nullptr);
            sectors["messages"] = messages;
        }
        document["sectorSize"] = findings.sectors ? sectors : nlohmann::ordered_json(nullptr);
        out << document.dump(2) << "\n";
        return kExitDone;
    }
    out << disk->entry << " (USB serial " << disk->identity.usbSerial << ")\n";
    out << smart::DescribeCounts(health);
    if (health.status == smart::OverallStatus::NotAvailable && !health.reason.empty()) {
        out << "Why: " << health.reason << "\n";
    }
    // Three cases: no reading prints nothing, a reading with statistics prints them, and a reading
    // without them prints its reason.
    if (const auto& reading = health.deviceStatistics) {
        if (reading->statistics) {
            out << "Device statistics: " << smart::DescribeDeviceStatistics(*reading->statistics)
                << "\n";
        } else {
            out << "Device statistics: not read (" << reading->reason << ")\n";
        }
    }
    // An empty table is explained only when there is a data problem to name; with neither, the
    // section is left out.
    if (!health.attributes.empty()) {
        out << "Attributes:\n   id  name                               current worst threshold  "
               "raw\n";
        for (const smart::Attribute& a : health.attributes) {
            out << AttributeLine(a);
        }
    } else if (!health.dataProblem.empty()) {
        out << "Attributes: not read (" << health.dataProblem << ")\n";
    }
    for (const std::string& message : messages) {
        out << message << "\n";
    }
    return kExitDone;
}

} // namespace cli

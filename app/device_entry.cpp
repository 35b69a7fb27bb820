#include "app/device_entry.h"

#include <cstdint>

QString DeviceEntryText(int driveNumber, const std::string& usbProduct) {
    return QString::number(driveNumber) + QStringLiteral(": ") + QString::fromStdString(usbProduct);
}

std::optional<int> DriveNumberOfEntry(const QString& entry) {
    // At most nine digits: every physical drive number fits, and the value
    // cannot overflow.
    constexpr int kMaxDigits = 9;
    int number = 0;
    int digits = 0;
    while (digits < entry.size() && entry[digits].isDigit() && entry[digits].unicode() < 0x80) {
        if (digits == kMaxDigits) {
            return std::nullopt;
        }
        number = number * 10 + (entry[digits].unicode() - '0');
        ++digits;
    }
    if (digits == 0 || digits >= entry.size() || entry[digits] != QLatin1Char(':')) {
        return std::nullopt;
    }
    return number;
}

QString VolumeEntryText(char letter) {
    return QString(QLatin1Char(letter)) + QLatin1Char(':');
}

QString CapacityText(std::int64_t mebibytes) {
    return QString::asprintf("Capacity : %3.2f GB", static_cast<double>(mebibytes) * (1.0 / 1024));
}

#include "usb/enum.h"

UsbTree::UsbTree() = default;
UsbTree::~UsbTree() { Clear(); }
void UsbTree::Clear() {}
void UsbTree::Rebuild() { Clear(); }
UsbTreeController* UsbTree::FirstController() const { return controllers; }
std::size_t UsbTree::GetString(const UsbTreeNode*, int, char*) const { return 0; }

#pragma once
// USB topology walk and descriptor requests. (Filled in by the USB topology work.)

#include <cstddef>

struct UsbTreeController;
struct UsbTreeNode;

class UsbTree {
public:
    UsbTree();
    ~UsbTree();
    UsbTree(const UsbTree&) = delete;
    UsbTree& operator=(const UsbTree&) = delete;

    void Clear();
    void Rebuild();
    UsbTreeController* FirstController() const;
    // Character count including the terminator; 0 when none.
    std::size_t GetString(const UsbTreeNode* node, int stringKind, char* buffer) const;

private:
    UsbTreeController* controllers = nullptr;
};

#pragma once
// The FAT32 cluster size asked for the next FAT32 runs of this process. The
// window never sets it: its runs take the sizes of getSectorsPerCluster. The
// command line sets it from --cluster-size before it starts a job and clears
// it afterwards. Any thread may call these.

#include <cstdint>

// 0: the sizes the window uses.
void SetFat32ClusterRequest(std::uint32_t clusterBytes);
std::uint32_t Fat32ClusterRequest();

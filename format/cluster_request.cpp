#include "format/cluster_request.h"

#include <atomic>

namespace {
std::atomic<std::uint32_t> g_nFat32ClusterRequest{0};
} // namespace

void SetFat32ClusterRequest(std::uint32_t clusterBytes) {
    g_nFat32ClusterRequest.store(clusterBytes);
}

std::uint32_t Fat32ClusterRequest() {
    return g_nFat32ClusterRequest.load();
}

/*
 * Holds the process-wide endpoint set, production by default until SetGoogleEndpoints replaces it,
 * under one mutex.
 */
#include "drive/uGoogleEndpoints.h"

#include <mutex>

namespace {
std::mutex gMutex;
TGoogleEndpoints gEndpoints;
} // namespace

const TGoogleEndpoints& GetGoogleEndpoints() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gEndpoints;
}

void SetGoogleEndpoints(const TGoogleEndpoints& endpoints) {
    std::lock_guard<std::mutex> lock(gMutex);
    gEndpoints = endpoints;
}

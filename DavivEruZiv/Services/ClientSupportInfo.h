#pragma once
// What the support card of the participant windows shows, so that a
// participant can tell a coordinator exactly what runs: version and build,
// machine model and system version, made readable in the current language at
// the moment they are drawn. A value; main thread for the display texts.
#include <string>

#include "DivorMacCore/Foundation/CollectorBuildInfo.h"
#include "DivorMacCore/Foundation/HostFacts.h"

struct ClientSupportInfo {
    std::string version;
    std::string build;
    // As the host reports it; "unknown" when it reports none.
    std::string hardwareModel;
    // Already shortened by displaySystemVersion(raw).
    std::string systemVersion;

    bool operator==(const ClientSupportInfo&) const = default;

    static ClientSupportInfo make(const CollectorBuildInfo& collector, const HostFacts& host);

    // "1.4.0 (57)"; the version alone when the build is empty.
    std::string versionAndBuild() const;
    static std::string versionAndBuild(const std::string& version, const std::string& build);

    std::string displayHardwareModel() const;
    std::string displaySystemVersion() const;
    // The text before the first " (", trimmed, followed by " (" + the build
    // code after "Build " + ")" when there is one.
    static std::string displaySystemVersion(const std::string& raw);
};

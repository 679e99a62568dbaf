/*
 * Turns build and host facts into the texts of a support card. make() shortens the raw system
 * version once and copies the other facts unchanged. The display methods trim and pick their
 * fallback text at each call, so no language is stored in the value.
 */
#include "DavivEruZiv/Services/ClientSupportInfo.h"

#include <QChar>
#include <QString>

#include "DavivEruZiv/Copy/Copy.h"

namespace {

std::string trimmedSpacesAndTabs(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    // Text of nothing but blanks ends here, because substr below would throw std::out_of_range for
    // a start of npos.
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The letters and digits (any script) at the start of `text`.
std::string leadingLettersAndDigits(const std::string& text) {
    // Walking whole code points rather than UTF-16 units keeps a letter outside the basic plane
    // from being tested as two surrogate halves, which are not letters.
    const QString characters = QString::fromStdString(text);
    QString taken;
    for (const char32_t codePoint : characters.toUcs4()) {
        if (!QChar::isLetterOrNumber(codePoint)) break;
        taken += QString::fromUcs4(&codePoint, 1);
    }
    return taken.toStdString();
}

}  // namespace

ClientSupportInfo ClientSupportInfo::make(const CollectorBuildInfo& collector, const HostFacts& host) {
    return ClientSupportInfo{collector.version, collector.build, host.hardwareModel,
                             displaySystemVersion(host.osVersion)};
}

std::string ClientSupportInfo::versionAndBuild() const { return versionAndBuild(version, build); }

std::string ClientSupportInfo::versionAndBuild(const std::string& version, const std::string& build) {
    return build.empty() ? version : version + " (" + build + ")";
}

std::string ClientSupportInfo::displayHardwareModel() const {
    const std::string model = trimmedSpacesAndTabs(hardwareModel);
    if (model.empty() || model == "unknown") return Copy::pick("未知机型", "Unknown model");
    return model;
}

std::string ClientSupportInfo::displaySystemVersion() const {
    const std::string shown = trimmedSpacesAndTabs(systemVersion);
    if (shown.empty()) return Copy::pick("未知系统版本", "Unknown system version");
    return shown;
}

std::string ClientSupportInfo::displaySystemVersion(const std::string& raw) {
    // Without " (" the find gives npos and substr keeps the whole text. "Version 14.5 (Build
    // 23F79)" gives the base "Version 14.5", the code "23F79" ending at ")", and so "Version 14.5
    // (23F79)".
    const std::string base = trimmedSpacesAndTabs(raw.substr(0, raw.find(" (")));
    static const std::string marker = "Build ";
    const auto found = raw.find(marker);
    if (found == std::string::npos) return base;
    const std::string code = leadingLettersAndDigits(raw.substr(found + marker.size()));
    return code.empty() ? base : base + " (" + code + ")";
}

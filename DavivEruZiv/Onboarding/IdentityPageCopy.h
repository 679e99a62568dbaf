#pragma once
// The identity page's own texts; onboarding errors bring theirs.
#include <string>

namespace Copy::IdentityPage {

// The window title, also the heading of the address screen.
std::string windowTitle();
std::string confirmHeading();
std::string emailBody();
std::string confirmBody();
std::string continueButton();
std::string confirmButton();
std::string backButton();
std::string checkForUpdates();
std::string footnote();
std::string claiming();
std::string serverUnreachable();
// "Davozu Vuzu Vevar " and the version with its build, in both languages.
std::string versionLine(const std::string& version, const std::string& build);
// An obviously invented address, the same in both languages.
std::string emailPlaceholder();

}  // namespace Copy::IdentityPage

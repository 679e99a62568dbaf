#pragma once
// Texts of the diagnostics: the Diagnostics menu, its alerts, the crash
// notice, and the error identifier added to failures the application shows
// itself. Each is built in the language of the moment of the call.
#include <string>

namespace Copy::Diagnostics {

std::string menuTitle();
std::string copyDiagnosticInformation();
std::string privacyItem();
// The default button of the alerts that only inform.
std::string okButton();
std::string closeButton();

std::string noRecordTitle();
std::string noRecordBody();

std::string privacyTitle();
// Three sentences: what the error-report service of this build receives,
// what is never sent, and how unsent reports are kept.
std::string privacyBody();
// In a build without an error-report service: nothing is sent on its own or
// kept for sending, and what is never sent.
std::string privacyNothingSentBody();

std::string crashNoticeTitle();
// Followed, after an empty line, by the receipt's copy text; the first when
// the crash event was kept for sending, the second when this build keeps
// nothing (no error-report service).
std::string crashNoticeBody();
std::string crashNoticeNothingKeptBody();

// "错误编号：" / "Error ID: ".
std::string errorIDLabel();
// A receipt's copy text as a page shows it: its "Event ID: ", "Stage: ",
// "Category: " and "Time: " lines labelled in the interface language. What
// is copied keeps the copy text's own labels, which support reads.
std::string receiptForReading(const std::string& copyText);
// Where to copy diagnostics from: the page, or the window's menu bar.
std::string copyHint();

}  // namespace Copy::Diagnostics

#pragma once
// The system's texts are UTF-8 std::strings; Qt's widgets take QString.
#include <QString>
#include <string>

inline QString q(const std::string& text) { return QString::fromStdString(text); }

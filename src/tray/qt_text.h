#pragma once

// What the Qt side of the tray facility shares: the program's texts are
// UTF-8, Qt's are QString.

#include <QString>

#include <string>

namespace vantiro::tray {

inline QString to_qt(const std::string& text) { return QString::fromStdString(text); }

}  // namespace vantiro::tray

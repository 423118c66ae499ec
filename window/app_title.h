#pragma once
// The window's title, which its dialogs' titles end in and its message boxes
// and notifications carry.
#include "service/protocol.h"

#include <QString>

namespace drisk::window {

inline const QString APP_TITLE = QString::fromUtf8(APP_NAME.data(), static_cast<qsizetype>(APP_NAME.size()));

}  // namespace drisk::window

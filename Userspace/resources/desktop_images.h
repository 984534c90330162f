// The drawings the desktop shows for the program's icons and dialog backgrounds.
#pragma once

#include "platform/ui/desktop.h"
#include "resources/resource.h"

namespace resources {

inline constexpr platform::ui::DesktopImage kDesktopImages[] = {
    {IDI_TRAY_NOT_PAIRED, "tray-not-paired.svg"},
    {IDI_TRAY_PAIRED, "tray-paired.svg"},
    {IDI_TRAY_DUVO_MODE, "tray-duvo-mode.svg"},
    {IDB_PAIR_BACKGROUND, "background-pair.svg"},
    {IDB_ABOUT_BACKGROUND, "background-about.svg"},
};

}  // namespace resources

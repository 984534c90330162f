// The program's version text, as the banner, the About box and the phone see it.
#pragma once

inline constexpr char g_app_version[] = "1.0.1.0003";

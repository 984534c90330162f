// A socket as the program's threads share it: a descriptor, INVALID_SOCKET for none.
#pragma once

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;
